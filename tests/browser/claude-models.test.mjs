// A continued Claude Code chat's model and permission mode, changed from the phone: the model from
// the chat's catalog, the permission mode from the chat's own options, full access only after an
// explicit yes (and a gateway's refusal of it shown). The fake `claude` must receive exactly one
// set_model and one set_permission_mode.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import AxeBuilder from "@axe-core/playwright";
import { chatAction, demoSuite, shot } from "./support.mjs";

const suite = demoSuite("claude-models", { claude: true });
const { pages } = suite;

function controlsSeen(subtype) {
  const log = suite.world.claude.log;
  if (!fs.existsSync(log)) return [];
  return fs.readFileSync(log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
    .map((entry) => entry.received)
    .filter((received) => received && received.type === "control_request" && received.request
      && received.request.subtype === subtype)
    .map((received) => received.request);
}

// Visible buttons, fields and links smaller than a fingertip (44 × 44 CSS px).
function smallTargets(page, scope) {
  return page.evaluate((selector) => [...document.querySelectorAll(`${selector} :is(button, select, input)`)]
    .filter((node) => node.getClientRects().length && !node.closest("[hidden]"))
    .map((node) => ({ node, box: node.getBoundingClientRect() }))
    .filter(({ box }) => box.width < 44 || box.height < 44)
    .map(({ node, box }) => `${node.dataset.testid || node.className} ${Math.round(box.width)}×${Math.round(box.height)}`), scope);
}

async function seriousViolations(page) {
  const results = await new AxeBuilder({ page }).withTags(["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"]).analyze();
  return results.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

test("a continued Claude Code chat changes its model and its permission mode once each", async () => {
  const { page, problems } = await pages.open({ colorScheme: "dark" });
  await page.addInitScript(() => window === window.top && localStorage.setItem("vantry.language", "en"));
  await suite.signIn(page);
  await page.locator("[data-testid=chat-row]", { hasText: suite.world.claude.chats[0].title }).click();
  await page.getByTestId("chat-screen").waitFor();
  assert.equal(await page.getByTestId("claude-settings").isHidden(), true, "no settings before the chat is continued");
  await page.getByTestId("claude-continue").click();
  await page.waitForFunction(() => document.querySelector("[data-testid=connection]")?.dataset.state === "on");

  await chatAction(page, "claude-settings");
  const sheet = page.getByTestId("claude-models-sheet");
  await sheet.waitFor();
  const model = sheet.getByTestId("claude-model");
  await page.waitForFunction(() => document.querySelector("[data-testid=claude-model]")?.options.length >= 2);
  assert.equal(await model.inputValue(), "default", "the alias Claude Code resolved is the current row");
  assert.equal(await sheet.getByTestId("claude-model-manual").isHidden(), true);
  assert.deepEqual(await smallTargets(page, "[data-testid=claude-models-sheet]"), []);
  assert.deepEqual(await seriousViolations(page), []);
  await shot(page, "claude-models-dark-en");

  await model.selectOption("claude-opus-4-1");
  assert.equal(await sheet.getByTestId("claude-effort").isHidden(), true, "this model has no effort levels");
  await sheet.getByTestId("claude-model-apply").click();
  await sheet.waitFor({ state: "detached" });
  assert.deepEqual(controlsSeen("set_model").map((r) => r.model), ["claude-opus-4-1"]);

  // Full access: a second, explicit yes; declining it sends nothing.
  await chatAction(page, "claude-settings");
  await sheet.waitFor();
  await sheet.getByTestId("claude-mode-bypassPermissions").click();
  const confirm = page.getByTestId("claude-full-confirm");
  await confirm.waitFor();
  await confirm.getByRole("button", { name: "Cancel" }).click();
  await confirm.waitFor({ state: "detached" });

  // A passwordless gateway refuses full access: its words are shown in the sheet.
  await page.route("**/api/desktop-sessions/claude/access", (route) => (route.request().method() === "POST"
    ? route.fulfill({ status: 403, contentType: "application/json",
      body: JSON.stringify({ error: "请启用密码保护后再使用完全访问权限" }) })
    : route.continue()));
  await sheet.getByTestId("claude-mode-bypassPermissions").click();
  await page.getByTestId("claude-confirm-full").click();
  await sheet.getByTestId("claude-permission-message").filter({ hasText: "Turn on password protection" }).waitFor();
  await page.unroute("**/api/desktop-sessions/claude/access");

  await sheet.getByTestId("claude-mode-acceptEdits").click();
  await sheet.waitFor({ state: "detached" });
  assert.deepEqual(controlsSeen("set_permission_mode").map((r) => r.mode), ["acceptEdits"]);
  assert.deepEqual(controlsSeen("set_model").length, 1);

  // Opened again, the sheet shows what was chosen.
  await chatAction(page, "claude-settings");
  await sheet.waitFor();
  await page.waitForFunction(() => document.querySelector("[data-testid=claude-model]")?.value === "claude-opus-4-1");
  assert.equal(await sheet.getByTestId("claude-mode-acceptEdits").getAttribute("aria-checked"), "true");
  await page.emulateMedia({ colorScheme: "light" });
  await shot(page, "claude-models-light-en");
  assert.deepEqual(await seriousViolations(page), []);

  // In Chinese, after a reload: the continued chat keeps its sheet.
  await page.evaluate(() => localStorage.setItem("vantry.language", "zh"));
  await page.addInitScript(() => window === window.top && localStorage.setItem("vantry.language", "zh"));
  await page.reload();
  await chatAction(page, "claude-settings");
  await sheet.waitFor();
  assert.equal(await sheet.getByTestId("claude-model-apply").innerText(), "应用模型设置");
  await page.waitForFunction(() => document.querySelector("[data-testid=claude-model]")?.options.length >= 2);
  assert.equal(await sheet.getByTestId("claude-model").inputValue(), "claude-opus-4-1", "the chat's model is the one applied");
  await shot(page, "claude-models-light-zh");
  assert.deepEqual(problems.filter((p) => !p.includes("403")), []);
});
