// Controls that are hard to take back, made safe on a phone: Stop away from Send and undoable for
// a moment, queued messages held after a stop until the user sends them on, the stopped turn and
// every decision made here left visible in the conversation, and the keyboard's Send key sending
// only when the user chose that.
import assert from "node:assert/strict";
import { test } from "node:test";
import { demoSuite, shot } from "./support.mjs";

const suite = demoSuite("safe-controls", { reset: (s) => s.control({ do: "demo-reset" }) });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const count = async (method) => (await suite.control({ do: "count", method })).count;

async function openChat(page, name) {
  await page.locator(`[data-testid=chat-row][data-id="${suite.world.chats[name]}"]`).click();
  await page.getByTestId("chat-screen").waitFor();
  await page.locator(".timeline-row").first().waitFor();
}

test("Stop is apart from Send and undoable; after a stop the queue waits for the user", async () => {
  const { page, problems } = await suite.pages.open();
  await suite.signIn(page);
  await openChat(page, "running");
  const stop = page.getByTestId("composer-stop");
  await stop.waitFor();
  await page.getByTestId("mode-queue").click();
  await page.getByTestId("composer-input").fill("停下后再检查一次");
  await page.getByTestId("composer-send").click();
  await page.getByTestId("queue-item").waitFor();

  // Not a neighbour of Send: a thumb aiming at one does not land on the other.
  const [stopBox, sendBox] = [await stop.boundingBox(), await page.getByTestId("composer-send").boundingBox()];
  assert.ok(stopBox.y + stopBox.height <= sendBox.y, "Stop sits above the row that holds Send");

  await stop.click();
  await page.getByTestId("stop-pending").waitFor();
  await shot(page, "stop-undo");
  await page.getByTestId("stop-undo").click();
  await sleep(5000);  // longer than the undo moment
  assert.equal(await count("thread-follower-interrupt-turn"), 0);

  await stop.click();
  await page.getByTestId("turn-stopped").last().waitFor({ timeout: 20000 });
  assert.equal(await count("thread-follower-interrupt-turn"), 1);
  await page.getByTestId("queue-held").waitFor();
  await sleep(3000);  // the chat is idle; a queue that was not held would have left by now
  assert.equal(await count("thread-follower-start-turn"), 0);
  await shot(page, "queue-held");

  await page.getByTestId("queue-release").click();
  await page.locator("[data-testid=row-user]", { hasText: "停下后再检查一次" }).waitFor({ timeout: 20000 });
  await page.getByTestId("queue-item").waitFor({ state: "detached" });
  assert.equal(await count("thread-follower-start-turn"), 1);
  assert.deepEqual(problems, []);
});

test("an approval decision made on the phone stays in the conversation", async () => {
  const { page, problems } = await suite.pages.open({ colorScheme: "dark" });
  await suite.signIn(page);
  await openChat(page, "approval");
  const card = page.getByTestId("request-card").first();
  await card.getByTestId("request-accept").click();
  await card.waitFor({ state: "detached" });
  const note = page.getByTestId("decision-note");
  await note.waitFor();
  assert.match(await note.textContent(), /已批准/);
  await page.reload();
  await page.locator(".timeline-row").first().waitFor();
  assert.match(await page.getByTestId("decision-note").textContent(), /已批准/);
  await shot(page, "decision-dark");
  assert.deepEqual(problems, []);
});

test("the keyboard's Send key makes a new line unless the user chose that it sends", async () => {
  const { page, problems } = await suite.pages.open();
  await suite.signIn(page);
  await openChat(page, "welcome");
  const input = page.getByTestId("composer-input");
  await input.fill("第一行");
  await input.press("Enter");
  assert.equal(await input.inputValue(), "第一行\n");
  assert.equal(await input.getAttribute("enterkeyhint"), "enter");

  await page.getByTestId("chat-back").click();
  await page.getByTestId("tab-settings").click();
  await page.getByTestId("setting-enter-sends").check();
  await page.getByTestId("tab-chats").click();
  await openChat(page, "welcome");
  assert.equal(await input.getAttribute("enterkeyhint"), "send");
  await input.fill("回车发送");
  await input.press("Enter");
  await page.locator("[data-testid=row-user]", { hasText: "回车发送" }).waitFor({ timeout: 20000 });
  assert.equal(await count("thread-follower-start-turn"), 1);
  assert.deepEqual(problems, []);
});
