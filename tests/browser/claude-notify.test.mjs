// A Claude Code chat's notifications on a phone, against the real gateway and the fake `claude`:
// its bell turns the chat's notifications on and off (and back to the defaults), the choice the
// gateway keeps follows each tap, and the link a notification about the chat carries opens its
// own screen. Both themes, both languages, axe-clean, fingertip-sized.
import { test } from "node:test";
import assert from "node:assert/strict";
import AxeBuilder from "@axe-core/playwright";
import { chatAction, demoSuite, shot } from "./support.mjs";

const suite = demoSuite("claude-notify", { claude: true });
const { pages } = suite;
const TITLE = "整理购物车代码";

async function claudeChatId(page) {
  return page.evaluate(async (title) => {
    const answer = await (await fetch("/api/desktop-sessions/claude/list")).json();
    return answer.sessions.find((row) => row.title === title).id;
  }, TITLE);
}

async function policyOf(page, id) {
  return page.evaluate(async (chat) =>
    (await fetch(`/api/desktop-sessions/claude/notifications?sessionId=${chat}`)).json(), id);
}

async function seriousViolations(page) {
  const results = await new AxeBuilder({ page }).withTags(["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"]).analyze();
  return results.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

test("a Claude Code chat's bell turns its notifications on, off and back to the defaults", async () => {
  const { page, problems } = await pages.open();
  await suite.signIn(page);
  const id = await claudeChatId(page);
  await page.locator("[data-testid=chat-row]", { hasText: TITLE }).click();
  await page.locator("[data-testid=chat-screen][data-agent=claude]").waitFor();

  // The bell is one of the header's "more" actions.
  await page.getByTestId("chat-more").click();
  const bell = page.getByTestId("open-notify-bell");
  // The defaults ask for requests: the chat is watched before anything is chosen.
  await page.locator(".notify-bell-button.is-active").waitFor();
  const box = await bell.boundingBox();
  assert.ok(box.width >= 44 && box.height >= 44, `bell is ${box.width}×${box.height}`);
  await bell.click();
  const sheet = page.getByTestId("notify-bell-sheet");
  await sheet.waitFor();
  assert.equal(await sheet.getByTestId("notify-bell-requests").isChecked(), true);
  assert.equal(await sheet.getByTestId("notify-bell-completion").isChecked(), false);
  assert.equal(await sheet.getByTestId("notify-bell-note").innerText(), "还没有开启通知通道，设置后才会收到通知。");
  await sheet.getByTestId("notify-bell-setup").waitFor();

  await sheet.getByTestId("notify-bell-completion").check();
  await sheet.getByTestId("notify-bell-inherit").waitFor();
  let policy = await policyOf(page, id);
  assert.deepEqual([policy.completion, policy.notifyOnCompletion, policy.requests], ["on", true, "inherit"]);
  await shot(page, "claude-notify-bell-light");
  assert.deepEqual(await seriousViolations(page), []);

  await sheet.getByTestId("notify-bell-off").click();
  await page.locator(".notify-bell-button:not(.is-active)").waitFor({ state: "attached" });
  assert.equal(await sheet.getByTestId("notify-bell-completion").isChecked(), false);
  assert.equal(await sheet.getByTestId("notify-bell-requests").isChecked(), false);
  policy = await policyOf(page, id);
  assert.deepEqual([policy.requests, policy.completion, policy.watching], ["off", "off", false]);

  await sheet.getByTestId("notify-bell-requests").check();
  await page.locator(".notify-bell-button.is-active").waitFor({ state: "attached" });
  policy = await policyOf(page, id);
  assert.deepEqual([policy.requests, policy.completion, policy.watching], ["on", "off", true]);

  await sheet.getByTestId("notify-bell-inherit").click();
  await sheet.getByTestId("notify-bell-inherit").waitFor({ state: "hidden" });
  policy = await policyOf(page, id);
  assert.deepEqual([policy.requests, policy.completion], ["inherit", "inherit"]);
  await page.keyboard.press("Escape");
  await sheet.waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
});

test("a notification's link opens the Claude Code chat, in the dark theme and in English", async () => {
  const { page, problems } = await pages.open({ colorScheme: "dark" });
  await page.addInitScript(() => window === window.top && localStorage.setItem("vantry.language", "en"));
  await suite.signIn(page);
  const id = await claudeChatId(page);

  // The link as the gateway writes it: the chat id and its host, "desktop:claude".
  await page.goto(`${suite.baseUrl}/#${id}~desktop%3Aclaude`);
  await page.locator("[data-testid=chat-screen][data-agent=claude]").waitFor();
  assert.equal(new URL(page.url()).hash, `#/claude/${id}`);
  assert.equal(await page.getByTestId("chat-header-title").innerText(), TITLE);

  await chatAction(page, "open-notify-bell");
  const sheet = page.getByTestId("notify-bell-sheet");
  await sheet.waitFor();
  const text = await sheet.innerText();
  for (const words of ["When a run finishes", "When it needs my answer", "Turn off for this chat",
    "No notification channel is on yet"]) {
    assert.ok(text.includes(words), `missing "${words}" in ${text}`);
  }
  assert.ok(!/[\u4e00-\u9fff]/.test(text), "Chinese left in English");
  await shot(page, "claude-notify-bell-en-dark");
  assert.deepEqual(await seriousViolations(page), []);
  assert.deepEqual(problems, []);
});
