// The chat workflow on a phone, as a person uses it: headless Chromium at a phone viewport against
// the real gateway and the demo world (a fake desktop App with a handful of live and saved chats).
// Screenshots of every screen go to PELORIN_BROWSER_ARTIFACTS, and of any failure too.
import { after, afterEach, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  firstPassword, freePort, launchChromium, makeRoot, pageKeeper, shot, signIn as signInAt, startDemoWorld,
  startGateway as startGatewayAt, stopDemoWorld, stopProcess, worldControl,
} from "./support.mjs";

const SLOW_3G = { offline: false, latency: 400, downloadThroughput: (400 * 1024) / 8, uploadThroughput: (400 * 1024) / 8 };

let root;
let world;        // { process, home, chats, control }
let gateway;      // { process, port, baseUrl }
let baseUrl;
let password;
let browser;
const pages = pageKeeper(() => browser, "failure");

async function startWorld() {
  world = await startDemoWorld(root);
  signInCodex();
}

// A signed-in Codex account in the home: the queue editor needs the account's identity.
function signInCodex() {
  fs.writeFileSync(path.join(world.home, "auth.json"),
    JSON.stringify({ auth_mode: "chatgpt", tokens: { account_id: "demo-account" } }));
}

// The first start prints the first-login banner; a restart on the same data dir does not.
async function startGateway(port, { first = false } = {}) {
  gateway = await startGatewayAt({ dataDir: path.join(root, "data"), codexHome: world.home, port, banner: first });
  baseUrl = gateway.baseUrl;
}

async function stopGateway() {
  if (gateway) await stopProcess(gateway.process);
}

const control = (command) => worldControl(world, command);
const phonePage = (options) => pages.open(options);

// No content-policy violation, no script error; network failures the test caused itself aside.
function clean(problems, allowed = []) {
  return problems.filter((p) => !allowed.some((pattern) => pattern.test(p)));
}

const signIn = (page) => signInAt(page, { baseUrl, password });

async function openChat(page, name) {
  await page.locator(`[data-testid=chat-row][data-id="${world.chats[name]}"]`).click();
  await page.getByTestId("chat-screen").waitFor();
  await page.locator(".timeline-row").first().waitFor();
}

before(async () => {
  root = makeRoot("chats");
  await startWorld();
  await startGateway(await freePort(), { first: true });
  password = firstPassword(path.join(root, "data"));
  browser = await launchChromium();
});

afterEach(async (t) => {
  // Failures keep a picture of every page the test had open.
  await pages.afterEach(t);
  await control({ do: "demo-reset" }).catch(() => {});
  signInCodex();
});

