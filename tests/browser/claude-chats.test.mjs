// Claude Code chats beside the Codex ones, on a phone: the list marks each chat with its agent and
// filters by agent; a saved Claude Code chat is continued from the phone, sent one message (which
// the fake `claude` answers with a tool approval), the approval is allowed and the reply shows.
// The CLI must have received that message exactly once.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import AxeBuilder from "@axe-core/playwright";
import { demoSuite, shot } from "./support.mjs";

const suite = demoSuite("claude-chats", { claude: true });
const { pages } = suite;
const CLAUDE_TITLE = "整理购物车代码";

function userMessagesSeen() {
  const log = suite.world.claude.log;
  if (!fs.existsSync(log)) return [];
  return fs.readFileSync(log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
    .map((entry) => entry.received).filter((received) => received && received.type === "user");
}

async function openClaudeChat(page, title = CLAUDE_TITLE) {
  await page.locator("[data-testid=chat-row]", { hasText: title }).click();
  await page.getByTestId("chat-screen").waitFor();
  await page.locator("[data-testid=claude-message]").first().waitFor();
}

test("the list shows both agents' chats, marked, and filters by agent", async () => {
  const { page, problems } = await pages.open({ colorScheme: "dark" });
  await page.addInitScript(() => window === window.top && localStorage.setItem("vantry.language", "en"));
  await suite.signIn(page);
  const claudeRow = page.locator("[data-testid=chat-row]", { hasText: CLAUDE_TITLE });
  await claudeRow.waitFor();
  assert.equal(await claudeRow.getByTestId("agent-mark").innerText(), "Claude Code");
  const codexMarks = page.locator("[data-testid=agent-mark][data-agent=codex]");
  assert.ok(await codexMarks.count() > 0, "Codex chats are marked too");
  assert.match(await claudeRow.getAttribute("aria-label") ?? await claudeRow.innerText(), /Claude Code/);
  assert.equal(await page.getByTestId("agent-filter-all").innerText(), "All");
  await shot(page, "claude-list-dark-en");

  await page.getByTestId("agent-filter-claude").click();
  assert.equal(await page.locator("[data-testid=agent-mark][data-agent=codex]").count(), 0);
  assert.equal(await page.locator("[data-testid=chat-row]").count(), suite.world.claude.chats.length);
  await page.getByTestId("agent-filter-codex").click();
  assert.equal(await page.locator("[data-testid=agent-mark][data-agent=claude]").count(), 0);
  await page.getByTestId("agent-filter-all").click();
  await openClaudeChat(page);
  assert.equal(await page.getByTestId("claude-continue").innerText(), "Continue on phone");
  await shot(page, "claude-read-only-dark-en");
  assert.deepEqual(problems, []);
});

test("a failing Claude Code list leaves the Codex chats listed, with a quiet note", async () => {
  const { page, problems } = await pages.open();
  await page.route("**/api/desktop-sessions/claude/list", (route) => route.fulfill({ status: 500,
    contentType: "application/json", body: JSON.stringify({ error: "读取失败" }) }));
  await suite.signIn(page);
  await page.getByTestId("claude-list-problem").waitFor();
  assert.match(await page.getByTestId("claude-list-problem").innerText(), /Claude Code.*读取失败/);
  assert.ok(await page.locator("[data-testid=agent-mark][data-agent=codex]").count() > 0);
  assert.equal(await page.locator("[data-testid=agent-mark][data-agent=claude]").count(), 0);
  assert.deepEqual(problems.filter((p) => !p.includes("500")), []);
});

test("a saved Claude Code chat is continued, sent once and its approval allowed", async () => {
  const { page, problems } = await pages.open();
  await suite.signIn(page);
  await openClaudeChat(page);
  assert.match(await page.getByTestId("claude-banner-text").innerText(), /Claude Code/);
  assert.equal(await page.getByTestId("composer-input").isDisabled(), true, "read-only until continued");
  await shot(page, "claude-read-only");

  await page.getByTestId("claude-continue").click();
  await page.waitForFunction(() => document.querySelector("[data-testid=connection]")?.innerText === "已在手机上继续");

  // The first answer to the message is lost on the way back: sending again repeats the same
  // request, which the gateway answers from its record without a second message to the CLI.
  let lost = 0;
  await page.route("**/api/desktop-sessions/claude/send", async (route) => {
    if (lost++ === 0) {
      await route.fetch();
      await route.abort("connectionreset");
    } else await route.continue();
  });
  const text = "跑一下测试";
  await page.getByTestId("composer-input").fill(text);
  await page.getByTestId("composer-send").click();
  await page.getByTestId("composer-error").filter({ hasText: /\S/ }).waitFor();
  assert.equal(await page.getByTestId("composer-input").inputValue(), text, "the text is kept for the retry");
  await page.getByTestId("composer-send").click();
  // Taken as the same message (a new one would be refused while the chat is busy).
  await page.waitForFunction(() => document.querySelector("[data-testid=composer-input]").value === "");
  assert.equal(await page.getByTestId("composer-error").isHidden(), true);
  const card = page.getByTestId("request-card");
  await card.waitFor({ timeout: 20000 });
  assert.match(await card.innerText(), /npm test/);
  await shot(page, "claude-approval");
  const results = await new AxeBuilder({ page }).withTags(["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"]).analyze();
  const serious = results.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  assert.deepEqual(serious, []);

  await card.getByTestId("request-accept").click();
  await page.locator("[data-testid=claude-message][data-role=assistant]", { hasText: "已执行 Bash" }).waitFor({ timeout: 20000 });
  await card.waitFor({ state: "detached" });
  await shot(page, "claude-replied");

  const sent = userMessagesSeen();
  assert.equal(lost, 2, "the message was sent twice from the page");
  assert.equal(sent.length, 1, JSON.stringify(sent));
  assert.match(JSON.stringify(sent[0]), new RegExp(text));
  assert.deepEqual(problems.filter((p) => !p.includes("ERR_CONNECTION_RESET")), []);
});

// Visible buttons, fields and links smaller than a fingertip (44 × 44 CSS px).
function smallTargets(page) {
  return page.evaluate(() => [...document.querySelectorAll("button, textarea, input, a[href]")]
    .filter((node) => node.getClientRects().length && !node.closest("[hidden]"))
    .map((node) => ({ node, box: node.getBoundingClientRect() }))
    .filter(({ box }) => box.width < 44 || box.height < 44)
    .map(({ node, box }) => `${node.dataset.testid || node.className} ${Math.round(box.width)}×${Math.round(box.height)}`));
}

test("the agent's question is answered with one of its options", async () => {
  // A fresh CLI for the other saved chat asks a question before it does anything.
  fs.writeFileSync(suite.world.claude.env.FAKE_CLAUDE_SCRIPT, JSON.stringify({ askTool: "AskUserQuestion",
    askInput: { questions: [{ question: "用哪种标签格式？", header: "格式",
      options: [{ label: "#标签", description: "井号开头" }, { label: "[标签]" }] }] } }));
  const { page, problems } = await pages.open();
  await suite.signIn(page);
  await openClaudeChat(page, suite.world.claude.chats[1].title);
  await page.getByTestId("claude-continue").click();
  await page.waitForFunction(() => document.querySelector("[data-testid=connection]")?.innerText === "已在手机上继续");
  await page.getByTestId("composer-input").fill("开始吧");
  await page.getByTestId("composer-send").click();
  const card = page.getByTestId("request-card");
  await card.waitFor({ timeout: 20000 });
  assert.match(await card.innerText(), /用哪种标签格式？/);
  assert.deepEqual(await smallTargets(page), []);
  await shot(page, "claude-question");

  await card.getByTestId("request-submit").click();
  assert.match(await card.getByTestId("request-error").innerText(), /\S/, "an unanswered question is not sent");
  await card.getByRole("radio", { name: /\[标签\]/ }).click();
  await card.getByTestId("request-submit").click();
  await page.locator("[data-testid=claude-message][data-role=assistant]", { hasText: "已执行 AskUserQuestion" })
    .waitFor({ timeout: 20000 });
  assert.match(await page.locator("[data-testid=claude-message][data-role=assistant]").last().innerText(), /\[标签\]/);
  assert.deepEqual(problems, []);
});

test("a chat saved in full access continues only through its explicit button; an unknown send stays unsent", async () => {
  const { page, problems } = await pages.open();
  await suite.signIn(page);
  await openClaudeChat(page, suite.world.claude.chats[2].title);
  await page.getByTestId("claude-full-access").waitFor();
  assert.equal(await page.getByTestId("claude-continue").innerText(), "以完全访问继续");
  await page.getByTestId("claude-continue").click();
  await page.waitForFunction(() => document.querySelector("[data-testid=connection]")?.innerText === "已在手机上继续");
  assert.equal(await page.getByTestId("composer-input").isDisabled(), false);

  // An outcome the gateway could not confirm is shown as it is worded, and never sent again.
  let sends = 0;
  await page.route("**/api/desktop-sessions/claude/send", (route) => {
    sends += 1;
    return route.fulfill({ contentType: "application/json",
      body: JSON.stringify({ status: "unknown", id: "x", message: "Claude Code 写入结果不明，请检查会话" }) });
  });
  await page.getByTestId("composer-input").fill("删掉 build.sh");
  await page.getByTestId("composer-send").click();
  await page.getByTestId("composer-error").filter({ hasText: "Claude Code 写入结果不明，请检查会话" }).waitFor();
  assert.equal(await page.getByTestId("composer-input").inputValue(), "");
  await page.waitForTimeout(2000);
  assert.equal(sends, 1);
  assert.deepEqual(problems, []);
});
