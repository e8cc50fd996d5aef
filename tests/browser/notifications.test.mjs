// Notifications set up from a phone, against the real gateway, the demo world (a fake desktop App)
// and a recording HTTP server on loopback standing in for the ntfy server: the test message
// reaches it, a chat watched with its bell announces its finished run there exactly once, and
// the link in that message opens the chat. Screenshots go to PELORIN_BROWSER_ARTIFACTS.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { HERE, chatAction, demoSuite, shot, stopProcess } from "./support.mjs";

let recorder;   // { process, url }

const suite = demoSuite("notify", {
  async prepare({ root }) {
    const portFile = path.join(root, "recorder-port");
    const fake = spawn("python3", [RECORDING_HTTP, portFile], { stdio: "ignore" });
    for (let i = 0; i < 200 && !fs.existsSync(portFile); i += 1) await sleep(25);
    recorder = { process: fake, url: `http://127.0.0.1:${fs.readFileSync(portFile, "utf8").trim()}` };
    return { HOME: root };
  },
  stop: () => stopProcess(recorder && recorder.process),
});
const { pages } = suite;

const RECORDING_HTTP = path.resolve(HERE, "../fakes/recording_http.py");
const TOPIC = "phone-alerts";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What the fake ntfy server was sent: the parsed JSON bodies of POST requests.
async function received() {
  const answer = await fetch(`${recorder.url}/__requests`);
  return (await answer.json()).filter((r) => r.method === "POST")
    .map((r) => ({ path: r.path, body: JSON.parse(r.body || "null") }));
}

async function waitForMessages(predicate, count, seconds) {
  let found = [];
  for (let i = 0; i < seconds * 10; i += 1) {
    found = (await received()).filter((r) => predicate(r.body));
    if (found.length >= count) break;
    await sleep(100);
  }
  return found;
}

async function openNotificationSettings(page) {
  await page.getByTestId("tab-settings").click();
  await page.getByTestId("settings-notifications").click();
  await page.getByTestId("notify-kinds").waitFor();
}

test("an ntfy channel is set up, tested, and a watched chat's finished run arrives once", async () => {
  const { page, problems } = await pages.open();
  await suite.signIn(page, "shell");
  await openNotificationSettings(page);
  assert.equal(await page.getByTestId("notify-none").count(), 1);

  // The ntfy form: the server on loopback, a topic and a token, which is never shown again.
  await page.getByTestId("notify-pick-ntfy").click();
  const form = page.getByTestId("notify-form-ntfy");
  await form.getByTestId("notify-ntfy-server").fill(recorder.url);
  await form.getByTestId("notify-ntfy-topic").fill(TOPIC);
  await form.getByTestId("notify-ntfy-token").fill("tk-secret-123");
  await form.getByTestId("notify-enabled").check();
  await form.getByTestId("notify-save").click();
  await page.getByTestId("notify-destinations").getByTestId("notify-target").waitFor();
  assert.equal(await page.getByTestId("notify-target").textContent(), `${recorder.url} · 主题 ${TOPIC}`);
  await page.getByTestId("notify-ntfy-token-set").waitFor();
  assert.equal(await page.getByTestId("notify-ntfy-token").inputValue(), "");
  const pageText = await page.content();
  assert.ok(!pageText.includes("tk-secret-123"), "the stored token reached the page");

  await page.getByTestId("notify-test").click();
  await page.locator("[data-testid=notify-form-message].is-ok").waitFor();
  assert.equal(await page.getByTestId("notify-form-message").textContent(), "ntfy 已接受测试通知");
  let sent = await waitForMessages((b) => b.title === "Codex 手机通知测试", 1, 5);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].path, "/");
  assert.equal(sent[0].body.topic, TOPIC);
  assert.equal(sent[0].body.message, "收到这条消息表示 ntfy 通道已连通。");

  // Entry-address messages go off with one tap; tapped links open this page.
  await page.getByTestId("notify-kind-address").uncheck();
  await page.getByTestId("notify-click-base").fill(suite.baseUrl);
  const contentSaved = page.waitForResponse((r) => r.url().endsWith("/api/notifications/channels/common") &&
    (r.request().postData() || "").includes("clickBase"));
  await page.getByTestId("notify-content-save").click();
  assert.equal((await contentSaved).status(), 200);
  const common = await page.evaluate(async () => (await fetch("/api/notifications/channels/common")).json());
  assert.equal(common.addressEnabled, false);
  assert.equal(common.clickBase, suite.baseUrl);
  await shot(page, "notifications-settings-light");

  // The bell on the welcome chat: notify when its runs finish.
  const chat = suite.world.chats.welcome;
  await page.getByTestId("tab-chats").click();
  await page.locator(`[data-testid=chat-row][data-id="${chat}"]`).click();
  await page.getByTestId("chat-screen").waitFor();
  await chatAction(page, "open-notify-bell");
  await page.getByTestId("notify-bell-sheet").waitFor();
  await page.getByTestId("notify-bell-completion").check();
  await page.locator(".notify-bell-button.is-active").waitFor({ state: "attached" });
  const policy = await page.evaluate(async (id) => (await fetch(`/api/sessions/${id}/notifications`)).json(), chat);
  assert.equal(policy.completion, "on");
  assert.equal(policy.notifyOnCompletion, true);
  await shot(page, "notifications-bell-light");
  await page.keyboard.press("Escape");
  await page.getByTestId("notify-bell").waitFor({ state: "detached" });
  // The header's menu lists the bell as on.
  await page.getByTestId("chat-more").click();
  assert.equal(await page.getByTestId("open-notify-bell").locator(".menu-item-state").textContent(), "已开启");
  await shot(page, "notifications-chat-menu-light");
  await page.keyboard.press("Escape");
  await page.getByTestId("chat-more-menu").waitFor({ state: "hidden" });

  // The worker has looked at the chat once (its finished runs so far are the baseline) before the
  // new run starts.
  const baselines = path.join(suite.root, "data", "notification-completions.json");
  for (let i = 0; i < 150; i += 1) {
    if (fs.existsSync(baselines) && fs.readFileSync(baselines, "utf8").includes(chat)) break;
    await sleep(100);
  }
  assert.ok(fs.readFileSync(baselines, "utf8").includes(chat), "the chat was never looked at");
  await page.getByTestId("composer-input").fill("请再跑一遍测试");
  await page.getByTestId("composer-send").click();
  const finished = (b) => b.title === "Codex 运行已完成";
  sent = await waitForMessages(finished, 1, 30);
  assert.equal(sent.length, 1, "no completion message arrived");
  // Later passes of the worker send nothing more for the same run.
  await sleep(8000);
  sent = (await received()).filter((r) => finished(r.body));
  assert.equal(sent.length, 1);
  assert.equal(sent[0].body.topic, TOPIC);
  assert.equal(sent[0].body.message, "有 1 次运行已完成，请打开聊天查看。");
  assert.equal(sent[0].body.click, `${suite.baseUrl}/#${chat}~local`);

  // The message's link opens that chat.
  await page.goto(suite.baseUrl + "/");
  await page.getByTestId("shell").waitFor();
  await page.goto(sent[0].body.click);
  await page.getByTestId("chat-screen").waitFor();
  assert.equal(new URL(page.url()).hash, `#/chat/local/${chat}`);
  assert.deepEqual(problems.filter((p) => !/status of 4\d\d/.test(p)), []);
});

