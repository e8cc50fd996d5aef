// How many bytes a 12-megapixel camera photo costs to send from the phone over a slow 3G link,
// with the page's downscaling and with "send originals": headless Chromium at a phone viewport
// with Chromium's network emulation, against the real gateway and the demo world. Prints the
// bytes uploaded and the time each upload took; the budget is under 600 KB by default.
//
//   node bench/attachments/photo_upload.mjs        (after `make build` and the browser suite's npm ci)
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { GATEWAY, HERE, freePort, launchChromium, newPhonePage } from "../../tests/browser/support.mjs";

const DEMO_WORLD = path.resolve(HERE, "../fakes/demo_world.py");
// Chromium's "Slow 3G" profile.
const SLOW_3G = { offline: false, latency: 400, downloadThroughput: (500 * 1024) / 8, uploadThroughput: (500 * 1024) / 8 };
const BUDGET = 600 * 1000;

function waitForLine(child, predicate, what) {
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} did not start`)), 60000);
    child.once("exit", (code) => reject(new Error(`${what} exited (${code})`)));
    lines.on("line", (line) => {
      const value = predicate(line);
      if (value) {
        clearTimeout(timer);
        resolve(value);
      }
    });
  });
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), "pelorin-photo-bench-"));
const children = [];
let browser;
try {
  fs.mkdirSync(path.join(root, "data"));
  const home = path.join(root, "codex-home");
  fs.mkdirSync(home);
  const world = spawn("python3", [DEMO_WORLD, "--codex-home", home, "--parent-pid", String(process.pid)],
    { stdio: ["ignore", "pipe", "ignore"] });
  children.push(world);
  const ready = await waitForLine(world, (line) => {
    try {
      return JSON.parse(line);
    } catch {
      return null;
    }
  }, "demo world");
  const port = await freePort();
  const gateway = spawn(GATEWAY, ["--config", path.join(root, "data", "config.json"), "--codex-home", home,
    "--port", String(port)], { stdio: ["ignore", "pipe", "ignore"] });
  children.push(gateway);
  await waitForLine(gateway, (line) => line.startsWith("首次登录凭据："), "gateway");
  const password = fs.readFileSync(path.join(root, "data", "首次登录.txt"), "utf8").split("\n")
    .find((line) => line.startsWith("密码：")).slice("密码：".length);

  browser = await launchChromium();
  const { page } = await newPhonePage(browser);
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.locator("#login-username").fill("admin");
  await page.locator("#login-password").fill(password);
  await page.getByTestId("login-submit").click();
  await page.getByTestId("chat-row").first().waitFor();

  // A 4000×3000 photo as a camera writes it: a JPEG at high quality with natural-looking detail.
  const original = await page.evaluate(async () => {
    const canvas = document.createElement("canvas");
    canvas.width = 4000;
    canvas.height = 3000;
    const g = canvas.getContext("2d");
    const sky = g.createLinearGradient(0, 0, 0, 3000);
    sky.addColorStop(0, "#6aa0d8");
    sky.addColorStop(1, "#d9c7a0");
    g.fillStyle = sky;
    g.fillRect(0, 0, 4000, 3000);
    let seed = 7;
    const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
    for (let i = 0; i < 60000; i += 1) {
      g.fillStyle = `hsla(${Math.floor(random() * 360)}, 40%, ${30 + Math.floor(random() * 40)}%, 0.5)`;
      g.fillRect(random() * 4000, random() * 3000, 2 + random() * 30, 2 + random() * 30);
    }
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.92));
    window.__photo = new File([blob], "IMG_0001.jpg", { type: "image/jpeg" });
    return blob.size;
  });

  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", SLOW_3G);
  const chat = ready.chats.welcome;
  const results = {};
  for (const keep of [false, true]) {
    results[keep ? "original" : "downscaled"] = await page.evaluate(async ({ chat, keep }) => {
      const { preparePhoto } = await import("/attachments.js");
      const { chatPath, newId } = await import("/host.js");
      const { csrf } = await (await fetch("/api/auth", { cache: "no-store" })).json();
      const prepared = await preparePhoto(window.__photo, keep);
      const started = performance.now();
      const response = await fetch(chatPath({ id: chat }, "uploads", { id: newId(), name: prepared.name }), {
        method: "POST", body: prepared.blob, headers: { "X-CSRF-Token": csrf || "" } });
      if (!response.ok) throw new Error(`upload failed: ${response.status} ${await response.text()}`);
      return { bytes: prepared.blob.size, seconds: (performance.now() - started) / 1000 };
    }, { chat, keep });
  }
  console.log(`12-megapixel photo (4000x3000 JPEG): ${original} bytes on the phone`);
  console.log(`slow 3G upload, downscaled (default): ${results.downscaled.bytes} bytes in ${results.downscaled.seconds.toFixed(1)} s`);
  console.log(`slow 3G upload, original kept:        ${results.original.bytes} bytes in ${results.original.seconds.toFixed(1)} s`);
  console.log(`ratio original/downscaled: ${(results.original.bytes / results.downscaled.bytes).toFixed(1)}x; ` +
    `budget ${BUDGET} bytes: ${results.downscaled.bytes < BUDGET ? "met" : "MISSED"}`);
  if (results.downscaled.bytes >= BUDGET) process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  for (const child of children.reverse()) {
    if (child.exitCode === null) {
      child.kill("SIGTERM");
      await new Promise((resolve) => child.once("exit", resolve));
    }
  }
  fs.rmSync(root, { recursive: true, force: true });
}
