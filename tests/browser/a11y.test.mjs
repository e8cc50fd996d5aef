// Every screen of the phone page audited by axe-core in the light and the dark theme, against the
// real gateway and the demo world: any serious or critical violation fails, and so does a control
// smaller than a fingertip (44 × 44 CSS px) or a focused control without a visible ring. Each
// audited screen is kept as a screenshot (`a11y-<screen>-<theme>`). First, the English page: the
// gateway's own texts translated, plural forms, and the composer's length counter.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import AxeBuilder from "@axe-core/playwright";
import { HERE, chatAction, demoSuite, shot } from "./support.mjs";

const suite = demoSuite("a11y", {
  prepare({ root, world }) {
    signInCodex(world);
    // The terminal's shells start as login shells: a home of their own.
    const shellHome = path.join(root, "home");
    fs.mkdirSync(shellHome, { recursive: true });
    return { HOME: shellHome };
  },
  async reset(s) {
    await s.control({ do: "demo-reset" }).catch(() => {});
    signInCodex(s.world);
  },
});
const { pages } = suite;

// A signed-in Codex account in the home: the queue editor needs the account's identity.
function signInCodex(world) {
  fs.writeFileSync(path.join(world.home, "auth.json"),
    JSON.stringify({ auth_mode: "chatgpt", tokens: { account_id: "demo-account" } }));
}

const WCAG = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"];
const MIN_TARGET = 44;

async function openChat(page, name) {
  await suite.signIn(page);
  await page.locator(`[data-testid=chat-row][data-id="${suite.world.chats[name]}"]`).click();
  await page.getByTestId("chat-screen").waitFor();
  await page.locator(".timeline-row").first().waitFor();
}

async function badLogin(page) {
  await page.locator("#login-username").fill("admin");
  await page.locator("#login-password").fill("not the password");
  await page.getByTestId("login-submit").click();
  await page.locator("[data-testid=login-error]:not(:empty), [data-testid=blocked-screen]").first().waitFor();
}

// name → how a person reaches the screen from a fresh page.
const SCREENS = [
  ["login", async (page) => {
    await page.goto(`${suite.baseUrl}/`);
    await page.getByTestId("login-screen").waitFor();
    await badLogin(page);
  }],
  ["list", async (page) => {
    await suite.signIn(page);
    await page.locator("[data-testid=chat-row][data-activity=running]").first().waitFor();
  }],
  ["chat", async (page) => {
    await openChat(page, "welcome");
    await page.locator("[data-testid=row-assistant] pre code.is-highlighted").first().waitFor();
    await page.getByTestId("connection").and(page.locator("[data-state=on]")).waitFor();
  }],
  ["composer-queue", async (page) => {
    await openChat(page, "running");
    await page.getByTestId("composer-stop").waitFor();
    await page.getByTestId("mode-queue").click();
    await page.getByTestId("composer-input").fill("完成后再跑一遍测试");
    await page.getByTestId("composer-send").click();
    await page.getByTestId("queue-item").first().waitFor();
    await page.getByTestId("composer-input").fill("x".repeat(99500));
    await page.getByTestId("composer-count").waitFor();
  }],
  ["queue-editor", async (page) => {
    await openChat(page, "running");
    await page.getByTestId("mode-queue").click();
    await page.getByTestId("composer-input").fill("完成后再跑一遍测试");
    await page.getByTestId("composer-send").click();
    await page.getByTestId("queue-item").first().getByTestId("queue-edit-button").click();
    await page.getByTestId("queue-edit-input").waitFor();
  }],
  ["approval", async (page) => {
    await openChat(page, "approval");
    await page.getByTestId("request-card").first().waitFor();
  }],
  ["questions", async (page) => {
    await openChat(page, "question");
    await page.getByTestId("request-card").first().locator(".question").first().waitFor();
  }],
  ["saved-chat", async (page) => {
    await openChat(page, "saved");
  }],
  ["chat-menu", async (page) => {
    await openChat(page, "welcome");
    await page.getByTestId("chat-more").click();
    await page.getByTestId("open-terminal").waitFor();
  }],
  ["settings", async (page) => {
    await suite.signIn(page);
    await page.getByTestId("tab-settings").click();
    await page.getByTestId("settings-computer").waitFor();
  }],
  ["notifications", async (page) => {
    await suite.signIn(page);
    await page.getByTestId("tab-settings").click();
    await page.getByTestId("settings-notifications").click();
    await page.getByTestId("notify-kinds").waitFor();
  }],
  ["notify-bell", async (page) => {
    await openChat(page, "welcome");
    await chatAction(page, "open-notify-bell");
    await page.getByTestId("notify-bell-sheet").waitFor();
  }],
  ["workspace", async (page) => {
    await openChat(page, "welcome");
    await page.getByTestId("open-workspace").click();
    await page.getByTestId("ws-entry").first().waitFor();
  }],
  ["file-preview", async (page) => {
    await openChat(page, "welcome");
    await page.getByTestId("open-workspace").click();
    await page.getByTestId("ws-entry").filter({ hasText: "package.json" }).click();
    await page.getByTestId("ws-code").locator(".token").first().waitFor();
  }],
  ["terminal", async (page) => {
    await openChat(page, "welcome");
    await chatAction(page, "open-terminal");
    await page.getByTestId("terminal-view").waitFor();
  }],
  ["new-chat", async (page) => {
    await suite.signIn(page);
    await page.getByTestId("new-chat").click();
    await page.getByTestId("new-chat-sheet").waitFor();
  }],
  // Last: five wrong passwords block this address for the rest of the run.
  ["blocked", async (page) => {
    await page.goto(`${suite.baseUrl}/`);
    const blocked = page.getByTestId("blocked-screen");
    await page.locator("[data-testid=login-screen], [data-testid=blocked-screen]").first().waitFor();
    for (let i = 0; i < 6 && !(await blocked.isVisible()); i += 1) await badLogin(page);
    await blocked.waitFor();
  }],
];

