// A new Claude Code chat from the phone: "new chat" asks which agent, Claude Code starts in a
// folder of the computer chosen with the directory browser (and saved as a project), a first
// message is required, and the new chat opens with the agent's reply. The answer to the create is
// lost once on the way back: the phone asks again under the same request id, and the fake
// `claude` receives the first message exactly once.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import AxeBuilder from "@axe-core/playwright";
import { demoSuite, shot } from "./support.mjs";

const FOLDER = "garden";
const MESSAGE = "给花园浇水";

const suite = demoSuite("claude-new", {
  claude: true,
  // A private home with one folder to pick, and a CLI of its own that answers at once.
  prepare: (s) => {
    const home = path.join(s.root, "home");
    fs.mkdirSync(path.join(home, FOLDER), { recursive: true });
    const script = path.join(s.root, "claude-new-script.json");
    fs.writeFileSync(script, JSON.stringify({}));
    s.log = path.join(s.root, "claude-new.log");
    return { HOME: home, FAKE_CLAUDE_SCRIPT: script, FAKE_CLAUDE_LOG: s.log };
  },
});
const { pages } = suite;

function userMessagesSeen() {
  if (!fs.existsSync(suite.log)) return [];
  return fs.readFileSync(suite.log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
    .map((entry) => entry.received).filter((received) => received && received.type === "user");
}

async function seriousViolations(page) {
  const results = await new AxeBuilder({ page }).withTags(["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"]).analyze();
  return results.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

// Visible controls of the open sheet smaller than a fingertip (44 × 44 CSS px).
function smallTargets(page) {
  return page.evaluate(() => [...document.querySelectorAll(".sheet button, .sheet textarea, .sheet input")]
    .filter((node) => node.getClientRects().length && !node.closest("[hidden]"))
    .map((node) => ({ node, box: node.getBoundingClientRect() }))
    .filter(({ box }) => box.width < 44 || box.height < 44)
    .map(({ node, box }) => `${node.dataset.testid || node.className} ${Math.round(box.width)}×${Math.round(box.height)}`));
}

test("a Claude Code chat is started in a chosen folder with its first message, sent once", async () => {
  const { page, problems } = await pages.open();
  await suite.signIn(page);
  await page.getByTestId("new-chat").click();
  await page.getByTestId("new-chat-agent").waitFor();
  assert.equal(await page.getByTestId("new-chat-agent-codex").locator(".start-project-name").innerText(), "Codex");
  await shot(page, "claude-new-agent");
  await page.getByTestId("new-chat-agent-claude").click();

  const sheet = page.getByTestId("claude-new-sheet");
  await sheet.getByTestId("claude-project-browse").waitFor();
  await sheet.getByTestId("claude-project-browse").click();
  const browser = page.getByTestId("browse-sheet");
  await browser.locator("[data-testid=browse-folder]", { hasText: FOLDER }).click();
  await page.waitForFunction((name) => document.querySelector("[data-testid=browse-path]")?.innerText.endsWith(`/${name}`),
    FOLDER);
  await browser.getByTestId("browse-choose").click();
  await browser.waitFor({ state: "detached" });
  const chosen = sheet.locator("[data-testid=claude-project-option][aria-checked=true]");
  assert.match(await chosen.innerText(), new RegExp(FOLDER));

  // The first message is required: nothing is sent without it.
  await sheet.getByTestId("claude-new-create").click();
  assert.equal(await sheet.getByTestId("claude-new-status").innerText(), "请输入第一条消息，Claude Code 会用它开始这个聊天");
  await sheet.getByTestId("claude-new-message").fill(MESSAGE);
  assert.deepEqual(await smallTargets(page), []);
  assert.deepEqual(await seriousViolations(page), []);
  await shot(page, "claude-new-sheet");

  let lost = 0;
  await page.route("**/api/desktop-sessions/claude/create", async (route) => {
    if (lost++ === 0) {
      await route.fetch();
      await route.abort("connectionreset");
    } else await route.continue();
  });
  await sheet.getByTestId("claude-new-create").click();
  await page.waitForFunction(() => /^#\/claude\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 40000 });
  await page.locator("[data-testid=claude-message][data-role=assistant]", { hasText: `收到：${MESSAGE}` })
    .waitFor({ timeout: 20000 });
  await shot(page, "claude-new-opened");

  assert.equal(lost, 2, "the create was asked for twice");
  const sent = userMessagesSeen();
  assert.equal(sent.length, 1, JSON.stringify(sent));
  assert.match(JSON.stringify(sent[0]), new RegExp(MESSAGE));
  assert.deepEqual(problems.filter((p) => !p.includes("ERR_CONNECTION_RESET")), []);
});

test("the sheets read in English and in the dark theme", async () => {
  const { page, problems } = await pages.open({ colorScheme: "dark" });
  await page.addInitScript(() => window === window.top && localStorage.setItem("vantry.language", "en"));
  await suite.signIn(page);
  await page.getByTestId("new-chat").click();
  assert.equal(await page.getByTestId("new-chat-agent").locator(".sheet-title").innerText(),
    "Which agent should start the chat?");
  await shot(page, "claude-new-agent-dark-en");
  await page.getByTestId("new-chat-agent-claude").click();
  const sheet = page.getByTestId("claude-new-sheet");
  // The folder saved by the first test is offered again.
  await sheet.locator("[data-testid=claude-project-option]", { hasText: FOLDER }).first().waitFor();
  assert.equal(await sheet.getByTestId("claude-new-create").innerText(), "Create and send");
  assert.deepEqual(await seriousViolations(page), []);
  await shot(page, "claude-new-sheet-dark-en");
  assert.deepEqual(problems, []);
});
