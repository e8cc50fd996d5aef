// The phone page as a person uses it: headless Chromium at a phone viewport against the real
// gateway binary, started the way `make run` starts it, logging in with the password of the
// first-login file. Screenshots go to PELORIN_BROWSER_ARTIFACTS.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { firstPassword, launchChromium, newPhonePage, shot, startGateway, stopProcess } from "./support.mjs";

const BLOCKED = "此 IP 已被封禁，请在电脑网关 App 的“登录设备”中解除。";

let gateway;
let dataDir;
let baseUrl;
let password;
let browser;

async function phonePage(options = {}) {
  const { context, page, problems } = await newPhonePage(browser, options);
  return { context, page, problems };
}

async function login(page, secret, { remember = false } = {}) {
  await page.getByLabel(/账号|Username/).fill("admin");
  await page.locator("#login-password").fill(secret);
  if (remember) await page.locator("#login-remember").check();
  await page.getByTestId("login-submit").click();
}

before(async () => {
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "pelorin-browser-"));
  gateway = await startGateway({ dataDir });
  baseUrl = gateway.baseUrl;
  password = firstPassword(dataDir);
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (gateway) await stopProcess(gateway.process);
  if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
});

test("a wrong password is refused with the gateway's text and the attempts left", async () => {
  const { context, page, problems } = await phonePage();
  try {
    await page.goto(baseUrl + "/");
    await page.getByTestId("login-screen").waitFor();
    await shot(page, "login-light");
    await login(page, "not the password");
    await assert.doesNotReject(page.getByTestId("login-error").getByText("账号或密码不正确").waitFor());
    assert.equal(await page.getByTestId("login-attempts").textContent(), "还可尝试 4 次");
    await shot(page, "login-refused");
    assert.deepEqual(problems.filter((p) => !p.includes("403")), []);
  } finally {
    await context.close();
  }
});

test("logging in with the first-login password opens the shell, which survives a reload", async () => {
  const { context, page, problems } = await phonePage();
  try {
    // A signed-out visitor runs the login screen alone: the application loads after sign-in.
    const loaded = [];
    page.on("request", (r) => loaded.push(new URL(r.url()).pathname));
    await page.goto(baseUrl + "/");
    await page.getByTestId("login-screen").waitFor();
    await page.waitForLoadState("networkidle");
    const application = ["/app.js", "/desktop-sessions.js", "/activity.js", "/timeline.js"];
    assert.deepEqual(loaded.filter((p) => application.includes(p)), []);
    await login(page, password, { remember: true });
    await page.getByTestId("shell").waitFor();
    assert.ok(loaded.includes("/app.js"));
    assert.equal(await page.locator(".large-title").textContent(), "会话");
    await shot(page, "shell-light");

    const cookies = await context.cookies();
    const session = cookies.find((c) => c.name.startsWith("vantry_session_"));
    assert.ok(session, "login cookie");
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, "Strict");
    assert.ok(session.expires > Date.now() / 1000 + 6 * 86400, "remembered for a week");

    await page.reload();
    await page.getByTestId("shell").waitFor();
    await page.getByTestId("tab-settings").click();
    await page.getByTestId("settings-computer").waitFor();
    await shot(page, "settings-light");
    await page.getByTestId("logout").click();
    await page.getByTestId("login-screen").waitFor();
    // Signing in again from the running application.
    await login(page, password);
    await page.getByTestId("shell").waitFor();
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("dark mode and English", async () => {
  const { context, page, problems } = await phonePage({ colorScheme: "dark" });
  try {
    await page.goto(baseUrl + "/");
    await page.getByTestId("language-switch").click();
    assert.equal(await page.locator(".card-title").textContent(), "Sign in to the gateway");
    await shot(page, "login-dark-en");
    await page.getByTestId("language-switch").click();
    await login(page, password);
    await page.getByTestId("shell").waitFor();
    await shot(page, "shell-dark");
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

// Last: it blocks this address for the rest of the run.
test("the fifth wrong password blocks the address and the page says so", async () => {
  const { context, page } = await phonePage();
  try {
    await page.goto(baseUrl + "/");
    for (let i = 0; i < 5; i += 1) {
      await login(page, `wrong ${i}`);
      await page.locator("[data-testid=login-error]:not(:empty), [data-testid=blocked-screen]").first().waitFor();
    }
    await page.getByTestId("blocked-screen").waitFor();
    assert.equal(await page.getByTestId("blocked-message").textContent(), BLOCKED);
    await shot(page, "blocked");
    await page.reload();
    assert.equal(await page.getByTestId("blocked-message").textContent(), BLOCKED);
  } finally {
    await context.close();
  }
});