const CJK = /[\u3400-\u9fff\uff00-\uffef]/;

// A reworded gateway text would silently stay Chinese on an English page: every text the page
// translates must still be one that the gateway's sources write.
test("every gateway text the English page translates is still written by the gateway", () => {
  const page = fs.readFileSync(path.resolve(HERE, "../../web/i18n.js"), "utf8");
  const table = page.slice(page.indexOf("const GATEWAY_EN"), page.indexOf("const PREFIXED_EN"));
  const texts = [...table.matchAll(/^ {2}"([^"]+)":/gm)].map((match) => match[1]);
  assert.ok(texts.length > 50, "the table was read");
  let sources = "";
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (/\.(cpp|hpp|py)$/.test(entry.name)) sources += fs.readFileSync(file, "utf8");
    }
  };
  walk(path.resolve(HERE, "../../src"));
  assert.deepEqual(texts.filter((text) => !sources.includes(text)), []);
});

// The gateway names rows and counts files in Chinese; an English page shows its own words, in
// the singular where there is one, and counts a long message before the gateway would refuse it.
test("in English the gateway's titles are translated, counts agree in number, and long messages are counted", async () => {
  const { page, problems } = await pages.open();
  await page.addInitScript(() => window === window.top && localStorage.setItem("vantry.language", "en"));
  await openChat(page, "welcome");
  const titles = await page.locator(".tool-title").allInnerTexts();
  assert.ok(titles.length > 0, "the chat shows tool calls");
  assert.deepEqual(titles.filter((title) => CJK.test(title)), [], "gateway titles left in Chinese");
  for (const head of await page.locator(".files-head").allInnerTexts()) {
    const [, n, noun] = /(\d+) (files?) changed/.exec(head) || [];
    assert.ok(n, `"${head}" counts the files`);
    assert.equal(noun, n === "1" ? "file" : "files", head);
  }

  const input = page.getByTestId("composer-input");
  const counter = page.getByTestId("composer-count");
  const send = page.getByTestId("composer-send");
  await input.fill("x".repeat(89999));
  assert.equal(await counter.isVisible(), false, "short messages are not counted");
  // Counted in code points, as the gateway counts: an emoji is one character, not two.
  await input.fill(`${"x".repeat(99997)}😀`);
  assert.equal(await counter.textContent(), "99,998 / 100,000 characters");
  assert.equal(await send.isDisabled(), false);
  await input.fill("x".repeat(100001));
  assert.equal(await counter.textContent(), "1 character over the 100,000-character limit: shorten it to send");
  assert.equal(await send.isDisabled(), true);
  await input.fill("x".repeat(100040));
  assert.match(await counter.textContent(), /^40 characters over/);
  await shot(page, "a11y-composer-count-en");
  assert.deepEqual(problems, []);
});

