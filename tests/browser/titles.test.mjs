// Chat titles in the list: a long one takes two lines without moving the row's time, project or
// status, the row's accessible name is the whole title, and a long press shows it in full (and
// does not open the chat). The list's answer is given long titles on its way to the page.
// Both themes and both languages; screenshots go to PELORIN_BROWSER_ARTIFACTS.
import { test } from "node:test";
import assert from "node:assert/strict";
import AxeBuilder from "@axe-core/playwright";
import { demoSuite, shot } from "./support.mjs";

const suite = demoSuite("titles");

const LONG = {
  zh: "把 storefront 仓库里购物车、结算和订单三个模块的价格计算统一到一个服务里，并为折扣叠加、运费和税费补齐测试，最后整理迁移说明",
  en: "Move the price calculation of the cart, checkout and orders modules of storefront into one service, cover stacked discounts, shipping and taxes with tests, and write up the migration notes",
};
const SHORT = { zh: "调度迁移", en: "Scheduler move" };

async function listWithLongTitle(language, colorScheme) {
  const { page, problems } = await suite.pages.open({ colorScheme });
  await page.addInitScript((code) => {
    if (window === window.top) localStorage.setItem("vantry.language", code);
  }, language);
  const long = suite.world.chats.approval;
  const short = suite.world.chats.running;
  await page.route("**/api/sessions", async (route) => {
    const answer = await route.fetch();
    const body = await answer.json();
    for (const row of body.sessions || []) {
      if (row.id === long) row.title = LONG[language];
      if (row.id === short) row.title = SHORT[language];
    }
    await route.fulfill({ response: answer, json: body });
  });
  await suite.signIn(page);
  const row = (name) => page.locator(`[data-testid=chat-row][data-id="${suite.world.chats[name]}"]`);
  await row("approval").waitFor();
  return { page, problems, row };
}

// Where each part of a row sits, relative to the row's top-left corner.
function layout(row) {
  return row.evaluate((node) => {
    const origin = node.getBoundingClientRect();
    const at = (selector) => {
      const box = node.querySelector(selector).getBoundingClientRect();
      return { top: Math.round(box.top - origin.top), left: Math.round(box.left - origin.left),
        right: Math.round(origin.right - box.right), height: Math.round(box.height) };
    };
    const title = node.querySelector(".chat-row-title");
    return { time: at(".chat-row-time"), title: at(".chat-row-title"), meta: at(".chat-row-meta"),
      lineHeight: parseFloat(getComputedStyle(title).lineHeight), clipped: title.scrollHeight > title.clientHeight + 1 };
  });
}

for (const [language, colorScheme] of [["zh", "light"], ["en", "dark"]]) {
  test(`a long title shows on two lines and in full on a long press (${language}, ${colorScheme})`, async () => {
    const { page, problems, row } = await listWithLongTitle(language, colorScheme);
    // Measure once the list's styles apply (a row drawn before them has no line height of its own).
    await page.waitForFunction(() => [...document.querySelectorAll(".chat-row-title")]
      .every((title) => getComputedStyle(title).lineHeight !== "normal"));
    const long = await layout(row("approval"));
    const short = await layout(row("running"));
    assert.equal(Math.round(long.title.height / long.lineHeight), 2, `the long title takes two lines: ${JSON.stringify(long)}`);
    assert.equal(long.clipped, true, "the rest of the long title is clipped");
    assert.equal(Math.round(short.title.height / short.lineHeight), 1, "a short title keeps one line");
    // The time stays beside the first line, at the same place as in a one-line row; the project
    // line follows the title at the same distance.
    assert.deepEqual([long.time.top, long.time.right], [short.time.top, short.time.right]);
    const gap = (row) => row.meta.top - (row.title.top + row.title.height);
    assert.ok(Math.abs(gap(long) - gap(short)) <= 1, `project line after the title: ${gap(long)} and ${gap(short)} px`);
    // A screen reader reads the whole title as the row's name.
    assert.equal(await page.getByRole("button", { name: LONG[language] }).filter({ has: page.getByTestId("chat-title") }).count(), 1);
    await shot(page, `titles-list-${language}-${colorScheme}`);

    // A press held still shows the details; letting go does not open the chat.
    const box = await row("approval").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.getByTestId("chat-details").waitFor();
    await page.mouse.up();
    assert.equal(await page.getByTestId("chat-full-title").innerText(), LONG[language]);
    assert.equal(await page.getByTestId("chat-screen").count(), 0, "the chat did not open");
    await page.waitForTimeout(300);
    await shot(page, `titles-details-${language}-${colorScheme}`);
    const result = await new AxeBuilder({ page }).include("[data-testid=chat-details]")
      .withTags(["wcag2a", "wcag2aa", "wcag21aa", "wcag22aa"]).analyze();
    assert.deepEqual(result.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id), []);

    // From the details the chat opens; back in the list a plain tap opens it too.
    await page.getByTestId("chat-details-open").click();
    await page.getByTestId("chat-screen").waitFor();
    await page.getByTestId("chat-back").click();
    await row("approval").click();
    await page.getByTestId("chat-screen").waitFor();
    assert.deepEqual(problems, []);
  });
}