test("the notification screens in the dark theme and in English", async () => {
  const { page, problems } = await pages.open({ colorScheme: "dark" });
  await suite.signIn(page, "shell");
  await openNotificationSettings(page);
  // The finished run of the first test was delivered: the channel says when.
  await page.getByTestId("notify-destinations").getByTestId("notify-last-sent").waitFor();
  await shot(page, "notifications-settings-dark");
  await page.getByTestId("notify-pick-webhook").click();
  await page.getByTestId("notify-form-webhook").waitFor();
  await shot(page, "notifications-webhook-dark");

  // English: the page's own texts change, the gateway's stay as sent.
  await page.getByTestId("notify-back").click();
  await page.locator(".segment", { hasText: "English" }).click();
  await page.getByTestId("settings-notifications").click();
  await page.getByTestId("notify-kinds").waitFor();
  const text = await page.getByTestId("notify-screen").innerText();
  for (const words of ["Where they go", "What is sent", "Finished runs", "Needs your answer", "Entry addresses",
    "Security alerts", "Channels", "Send a test"]) {
    assert.ok(text.includes(words), `missing "${words}"`);
  }
  assert.ok(!/[\u4e00-\u9fff]/.test(await page.getByTestId("notify-kinds").innerText()), "Chinese left in English");
  assert.ok(!/\b(null|undefined)\b/.test(text), "a missing value was rendered as text");
  await shot(page, "notifications-settings-en-dark");

  await page.getByTestId("tab-chats").click();
  await page.locator(`[data-testid=chat-row][data-id="${suite.world.chats.saved}"]`).click();
  await page.getByTestId("chat-screen").waitFor();
  await chatAction(page, "open-notify-bell");
  await page.getByTestId("notify-bell-sheet").waitFor();
  const bell = await page.getByTestId("notify-bell-sheet").innerText();
  assert.ok(bell.includes("When a run finishes") && bell.includes("When it needs my answer"), bell);
  await shot(page, "notifications-bell-en-dark");
  assert.deepEqual(problems.filter((p) => !/status of 4\d\d/.test(p)), []);
});