// Serious and critical axe violations, one line each with the nodes they were found on.
async function axeViolations(page) {
  const result = await new AxeBuilder({ page }).withTags(WCAG).analyze();
  return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.help} — ${v.nodes.slice(0, 6).map((n) => `${n.target.join(" ")} ${n.failureSummary
      ?.split("\n").slice(1, 2).join("").trim() ?? ""}`).join(" | ")}`);
}

// Visible controls smaller than a fingertip in either direction. Links inside running text and the
// terminal's own grid (xterm's hidden helpers) are not tap targets of their own.
function smallTargets(page) {
  return page.evaluate((min) => {
    // Behind an open sheet nothing can be reached: only the sheet counts.
    const scope = [...document.querySelectorAll("[aria-modal=true]")].pop() || document;
    const controls = scope.querySelectorAll(
      "button, a[href], input:not([type=hidden]), select, textarea, summary, [role=button], [role=tab], [role=menuitem], [role=option], [role=switch]");
    const found = [];
    for (const control of controls) {
      if (control.closest(".xterm, .markdown p, .markdown li, .markdown td")) continue;
      const box = control.getBoundingClientRect();
      const style = getComputedStyle(control);
      if (!box.width || !box.height || style.visibility === "hidden" || style.opacity === "0") continue;
      // A field is reached by tapping anywhere on its label too.
      const label = control.labels && control.labels.length ? control.labels[0] : null;
      const labelBox = label ? label.getBoundingClientRect() : null;
      const target = labelBox && labelBox.width * labelBox.height > box.width * box.height ? labelBox : box;
      if (Math.round(target.width) < min || Math.round(target.height) < min) {
        found.push(`${control.tagName.toLowerCase()}${control.dataset.testid ? `[${control.dataset.testid}]`
          : control.className ? `.${String(control.className).split(" ")[0]}` : ""} ${Math.round(target.width)}×${Math.round(target.height)}`);
      }
    }
    return found;
  }, MIN_TARGET);
}

// The first few controls reached by Tab, each of which must draw a ring (outline or box shadow).
async function focusWithoutRing(page) {
  const missing = [];
  for (let i = 0; i < 6; i += 1) {
    await page.keyboard.press("Tab");
    const state = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const style = getComputedStyle(el);
      const ring = (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2) || style.boxShadow !== "none";
      return { name: `${el.tagName.toLowerCase()}${el.dataset.testid ? `[${el.dataset.testid}]` : ""}`, ring };
    });
    if (state && !state.ring) missing.push(state.name);
  }
  return missing;
}

for (const [name, open] of SCREENS) {
  test(`${name}: no serious or critical violations, fingertip targets, visible focus, in both themes`, async () => {
    const found = {};
    const none = {};
    for (const colorScheme of ["light", "dark"]) {
      const { page, problems } = await pages.open({ colorScheme });
      await open(page);
      // A passing toast fades out, and animations and transitions settle, before colours are measured.
      await page.waitForFunction(() => !document.querySelector(".toast.is-visible"), null, { timeout: 8000 });
      await page.waitForTimeout(400);
      await shot(page, `a11y-${name}-${colorScheme}`);
      found[colorScheme] = {
        violations: await axeViolations(page),
        smallTargets: [...new Set(await smallTargets(page))],
        focusWithoutRing: [...new Set(await focusWithoutRing(page))],
        problems: problems.filter((p) => !/status of 40[0139]|status of 429/.test(p)),
      };
      none[colorScheme] = { violations: [], smallTargets: [], focusWithoutRing: [], problems: [] };
      await page.context().close();
    }
    assert.deepEqual(found, none, name);
  });
}
