// What every browser suite shares: where the gateway binary and the artifacts are, the phone
// viewport, a free loopback port, Debian's Chromium, phone pages that collect their errors,
// screenshots, starting and stopping the demo world and the gateway, signing in, and a LAN of the
// suite's own.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, afterEach, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const HERE = path.dirname(new URL(import.meta.url).pathname);
export const GATEWAY = process.env.PELORIN_GATEWAY || path.resolve(HERE, "../../build/pelorin-gateway");
export const ARTIFACTS = process.env.PELORIN_BROWSER_ARTIFACTS || path.join(os.tmpdir(), "pelorin-browser-artifacts");
export const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.PELORIN_CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync"],
  });
}

// A page at the phone viewport; `problems` collects page errors and console errors.
export async function newPhonePage(browser, options = {}) {
  const context = await browser.newContext({ ...PHONE, ...options });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  return { context, page, problems };
}

export async function shot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

// ---- the processes a suite runs against ---------------------------------------------------------

const DEMO_WORLD = path.resolve(HERE, "../fakes/demo_world.py");
export const FIRST_LOGIN_BANNER = "首次登录凭据：";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The first stdout line of `child` for which `predicate` returns something, within a minute; the
// child's stderr goes into the error when it exits or stays silent.
export function waitForLine(child, predicate, what) {
  const lines = readline.createInterface({ input: child.stdout });
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${stderr}`)), 60000);
    child.once("exit", (code) => reject(new Error(`${what} exited (${code}): ${stderr}`)));
    lines.on("line", (line) => {
      const value = predicate(line);
      if (value) {
        clearTimeout(timer);
        resolve(value);
      }
    });
  });
}

// A fresh folder for one suite, with the gateway's data dir `data/` in it.
export function makeRoot(name) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `pelorin-${name}-`));
  fs.mkdirSync(path.join(root, "data"));
  return root;
}

// The demo world (a fake desktop App with its chats) on a Codex home `root/codex-home`. `speed`
// divides its delays (null runs them as written). With `claude` it also saves Claude Code chats in
// `root/claude` and switches them on in `root/data`: `claude` is then { env, chats, log }, env being
// what the gateway needs to find them. Answers { process, home, chats, control, claude }.
export async function startDemoWorld(root, { speed = 4, claude = false } = {}) {
  const home = path.join(root, "codex-home");
  fs.mkdirSync(home);
  const args = [DEMO_WORLD, "--codex-home", home, "--parent-pid", String(process.pid)];
  if (speed !== null) args.push("--speed", String(speed));
  if (claude) args.push("--claude", path.join(root, "claude"), "--gateway-data", path.join(root, "data"));
  const child = spawn("python3", args, { stdio: ["ignore", "pipe", "pipe"] });
  const ready = await waitForLine(child, (line) => {
    try {
      return JSON.parse(line);
    } catch {
      return null;
    }
  }, "demo world");
  return { process: child, home, chats: ready.chats, control: ready.control, claude: ready.claude || null };
}

// One JSON line to the demo world's control socket, one answer line back; `ok: false` rejects.
export function worldControl(world, command) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(world.control);
    let buffer = "";
    socket.setEncoding("utf8");
    socket.on("data", (chunk) => {
      buffer += chunk;
      const end = buffer.indexOf("\n");
      if (end >= 0) {
        socket.end();
        const answer = JSON.parse(buffer.slice(0, end));
        if (answer.ok === false) reject(new Error(answer.error));
        else resolve(answer);
      }
    });
    socket.on("error", reject);
    socket.write(`${JSON.stringify(command)}\n`);
  });
}

// The real gateway on `dataDir` (its config.json there), listening on `port` (a free one by
// default) at `host`. Waits for the first-login banner unless `banner` is false (a restart on the
// same data dir prints none), then for /api/auth to answer. `codexHome`, `args` and `env` (added to
// this process's environment) are what suites differ in. Answers { process, port, baseUrl }.
export async function startGateway({ dataDir, port, host = "127.0.0.1", codexHome, args = [], env, banner = true,
  program = GATEWAY }) {
  const listen = port || await freePort();
  const argv = ["--config", path.join(dataDir, "config.json")];
  if (codexHome) argv.push("--codex-home", codexHome);
  argv.push("--port", String(listen), ...args);
  const child = spawn(program, argv, {
    stdio: ["ignore", "pipe", "pipe"],
    env: env ? { ...process.env, ...env } : process.env,
  });
  const started = waitForLine(child, (line) => line.startsWith(FIRST_LOGIN_BANNER), "gateway");
  if (banner) await started;
  else started.catch(() => {});
  const baseUrl = `http://${host}:${listen}`;
  for (let i = 0; i < 300; i += 1) {
    try {
      if ((await fetch(`${baseUrl}/api/auth`)).ok) break;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  return { process: child, port: listen, baseUrl };
}

// The password of the first-login file the gateway wrote into `dataDir`.
export function firstPassword(dataDir) {
  const credentials = fs.readFileSync(path.join(dataDir, "首次登录.txt"), "utf8").split("\n");
  return credentials.find((line) => line.startsWith("密码：")).slice("密码：".length);
}

// SIGTERM, then waiting for the exit (SIGKILL after `timeout` ms). Nothing to do once it has ended.
export async function stopProcess(child, { timeout = 10000 } = {}) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), timeout);
  await exited;
  clearTimeout(timer);
}

// The demo world is asked to stop first, and terminated if it has not within 3 s.
export async function stopDemoWorld(world) {
  if (!world || world.process.exitCode !== null) return;
  const exited = new Promise((resolve) => world.process.once("exit", resolve));
  await worldControl(world, { do: "stop" }).catch(() => {});
  if (await Promise.race([exited.then(() => true), sleep(3000).then(() => false)])) return;
  await stopProcess(world.process);
}