after(async () => {
  if (browser) await browser.close();
  await stopGateway();
  await stopDemoWorld(world);
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test("the chat list shows titles, projects and activity, and search narrows it", async () => {
  const { page, problems } = await phonePage();
  await signIn(page);
  const running = page.locator(`[data-testid=chat-row][data-id="${world.chats.running}"]`);
  await running.and(page.locator("[data-activity=running]")).waitFor();
  await page.locator(`[data-testid=chat-row][data-id="${world.chats.approval}"][data-activity=waiting]`).waitFor();
  await shot(page, "list-light");

  const title = await page.locator(`[data-testid=chat-row][data-id="${world.chats.welcome}"] [data-testid=chat-title]`)
    .textContent();
  await page.getByTestId("chat-search").fill(title.slice(0, 6));
  await page.waitForFunction((id) => {
    const rows = [...document.querySelectorAll("[data-testid=chat-row]")];
    return rows.length >= 1 && rows.every((row) => row.dataset.id === id || row.textContent.length > 0)
      && rows.some((row) => row.dataset.id === id) && rows.length < 6;
  }, world.chats.welcome);
  await page.getByTestId("chat-search").fill("no chat is called this");
  await page.getByTestId("chat-list-empty").waitFor();
  assert.deepEqual(clean(problems), []);
});

test("a chat opens with its history rendered, and a live agent message arrives", async () => {
  const { page, problems } = await phonePage();
  await signIn(page);
  await openChat(page, "welcome");
  await page.locator("[data-testid=row-assistant] pre code.is-highlighted").first().waitFor();
  await page.locator("[data-testid=row-assistant] .katex").first().waitFor();
  assert.ok(await page.getByTestId("tool-row").count() > 0, "tool calls are shown collapsed");
  await page.getByTestId("connection").and(page.locator("[data-state=on]")).waitFor();
  await shot(page, "chat-light");

  await control({ do: "agent-say", thread: "welcome", text: "来自桌面的**新消息**：构建已通过。" });
  await page.locator("[data-testid=row-assistant] strong", { hasText: "新消息" }).waitFor();
  await page.getByTestId("tool-row").first().click();
  await page.locator(".tool-detail:not([hidden])").first().waitFor();
  assert.deepEqual(clean(problems), []);
});

test("the chat header keeps its title readable on a phone, with the other actions in a keyboard-usable menu", async () => {
  const looks = [{ colorScheme: "light", language: "zh" }, { colorScheme: "dark", language: "en" }];
  for (const { colorScheme, language } of looks) {
    const { page, problems } = await phonePage({ colorScheme });
    await page.goto(baseUrl + "/");
    await page.evaluate((value) => localStorage.setItem("vantry.language", value), language);
    await signIn(page);
    await openChat(page, "welcome");
    await page.getByTestId("connection").and(page.locator("[data-state=on]")).waitFor();
    const title = await page.getByTestId("chat-header-title").boundingBox();
    assert.ok(title.width >= 150, `title squeezed to ${title.width}px`);
    for (const target of await page.locator(".chat-header button, .chat-header a").all()) {
      if (!(await target.isVisible())) continue;
      const box = await target.boundingBox();
      const name = await target.getAttribute("data-testid");
      assert.ok(box.width >= 44 && box.height >= 44, `${name} is ${box.width}x${box.height}`);
    }

    const more = page.getByTestId("chat-more");
    const focused = () => page.evaluate(() => document.activeElement.dataset.testid);
    await more.focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("chat-more-menu").waitFor();
    assert.equal(await more.getAttribute("aria-expanded"), "true");
    const items = page.getByTestId("chat-more-menu").getByRole("menuitem");
    const first = await items.first().getAttribute("data-testid");
    const last = await items.last().getAttribute("data-testid");
    assert.equal(await focused(), first);
    const names = language === "zh" ? ["模型与权限", "聊天通知", "终端"]
      : ["Model and permissions", "Chat notifications", "Terminal"];
    const shown = await page.getByTestId("chat-more-menu").locator(".header-menu-label").allInnerTexts();
    assert.deepEqual(shown.filter((name) => names.includes(name)), names);
    assert.equal(await items.count(), shown.length);
    await shot(page, `chat-menu-${colorScheme}-${language}`);
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(), last);
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), first);
    await page.keyboard.press("Escape");
    await page.getByTestId("chat-more-menu").waitFor({ state: "hidden" });
    assert.equal(await more.getAttribute("aria-expanded"), "false");
    assert.equal(await focused(), "chat-more");
    await page.getByTestId("chat-screen").waitFor();

    // A tap elsewhere closes it too.
    await more.click();
    await page.getByTestId("chat-more-menu").waitFor();
    await page.getByTestId("timeline").click({ position: { x: 10, y: 10 } });
    await page.getByTestId("chat-more-menu").waitFor({ state: "hidden" });
    assert.deepEqual(clean(problems), []);
  }
});

