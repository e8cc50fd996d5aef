// What the page says it can do: chats the phone cannot drive say so and disable what cannot work,
// a link to a missing chat says "not found", the list says what search covers and what each chat
// waits for, and the blocked screen gives the commands that lift a block on the computer.
// Screenshots of both themes and both languages go to PELORIN_BROWSER_ARTIFACTS.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { GATEWAY, demoSuite, shot } from "./support.mjs";

const suite = demoSuite("honest");
const { pages } = suite;

async function phone({ language = "zh", colorScheme = "light" } = {}) {
  const opened = await pages.open({ colorScheme });
  // Init scripts run in every frame, the sandboxed diagram renderer's too, which has no storage.
  await opened.page.addInitScript((code) => {
    if (window === window.top) localStorage.setItem("vantry.language", code);
  }, language);
  return opened;
}

async function openChat(page, name) {
  await page.locator(`[data-testid=chat-row][data-id="${suite.world.chats[name]}"]`).click();
  await page.getByTestId("chat-screen").waitFor();
  await page.locator(".timeline-row").first().waitFor();
}

test("chats the phone cannot drive say so plainly and disable what cannot work", async () => {
  const cases = [
    { chat: "saved", language: "zh", colorScheme: "light", banner: /只保存在电脑上.*“重建连接”/, button: "reconnect",
      label: "重建连接", canSend: true },
    { chat: "saved", language: "en", colorScheme: "dark", banner: /saved on the computer.*“Reconnect”/, button: "reconnect",
      label: "Reconnect", canSend: true },
    { chat: "cli", language: "zh", colorScheme: "dark", banner: /终端中开始/, button: "cli-continue", label: "在手机上继续",
      canSend: false, note: "在手机上继续后才能在这里发消息。" },
    { chat: "cli", language: "en", colorScheme: "light", banner: /Started in the terminal/, button: "cli-continue",
      label: "Continue on phone", canSend: false, note: "Continue it on the phone to send messages here." },
  ];
  for (const c of cases) {
    const { page, problems } = await phone(c);
    await suite.signIn(page);
    await openChat(page, c.chat);
    const banner = page.getByTestId("chat-banner");
    await banner.getByTestId(c.button).waitFor();
    assert.match(await banner.innerText(), c.banner, `${c.chat} ${c.language}`);
    // Advice that names a button names one that is on the screen.
    const quoted = /[“"]([^”"]+)[”"]/.exec(await banner.innerText());
    if (quoted) assert.equal(await banner.getByRole("button", { name: quoted[1] }).count(), 1, quoted[1]);
    assert.equal(await banner.getByTestId(c.button).innerText(), c.label);
    for (const control of ["composer-input", "composer-attach", "open-skills"]) {
      assert.equal(await page.getByTestId(control).isEnabled(), c.canSend, `${control}: ${c.chat} ${c.language}`);
    }
    const note = page.getByTestId("composer-readonly");
    if (c.note) assert.equal(await note.innerText(), c.note);
    else assert.equal(await note.isHidden(), true);
    await shot(page, `honest-${c.chat}-${c.language}-${c.colorScheme}`);
    assert.deepEqual(problems, []);
    await page.close();
  }
});