// ---- the page side -------------------------------------------------------------------------------

// Signs in as admin on the login screen at `baseUrl` and waits for `until` (a test id).
export async function signIn(page, { baseUrl, password, until = "chat-row" }) {
  await page.goto(baseUrl + "/");
  await page.locator("#login-username").fill("admin");
  await page.locator("#login-password").fill(password);
  await page.getByTestId("login-submit").click();
  if (until) await page.getByTestId(until).first().waitFor();
}

// Chooses one of the open chat's actions (test id `action`) from its header's "more" menu.
export async function chatAction(page, action) {
  await page.getByTestId("chat-more").click();
  await page.getByTestId(action).click();
}

// The pages a test opens, so that a failing test leaves a picture of each and every test closes
// its own. `open(options)` makes a phone page; `afterEach(t)` shoots (on failure) and closes;
// the pictures are named `prefix-test-name-N`.
export function pageKeeper(browserOf, prefix) {
  let pages = [];
  return {
    track(page) {
      pages.push(page);
      return page;
    },
    async open(options = {}) {
      const opened = await newPhonePage(browserOf(), options);
      pages.push(opened.page);
      return opened;
    },
    async afterEach(t) {
      if (t && t.passed === false) {
        for (const [i, page] of pages.entries()) {
          await shot(page, `${prefix}-${t.name.replace(/\W+/g, "-")}-${i}`).catch(() => {});
        }
      }
      for (const page of pages) await page.context().close().catch(() => {});
      pages = [];
    },
  };
}

// ---- a LAN of the suite's own --------------------------------------------------------------------

// Suites that need a LAN address run their file a second time inside a network namespace made for
// it: a veth link named like a physical adapter, holding `address`/24; nothing leaves the machine.
// Outside, this registers `title` as the one test, which makes the namespace (skipped where the
// machine cannot) and runs the file in it, and answers false; inside it answers true.
export function inLanNamespace(moduleUrl, { title, address, timeout = 280000 }) {
  if (process.env.PELORIN_LAN_NAMESPACE === "1") return true;
  const setup = [
    "ip link set lo up",
    "ip link add enp9s0 type veth peer name vpeer0",
    `ip addr add ${address}/24 dev enp9s0`,
    "ip link set enp9s0 up",
    "ip link set vpeer0 up",
  ].join(" && ");
  test(title, (t) => {
    const probe = spawnSync("unshare", ["--net", "ip", "link", "add", "x0", "type", "veth", "peer", "name", "x1"],
      { encoding: "utf8" });
    if (probe.status !== 0) {
      t.skip(`cannot make a network namespace with veth links here (needs root or user namespaces): ${probe.stderr}`);
      return;
    }
    // The inner run is a test file of its own, not a child of this runner.
    const env = { ...process.env, PELORIN_LAN_NAMESPACE: "1" };
    delete env.NODE_TEST_CONTEXT;
    const result = spawnSync("unshare", ["--net", "sh", "-c", `${setup} && exec "$0" "$1"`, process.execPath,
      fileURLToPath(moduleUrl)], { env, encoding: "utf8", timeout });
    process.stdout.write(result.stdout);
    process.stderr.write(result.stderr);
    assert.equal(result.status, 0, "the suite inside the namespace failed");
  });
  return false;
}

// ---- one suite against the demo world ------------------------------------------------------------

// Registers the hooks of a suite that runs against the demo world and one gateway, and answers the
// suite's state, filled in by `before`: { root, world, gateway, baseUrl, password, browser, pages }
// with `control(command)` for the demo world and `signIn(page, until)`. Options: `speed` of the
// demo world; `prepare(suite)` runs after the world starts and before the gateway does, and may
// answer environment variables for the gateway; `stop(suite)` runs after the gateway and the world
// have stopped (for a suite's own helpers); `reset(suite)` runs after each test; `program(suite)`
// may answer another path of the gateway binary (one beside a web folder of the suite's own);
// `claude` adds the saved Claude Code chats and the fake `claude` (suite.world.claude).
export function demoSuite(name, { speed = 4, prepare, stop, reset, program, claude = false } = {}) {
  const suite = { root: null, world: null, gateway: null, baseUrl: null, password: null, browser: null };
  suite.pages = pageKeeper(() => suite.browser, `${name}-failure`);
  suite.control = (command) => worldControl(suite.world, command);
  suite.signIn = (page, until) => signIn(page, { baseUrl: suite.baseUrl, password: suite.password, until });
  before(async () => {
    suite.root = makeRoot(name);
    suite.world = await startDemoWorld(suite.root, { speed, claude });
    const own = prepare ? await prepare(suite) : undefined;
    const env = suite.world.claude ? { ...suite.world.claude.env, ...(own || {}) } : own;
    const dataDir = path.join(suite.root, "data");
    suite.gateway = await startGateway({ dataDir, codexHome: suite.world.home, env,
      program: program ? await program(suite) : undefined });
    suite.baseUrl = suite.gateway.baseUrl;
    suite.password = firstPassword(dataDir);
    suite.browser = await launchChromium();
  });
  afterEach(async (t) => {
    await suite.pages.afterEach(t);
    if (reset) await reset(suite);
  });
  after(async () => {
    if (suite.browser) await suite.browser.close();
    if (suite.gateway) await stopProcess(suite.gateway.process, { timeout: 5000 });
    await stopDemoWorld(suite.world);
    if (stop) await stop(suite);
    if (suite.root) fs.rmSync(suite.root, { recursive: true, force: true });
  });
  return suite;
}
