// Attachments on a phone, against the real gateway and the demo world: a photo picked from the
// library is uploaded with its thumbnail, sent with a message (the desktop receives one
// start-turn carrying it as a local image), shown in the timeline and opened in the zoomable
// viewer; an image a tool call produced shows in the timeline too. Screenshots go to
// PELORIN_BROWSER_ARTIFACTS.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { HERE, demoSuite, shot } from "./support.mjs";

const suite = demoSuite("attachments", {
  reset: (s) => s.control({ do: "demo-reset" }).catch(() => {}),
});
const { pages } = suite;

const PHOTO = path.resolve(HERE, "../../web/icon-192.png");
const START_TURN = "thread-follower-start-turn";

async function until(condition, what, limit = 15000) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function openChat(page, name) {
  await page.locator(`[data-testid=chat-row][data-id="${suite.world.chats[name]}"]`).click();
  await page.getByTestId("chat-screen").waitFor();
  await page.locator(".timeline-row").first().waitFor();
}

test("a photo from the library is uploaded, sent once as an image, and opens in the viewer", async () => {
  const { page, problems } = await pages.open();
  await suite.signIn(page);
  await openChat(page, "welcome");

  await page.getByTestId("composer-attach").click();
  await page.getByTestId("attach-sheet").waitFor();
  await shot(page, "attach-sheet");
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.getByTestId("attach-library").click()]);
  assert.equal(chooser.isMultiple(), true);
  await chooser.setFiles(PHOTO);
  const item = page.getByTestId("attach-item");
  await page.locator("[data-testid=attach-item][data-state=ready]").waitFor();
  assert.equal(await item.count(), 1);
  await shot(page, "attach-tray");

  // Removing before sending takes it out of the message.
  const [again] = await Promise.all([page.waitForEvent("filechooser"),
    page.getByTestId("composer-attach").click().then(() => page.getByTestId("attach-files").click())]);
  await again.setFiles(PHOTO);
  await until(async () => (await item.count()) === 2, "a second attachment");
  await item.nth(1).getByTestId("attach-remove").click();
  await until(async () => (await item.count()) === 1, "the second attachment removed");

  await page.getByTestId("composer-input").fill("页面的按钮错位了，见截图");
  await page.getByTestId("composer-send").click();
  const frames = await until(async () => {
    const answer = await suite.control({ do: "frames", method: START_TURN });
    return answer.frames.length ? answer.frames : null;
  }, "the start-turn");
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal((await suite.control({ do: "count", method: START_TURN })).count, 1);
  const turnStart = frames[0].frame.params.turnStart;
  const images = turnStart.request.input.filter((part) => part.type === "localImage");
  assert.equal(images.length, 1);
  assert.deepEqual(fs.readFileSync(images[0].path), fs.readFileSync(PHOTO));
  assert.deepEqual(turnStart.context.attachments.map((a) => [a.label, a.isImageAttachment]), [["icon-192.png", true]]);
  assert.equal(turnStart.context.localTurnMetadata.fileAttachmentCount, 0);
  assert.equal(await item.count(), 0);

  // The sent photo shows in the message and opens in the viewer, which zooms.
  const thumb = page.locator(".row-user [data-testid=attachment-image]").last();
  await thumb.waitFor();
  await until(() => thumb.locator("img").evaluate((img) => img.complete && img.naturalWidth > 0), "the thumbnail");
  await shot(page, "attach-sent");
  await thumb.click();
  const viewer = page.getByTestId("image-viewer");
  await viewer.waitFor();
  await until(() => page.getByTestId("viewer-image").evaluate((img) => img.complete && img.naturalWidth === 192),
    "the original in the viewer");
  await page.getByTestId("viewer-image").hover();
  await page.mouse.wheel(0, -400);
  assert.ok(Number(await viewer.getAttribute("data-scale")) > 1);
  await shot(page, "image-viewer");
  await page.getByTestId("viewer-close").click();
  assert.equal(await viewer.count(), 0);
  assert.deepEqual(problems, []);
});

test("an image produced by a tool call shows in the timeline (English, dark)", async () => {
  const { page, problems } = await pages.open({ colorScheme: "dark" });
  await page.addInitScript(() => window === window.top && localStorage.setItem("vantry.language", "en"));
  await suite.signIn(page);
  await openChat(page, "welcome");
  await suite.control({ do: "tool-image", thread: "welcome" });
  const image = page.locator(".row-activity [data-testid=attachment-image] img").last();
  await image.waitFor();
  await until(() => image.evaluate((img) => img.complete && img.naturalWidth === 2), "the tool image");
  assert.match(await image.getAttribute("src"), /\/desktop-images\/[0-9a-f]{64}$/);
  await shot(page, "tool-image");
  await page.getByTestId("composer-attach").click();
  await page.getByText("Photo library").waitFor();
  await shot(page, "attach-sheet-en-dark");
  assert.deepEqual(problems, []);
});