// The desktop app quit: the gateway reports the chat unconnected with the app's own reason. The
// page is served that view (the demo desktop cannot be closed under a running world): its stream
// is refused, so the page long-polls, and the first poll answers the view, later ones wait.
test("a chat whose desktop app is closed says to open it and cannot send", async () => {
  for (const c of [{ language: "zh", colorScheme: "light", text: /没有运行.*“重建连接”/, note: "桌面 App 重新运行后才能发送。" },
    { language: "en", colorScheme: "dark", text: /not running.*“Reconnect”/, note: "Sending works again once the desktop app runs." }]) {
    const { page } = await phone(c);
    await suite.signIn(page);
    const id = suite.world.chats.welcome;
    await page.route(`**/api/sessions/${id}/events*`, (route) => route.abort().catch(() => {}));
    const live = await (await page.request.get(`${suite.baseUrl}/api/sessions/${id}`)).json();
    const closed = { ...live, connected: false, connecting: false, activating: false, status: "notLoaded",
      connectionError: "桌面 App 未连接，请打开 Codex App。" };
    let polls = 0;
    await page.route(`**/api/sessions/${id}/poll*`, async (route) => {
      polls += 1;
      if (polls > 1) await new Promise((resolve) => setTimeout(resolve, 25000));
      await route.fulfill({ status: 200, contentType: "application/json",
        body: JSON.stringify({ state: closed }) }).catch(() => {});
    });
    await openChat(page, "welcome");
    const banner = page.getByTestId("chat-banner");
    await banner.getByTestId("reconnect").waitFor();
    assert.match(await banner.innerText(), c.text);
    const quoted = /[“"]([^”"]+)[”"]/.exec(await banner.innerText());
    assert.equal(await banner.getByRole("button", { name: quoted[1] }).count(), 1, quoted[1]);
    await page.waitForFunction(() => document.querySelector("[data-testid=composer-input]").disabled);
    assert.equal(await page.getByTestId("composer-readonly").innerText(), c.note);
    assert.equal(await page.getByTestId("composer-attach").isEnabled(), false);
    await shot(page, `honest-desktop-closed-${c.language}-${c.colorScheme}`);
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await page.close();
  }
});

test("a link to a chat that does not exist says not found and leads back", async () => {
  for (const c of [{ language: "zh", colorScheme: "light", title: "找不到这个聊天", back: "返回聊天列表" },
    { language: "en", colorScheme: "dark", title: "Chat not found", back: "Back to chats" }]) {
    const { page } = await phone(c);
    await suite.signIn(page);
    await page.goto(`${suite.baseUrl}/#/chat/local/00000000-0000-4000-8000-00000000abcd`);
    const missing = page.getByTestId("chat-not-found");
    await missing.waitFor();
    assert.match(await missing.innerText(), new RegExp(c.title));
    // No reconnecting alarm, now or a moment later, and nothing to type into.
    await page.waitForTimeout(2500);
    assert.equal(await page.getByTestId("connection").innerText(), c.title);
    assert.equal(await page.getByTestId("chat-banner").isHidden(), true);
    assert.equal(await page.getByTestId("composer-input").isVisible(), false);
    assert.equal(await page.getByTestId("open-workspace").isVisible(), false);
    await shot(page, `honest-not-found-${c.language}-${c.colorScheme}`);
    await page.getByTestId("chat-not-found-back").click();
    await page.getByTestId("chat-row").first().waitFor();
    await page.close();
  }
});

test("the list says what search covers, checks before it says idle, and tells approvals from questions", async () => {
  const { page, problems } = await phone();
  // The first activity answer is held back: until it comes, no row claims to be idle.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route("**/api/activity", async (route) => {
    await held;
    await route.continue().catch(() => {});  // the page may have closed meanwhile
  });
  await suite.signIn(page);
  const search = page.getByTestId("chat-search");
  assert.equal(await search.getAttribute("placeholder"), "搜索标题和项目");
  assert.equal(await search.getAttribute("aria-label"), "搜索标题和项目");
  const saved = page.locator(`[data-testid=chat-row][data-id="${suite.world.chats.saved}"]`);
  assert.equal(await saved.getAttribute("data-activity"), "loading");
  assert.equal(await saved.getByTestId("chat-activity").innerText(), "读取状态…");
  await shot(page, "honest-list-loading");
  release();

  const row = (name) => page.locator(`[data-testid=chat-row][data-id="${suite.world.chats[name]}"]`);
  await row("approval").and(page.locator("[data-waiting=approval]")).waitFor();
  await row("question").and(page.locator("[data-waiting=answers]")).waitFor();
  assert.equal(await row("approval").getByTestId("chat-activity").innerText(), "待批准 1");
  assert.equal(await row("question").getByTestId("chat-activity").innerText(), "待回答 1");
  assert.equal(await saved.getAttribute("data-activity"), "idle");
  await shot(page, "honest-list-statuses");

  // A decision made on the phone is in the list within a second of coming back to it.
  await openChat(page, "approval");
  await page.getByTestId("request-accept").click();
  await page.getByTestId("decision-note").first().waitFor();
  await page.getByTestId("chat-back").click();
  await row("approval").waitFor();
  await page.waitForFunction((id) => !document.querySelector(`[data-testid=chat-row][data-id="${id}"][data-waiting]`),
    suite.world.chats.approval, { timeout: 1000 });
  assert.deepEqual(problems, []);
});

