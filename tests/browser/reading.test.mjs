// Reading what the agent did on a phone: copy buttons that copy what is shown, tool calls as
// labelled fields, diffs of a change (from its tool row or by tapping a file in the change card),
// Markdown in the user's own messages (never as raw markup), long messages folded, the "new
// messages" pill while reading further up during a run, diagrams drawn, and titles readable in full.
import assert from "node:assert/strict";
import { test } from "node:test";
import AxeBuilder from "@axe-core/playwright";
import { demoSuite, shot } from "./support.mjs";

const suite = demoSuite("reading", { reset: (s) => s.control({ do: "demo-reset" }) });
const CLIPBOARD = { permissions: ["clipboard-read", "clipboard-write"] };

async function openChat(page, name) {
  await page.locator(`[data-testid=chat-row][data-id="${suite.world.chats[name]}"]`).click();
  await page.getByTestId("chat-screen").waitFor();
  await page.locator(".timeline-row").first().waitFor();
}

const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

// Opens the tool row whose title and preview contain `text` and answers its detail.
async function openTool(page, text) {
  const row = page.getByTestId("tool-row").filter({ hasText: text }).first();
  await row.click();
  const detail = row.locator("xpath=following-sibling::*[@data-testid='tool-detail']");
  await detail.locator(":scope > *").first().waitFor();
  return detail;
}

