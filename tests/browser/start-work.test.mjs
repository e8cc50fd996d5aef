// Starting work from the phone, as a person does it: a new chat in a folder made from the phone,
// its first message, and a fork from an answer — against the real gateway, the demo world's
// desktop and the fake `codex` runtime, with a link opener that plays the desktop App's part.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { HERE, demoSuite, shot } from "./support.mjs";

const suite = demoSuite("start-work", {
  prepare({ root, world }) {
    for (const dir of ["bin", "home/projects"]) fs.mkdirSync(path.join(root, dir), { recursive: true });
    const home = world.home;
    fs.writeFileSync(path.join(home, "auth.json"),
      JSON.stringify({ auth_mode: "chatgpt", tokens: { account_id: "demo-account" } }));
    fs.writeFileSync(path.join(root, "bin", "codex"), `#!/bin/sh\nexec python3 ${FAKE_CODEX} "$@"\n`, { mode: 0o755 });
    fs.writeFileSync(path.join(root, "bin", "xdg-open"), OPENER, { mode: 0o755 });
    return { PATH: `${path.join(root, "bin")}:${process.env.PATH}`, HOME: path.join(root, "home"),
      FAKE_CODEX_LOG: path.join(root, "codex-events.jsonl"), OPENED_LINKS: path.join(root, "opened-links.txt"),
      CODEX_HOME_FOR_LINKS: home, DEMO_CONTROL: world.control };
  },
});
const { pages } = suite;

const FAKE_CODEX = path.resolve(HERE, "../fakes/fake_codex.py");

// What the desktop App does with the links the gateway opens: a new-thread link in a folder
// makes that folder one of its projects; a thread link opens the thread the runtime made.
const OPENER = `#!/usr/bin/env python3
import json, os, socket, sys, urllib.parse
url = sys.argv[1]
home = os.environ["CODEX_HOME_FOR_LINKS"]
with open(os.environ["OPENED_LINKS"], "a") as f:
    f.write(url + "\\n")
new = "codex://threads/new?path="
if url.startswith(new):
    path = urllib.parse.unquote(url[len(new):])
    file = os.path.join(home, ".codex-global-state.json")
    try:
        state = json.load(open(file))
    except (OSError, ValueError):
        state = {}
    projects = state.setdefault("local-projects", {})
    key = "p%d" % (len(projects) + 1)
    projects[key] = {"id": key, "name": os.path.basename(path), "rootPaths": [path]}
    json.dump(state, open(file + ".tmp", "w"))
    os.replace(file + ".tmp", file)
elif url.startswith("codex://threads/"):
    thread = url[len("codex://threads/"):].split("?")[0]
    try:
        made = json.load(open(os.path.join(home, "fake-threads.json"))).get(thread)
    except (OSError, ValueError):
        made = None
    if made:
        s = socket.socket(socket.AF_UNIX)
        s.connect(os.environ["DEMO_CONTROL"])
        s.sendall((json.dumps({"do": "open-thread", "thread": thread, "cwd": made.get("cwd"),
                               "title": made.get("name")}) + "\\n").encode())
        s.recv(65536)
        s.close()
`;

