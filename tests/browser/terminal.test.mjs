// The chat's terminal on a phone: headless Chromium at a phone viewport against the real gateway
// and the demo suite.world. A shell opens in the chat's project, `echo` shows in xterm.js, the screen
// resizes, and a dropped link reconnects without anything typed twice or shown twice.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { chatAction, demoSuite, shot } from "./support.mjs";

// The shells start as login shells: give them a home of their own, so that the profile of the
// machine running the tests never runs (and a shell stopped mid-profile leaves nothing behind).
const suite = demoSuite("terminal", {
  speed: null,
  prepare({ root }) {
    const shellHome = path.join(root, "home");
    fs.mkdirSync(shellHome, { recursive: true });
    return { HOME: shellHome };
  },
});
const { pages } = suite;

function screenText(page) {
  return page.locator(".xterm-rows").innerText();
}

function count(text, needle) {
  return text.split(needle).length - 1;
}

// Logs in, opens the first chat's terminal screen and a new shell in it.
async function openShell(page) {
  await suite.signIn(page, null);
  const chat = Object.values(suite.world.chats)[0];
  await page.locator(`[data-testid=chat-row][data-id="${chat}"]`).click();
  await chatAction(page, "open-terminal");
  await page.getByTestId("terminal-view").waitFor();
  await page.getByTestId("terminal-new").click();
  await page.locator("[data-testid=terminal-status][data-state=open]").waitFor();
}

// Relative luminance (0 black … 1 white) of a computed CSS colour "rgb(r, g, b)".
function luminance(colour) {
  const [r, g, b] = colour.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// The colours the screen shows: the background xterm paints and its text, the page's and a key's.
function screenColours(page) {
  return page.evaluate(() => ({
    screen: getComputedStyle(document.querySelector(".xterm-scrollable-element")).backgroundColor,
    text: getComputedStyle(document.querySelector(".xterm-rows")).color,
    page: getComputedStyle(document.querySelector(".terminal-view")).backgroundColor,
    key: getComputedStyle(document.querySelector(".terminal-key")).backgroundColor,
  }));
}

test("a terminal runs echo, resizes and reconnects without typing anything twice", async () => {
  const { page, problems } = await pages.open();
  await openShell(page);

  await page.locator(".terminal-screen").click();
  await page.keyboard.type("echo hi-$((6*7))\n");
  await page.waitForFunction(() => document.querySelector(".xterm-rows").innerText.includes("hi-42"));
  await shot(page, "terminal-echo");

  const before = await page.evaluate(() => document.querySelector(".xterm-screen").getBoundingClientRect().width);
  await page.setViewportSize({ width: 360, height: 700 });
  await page.waitForFunction((width) =>
    document.querySelector(".xterm-screen").getBoundingClientRect().width < width, before);

  // A lost link: the page reconnects from its cursor; the first echo stays shown once.
  await page.evaluate(() => document.querySelector(".terminal-host").terminalLink.drop());
  await page.locator("[data-testid=terminal-status][data-state=reconnecting]").waitFor();
  await page.locator("[data-testid=terminal-status][data-state=open]").waitFor();
  await page.locator(".terminal-screen").click();
  await page.keyboard.type("echo again-$((1+1))\n");
  await page.waitForFunction(() => document.querySelector(".xterm-rows").innerText.includes("again-2"));
  const text = await screenText(page);
  assert.equal(count(text, "hi-42"), 1, text);
  assert.equal(count(text, "again-2"), 1, text);
  await shot(page, "terminal-reconnected");
  const light = await screenColours(page);
  assert.ok(luminance(light.screen) > 0.8, JSON.stringify(light));
  assert.ok(luminance(light.text) < 0.1, JSON.stringify(light));
  assert.deepEqual(problems, []);
});

test("the terminal screen follows the dark theme and a live switch back to light", async () => {
  const { page, problems } = await pages.open({ colorScheme: "dark" });
  await openShell(page);
  await page.locator(".terminal-screen").click();
  await page.keyboard.type("printf '\\033[31mred\\033[0m \\033[33myellow\\033[0m plain-%s\\n' done\n");
  await page.waitForFunction(() => document.querySelector(".xterm-rows").innerText.includes("plain-done"));
  await shot(page, "terminal-dark");
  const dark = await screenColours(page);
  assert.ok(luminance(dark.screen) < 0.02, JSON.stringify(dark));
  assert.ok(luminance(dark.text) > 0.7, JSON.stringify(dark));
  assert.ok(luminance(dark.page) < 0.02 && luminance(dark.key) < 0.05, JSON.stringify(dark));

  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() =>
    getComputedStyle(document.querySelector(".xterm-scrollable-element")).backgroundColor !== "rgb(11, 13, 15)");
  const light = await screenColours(page);
  assert.ok(luminance(light.screen) > 0.8 && luminance(light.text) < 0.1, JSON.stringify(light));
  await shot(page, "terminal-light-after-switch");
  assert.deepEqual(problems, []);
});