test("English statuses and search say the same", async () => {
  const { page } = await phone({ language: "en", colorScheme: "dark" });
  await suite.signIn(page);
  assert.equal(await page.getByTestId("chat-search").getAttribute("placeholder"), "Search titles and projects");
  const question = page.locator(`[data-testid=chat-row][data-id="${suite.world.chats.question}"]`);
  await question.and(page.locator("[data-waiting=answers]")).waitFor();
  assert.equal(await question.getByTestId("chat-activity").innerText(), "Needs answers (1)");
  await shot(page, "honest-list-dark-en");
});

// Last: it blocks this address for the rest of the run.
test("the blocked screen's commands lift the block from the computer", async () => {
  const { page } = await phone();
  await page.goto(suite.baseUrl + "/");
  for (let i = 0; i < 5; i += 1) {
    await page.locator("#login-username").fill("admin");
    await page.locator("#login-password").fill(`wrong ${i}`);
    await page.getByTestId("login-submit").click();
    await page.locator("[data-testid=login-error]:not(:empty), [data-testid=blocked-screen]").first().waitFor();
  }
  await page.getByTestId("blocked-help").waitFor();
  await shot(page, "honest-blocked");
  const listCommand = await page.getByTestId("blocked-list-command").innerText();
  const unblockCommand = await page.getByTestId("blocked-unblock-command").innerText();

  // The commands as shown, run from the gateway's folder with this run's program and data directory.
  const dataDir = path.join(suite.root, "data");
  const local = (command) => command.replaceAll("build/pelorin-gateway", JSON.stringify(GATEWAY))
    .replaceAll("--data-dir .local", `--data-dir ${JSON.stringify(dataDir)}`);
  const listed = JSON.parse(execFileSync("sh", ["-c", local(listCommand)], { encoding: "utf8" }));
  const ips = listed.result.autoBlocks.map((block) => block.ip);
  assert.ok(ips.length >= 1, JSON.stringify(listed));
  for (const ip of ips) {
    const answer = JSON.parse(execFileSync("sh", ["-c", local(unblockCommand).replace('"IP"', JSON.stringify(ip))],
      { encoding: "utf8" }));
    assert.equal(answer.ok, true);
  }
  await page.getByRole("button", { name: "重新检查" }).click();
  await page.getByTestId("login-screen").waitFor({ timeout: 5000 });

  // The same help in English, dark.
  const english = await phone({ language: "en", colorScheme: "dark" });
  await english.page.goto(suite.baseUrl + "/");
  for (let i = 0; i < 5; i += 1) {
    await english.page.locator("#login-username").fill("admin");
    await english.page.locator("#login-password").fill(`wrong ${i}`);
    await english.page.getByTestId("login-submit").click();
    await english.page.locator("[data-testid=login-error]:not(:empty), [data-testid=blocked-screen]").first().waitFor();
  }
  assert.match(await english.page.getByTestId("blocked-help").innerText(), /No desktop app/);
  await shot(english.page, "honest-blocked-dark-en");
});
