// Archiving from the phone: a chat archived from its menu moves to the list's "archived" filter,
// and is brought back from there with the row's own action (the keyboard's way to the action a
// swipe shows) — against the real gateway, the demo world's desktop and the fake `codex`
// runtime, which receives exactly one request for each change.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { HERE, chatAction, demoSuite, shot } from "./support.mjs";

const FAKE_CODEX = path.resolve(HERE, "../fakes/fake_codex.py");

const suite = demoSuite("archive", {
  prepare({ root }) {
    fs.mkdirSync(path.join(root, "bin"));
    fs.writeFileSync(path.join(root, "bin", "codex"), `#!/bin/sh\nexec python3 ${FAKE_CODEX} "$@"\n`, { mode: 0o755 });
    return { PATH: `${path.join(root, "bin")}:${process.env.PATH}`, FAKE_CODEX_LOG: path.join(root, "codex-events.jsonl") };
  },
});
const { pages } = suite;

function codexRequests(method) {
  const log = path.join(suite.root, "codex-events.jsonl");
  if (!fs.existsSync(log)) return [];
  return fs.readFileSync(log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
    .filter((entry) => entry.event === "request" && entry.method === method);
}

async function until(condition, what) {
  for (let i = 0; i < 200; i += 1) {
    if (condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

test("a chat is archived from its menu and brought back from the archived list", async () => {
  const saved = suite.world.chats.saved;
  const row = (page) => page.locator(`[data-testid=chat-row][data-id="${saved}"]`);
  const { page, problems } = await pages.open({ colorScheme: "light" });
  await suite.signIn(page);
  await row(page).click();
  await page.getByTestId("chat-screen").waitFor();
  await chatAction(page, "archive-chat");
  await page.getByTestId("toast").filter({ hasText: "已归档" }).waitFor();
  await until(() => codexRequests("thread/archive").length === 1, "thread/archive");
  assert.deepEqual(codexRequests("thread/archive")[0].params, { threadId: saved });
  await page.getByTestId("chat-more").click();
  await page.getByTestId("archive-chat").filter({ hasText: "取消归档" }).waitFor();
  await shot(page, "archive-chat-menu-light-zh");
  await page.keyboard.press("Escape");
  await page.getByTestId("chat-back").click();
  await row(page).waitFor({ state: "detached" });

  // The archived filter, in the other theme and language.
  const other = await pages.open({ colorScheme: "dark" });
  await other.context.addInitScript(() => window === window.top && localStorage.setItem("vantry.language", "en"));
  await suite.signIn(other.page);
  await other.page.getByTestId("archive-filter").click();
  await row(other.page).waitFor();
  await shot(other.page, "archive-filter-dark-en");
  // The row's action, reached without swiping (as a keyboard or a screen reader does).
  const action = other.page.locator(`[data-testid=swipe-row]:has([data-id="${saved}"]) [data-testid=row-archive]`);
  await action.focus();
  await shot(other.page, "archive-row-action-dark-en");
  await other.page.keyboard.press("Enter");
  await other.page.locator("[data-testid=toast].is-visible").waitFor();
  assert.equal(await other.page.getByTestId("toast").textContent(), "Unarchived");
  await row(other.page).waitFor({ state: "detached" });
  await until(() => codexRequests("thread/unarchive").length === 1, "thread/unarchive");
  assert.equal(codexRequests("thread/archive").length, 1);
  await other.page.getByTestId("chat-list-empty").waitFor();
  await shot(other.page, "archive-empty-dark-en");

  await page.reload();
  await row(page).waitFor();
  assert.deepEqual(problems, []);
  assert.deepEqual(other.problems, []);
});
