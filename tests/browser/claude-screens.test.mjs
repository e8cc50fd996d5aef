// A Claude Code chat's own files, terminal and earlier history on a phone: the chat's project opens
// from its header, a file previews and goes with the next message, a command runs in its
// terminal, scrolling to the top brings its earlier pages (down to the image it started with)
// while the reader stays where they were, and a working row of the list is read again on its own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import AxeBuilder from "@axe-core/playwright";
import { HERE, chatAction, demoSuite, shot } from "./support.mjs";

const SESSION = "5d4c3b2a-1f0e-4d9c-8b7a-6a5b4c3d2e1f";
const TITLE = "长对话：重构结算流程";
// A saved chat of the demo that no test here continues.
const SAVED = "给笔记加上标签搜索";

const suite = demoSuite("claude-screens", {
  claude: true,
  // A long chat with an image in its first message, in a project of its own (a git repository
  // with one file), and a private home for the terminal's login shell.
  prepare({ root, world }) {
    const project = path.join(root, "projects", "checkout");
    fs.mkdirSync(project, { recursive: true });
    fs.writeFileSync(path.join(project, "README.md"), "# Checkout\n\nThe checkout flow.\n");
    execFileSync("git", ["init", "-q", project]);
    const spec = { session: SESSION, cwd: project, title: TITLE, turns: 40, image: true };
    execFileSync("python3", ["-c", "import json, sys; sys.path.insert(0, sys.argv[1]); import fake_claude_transcripts as f; "
      + "f.write(sys.argv[2], json.loads(sys.argv[3]))", path.join(HERE, "../fakes"), world.claude.env.CLAUDE_CONFIG_DIR,
    JSON.stringify(spec)]);
    const home = path.join(root, "home");
    fs.mkdirSync(home, { recursive: true });
    return { HOME: home };
  },
});
const { pages } = suite;

// Serious and critical violations of the WCAG rules, as the page-wide accessibility suite counts them.
async function seriousViolations(page) {
  const result = await new AxeBuilder({ page }).withTags(["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"]).analyze();
  return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id);
}

// Controls of these screens a fingertip cannot hit (under 44 px in height).
function smallControls(page, selector) {
  return page.evaluate((sel) => [...document.querySelectorAll(sel)].filter((node) => node.offsetParent)
    .filter((node) => node.getBoundingClientRect().height < 44).map((node) => node.className), selector);
}

async function openLongChat(page) {
  await suite.signIn(page);
  await page.locator("[data-testid=chat-row]", { hasText: TITLE }).click();
  await page.locator("[data-testid=claude-message]").first().waitFor();
}