test("sending a message is accepted once, and the reply streams in", async () => {
  const { page, problems } = await phonePage();
  await signIn(page);
  await openChat(page, "welcome");
  await page.getByTestId("composer-input").fill("请总结一下今天的改动");
  await page.getByTestId("composer-send").click();
  await page.locator("[data-testid=row-user]", { hasText: "请总结一下今天的改动" }).waitFor();
  await page.getByTestId("outbox-item").waitFor({ state: "detached" });
  const started = await control({ do: "count", method: "thread-follower-start-turn" });
  assert.equal(started.count, 1);
  const ids = (await control({ do: "received", method: "thread-follower-start-turn" })).ids;
  assert.match(ids[0], /^[0-9a-f-]{36}$/);
  await page.getByTestId("working").waitFor({ state: "hidden" });
  assert.equal(await page.getByTestId("composer-input").inputValue(), "");
  assert.deepEqual(clean(problems), []);
});

test("a send whose answer is lost is repeated with the same id and reaches the desktop once", async () => {
  const { page, problems } = await phonePage();
  await signIn(page);
  await openChat(page, "welcome");
  const bodies = [];
  await page.route("**/send", async (route) => {
    bodies.push(JSON.parse(route.request().postData()));
    if (bodies.length === 1) {
      await route.fetch();                  // the gateway takes it, the answer never arrives
      await route.abort("connectionreset");
    } else {
      await route.continue();
    }
  });
  await page.getByTestId("composer-input").fill("回答丢了也只发一次");
  await page.getByTestId("composer-send").click();
  await page.locator("[data-testid=row-user]", { hasText: "回答丢了也只发一次" }).waitFor();
  // The row shows before the page sends: wait (bounded) for the send to be made, then settled.
  for (let i = 0; i < 150 && bodies.length === 0; i += 1) await page.waitForTimeout(100);
  await page.getByTestId("outbox-item").waitFor({ state: "detached" });
  // The page either retried under the same id or learned the outcome from the live view first
  // (the desktop had the message); either way nothing went out under a second id.
  assert.ok(bodies.length >= 1);
  assert.deepEqual(new Set(bodies.map((body) => body.id)).size, 1);
  assert.equal((await control({ do: "count", method: "thread-follower-start-turn" })).count, 1);
  assert.deepEqual(clean(problems, [/ERR_CONNECTION_RESET|Failed to load resource/]), []);
});

test("a message whose outcome the desktop did not confirm says so, and can be ignored", async () => {
  const { page, problems } = await phonePage();
  await control({ do: "set-answer", method: "thread-follower-start-turn", answer: { error: "timeout" } });
  await signIn(page);
  await openChat(page, "welcome");
  await page.getByTestId("composer-input").fill("部署到 staging");
  await page.getByTestId("composer-send").click();
  const card = page.getByTestId("unknown-card");
  await card.filter({ hasText: "部署到 staging" }).waitFor();
  assert.match(await card.textContent(), /可能已提交，请核对/);
  await shot(page, "unknown-light");
  // Asked once, never again with a new id; the answer was an error, so nothing else went out.
  assert.equal((await control({ do: "count", method: "thread-follower-start-turn" })).count, 1);
  await card.getByTestId("unknown-ignore").click();
  await card.waitFor({ state: "detached" });
  assert.equal((await control({ do: "count", method: "thread-follower-start-turn" })).count, 1);
  assert.deepEqual(clean(problems, [/status of 409|status of 500/]), []);
});

test("an approval is answered from the phone", async () => {
  const { page, problems } = await phonePage();
  await signIn(page);
  await openChat(page, "approval");
  const card = page.getByTestId("request-card").first();
  await card.waitFor();
  await shot(page, "approval-light");
  await card.getByTestId("request-accept").click();
  await card.waitFor({ state: "detached" });
  const answered = await control({ do: "received", method: "thread-follower-command-approval-decision" });
  assert.equal(answered.ids.length, 1);
  assert.deepEqual(clean(problems), []);
});

