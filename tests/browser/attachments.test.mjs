// Attachments on a phone, against the real gateway and the demo world: a photo picked from the
// library is uploaded with its thumbnail, sent with a message (the desktop receives one
// start-turn carrying it as a local image), shown in the timeline and opened in the zoomable
// viewer; an image a tool call produced shows in the timeline too. Screenshots go to
// PELORIN_BROWSER_ARTIFACTS.
import { after, afterEach, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { GATEWAY, HERE, freePort, launchChromium, newPhonePage, shot } from "./support.mjs";

const DEMO_WORLD = path.resolve(HERE, "../fakes/demo_world.py");
const PHOTO = path.resolve(HERE, "../../web/icon-192.png");
const START_TURN = "thread-follower-start-turn";

let root;
let world;     // { process, home, chats, control }
let gateway;
let baseUrl;
let password;
let browser;
let open = [];

function waitForLine(child, predicate, what) {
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

function control(command) {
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

async function until(condition, what, limit = 15000) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function phonePage(options = {}) {
  const opened = await newPhonePage(browser, options);
  open.push(opened.page);
  return opened;
}

async function signIn(page) {
  await page.goto(baseUrl + "/");
  await page.locator("#login-username").fill("admin");
  await page.locator("#login-password").fill(password);
  await page.getByTestId("login-submit").click();
  await page.getByTestId("chat-row").first().waitFor();
}

async function openChat(page, name) {
  await page.locator(`[data-testid=chat-row][data-id="${world.chats[name]}"]`).click();
  await page.getByTestId("chat-screen").waitFor();
  await page.locator(".timeline-row").first().waitFor();
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), "pelorin-attachments-"));
  fs.mkdirSync(path.join(root, "data"));
  const home = path.join(root, "codex-home");
  fs.mkdirSync(home);
  const child = spawn("python3", [DEMO_WORLD, "--codex-home", home, "--parent-pid", String(process.pid), "--speed", "4"],
    { stdio: ["ignore", "pipe", "pipe"] });
  const ready = await waitForLine(child, (line) => {
    try {
      return JSON.parse(line);
    } catch {
      return null;
    }
  }, "demo world");
  world = { process: child, home, chats: ready.chats, control: ready.control };

  const port = await freePort();
  const gatewayProcess = spawn(GATEWAY, ["--config", path.join(root, "data", "config.json"), "--codex-home", home,
    "--port", String(port)], { stdio: ["ignore", "pipe", "pipe"] });
  await waitForLine(gatewayProcess, (line) => line.startsWith("首次登录凭据："), "gateway");
  gateway = { process: gatewayProcess };
  baseUrl = `http://127.0.0.1:${port}`;
  const credentials = fs.readFileSync(path.join(root, "data", "首次登录.txt"), "utf8").split("\n");
  password = credentials.find((line) => line.startsWith("密码：")).slice("密码：".length);
  browser = await launchChromium();
});

afterEach(async (t) => {
  if (t && t.passed === false) {
    for (const [i, page] of open.entries()) {
      await shot(page, `attachments-failure-${t.name.replace(/\W+/g, "-")}-${i}`).catch(() => {});
    }
  }
  for (const page of open) await page.context().close().catch(() => {});
  open = [];
  await control({ do: "demo-reset" }).catch(() => {});
});

after(async () => {
  if (browser) await browser.close();
  for (const child of [gateway && gateway.process, world && world.process]) {
    if (child && child.exitCode === null) {
      child.kill("SIGTERM");
      await new Promise((resolve) => child.once("exit", resolve));
    }
  }
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test("a photo from the library is uploaded, sent once as an image, and opens in the viewer", async () => {
  const { page, problems } = await phonePage();
  await signIn(page);
  await openChat(page, "welcome");

  await page.getByTestId("composer-attach").click();
  await page.getByTestId("attach-sheet").waitFor();
  await shot(page, "attach-sheet");
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.getByTestId("attach-library").click()]);
  assert.equal(chooser.isMultiple(), true);
  await chooser.setFiles(PHOTO);
  const item = page.getByTestId("attach-item");
  await page.locator("[data-testid=attach-item][data-state=ready]").waitFor();
  assert.equal(await item.count(), 1);
  await shot(page, "attach-tray");

  // Removing before sending takes it out of the message.
  const [again] = await Promise.all([page.waitForEvent("filechooser"),
    page.getByTestId("composer-attach").click().then(() => page.getByTestId("attach-files").click())]);
  await again.setFiles(PHOTO);
  await until(async () => (await item.count()) === 2, "a second attachment");
  await item.nth(1).getByTestId("attach-remove").click();
  assert.equal(await item.count(), 1);

  await page.getByTestId("composer-input").fill("页面的按钮错位了，见截图");
  await page.getByTestId("composer-send").click();
  const frames = await until(async () => {
    const answer = await control({ do: "frames", method: START_TURN });
    return answer.frames.length ? answer.frames : null;
  }, "the start-turn");
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal((await control({ do: "count", method: START_TURN })).count, 1);
  const turnStart = frames[0].frame.params.turnStart;
  const images = turnStart.request.input.filter((part) => part.type === "localImage");
  assert.equal(images.length, 1);
  assert.deepEqual(fs.readFileSync(images[0].path), fs.readFileSync(PHOTO));
  assert.deepEqual(turnStart.context.attachments.map((a) => [a.label, a.isImageAttachment]), [["icon-192.png", true]]);
  assert.equal(turnStart.context.localTurnMetadata.fileAttachmentCount, 0);
  assert.equal(await item.count(), 0);

  // The sent photo shows in the message and opens in the viewer, which zooms.
  const thumb = page.locator(".row-user [data-testid=attachment-image]").last();
  await thumb.waitFor();
  await until(() => thumb.locator("img").evaluate((img) => img.complete && img.naturalWidth > 0), "the thumbnail");
  await shot(page, "attach-sent");
  await thumb.click();
  const viewer = page.getByTestId("image-viewer");
  await viewer.waitFor();
  await until(() => page.getByTestId("viewer-image").evaluate((img) => img.complete && img.naturalWidth === 192),
    "the original in the viewer");
  await page.getByTestId("viewer-image").hover();
  await page.mouse.wheel(0, -400);
  assert.ok(Number(await viewer.getAttribute("data-scale")) > 1);
  await shot(page, "image-viewer");
  await page.getByTestId("viewer-close").click();
  assert.equal(await viewer.count(), 0);
  assert.deepEqual(problems, []);
});

test("an image produced by a tool call shows in the timeline (English, dark)", async () => {
  const { page, problems } = await phonePage({ colorScheme: "dark" });
  await page.addInitScript(() => localStorage.setItem("vantry.language", "en"));
  await signIn(page);
  await openChat(page, "welcome");
  await control({ do: "tool-image", thread: "welcome" });
  const image = page.locator(".row-activity [data-testid=attachment-image] img").last();
  await image.waitFor();
  await until(() => image.evaluate((img) => img.complete && img.naturalWidth === 2), "the tool image");
  assert.match(await image.getAttribute("src"), /\/desktop-images\/[0-9a-f]{64}$/);
  await shot(page, "tool-image");
  await page.getByTestId("composer-attach").click();
  await page.getByText("Photo library").waitFor();
  await shot(page, "attach-sheet-en-dark");
  assert.deepEqual(problems, []);
});
