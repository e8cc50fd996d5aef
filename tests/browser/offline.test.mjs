// The phone page without a network: a chat opened offline loads by itself when the network is
// back, losing the network in an open chat shows at once, the page opens offline on the list and
// chats it saw last (and forgets them at sign-out), and a new release of the page is what runs
// after an update, online and offline. The gateway here serves a web folder of the suite's own,
// so one test can publish a new release of the page.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { GATEWAY, HERE, demoSuite, shot, startGateway, stopProcess } from "./support.mjs";

const WEB = path.resolve(HERE, "../../web");

// The binary finds its web folder beside itself unless it runs from the build tree: a hard link
// (or a copy) in the suite's folder, next to a copy of web/, serves that copy.
async function ownWebFolder(suite) {
  const program = path.join(suite.root, "pelorin-gateway");
  try {
    fs.linkSync(GATEWAY, program);
  } catch {
    fs.copyFileSync(GATEWAY, program);
    fs.chmodSync(program, 0o755);
  }
  fs.cpSync(WEB, path.join(suite.root, "web"), { recursive: true, filter: (src) => !src.includes("node_modules") });
  return program;
}

const suite = demoSuite("offline", { program: ownWebFolder, reset: gatewayUp });

// Network failures are what these tests cause; nothing else may show up.
function clean(problems) {
  return problems.filter((p) => !/Failed to load resource|ERR_INTERNET_DISCONNECTED|EventSource/.test(p));
}

// The worker of the page's own release is in control, its files stored.
async function workerInControl(page) {
  await page.waitForFunction(() => {
    const src = document.querySelector('meta[name="offline-worker"]').dataset.vantrySrc;
    const controller = navigator.serviceWorker.controller;
    return Boolean(controller && controller.scriptURL === new URL(src, location.href).href);
  }, null, { timeout: 20000 });
}

async function openChat(page, name) {
  await page.locator(`[data-testid=chat-row][data-id="${suite.world.chats[name]}"]`).click();
  await page.getByTestId("chat-screen").waitFor();
}

// Fully offline: the phone's network is off and the gateway itself is gone, so nothing the page
// shows can have come from it. Back: the same gateway again on the same port.
async function everythingDown(context) {
  await context.setOffline(true);
  await stopProcess(suite.gateway.process);
}
async function everythingBack(context) {
  await gatewayUp();
  await context.setOffline(false);
}
async function gatewayUp() {
  const { process: child, port } = suite.gateway;
  if (child.exitCode === null && child.signalCode === null) return;
  suite.gateway = await startGateway({ dataDir: path.join(suite.root, "data"), codexHome: suite.world.home,
    port, banner: false, program: path.join(suite.root, "pelorin-gateway") });
}

const connection = (page, state) => page.getByTestId("connection").and(page.locator(`[data-state=${state}]`));

test("a chat opened offline loads by itself once the network is back", async () => {
  const { context, page, problems } = await suite.pages.open();
  await suite.signIn(page);
  await workerInControl(page);
  await context.setOffline(true);
  await openChat(page, "welcome");
  await page.getByTestId("timeline-waiting").waitFor();
  await connection(page, "off").waitFor();
  await shot(page, "offline-chat-waiting");

  await context.setOffline(false);
  await page.locator(".timeline-row").first().waitFor({ timeout: 20000 });
  await connection(page, "on").waitFor({ timeout: 20000 });
  assert.ok(await page.getByTestId("timeline-waiting").isHidden());
  assert.deepEqual(clean(problems), []);
});

test("losing the network in an open chat shows in its chip and banner within 2 s", async () => {
  const { context, page, problems } = await suite.pages.open();
  await suite.signIn(page);
  await openChat(page, "welcome");
  await connection(page, "on").waitFor();
  await context.setOffline(true);
  await connection(page, "off").waitFor({ timeout: 2000 });
  await page.getByTestId("chat-banner").waitFor({ state: "visible", timeout: 2000 });
  await shot(page, "offline-chat-banner");
  await context.setOffline(false);
  await connection(page, "on").waitFor({ timeout: 20000 });
  assert.ok(await page.getByTestId("chat-banner").isHidden());
  assert.deepEqual(clean(problems), []);
});

// The first reply's text once its Markdown is drawn: it shows as plain text until then.
async function renderedReply(page) {
  const reply = page.locator("[data-testid=row-assistant]").first();
  await reply.waitFor();
  await page.waitForFunction(() => {
    const row = document.querySelector("[data-testid=row-assistant]");
    return row && !row.matches(".is-plain") && !row.querySelector(".is-plain");
  }, null, { timeout: 10000 });
  return reply.textContent();
}

test("reloaded offline, the page shows the last list and chat, marked, and forgets them at sign-out", async () => {
  const { context, page, problems } = await suite.pages.open({ colorScheme: "dark" });
  await suite.signIn(page);
  await workerInControl(page);
  const titles = await page.getByTestId("chat-title").allTextContents();
  await openChat(page, "welcome");
  const saidOnline = await renderedReply(page);
  await page.getByTestId("chat-back").click();  // leaving the chat keeps its newest rows

  await everythingDown(context);
  await page.reload();
  await page.getByTestId("offline-note").waitFor();
  assert.deepEqual(await page.getByTestId("chat-title").allTextContents(), titles);
  await shot(page, "offline-list-dark");
  await openChat(page, "welcome");
  assert.equal(await renderedReply(page), saidOnline);
  assert.match(await page.getByTestId("chat-banner-text").textContent(), /离线/);
  await page.getByTestId("chat-back").click();

  // Back online, the page takes up the real login state on its own.
  await everythingBack(context);
  await page.getByTestId("offline-note").waitFor({ state: "detached", timeout: 20000 });
  await page.getByTestId("tab-settings").click();
  await page.getByTestId("logout").click();
  await page.locator("#login-username").waitFor();
  const kept = await page.evaluate(() => Object.keys(localStorage).filter((key) =>
    /^vantry\.(lastList|lastChats|lastChat\.|decisions\.)/.test(key)));
  assert.deepEqual(kept, []);
  assert.deepEqual(clean(problems), []);
});

test("after the page is updated, the new release runs, online and then offline", async () => {
  const { context, page, problems } = await suite.pages.open();
  await suite.signIn(page);
  await workerInControl(page);
  const heading = page.locator(".large-title");
  assert.equal(await heading.textContent(), "会话");

  // A new release: one text of the page changes, so its file and every reference to it do.
  const texts = path.join(suite.root, "web", "i18n.js");
  const before = fs.readFileSync(texts, "utf8");
  fs.writeFileSync(texts, before.replace('"shell.chats": "会话"', '"shell.chats": "全部会话"'));
  try {
    await page.reload();
    await heading.filter({ hasText: "全部会话" }).waitFor();
    await workerInControl(page);  // the new release's worker, which dropped the old store
    await page.waitForFunction(async () => {
      const names = await caches.keys();
      return names.filter((name) => name.startsWith("app-files-")).length === 1;
    }, null, { timeout: 20000 });

    await everythingDown(context);
    await page.reload();
    await page.getByTestId("offline-note").waitFor();
    assert.equal(await heading.textContent(), "全部会话");
  } finally {
    fs.writeFileSync(texts, before);
  }
  assert.deepEqual(clean(problems), []);
});