function codexRequests(method) {
  const log = path.join(suite.root, "codex-events.jsonl");
  if (!fs.existsSync(log)) return [];
  return fs.readFileSync(log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
    .filter((entry) => entry.event === "request" && entry.method === method);
}

function openedThreads() {
  const file = path.join(suite.root, "opened-links.txt");
  if (!fs.existsSync(file)) return [];
  return [...new Set(fs.readFileSync(file, "utf8").split("\n")
    .filter((line) => /^codex:\/\/threads\/[0-9a-f-]{36}/.test(line)).map((line) => line.slice(16, 52)))];
}

async function signedInPage({ colorScheme = "light", language = "zh" } = {}) {
  const { context, page, problems } = await pages.open({ colorScheme });
  if (language === "en") await context.addInitScript(() => window === window.top && localStorage.setItem("vantry.language", "en"));
  await suite.signIn(page);
  return { page, problems };
}

test("a chat made in a new folder from the phone gets its first message, and the desktop opens one thread", async () => {
  const { page, problems } = await signedInPage();
  await page.getByTestId("new-chat").click();
  await page.getByTestId("new-chat-sheet").waitFor();
  await shot(page, "start-work-new-chat");
  // Only the presets the gateway accepts are offered, under their own names.
  const presets = await page.getByTestId("new-chat-preset").locator("option").evaluateAll(
    (options) => options.map((o) => o.value));
  assert.deepEqual(presets, ["", "ask", "auto-review", "full-access"]);
  await page.getByTestId("project-browse").click();
  await page.getByTestId("browse-sheet").waitFor();
  await page.locator("[data-testid=browse-folder]", { hasText: "projects" }).click();
  await page.getByTestId("browse-path").filter({ hasText: "projects" }).waitFor();
  await page.getByTestId("browse-name").fill("demo-app");
  await page.getByTestId("browse-make").click();
  await page.getByTestId("browse-path").filter({ hasText: "demo-app" }).waitFor();
  await shot(page, "start-work-browse");
  await page.getByTestId("browse-choose").click();
  await page.locator("[data-testid=project-option][aria-checked=true]", { hasText: "demo-app" }).waitFor();
  await page.getByTestId("new-chat-title").fill("Set up the demo app");
  await page.getByTestId("new-chat-message").fill("Create a README");
  await page.getByTestId("new-chat-create").click();

  await page.getByTestId("chat-screen").waitFor({ timeout: 60000 });
  await page.locator("[data-testid=row-user]", { hasText: "Create a README" }).waitFor({ timeout: 30000 });
  await page.locator("[data-testid=row-assistant]").first().waitFor({ timeout: 30000 });
  await shot(page, "start-work-first-message");
  assert.ok(fs.existsSync(path.join(suite.root, "home", "projects", "demo-app")));
  assert.equal(codexRequests("thread/start").length, 1);
  assert.equal(codexRequests("turn/start").length, 0);
  const created = codexRequests("thread/name/set").find((r) => r.params.name === "Set up the demo app").params.threadId;
  assert.deepEqual(openedThreads(), [created]);
  const starts = (await suite.control({ do: "received", method: "thread-follower-start-turn" })).ids;
  assert.equal(starts.length, 1);
  assert.deepEqual(problems, []);
});

test("a fork from an answer opens the fork", async () => {
  const { page, problems } = await signedInPage({ colorScheme: "dark", language: "en" });
  await page.locator(`[data-testid=chat-row][data-id="${suite.world.chats.welcome}"]`).click();
  await page.getByTestId("chat-screen").waitFor();
  const menu = page.locator("[data-testid=row-assistant] [data-testid=message-menu-button]").last();
  await menu.waitFor({ timeout: 30000 });
  await menu.click();
  await page.getByTestId("message-menu").waitFor();
  await shot(page, "start-work-message-menu-dark-en");
  await page.getByTestId("message-fork").click();
  await page.waitForFunction((source) => /^#\/chat\/local\/[0-9a-f-]{36}$/.test(location.hash)
    && !location.hash.endsWith(source), suite.world.chats.welcome, { timeout: 60000 });
  await page.getByTestId("chat-screen").waitFor();
  const forks = codexRequests("thread/fork");
  assert.equal(forks.length, 1);
  assert.equal(forks[0].params.threadId, suite.world.chats.welcome);
  assert.ok(page.url().includes(codexRequests("thread/name/set").at(-1).params.threadId));
  await shot(page, "start-work-fork-open");
  assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), []);
});

test("a chat started in the terminal (CLI) of this computer runs there and answers its first message", async () => {
  const { page, problems } = await signedInPage({ colorScheme: "dark", language: "en" });
  await page.getByTestId("new-chat").click();
  await page.getByTestId("new-chat-sheet").waitFor();
  await page.getByTestId("surface-cli").click();
  // The folder of the chat already started in the terminal is offered as its project.
  await page.locator("[data-testid=project-option][aria-checked=true]", { hasText: "dotfiles" }).waitFor();
  // A CLI chat needs a folder, and keeps its own model and permissions.
  assert.equal(await page.locator("[data-testid=project-option][data-key='local|independent']").count(), 0);
  assert.equal(await page.getByTestId("new-chat-preset").isVisible(), false);
  await shot(page, "start-work-new-cli-chat-dark-en");
  await page.getByTestId("new-chat-title").fill("Speed up the prompt");
  await page.getByTestId("new-chat-message").fill("Profile the shell start");
  await page.getByTestId("new-chat-create").click();

  await page.getByTestId("chat-screen").waitFor({ timeout: 60000 });
  await page.locator("[data-testid=row-user]", { hasText: "Profile the shell start" }).waitFor({ timeout: 30000 });
  await page.locator("[data-testid=row-assistant]").first().waitFor({ timeout: 30000 });
  await shot(page, "start-work-cli-first-reply-dark-en");
  const cli = async (method) => (await suite.control({ do: "cli-received", method })).params;
  const starts = await cli("thread/start");
  assert.equal(starts.length, 1);
  assert.equal(path.basename(starts[0].cwd), "dotfiles");
  assert.equal((await cli("turn/start")).length, 1);
  assert.equal((await cli("thread/resume")).length, 0);
  assert.deepEqual(problems, []);
});
