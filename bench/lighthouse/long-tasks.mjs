// Main-thread long tasks while the chat list first opens, for one gateway or two side by side in
// the same run (so a busy machine slows both alike): each round opens the signed-in list in a fresh
// phone page with the CPU slowed four times, as the page audit does, and sums what every task
// over 50 ms blocks (the audit's Total Blocking Time) during the first seconds.
//
//   node bench/lighthouse/long-tasks.mjs GATEWAY [GATEWAY...] [--rounds N] [--seconds S]
//
// Run from the repository; playwright-core comes from tests/browser/node_modules. Loopback only.
import fs from "node:fs";
import path from "node:path";
import {
  PHONE, firstPassword, launchChromium, makeRoot, signIn, startDemoWorld, startGateway, stopDemoWorld, stopProcess,
} from "../../tests/browser/support.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  if (at < 0) return fallback;
  const [, value] = args.splice(at, 2);
  return Number(value);
};
const rounds = option("--rounds", 5);
const seconds = option("--seconds", 6);
const programs = args.map((file) => path.resolve(file));
if (!programs.length) {
  console.error("usage: long-tasks.mjs GATEWAY [GATEWAY...] [--rounds N] [--seconds S]");
  process.exit(2);
}

const root = makeRoot("long-tasks");
const world = await startDemoWorld(root, { speed: 4 });
const browser = await launchChromium();
const gateways = [];
try {
  for (const [i, program] of programs.entries()) {
    const dataDir = path.join(root, `data-${i}`);
    const gateway = await startGateway({ dataDir, codexHome: world.home, program });
    const context = await browser.newContext(PHONE);
    const page = await context.newPage();
    await signIn(page, { baseUrl: gateway.baseUrl, password: firstPassword(dataDir) });
    const state = await context.storageState();
    await context.close();
    gateways.push({ program, gateway, state, blocking: [], tasks: [] });
  }

  for (let round = 0; round < rounds; round += 1) {
    for (const entry of gateways) {
      const context = await browser.newContext({ ...PHONE, storageState: entry.state });
      const page = await context.newPage();
      await page.addInitScript(() => {
        window.__longTasks = [];
        new PerformanceObserver((list) => {
          for (const task of list.getEntries()) window.__longTasks.push(task.duration);
        }).observe({ type: "longtask", buffered: true });
      });
      const cdp = await context.newCDPSession(page);
      await cdp.send("Emulation.setCPUThrottlingRate", { rate: 4 });
      await page.goto(`${entry.gateway.baseUrl}/`);
      await page.locator("[data-testid=chat-row]").first().waitFor({ timeout: 30000 });
      await page.waitForTimeout(seconds * 1000);
      const tasks = await page.evaluate(() => window.__longTasks);
      entry.tasks.push(tasks.length);
      entry.blocking.push(tasks.reduce((sum, d) => sum + Math.max(0, d - 50), 0));
      await context.close();
    }
  }

  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const base = median(gateways[0].blocking) || 1;
  for (const { program, blocking, tasks } of gateways) {
    console.log(`${program}\n  blocking ms per round ${blocking.map(Math.round).join(" ")}  median ${Math.round(median(blocking))}` +
      `  (×${(median(blocking) / base).toFixed(2)} of the first)  long tasks median ${median(tasks)}`);
  }
} finally {
  await browser.close();
  for (const { gateway } of gateways) await stopProcess(gateway.process, { timeout: 5000 });
  await stopDemoWorld(world);
  fs.rmSync(root, { recursive: true, force: true });
}
