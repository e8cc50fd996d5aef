// A chat's workspace on a phone, against the real gateway and the demo world: the storefront chat's
// project is made a real git repository here, browsed and previewed, uploaded into, and its
// changes read, staged and committed from the page; the repository itself must then show the
// commit. Screenshots go to PELORIN_BROWSER_ARTIFACTS.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { HERE, demoSuite, shot } from "./support.mjs";

const suite = demoSuite("workspace", {
  prepare() {
    makeRepository();
    // The dotfiles chat's project is gone: its workspace has nothing to show but why.
    fs.rmSync(path.join(suite.world.home, "demo-projects", "dotfiles"), { recursive: true, force: true });
  },
});
const { pages } = suite;

let project;     // the storefront chat's project folder, a git repository

function git(...args) {
  return execFileSync("git", args, { cwd: project, encoding: "utf8" }).trim();
}

// A log past the preview's size, so that the page reads it by byte ranges.
const BIG_LOG = Array.from({ length: 18000 }, (_, i) => `${String(i).padStart(5, "0")} GET /cart 200 — 已结算\n`).join("");

function onePagePdf() {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << >> >>",
    "<< /Length 36 >>\nstream\n0 0 1 rg 20 20 160 60 re f\nendstream"];
  let text = "%PDF-1.4\n";
  const offsets = objects.map((body, i) => {
    const at = text.length;
    text += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = text.length;
  text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  text += offsets.map((at) => `${String(at).padStart(10, "0")} 00000 n \n`).join("");
  text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return text;
}

// The storefront project as a repository with one commit, then a change to commit from the phone.
function makeRepository() {
  project = path.join(suite.world.home, "demo-projects", "storefront");
  git("init", "-q", "-b", "main");
  git("config", "user.name", "Phone Test");
  git("config", "user.email", "phone@example.invalid");
  fs.mkdirSync(path.join(project, "assets"));
  fs.copyFileSync(path.resolve(HERE, "../../web/icon-192.png"), path.join(project, "assets", "logo.png"));
  fs.writeFileSync(path.join(project, "assets", "invoice.pdf"), onePagePdf());
  fs.writeFileSync(path.join(project, "assets", "access.log"), BIG_LOG);
  fs.mkdirSync(path.join(project, "bulk"));
  for (let i = 0; i < 250; i += 1) fs.writeFileSync(path.join(project, "bulk", `item-${String(i).padStart(3, "0")}.txt`), "");
  git("add", "-A");
  git("commit", "-q", "-m", "Initial storefront");
  const total = path.join(project, "src", "cart", "total.ts");
  fs.writeFileSync(total, fs.readFileSync(total, "utf8").replace("return cents / 100;", "return Math.round(cents) / 100;"));
  fs.writeFileSync(path.join(project, "notes.txt"), "untracked note\n");
}

// Script errors and content-policy violations; the gateway's refusals that a test provokes aside.
function unexpected(problems) {
  return problems.filter((p) => !/status of 400 \(Bad Request\)/.test(p));
}

async function openWorkspace(page, name) {
  await page.locator(`[data-testid=chat-row][data-id="${suite.world.chats[name]}"]`).click();
  await page.getByTestId("chat-screen").waitFor();
  await shot(page, `chat-${name}`);
  await page.getByTestId("open-workspace").click();
  await page.getByTestId("workspace").waitFor();
}

test("files: browse a folder, preview code and Markdown, upload without overwriting", async () => {
  const { page, problems } = await pages.open();
  await suite.signIn(page);
  await openWorkspace(page, "welcome");

  const names = page.getByTestId("ws-entry");
  await names.first().waitFor();
  assert.deepEqual(await names.evaluateAll((rows) => rows.map((row) => row.dataset.name)),
    ["assets", "bulk", "src", "notes.txt", "package.json", "README.md"]);
  // A folder longer than a page: the rest comes on "more", once.
  await page.locator("[data-testid=ws-entry][data-name=bulk]").click();
  await page.locator("[data-testid=ws-entry][data-name=\"item-199.txt\"]").waitFor();
  assert.equal(await names.count(), 200);
  await page.getByTestId("ws-more").click();
  await page.locator("[data-testid=ws-entry][data-name=\"item-249.txt\"]").waitFor();
  assert.equal(await names.count(), 250);
  assert.equal(await page.getByTestId("ws-more").isVisible(), false);
  await page.getByTestId("ws-crumb-root").click();
  await page.locator("[data-testid=ws-entry][data-name=bulk]").waitFor();

  await page.getByTestId("ws-hidden").check();
  await page.locator("[data-testid=ws-entry][data-name=\".git\"]").waitFor();
  await page.getByTestId("ws-hidden").uncheck();
  await page.locator("[data-testid=ws-entry][data-name=\".git\"]").waitFor({ state: "detached" });

  await page.locator("[data-testid=ws-entry][data-name=src]").click();
  await page.locator("[data-testid=ws-entry][data-name=cart]").click();
  await page.locator("[data-testid=ws-entry][data-name=\"total.ts\"]").click();
  const code = page.getByTestId("ws-code");
  await code.locator(".token.keyword").first().waitFor();
  assert.match(await code.textContent(), /Math\.round\(cents\) \/ 100/);
  assert.match(await page.getByTestId("ws-download").getAttribute("href"), /download\?path=src%2Fcart%2Ftotal\.ts&explicit=1/);
  await shot(page, "workspace-preview-code");
  await page.getByTestId("ws-preview-back").click();

  await page.getByTestId("ws-crumb-root").click();
  await page.locator("[data-testid=ws-entry][data-name=\"README.md\"]").click();
  await page.getByTestId("ws-markdown").locator("h1", { hasText: "storefront" }).waitFor();
  await page.getByTestId("ws-preview-back").click();

  // The same file again is reported as already there; other bytes under its name are refused.
  const upload = (text) => page.getByTestId("ws-upload-input").setInputFiles({ name: "todo 清单.txt",
    mimeType: "text/plain", buffer: Buffer.from(text) });
  const notice = page.getByTestId("ws-notice");
  await upload("first\n");
  await notice.getByText("已上传：todo 清单.txt").waitFor();
  await page.locator("[data-testid=ws-entry][data-name=\"todo 清单.txt\"]").waitFor();
  await upload("first\n");
  await notice.getByText("已存在同名文件，未覆盖：todo 清单.txt").waitFor();
  await upload("second\n");
  await notice.getByText("todo 清单.txt: 同名文件已存在，请修改上传文件名").waitFor();
  assert.equal(await page.getByTestId("ws-more").isVisible(), false);
  assert.equal(fs.readFileSync(path.join(project, "todo 清单.txt"), "utf8"), "first\n");
  fs.rmSync(path.join(project, "todo 清单.txt"));
  await shot(page, "workspace-files");
  assert.deepEqual(unexpected(problems), []);
});

test("previews: an image, a PDF drawn by pdf.js and a large log read by ranges", async () => {
  const { page, problems } = await pages.open();
  await suite.signIn(page);
  await openWorkspace(page, "welcome");
  await page.locator("[data-testid=ws-entry][data-name=assets]").click();

  await page.locator("[data-testid=ws-entry][data-name=\"logo.png\"]").click();
  const image = page.locator(".ws-image");
  await image.waitFor();
  assert.equal(await image.evaluate((node) => node.complete && node.naturalWidth), 192);
  await page.getByTestId("ws-preview-back").click();

  await page.locator("[data-testid=ws-entry][data-name=\"invoice.pdf\"]").click();
  const canvas = page.getByTestId("ws-pdf").locator("canvas");
  await canvas.waitFor();
  // The page's blue box was drawn: the canvas's centre is blue.
  await page.waitForFunction(() => {
    const node = document.querySelector("[data-testid=ws-pdf] canvas");
    const [r, g, b] = node.getContext("2d").getImageData(node.width / 2, node.height / 2, 1, 1).data;
    return b > 200 && r < 60 && g < 60;
  });
  await shot(page, "workspace-pdf");
  await page.getByTestId("ws-preview-back").click();

  await page.locator("[data-testid=ws-entry][data-name=\"access.log\"]").click();
  const text = page.getByTestId("ws-range-text");
  await text.getByText(/^00000 GET/).waitFor();
  const more = page.getByTestId("ws-range-more");
  while (await more.isVisible()) {
    const before = (await text.textContent()).length;
    await more.click();
    await page.waitForFunction((n) => document.querySelector("[data-testid=ws-range-text]").textContent.length > n, before);
  }
  assert.equal(await text.textContent(), BIG_LOG);
  assert.deepEqual(unexpected(problems), []);
});

test("changes: read a diff, stage a file, commit it; a stale status is refused and refreshed", async () => {
  const { page, problems } = await pages.open();
  await suite.signIn(page);
  await openWorkspace(page, "welcome");
  await page.getByTestId("ws-tab-changes").click();

  const unstaged = page.getByTestId("git-group-unstaged");
  await unstaged.locator("[data-path=\"src/cart/total.ts\"]").waitFor();
  await page.getByTestId("git-group-untracked").locator("[data-path=\"notes.txt\"]").waitFor();
  assert.equal(await page.getByTestId("git-branch").textContent(), "main");

  // The diff: the changed pair with its changed words marked, the rest of the file on tap.
  await unstaged.locator("[data-path=\"src/cart/total.ts\"] .git-entry-open").click();
  const diff = page.getByTestId("diff");
  await diff.waitFor();
  assert.deepEqual(await diff.locator(".is-del .diff-word").allTextContents(), []);
  assert.deepEqual(await diff.locator(".is-add .diff-word").allTextContents(), ["Math.round(", ")"]);
  await shot(page, "workspace-diff");
  await page.getByTestId("diff-gap-tail").click();
  await diff.getByText("已到文件末尾").waitFor();
  assert.equal(await diff.locator(".diff-line").count(), 5);
  await page.getByTestId("git-detail-back").click();

  // Something changes behind the page's back: its next write carries an old version.
  fs.writeFileSync(path.join(project, "late.txt"), "written elsewhere\n");
  await unstaged.locator("[data-path=\"src/cart/total.ts\"] [data-testid=git-stage]").click();
  await page.getByTestId("git-notice").waitFor();
  assert.notEqual((await page.getByTestId("git-notice").textContent()).trim(), "");
  await page.getByTestId("git-group-untracked").locator("[data-path=\"late.txt\"]").waitFor();
  assert.equal(git("diff", "--cached", "--name-only"), "");
  fs.rmSync(path.join(project, "late.txt"));
  await page.getByTestId("git-refresh").click();
  await page.getByTestId("git-group-untracked").locator("[data-path=\"late.txt\"]").waitFor({ state: "detached" });

  await unstaged.locator("[data-path=\"src/cart/total.ts\"] [data-testid=git-stage]").click();
  const staged = page.getByTestId("git-group-staged");
  await staged.locator("[data-path=\"src/cart/total.ts\"]").waitFor();
  assert.equal(await page.getByTestId("git-commit").isDisabled(), true);
  await page.getByTestId("git-message").fill("Round the cart total in cents");
  await page.getByTestId("git-commit").click();
  await staged.waitFor({ state: "detached" });
  assert.equal(await page.getByTestId("git-message").inputValue(), "");

  assert.equal(git("log", "-1", "--format=%s"), "Round the cart total in cents");
  assert.equal(git("show", "--name-only", "--format=", "HEAD"), "src/cart/total.ts");
  assert.equal(git("status", "--porcelain"), "?? notes.txt");

  // History shows the commit with its file and diff.
  await page.getByTestId("git-history").click();
  await page.getByTestId("git-commit-row").first().click();
  await page.getByTestId("git-commit-file").click();
  await page.getByTestId("diff").locator(".is-add .diff-word").first().waitFor();
  await shot(page, "workspace-history");
  assert.deepEqual(unexpected(problems), []);
});

test("branches: a conflicting merge is shown plainly and aborted, then a switch", async () => {
  fs.rmSync(path.join(project, "notes.txt"), { force: true });
  const readme = path.join(project, "README.md");
  git("switch", "-q", "-c", "pricing");
  fs.writeFileSync(readme, "# storefront\n\nPrices in cents.\n");
  git("commit", "-q", "-am", "Pricing note");
  git("switch", "-q", "main");
  fs.writeFileSync(readme, "# storefront\n\nPrices in euros.\n");
  git("commit", "-q", "-am", "Euro note");

  const { page, problems } = await pages.open();
  await suite.signIn(page);
  await openWorkspace(page, "welcome");
  await page.getByTestId("ws-tab-changes").click();
  await page.getByTestId("git-clean").waitFor();

  await page.getByTestId("git-branch").click();
  await page.getByTestId("git-branch-sheet").locator("[data-name=pricing] [data-testid=git-merge]").click();
  await page.getByTestId("git-notice")
    .filter({ hasText: /^合并尚未完成，请检查变更；可解决冲突后提交，或中止本次合并。$/ }).waitFor();
  await page.getByTestId("git-operation").waitFor();
  const conflict = page.getByTestId("git-group-conflict").locator("[data-path=\"README.md\"]");
  await conflict.locator(".git-entry-open").click();
  await page.getByTestId("ws-code").getByText(/<<<<<<< HEAD[\s\S]*Prices in euros[\s\S]*Prices in cents/).waitFor();
  await shot(page, "workspace-conflict");
  await page.getByTestId("git-detail-back").click();

  await page.getByTestId("git-abort-merge").click();
  await page.getByTestId("git-clean").waitFor();
  assert.equal(git("status", "--porcelain"), "");
  assert.equal(fs.readFileSync(readme, "utf8"), "# storefront\n\nPrices in euros.\n");

  await page.getByTestId("git-branch").click();
  await page.getByTestId("git-branch-sheet").locator("[data-name=pricing]").getByRole("button", { name: /^切换/ }).click();
  await page.getByTestId("git-branch").getByText("pricing").waitFor();
  assert.equal(git("rev-parse", "--abbrev-ref", "HEAD"), "pricing");
  assert.deepEqual(unexpected(problems), []);
});

test("dark theme, English and a chat whose project is gone", async () => {
  const { page, problems } = await pages.open({ colorScheme: "dark" });
  await page.addInitScript(() => window === window.top && localStorage.setItem("vantry.language", "en"));
  await suite.signIn(page);
  await openWorkspace(page, "welcome");
  await page.getByTestId("ws-entry").first().waitFor();
  assert.equal(await page.getByTestId("ws-tab-changes").textContent(), "Changes");
  await shot(page, "workspace-files-dark-en");
  await page.getByTestId("ws-tab-changes").click();
  await page.getByTestId("git-branch").waitFor();
  await shot(page, "workspace-changes-dark-en");
  await page.getByTestId("ws-back").click();
  await page.getByTestId("workspace").waitFor({ state: "detached" });
  await page.getByTestId("chat-back").click();

  await openWorkspace(page, "cli");
  const gone = page.getByTestId("ws-unavailable");
  await gone.waitFor();
  // The gateway's own refusal, in the page's language.
  assert.equal((await gone.textContent()).trim(), "The project folder is unavailable");
  assert.deepEqual(unexpected(problems), []);
});
