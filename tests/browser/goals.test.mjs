// A chat's goal from the phone, as a person sets it: the goal card offers goal mode, the text is
// sent as the chat's goal, the card shows it running, and pausing it pauses it — against the real
// gateway, the demo world's desktop and the fake `codex` goal runtime, which must receive exactly
// one request for each.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { HERE, demoSuite, shot } from "./support.mjs";

const FAKE_CODEX = path.resolve(HERE, "../fakes/fake_codex.py");

const suite = demoSuite("goals", {
  prepare({ root }) {
    fs.mkdirSync(path.join(root, "bin"), { recursive: true });
    fs.writeFileSync(path.join(root, "bin", "codex"), `#!/bin/sh\nexec python3 ${FAKE_CODEX} "$@"\n`, { mode: 0o755 });
    return { PATH: `${path.join(root, "bin")}:${process.env.PATH}`, FAKE_CODEX_LOG: path.join(root, "codex-events.jsonl") };
  },
});
const { pages } = suite;

function goalSets() {
  const log = path.join(suite.root, "codex-events.jsonl");
  if (!fs.existsSync(log)) return [];
  return fs.readFileSync(log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
    .filter((entry) => entry.event === "request" && entry.method === "thread/goal/set");
}

test("a goal set from the phone runs and pauses, each change asked of the runtime once", async () => {
  const { page, problems } = await pages.open({ colorScheme: "light" });
  await suite.signIn(page);
  await page.locator(`[data-testid=chat-row][data-id="${suite.world.chats.welcome}"]`).click();
  await page.getByTestId("chat-screen").waitFor();
  await page.getByTestId("goal-create").click({ timeout: 30000 });
  await page.getByTestId("goal-create-input").fill("把购物车总价的测试全部补齐");
  await shot(page, "goals-mode");
  await page.getByTestId("goal-create-submit").click();
  await page.locator("[data-testid=goal-status]", { hasText: "进行中" }).waitFor({ timeout: 30000 });
  await page.locator("[data-testid=goal-objective]", { hasText: "把购物车总价的测试全部补齐" }).waitFor();
  await shot(page, "goals-active");

  await page.getByTestId("goal-pause").click();
  await page.locator("[data-testid=goal-status]", { hasText: "已暂停" }).waitFor({ timeout: 30000 });
  await page.getByTestId("goal-resume").waitFor();
  await shot(page, "goals-paused");

  const sets = goalSets();
  assert.equal(sets.length, 2, JSON.stringify(sets));
  assert.equal(sets[0].params.objective, "把购物车总价的测试全部补齐");
  assert.deepEqual(sets[1].params, { threadId: suite.world.chats.welcome, status: "paused" });
  assert.equal(await page.getByTestId("goal-uncertain").count(), 0);
  assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), []);
});

test("the goal card reads in English and the dark theme", async () => {
  const { context, page, problems } = await pages.open({ colorScheme: "dark" });
  await context.addInitScript(() => window === window.top && localStorage.setItem("vantry.language", "en"));
  await suite.signIn(page);
  await page.locator(`[data-testid=chat-row][data-id="${suite.world.chats.welcome}"]`).click();
  await page.locator("[data-testid=goal-status]", { hasText: "Paused" }).waitFor({ timeout: 30000 });
  await page.getByTestId("goal-cancel").waitFor();
  await shot(page, "goals-paused-dark-en");
  assert.equal(goalSets().length, 2);
  assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), []);
});