test("questions are answered from the phone, by choosing and by typing; what is sent is what is shown", async () => {
  const { page, problems } = await phonePage({ colorScheme: "dark" });
  await signIn(page);
  await openChat(page, "question");
  const card = page.getByTestId("request-card").first();
  await card.waitFor();
  const questions = card.locator(".question");
  const count = await questions.count();
  assert.ok(count >= 2, "both questions shown");
  // The second question: an option chosen, then its text edited; the chip no longer shows chosen.
  const edited = questions.nth(1);
  const chip = edited.locator(".option-chip").first();
  const label = (await chip.locator(".option-label").textContent()).trim();
  await chip.click();
  assert.equal(await edited.locator(".question-input").inputValue(), label);
  assert.equal(await chip.getAttribute("aria-checked"), "true");
  await edited.locator(".question-input").fill("只做第一步");
  assert.equal(await edited.locator("[aria-checked=true]").count(), 0);
  // The first question: an option chosen and left as it is.
  const chosen = questions.nth(0).locator(".option-chip").first();
  const chosenLabel = (await chosen.locator(".option-label").textContent()).trim();
  await chosen.click();
  for (let i = 2; i < count; i += 1) await questions.nth(i).locator(".question-input").fill("按你的建议来");
  await shot(page, "question-dark");
  await card.getByTestId("request-submit").click();
  await card.waitFor({ state: "detached" });
  const received = await control({ do: "received", method: "thread-follower-submit-user-input" });
  assert.equal(received.ids.length, 1);
  const sent = JSON.stringify(received.params[0]);
  assert.ok(sent.includes(JSON.stringify([chosenLabel])), sent);
  assert.ok(sent.includes(JSON.stringify(["只做第一步"])), sent);
  if (label !== chosenLabel) assert.ok(!sent.includes(JSON.stringify([label])), sent);
  assert.deepEqual(clean(problems), []);
});

test("while a turn runs, a message is queued (visible, editable) and the turn can be interrupted", async () => {
  const { page, problems } = await phonePage({ colorScheme: "dark" });
  await signIn(page);
  await page.locator(`[data-testid=chat-row][data-id="${world.chats.running}"][data-activity=running]`).waitFor();
  await shot(page, "list-dark");
  await openChat(page, "running");
  await page.getByTestId("composer-stop").waitFor();
  await page.getByTestId("mode-queue").click();
  await page.getByTestId("composer-input").fill("完成后再跑一遍测试");
  await page.getByTestId("composer-send").click();
  const queued = page.getByTestId("queue-item");
  await queued.first().waitFor();
  assert.match(await queued.first().textContent(), /完成后再跑一遍测试/);

  await queued.first().getByTestId("queue-edit-button").click();
  await page.getByTestId("queue-edit-input").fill("完成后再跑一遍全部测试");
  await page.getByTestId("queue-edit-save").click();
  await page.getByTestId("queue-item").filter({ hasText: "全部测试" }).waitFor();
  await shot(page, "queue-dark");
  assert.equal((await control({ do: "count", method: "thread-follower-start-turn" })).count, 0);

  await page.getByTestId("composer-stop").click();
  await page.getByTestId("turn-stopped").last().waitFor({ timeout: 20000 });
  assert.equal((await control({ do: "count", method: "thread-follower-interrupt-turn" })).count, 1);
  // The chat is idle now; the queue waits after a stop until it is sent on, then goes once.
  await page.getByTestId("queue-release").click();
  await page.locator("[data-testid=row-user]", { hasText: "完成后再跑一遍全部测试" }).waitFor({ timeout: 20000 });
  await page.getByTestId("queue-item").waitFor({ state: "detached" });
  assert.equal((await control({ do: "count", method: "thread-follower-start-turn" })).count, 1);
  await shot(page, "chat-dark");
  assert.deepEqual(clean(problems), []);
});

