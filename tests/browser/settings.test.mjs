// A chat's model and permission preset changed from a phone, against the real gateway, the demo
// world (a fake desktop App) and the fake `codex` runtime that lists the models: the desktop must
// receive exactly one settings request per change, with the fields it applies, and full access
// is sent only after the phone confirmed it. Screenshots go to PELORIN_BROWSER_ARTIFACTS.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { HERE, chatAction, demoSuite, shot } from "./support.mjs";

const suite = demoSuite("settings", {
  prepare() {
    // The desktop shows the full-access option.
    fs.writeFileSync(path.join(suite.world.home, ".codex-global-state.json"),
      JSON.stringify({ "electron-persisted-atom-state": { "composer-permission-mode-visibility": true } }));
    return installRuntime();
  },
});
const { pages } = suite;

const FAKE_CODEX = path.resolve(HERE, "../fakes/fake_codex.py");
const SETTINGS = "thread-follower-update-thread-settings";

async function settingsRequests() {
  return (await suite.control({ do: "frames", method: SETTINGS })).frames || [];
}

// The runtime the gateway finds on its PATH: the fake, listing two models.
function installRuntime() {
  const project = path.join(suite.world.home, "demo-projects", "storefront");
  fs.mkdirSync(path.join(project, ".codex", "skills", "review"), { recursive: true });
  fs.writeFileSync(path.join(project, ".codex", "skills", "review", "SKILL.md"), "# review\n");
  const bin = path.join(suite.root, "bin");
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, "codex"), `#!/bin/sh\nexec python3 '${FAKE_CODEX}' "$@"\n`, { mode: 0o755 });
  const scenario = path.join(suite.root, "scenario.json");
  fs.writeFileSync(scenario, JSON.stringify({
    config: { model: "gpt-a", model_reasoning_effort: "medium" },
    account: { type: "chatgpt" },
    requirements: {},
    skills: [{ cwd: project, skills: [{ name: "review", path: ".codex/skills/review/SKILL.md",
      description: "Reviews the change", scope: "repo", enabled: true, interface: { displayName: "Code review" } }] }],
    permissionProfiles: [{ id: ":workspace", allowed: true }, { id: ":danger-full-access", allowed: true }],
    models: [
      { id: "gpt-a", model: "gpt-a", displayName: "GPT A",
        supportedReasoningEfforts: [{ reasoningEffort: "low" }, { reasoningEffort: "medium" }] },
      { id: "gpt-b", model: "gpt-b", displayName: "GPT B",
        supportedReasoningEfforts: [{ reasoningEffort: "medium" }, { reasoningEffort: "high" }],
        defaultReasoningEffort: "high" },
    ],
  }));
  return { PATH: `${bin}${path.delimiter}${process.env.PATH}`, FAKE_CODEX_SCENARIO: scenario,
    FAKE_CODEX_LOG: path.join(suite.root, "codex-events.jsonl") };
}

async function openSettings(page) {
  await suite.signIn(page);
  await page.locator(`[data-testid=chat-row][data-id="${suite.world.chats.welcome}"]`).click();
  await page.getByTestId("chat-screen").waitFor();
  await chatAction(page, "open-chat-settings");
  await page.getByTestId("chat-settings").waitFor();
}

test("a chat's model and preset are changed from the phone, one request each", async () => {
  const { page, problems } = await pages.open();
  await openSettings(page);
  await shot(page, "settings-sheet");

  await page.getByTestId("settings-model").selectOption("gpt-b");
  // The efforts follow the model chosen.
  assert.deepEqual(await page.getByTestId("settings-effort").locator("option").evaluateAll(
    (options) => options.map((o) => o.value)), ["medium", "high"]);
  await page.getByTestId("settings-effort").selectOption("high");
  await page.getByTestId("settings-apply").click();
  await page.getByTestId("chat-settings-sheet").waitFor({ state: "detached" });
  let sent = await settingsRequests();
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].frame.params.threadSettings, { model: "gpt-b", effort: "high" });

  // Full access: nothing is sent until the phone confirms it.
  await chatAction(page, "open-chat-settings");
  await page.getByTestId("preset-full-access").click();
  await page.getByTestId("full-access-confirm").waitFor();
  await shot(page, "settings-full-access-confirm");
  assert.equal((await settingsRequests()).length, 1);
  await page.getByTestId("confirm-full-access").click();
  for (let i = 0; i < 50 && (await settingsRequests()).length < 2; i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  sent = await settingsRequests();
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[1].frame.params.threadSettings, {
    permissions: ":danger-full-access", approvalPolicy: "never", approvalsReviewer: "user",
    activePermissionProfile: { id: ":danger-full-access", extends: null },
  });
  assert.deepEqual(problems.filter((p) => !/status of 4\d\d/.test(p)), []);
});

test("skills picked in the composer go out with the next message", async () => {
  const { page } = await pages.open();
  await openSettings(page);
  await page.keyboard.press("Escape");
  await page.getByTestId("chat-settings-sheet").waitFor({ state: "detached" });
  await page.getByTestId("open-skills").click();
  await page.getByTestId("skill-row").first().click();
  await shot(page, "skills-picker");
  await page.getByTestId("skills-done").click();
  await page.getByTestId("skills-sheet").waitFor({ state: "detached" });
  await page.getByTestId("composer-input").fill("请检查这次改动");
  await page.getByTestId("composer-send").click();
  let started = [];
  for (let i = 0; i < 100 && started.length === 0; i += 1) {
    started = (await suite.control({ do: "frames", method: "thread-follower-start-turn" })).frames || [];
    if (!started.length) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(started.length, 1);
  const input = started[0].frame.params.turnStart.request.input;
  assert.deepEqual(input.filter((item) => item.type === "skill").map((item) => item.name), ["review"]);
});