test("copy buttons copy exactly the code, the command and the message shown", async () => {
  const { page, problems } = await suite.pages.open(CLIPBOARD);
  await suite.signIn(page);
  await openChat(page, "welcome");

  const answer = page.getByTestId("row-assistant").filter({ hasText: "PR 是" });
  await answer.getByTestId("copy-code").first().click();
  assert.equal(await clipboard(page), "curl -s http://localhost:3000/healthz | jq .\n");
  await page.getByTestId("toast").filter({ hasText: "已复制" }).waitFor();

  await page.getByTestId("row-user").filter({ hasText: "顺便部署" }).getByTestId("copy-message").click();
  assert.equal(await clipboard(page), "顺便部署到 staging 看看。");

  await answer.getByTestId("copy-message").click();
  assert.match(await clipboard(page), /^健康检查接口已加好，PR 是 \*\*#42\*\*/, "a message copies as its source text");

  const detail = await openTool(page, "curl -s localhost:3000/healthz");
  await detail.getByTestId("copy-field").first().click();
  assert.equal(await clipboard(page), "curl -s localhost:3000/healthz", "the command alone, without its output");
  await shot(page, "reading-copy");
  assert.deepEqual(problems, []);
});

test("tool calls show labelled fields, not raw JSON", async () => {
  const { page } = await suite.pages.open();
  await suite.signIn(page);
  const cases = [
    { chat: "welcome", tool: "create_pull_request",
      fields: { title: "Add /healthz endpoint", head: "feat/healthz", base: "main",
        结果: "Created pull request #42: https://git.example.com/shop/storefront/pull/42" } },
    { chat: "welcome", tool: "npm test -- src/cart FAIL",
      fields: { 命令: "npm test -- src/cart" } },
    { chat: "saved", tool: "pytest -q",
      fields: { 命令: "pytest -q tests/test_aggregate.py", 退出码: "0", 输出: "....\n4 passed in 0.61s" } },
  ];
  let open = "";
  for (const c of cases) {
    if (open !== c.chat) {
      if (open) await page.getByTestId("chat-back").click();
      await openChat(page, c.chat);
      open = c.chat;
    }
    const detail = await openTool(page, c.tool.split(" FAIL")[0]);
    const shown = await detail.getByTestId("tool-fields").evaluate((dl) => {
      const out = {};
      for (const dt of dl.querySelectorAll("dt")) out[dt.textContent.trim()] = dt.nextElementSibling.textContent;
      return out;
    });
    for (const [label, value] of Object.entries(c.fields)) assert.equal(shown[label], value, `${c.tool}: ${label}`);
    assert.doesNotMatch(await detail.innerText(), /^\s*[{[]/m, `${c.tool}: no JSON is shown as such`);
  }
  await shot(page, "reading-tool-fields");
});

test("a change shows coloured, wrapped diffs from its tool row and from a file in its change card", async () => {
  const { page, problems } = await suite.pages.open();
  await suite.signIn(page);
  await openChat(page, "welcome");

  // Two files in one change: one diff each, under its own path.
  const detail = await openTool(page, "src/server/health.ts");
  await detail.locator(".diff-line").first().waitFor();
  assert.deepEqual(await detail.getByTestId("change-diff").evaluateAll((nodes) => nodes.map((n) => n.dataset.path)),
    ["src/server/health.ts", "src/server/index.ts"]);
  await page.getByTestId("tool-row").filter({ hasText: "src/server/health.ts" }).first().click();

  // Tapping a file of the change card opens that file's diff, the changed words marked.
  await page.getByTestId("file-change").filter({ hasText: "src/cart/total.ts" }).click();
  const sheet = page.getByTestId("diff-view");
  await sheet.locator(".diff-line.is-del").first().waitFor();
  assert.equal(await sheet.locator(".diff-line.is-del").count(), 2);
  assert.equal(await sheet.locator(".diff-line.is-add").count(), 3);
  assert.ok(await sheet.locator(".diff-word").count() > 0, "the words that changed are marked");
  const fits = await sheet.locator(".diff").evaluate((node) => node.scrollWidth <= node.clientWidth + 1);
  assert.ok(fits, "long lines wrap instead of scrolling sideways");
  await shot(page, "reading-diff");
  await page.keyboard.press("Escape");

  // In English and dark, the same view.
  await page.emulateMedia({ colorScheme: "dark" });
  await page.evaluate(() => localStorage.setItem("vantry.language", "en"));
  await page.reload();
  await page.getByTestId("chat-screen").waitFor();
  await page.getByTestId("file-change").filter({ hasText: "src/server/index.ts" }).click();
  await sheet.locator(".diff-line.is-add").first().waitFor();
  await shot(page, "reading-diff-dark-en");
  assert.deepEqual(problems, []);
});

test("a user's Markdown is rendered but never as markup, and a long message folds", async () => {
  const { page, problems } = await suite.pages.open();
  await suite.signIn(page);
  await openChat(page, "welcome");
  const lines = Array.from({ length: 40 }, (_, i) => `- step ${i + 1}`).join("\n");
  const text = `Please **check** \`cartTotal\` <img src=x onerror="window.owned=1"> <b>raw</b>\n\n${lines}`;
  await page.getByTestId("composer-input").fill(text);
  await page.getByTestId("composer-send").click();

  const row = page.getByTestId("row-user").filter({ hasText: "step 40" });
  await row.locator("strong", { hasText: "check" }).waitFor({ timeout: 20000 });
  assert.equal(await row.locator("code", { hasText: "cartTotal" }).count(), 1);
  assert.equal(await row.locator("img, b").count(), 0, "markup in the text is shown as text");
  assert.match(await row.innerText(), /<b>raw<\/b>/);
  assert.equal(await page.evaluate(() => window.owned), undefined);

  const body = row.locator(".bubble-text");
  const toggle = row.getByTestId("fold-toggle");
  await toggle.waitFor();
  const folded = await body.evaluate((node) => ({ shown: node.clientHeight, full: node.scrollHeight,
    line: parseFloat(getComputedStyle(node).lineHeight) || 24 }));
  assert.ok(folded.shown < folded.full, "the long message is folded");
  assert.ok(folded.shown <= folded.line * 17 && folded.shown >= folded.line * 12, "to about fifteen lines");
  await shot(page, "reading-folded");
  await toggle.click();
  assert.ok(await body.evaluate((node) => node.scrollHeight <= node.clientHeight + 1), "show all shows all");
  assert.equal(await toggle.getAttribute("aria-expanded"), "true");

  // A short message has nothing to unfold.
  assert.ok(await page.getByTestId("row-user").filter({ hasText: "顺便部署" }).getByTestId("fold-toggle").isHidden());
  assert.deepEqual(problems, []);
});

test("scrolled up during a run, new rows show a pill that takes the reader down", async () => {
  const { page } = await suite.pages.open();
  await suite.signIn(page);
  await openChat(page, "running");
  const scroller = page.getByTestId("timeline-scroll");
  const pill = page.getByTestId("new-messages");
  const tall = () => scroller.evaluate((node) => node.scrollHeight > node.clientHeight + 300);
  for (let i = 0; i < 120 && !(await tall()); i += 1) await page.waitForTimeout(250);
  assert.ok(await tall(), "the run produced enough rows to scroll");
  assert.ok(await pill.isHidden(), "no pill while following the bottom");

  await scroller.evaluate((node) => { node.scrollTop = node.scrollHeight - node.clientHeight - 600; });
  await pill.waitFor({ timeout: 20000 });
  await shot(page, "reading-new-messages");
  await pill.click();
  await page.waitForFunction(() => {
    const node = document.querySelector("[data-testid=timeline-scroll]");
    return node.scrollHeight - node.scrollTop - node.clientHeight < 80;
  });
  assert.ok(await pill.isHidden());
});

// The sandboxed renderer frame's script requests carry "Origin: null"; the gateway lets exactly
// those two scripts through.
test("a diagram in a message is drawn, with its source a tap away", async () => {
  const { page, problems } = await suite.pages.open();
  await suite.signIn(page);
  await openChat(page, "saved");
  const diagram = page.getByTestId("diagram");
  await diagram.waitFor({ timeout: 30000 });
  const size = await diagram.locator("img").evaluate((img) => ({ w: img.naturalWidth, h: img.naturalHeight }));
  assert.ok(size.w > 0 && size.h > 0, "the diagram image has a size");
  const block = page.getByTestId("code-block").filter({ has: diagram });
  assert.ok(await block.locator("pre").isHidden());
  await block.getByRole("button", { name: "源码" }).click();
  assert.match(await block.locator("pre").innerText(), /flowchart LR/);
  await diagram.scrollIntoViewIfNeeded();
  await shot(page, "reading-diagram");
  assert.deepEqual(problems, []);
});

test("a chat's title is readable in full", async () => {
  const { page } = await suite.pages.open();
  await suite.signIn(page);
  for (const name of ["welcome", "approval"]) {
    await openChat(page, name);
    const title = page.getByTestId("chat-header-title");
    await title.click();
    const clipped = await title.evaluate((node) => node.scrollHeight > node.clientHeight + 1
      || node.scrollWidth > node.clientWidth + 1);
    assert.equal(clipped, false, `${name}: nothing of the title is cut off`);
    await page.getByTestId("chat-back").click();
  }
});

test("the reading views have no serious accessibility violations in either theme or language", async () => {
  for (const [colorScheme, language] of [["light", "zh"], ["dark", "en"]]) {
    const { page } = await suite.pages.open({ colorScheme });
    await page.addInitScript((lang) => window === window.top && localStorage.setItem("vantry.language", lang), language);
    await suite.signIn(page);
    await openChat(page, "welcome");
    await openTool(page, "create_pull_request");
    const detail = await openTool(page, "src/server/health.ts");
    await detail.locator(".diff-line").first().waitFor();
    const axe = async (where) => {
      const result = await new AxeBuilder({ page }).withTags(["wcag2a", "wcag2aa", "wcag21aa", "wcag22aa"]).analyze();
      const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
      assert.deepEqual(bad, [], `${where}, ${colorScheme}, ${language}`);
    };
    await axe("tool fields and diffs");
    await page.getByTestId("file-change").first().click();
    await page.getByTestId("diff-view").locator(".diff-line").first().waitFor();
    await page.waitForTimeout(300);
    await axe("diff sheet");
    await shot(page, `reading-axe-${colorScheme}-${language}`);
    await page.context().close();
  }
});
