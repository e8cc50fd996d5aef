// What every browser suite shares: where the gateway binary and the artifacts are, the phone
// viewport, a free loopback port, Debian's Chromium, phone pages that collect their errors, and
// screenshots.
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const HERE = path.dirname(new URL(import.meta.url).pathname);
export const GATEWAY = process.env.PELORIN_GATEWAY || path.resolve(HERE, "../../build/pelorin-gateway");
export const ARTIFACTS = process.env.PELORIN_BROWSER_ARTIFACTS || path.join(os.tmpdir(), "pelorin-browser-artifacts");
export const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.PELORIN_CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync"],
  });
}

// A page at the phone viewport; `problems` collects page errors and console errors.
export async function newPhonePage(browser, options = {}) {
  const context = await browser.newContext({ ...PHONE, ...options });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  return { context, page, problems };
}

export async function shot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}
