// A chat started in the terminal, continued from a phone: read-only and marked as a terminal chat
// in the list and the header until the phone continues it; then the message goes to the home's CLI
// daemon (the demo world's) and its reply streams into the chat. Screenshots of both themes and
// both languages go to PELORIN_BROWSER_ARTIFACTS.
import { test } from "node:test";
import assert from "node:assert/strict";
import { demoSuite, shot } from "./support.mjs";

const suite = demoSuite("cli-chat");
const { pages } = suite;

async function openCliChat(page) {
  await page.locator(`[data-testid=chat-row][data-id="${suite.world.chats.cli}"]`).click();
  await page.getByTestId("chat-screen").waitFor();
  await page.locator(".timeline-row").first().waitFor();
}

test("a terminal chat reads as one, in English and the dark theme", async () => {
  const { page } = await pages.open({ colorScheme: "dark" });
  await page.addInitScript(() => window === window.top && localStorage.setItem("vantry.language", "en"));
  await suite.signIn(page);
  assert.equal(await page.getByTestId("cli-mark").innerText(), "Terminal");
  await openCliChat(page);
  assert.equal(await page.getByTestId("cli-header-mark").innerText(), "Terminal");
  await page.getByTestId("cli-continue").waitFor();
  assert.equal(await page.getByTestId("cli-continue").innerText(), "Continue on phone");
  assert.match(await page.getByTestId("cli-banner-text").innerText(), /Started in the terminal/);
  assert.equal(await page.getByTestId("connection").innerText(), "Terminal chat");
  await shot(page, "cli-read-only-dark-en");
});

test("a terminal chat is continued from the phone and answers", async () => {
  const { page, problems } = await pages.open();
  await suite.signIn(page);
  const row = page.locator(`[data-testid=chat-row][data-id="${suite.world.chats.cli}"]`);
  await assert.doesNotReject(row.getByTestId("cli-mark").waitFor());
  assert.equal(await page.getByTestId("cli-mark").count(), 1, "only the terminal chat is marked");
  await shot(page, "cli-list");

  await openCliChat(page);
  await page.getByTestId("cli-header-mark").waitFor();
  const banner = page.getByTestId("chat-banner");
  await banner.getByTestId("cli-continue").waitFor();
  assert.match(await page.getByTestId("cli-banner-text").innerText(), /终端中开始/);
  assert.equal(await page.getByTestId("connection").innerText(), "终端会话");
  await shot(page, "cli-read-only");

  await banner.getByTestId("cli-continue").click();
  await page.waitForFunction(() => document.querySelector("[data-testid=connection]")?.innerText === "CLI 已连接");
  assert.equal(await banner.isHidden(), true);

  const text = "把 nvm 的延迟加载也用到 pyenv 上";
  await page.getByTestId("composer-input").fill(text);
  await page.getByTestId("composer-send").click();
  await page.locator(".timeline-row", { hasText: text }).first().waitFor();
  await page.locator(".timeline-row", { hasText: "测试全部通过" }).first().waitFor({ timeout: 20000 });
  await shot(page, "cli-continued");
  assert.deepEqual(problems, []);
});