test("after the gateway restarts the open chat recovers and keeps updating", async () => {
  const { page, problems } = await phonePage();
  await signIn(page);
  await openChat(page, "welcome");
  await page.getByTestId("connection").and(page.locator("[data-state=on]")).waitFor();
  const port = gateway.port;
  await stopGateway();
  await page.getByTestId("connection").and(page.locator("[data-state=warn], [data-state=off]")).waitFor();
  await shot(page, "gateway-restarting");
  await startGateway(port);
  await page.getByTestId("connection").and(page.locator("[data-state=on]")).waitFor({ timeout: 30000 });
  await control({ do: "agent-say", thread: "welcome", text: "重启之后的消息" });
  await page.locator("[data-testid=row-assistant]", { hasText: "重启之后的消息" }).waitFor({ timeout: 20000 });
  // The outage itself logs failed loads; nothing else may.
  assert.deepEqual(clean(problems, [/Failed to load resource|ERR_CONNECTION_REFUSED|EventSource/]), []);
});

test("an open chat shows going offline and recovers, and signing out elsewhere returns it to the login", async () => {
  const { context, page, problems } = await phonePage();
  await signIn(page);
  await openChat(page, "welcome");
  await page.getByTestId("connection").and(page.locator("[data-state=on]")).waitFor();

  await context.setOffline(true);
  await page.getByTestId("connection").and(page.locator("[data-state=off]")).waitFor();
  await shot(page, "chat-offline");
  await control({ do: "agent-say", thread: "welcome", text: "离线期间的消息" });
  await context.setOffline(false);
  await page.getByTestId("connection").and(page.locator("[data-state=on]")).waitFor({ timeout: 20000 });
  await page.locator("[data-testid=row-assistant]", { hasText: "离线期间的消息" }).waitFor({ timeout: 20000 });

  // A second tab of the same browser signs out: the open chat's stream ends with `logout`.
  const other = await context.newPage();
  await other.goto(baseUrl + "/");
  await other.getByTestId("chat-row").first().waitFor();
  await other.getByTestId("tab-settings").click();
  await other.getByTestId("logout").click();
  await other.locator("#login-username").waitFor();
  await page.locator("#login-username").waitFor({ timeout: 20000 });
  assert.deepEqual(clean(problems, [/Failed to load resource|ERR_INTERNET_DISCONNECTED|EventSource|401/]), []);
});

// The time is printed against its budget (2 s after signing in), not asserted: a loaded test
// machine would make a timed assertion flaky. The byte budget is a fact of the files and is asserted.
test("the first screen after login on a slow 3G link: time printed, first-load bytes within budget", async () => {
  const { context, page, problems } = await phonePage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  const throttle = () => cdp.send("Network.emulateNetworkConditions", SLOW_3G);

  // Signing in: the login page is on the phone already; the list comes over the slow link.
  await page.goto(baseUrl + "/");
  await page.locator("#login-username").fill("admin");
  await page.locator("#login-password").fill(password);
  await throttle();
  let started = Date.now();
  await page.getByTestId("login-submit").click();
  await page.getByTestId("chat-row").first().waitFor();
  const afterLogin = Date.now() - started;

  // Opening the page again later with nothing cached: every file and answer over the slow link.
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
  await cdp.send("Network.setBypassServiceWorker", { bypass: true });  // nor the offline worker's files
  started = Date.now();
  await page.reload({ waitUntil: "commit" });
  await page.getByTestId("chat-row").first().waitFor();
  const cold = Date.now() - started;
  const bytes = await page.evaluate(() => performance.getEntriesByType("resource")
    .filter((entry) => /\.(js|css)(\?|$)/.test(new URL(entry.name).pathname + "?"))
    .reduce((sum, entry) => sum + (entry.transferSize || 0), 0)
    + performance.getEntriesByType("navigation")[0].transferSize);
  console.log(`first usable chat list on slow 3G (400 kbit/s, 400 ms RTT): ${afterLogin} ms after signing in `
    + `(budget 2000 ms${afterLogin < 2000 ? "" : ", OVER"}), ${cold} ms for a cold page load; `
    + `page, scripts and styles of the first load: ${(bytes / 1024).toFixed(1)} KiB (budget 150 KiB)`);
  assert.ok(bytes < 150 * 1024, `first load ${bytes} bytes`);
  assert.deepEqual(clean(problems), []);
});