test("a Claude Code chat's files open from its header; a file previews and is attached to a message", async () => {
  const { page, problems } = await pages.open();
  await openLongChat(page);
  await page.getByTestId("open-workspace").click();
  await page.locator("[data-testid=ws-entry][data-name='README.md']").click();
  await page.getByTestId("ws-markdown").waitFor();
  assert.match(await page.getByTestId("ws-markdown").innerText(), /The checkout flow/);
  assert.deepEqual(await seriousViolations(page), []);
  await shot(page, "claude-screens-preview");

  assert.deepEqual(await smallControls(page, "[data-testid=ws-attach]"), []);
  await page.getByTestId("ws-attach").click();
  await page.getByTestId("ws-back").click();
  const chip = page.getByTestId("claude-reference");
  await chip.waitFor();
  assert.match(await chip.innerText(), /README\.md/);
  await shot(page, "claude-screens-reference");
  assert.deepEqual(await smallControls(page, ".claude-reference-remove, [data-testid=claude-older]"), []);
  assert.deepEqual(await seriousViolations(page), []);

  // Continued on the phone, the message carries the file as a mention of its path in the project.
  await page.getByTestId("claude-continue").click();
  await page.waitForFunction(() => !document.querySelector("[data-testid=composer-input]").disabled);
  await page.getByTestId("composer-input").fill("看看这个文件");
  await page.getByTestId("composer-send").click();
  await page.waitForFunction(() => !document.querySelector("[data-testid=claude-reference]"));
  const log = suite.world.claude.log;
  const sent = fs.readFileSync(log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
    .map((entry) => JSON.stringify(entry.received || "")).filter((text) => text.includes("看看这个文件"));
  assert.equal(sent.length, 1);
  assert.match(sent[0], /@[^"]*checkout\/README\.md/);
  assert.deepEqual(problems, []);
});

test("a command runs in a Claude Code chat's terminal", async () => {
  const { page, problems } = await pages.open();
  await openLongChat(page);
  await chatAction(page, "open-terminal");
  await page.getByTestId("terminal-view").waitFor();
  await page.getByTestId("terminal-command").fill("echo claude-$((6*7)) && basename \"$PWD\"");
  await page.getByTestId("terminal-command").press("Enter");
  const output = page.locator(".terminal-job-output").first();
  await page.waitForFunction(() => /claude-42\s+checkout/.test(document.querySelector(".terminal-job-output")?.textContent));
  assert.match(await output.innerText(), /claude-42/);
  await shot(page, "claude-screens-terminal");
  assert.deepEqual(problems, []);
});

test("scrolling to the top loads earlier pages in place, down to the first message's image", async () => {
  const { page, problems } = await pages.open({ colorScheme: "dark" });
  await page.addInitScript(() => window === window.top && localStorage.setItem("vantry.language", "en"));
  await openLongChat(page);
  const messages = page.locator("[data-testid=claude-message]");
  const first = await messages.count();
  await page.getByTestId("claude-older").waitFor();
  assert.equal(await page.getByTestId("claude-older").innerText(), "Load earlier messages");

  // The reader scrolls to the top: an earlier page arrives above, and the message they were
  // reading stays where it was on the screen.
  const anchor = messages.first();
  const anchorText = await anchor.innerText();
  const pageAsked = page.waitForResponse((r) => r.url().includes("historyBefore="));
  await page.getByTestId("timeline-scroll").evaluate((node) => { node.scrollTop = 0; });
  assert.equal((await pageAsked).status(), 200);
  await page.waitForFunction((n) => document.querySelectorAll("[data-testid=claude-message]").length > n, first);
  const kept = page.locator("[data-testid=claude-message]", { hasText: anchorText }).first();
  const top = await kept.evaluate((node) => node.getBoundingClientRect().top);
  assert.ok(top > 0, "the message read before stays on the screen, below the earlier ones");

  // Earlier and earlier, until the chat's first message, with its image, shows at the top.
  const image = page.waitForResponse((r) => r.url().includes("/api/desktop-sessions/claude/images/"));
  const older = page.getByTestId("claude-older");
  for (let i = 0; i < 6 && await older.isVisible(); i += 1) {
    const shown = await messages.count();
    await older.click();
    await page.waitForFunction((n) => document.querySelectorAll("[data-testid=claude-message]").length > n
      || document.querySelector("[data-testid=claude-older]")?.hidden, shown);
  }
  await page.getByTestId("timeline-scroll").evaluate((node) => { node.scrollTop = 0; });
  await page.getByTestId("attachment-image").waitFor();
  const served = await image;
  await page.waitForFunction(() => document.querySelector("[data-testid=attachment-image] img").naturalWidth === 1);
  assert.equal(await older.isVisible(), false, "nothing earlier than the first message");
  assert.equal(served.status(), 200);
  assert.equal(served.headers()["content-type"], "image/png");
  assert.equal(served.headers()["cache-control"], "private, no-store");
  assert.deepEqual(await seriousViolations(page), []);
  await shot(page, "claude-screens-older-dark-en");
  await page.getByTestId("attachment-image").click();
  await page.waitForFunction(() => document.querySelector("[data-testid=viewer-image]")?.naturalWidth === 1);
  await page.getByTestId("viewer-close").click();
  assert.deepEqual(problems, []);
});

test("a refused cursor brings back the newest page", async () => {
  const { page, problems } = await pages.open();
  await page.route("**/api/desktop-sessions/claude/detail?*historyBefore=*", (route) => route.fulfill({ status: 400,
    contentType: "application/json", body: JSON.stringify({ error: "Claude 历史已变化，请重新加载最近记录" }) }));
  await openLongChat(page);
  const count = await page.locator("[data-testid=claude-message]").count();
  await page.getByTestId("claude-older").click();
  await page.getByTestId("claude-older-note").waitFor();
  assert.match(await page.getByTestId("claude-older-note").innerText(), /最近的消息/);
  await page.getByTestId("claude-older").waitFor();
  assert.equal(await page.locator("[data-testid=claude-message]").count(), count);
  assert.deepEqual(problems.filter((p) => !p.includes("400")), []);
});

test("a working Claude Code row in the list is read again on its own and shows when it is done", async () => {
  const { page, problems } = await pages.open();
  // Every list answer says the chat is working; only its own detail can tell that it is done.
  let lists = 0;
  await page.route("**/api/desktop-sessions/claude/list", async (route) => {
    lists += 1;
    const answer = await (await route.fetch()).json();
    for (const row of answer.sessions) if (row.title === SAVED) Object.assign(row, { status: "active", turnStatus: "inProgress" });
    await route.fulfill({ json: answer });
  });
  const details = [];
  page.on("request", (r) => r.url().includes("/claude/detail?") && details.push(new URL(r.url()).searchParams));
  await suite.signIn(page);
  const row = page.locator("[data-testid=chat-row]", { hasText: SAVED });
  await page.locator("[data-testid=chat-row][data-activity=running]", { hasText: SAVED }).waitFor();
  await page.locator("[data-testid=chat-row][data-activity=idle]", { hasText: SAVED }).waitFor({ timeout: 15000 });
  assert.equal(await row.getAttribute("data-activity"), "idle");
  assert.equal(lists, 1, "no list reload was needed");
  assert.ok(details.some((q) => q.get("historyLimit") === "1"), "a one-message detail was read");
  assert.deepEqual(problems, []);
});
