// QR sign-in and the devices screen as a person uses them: headless Chromium at a phone viewport
// against the real gateway listening on a LAN address. The LAN is a network namespace that the
// test makes itself (a veth link named like a physical adapter, with a private address); nothing
// leaves this machine. Scanning a code is opening the pairing URL in a fresh browser context.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  GATEWAY, firstPassword, inLanNamespace, launchChromium, newPhonePage, shot, startGateway, stopProcess,
} from "./support.mjs";

const LAN_ADDRESS = "192.168.77.10";
const GRANT_INVALID = "二维码已失效或已使用，请在电脑上刷新二维码，或使用账号密码登录";

if (inLanNamespace(import.meta.url, { title: "QR sign-in and the devices screen, on a LAN of their own",
  address: LAN_ADDRESS })) {
  let gateway;
  let dataDir;
  let lan;
  let password;
  let browser;

  const pairingUrl = () => {
    fs.writeFileSync(path.join(dataDir, "desktop.json"),
      JSON.stringify({ port: Number(new URL(lan).port), lan: true, codexHome: dataDir }));
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/proxy/i.test(k)));
    const run = spawnSync(GATEWAY, ["pairing", "--data-dir", dataDir],
      { input: JSON.stringify({ action: "create", url: `${lan}/` }), encoding: "utf8", env });
    const answer = JSON.parse(run.stdout);
    assert.equal(answer.ok, true, run.stdout);
    return answer.result.url;
  };

  before(async () => {
    dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "pelorin-pairing-"));
    gateway = await startGateway({ dataDir, host: LAN_ADDRESS, codexHome: dataDir, args: ["--lan"] });
    lan = gateway.baseUrl;
    password = firstPassword(dataDir);
    // The control record is published just after the banner.
    for (let i = 0; i < 100 && !fs.existsSync(path.join(dataDir, "gateway-control.json")); i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    browser = await launchChromium();
  });

  after(async () => {
    if (browser) await browser.close();
    if (gateway) await stopProcess(gateway.process);
    fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test("a scanned code signs a fresh phone in, the token leaves the address, and the devices screen signs the other one out", async () => {
    // The first device signs in with the password.
    const first = await newPhonePage(browser);
    await first.page.goto(`${lan}/`);
    await first.page.getByLabel(/账号|Username/).fill("admin");
    await first.page.locator("#login-password").fill(password);
    await first.page.getByTestId("login-submit").click();
    await first.page.getByTestId("shell").waitFor();

    // The phone scans a code: a fresh browser opens the pairing URL.
    const url = pairingUrl();
    assert.match(url, new RegExp(`^${lan}/#pair=[A-Za-z0-9_-]{43}$`));
    const phone = await newPhonePage(browser);
    await phone.page.goto(url);
    await phone.page.getByTestId("shell").waitFor();
    assert.equal(await phone.page.getByTestId("tab-chats").getAttribute("aria-current"), "page");
    const where = await phone.page.evaluate(() => ({ href: location.href, hash: location.hash }));
    assert.deepEqual(where, { href: `${lan}/`, hash: "" });
    await shot(phone.page, "pairing-signed-in");
    // The history holds the page without the token, never the pairing URL itself.
    await phone.page.goBack();
    assert.equal(phone.page.url(), "about:blank");
    await phone.page.goForward();
    assert.equal(phone.page.url(), `${lan}/`);
    await phone.page.getByTestId("shell").waitFor();

    // Settings → devices: this phone and the first device.
    await phone.page.getByTestId("tab-settings").click();
    await phone.page.getByTestId("settings-devices").click();
    await phone.page.getByTestId("device-other").waitFor();
    assert.equal(await phone.page.getByTestId("device-current").count(), 1);
    assert.equal(await phone.page.getByTestId("device-other").count(), 1);
    await shot(phone.page, "pairing-devices");
    const signOut = phone.page.getByTestId("device-sign-out");
    await signOut.click();
    assert.equal(await signOut.textContent(), "确认退出");
    await signOut.click();
    await phone.page.getByTestId("device-other").waitFor({ state: "detached" });
    assert.equal(await phone.page.getByTestId("device-current").count(), 1);

    // The first device finds itself signed out.
    await first.page.reload();
    await first.page.getByTestId("login-screen").waitFor();

    // The same code a second time: refused with the gateway's words, and still removed from the address.
    const again = await newPhonePage(browser, { colorScheme: "dark" });
    await again.page.goto(url);
    await again.page.getByTestId("login-error").getByText(GRANT_INVALID).waitFor();
    assert.equal(await again.page.evaluate(() => location.hash), "");
    await shot(again.page, "pairing-refused-dark");

    for (const { problems } of [first, phone, again]) {
      assert.deepEqual(problems.filter((p) => !/40[13]/.test(p) && !/409/.test(p)), []);
    }
    for (const { context } of [first, phone, again]) await context.close();
  });

  test("the devices screen in English and in the dark theme", async () => {
    const { context, page, problems } = await newPhonePage(browser, { colorScheme: "dark" });
    await page.goto(pairingUrl());
    await page.getByTestId("shell").waitFor();
    await page.evaluate(() => localStorage.setItem("vantry.language", "en"));
    await page.reload();
    await page.getByTestId("tab-settings").click();
    await page.getByTestId("settings-devices").click();
    await page.getByTestId("device-current").getByText("This device").waitFor();
    await page.getByRole("heading", { name: "Signed-in devices" }).waitFor();
    await shot(page, "pairing-devices-dark-en");
    await page.getByTestId("devices-back").click();
    await page.getByTestId("settings-devices").waitFor();
    assert.deepEqual(problems.filter((p) => !/40[139]/.test(p)), []);
    await context.close();
  });
}
