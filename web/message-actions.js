// The composer and everything the phone sends into a chat: messages (send, steer a running turn,
// queue while busy), the visible queue (edit, reorder, withdraw), the interrupt, and submissions
// whose outcome is not known. Every message gets its own id on the phone; the id is kept with the
// text until the gateway answers, and a network failure retries the same id, never a new one, so
// the gateway can recognise a repeat and the agent never receives a message twice.
import { gatewayText, t } from "/i18n.js";
import { autoGrow, h, icon, iconButton, sheet, toast } from "/presentation.js";
import { GatewayError, chatPath, newId, online, request } from "/host.js";
import { mountAttachments } from "/attachments.js";

const OUTBOX_PREFIX = "vantry.outbox.";
// The gateway takes at most this many characters (code points) in one message; the counter shows
// from COUNT_FROM on, so that a long paste is noticed before Send is refused.
export const TEXT_LIMIT = 100000;
const COUNT_FROM = 90000;
const DRAFT_PREFIX = "vantry.draft.";
const STOP_UNDO_MS = 4000;      // a tapped Stop waits this long for an Undo before it is sent

// The user's choice in settings: the keyboard's Send key sends (else it starts a new line).
function enterSends() {
  try {
    return localStorage.getItem("vantry.enterSends") === "1";
  } catch {
    return false;
  }
}

function storageKey(prefix, chat) {
  return `${prefix}${chat.host || "local"}.${chat.id}`;
}
function readJson(key, fallback) {
  try {
    const value = localStorage.getItem(key);
    return value ? JSON.parse(value) : fallback;
  } catch {
    return fallback;
  }
}
function writeJson(key, value) {
  try {
    if (value === null || (Array.isArray(value) && !value.length) || value === "") localStorage.removeItem(key);
    else localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // storage full or private: the outbox lives in memory for this page
  }
}

// onSent(): the screen scrolls to the end; onChange(): the screen should fetch the view soon.
export function mountComposer(chat, { onSent, onChange }) {
  let view = null;
  let running = false;
  let runningMode = "queue";
  let outbox = readJson(storageKey(OUTBOX_PREFIX, chat), []);   // [{id, text, mode, state, error}]
  const retryTimers = new Map();
  const seenRows = new Set();     // submission ids that have a timeline row (the message arrived)
  let closed = false;
  let capabilities = null;        // the queue editor's, from the management snapshot
  let capabilitiesFor = "";
  let stopTimer = 0;              // a Stop waiting out its undo moment

  // ---- composer ---------------------------------------------------------------------------------

  const input = h("textarea", {
    class: "composer-input",
    rows: 1,
    "data-testid": "composer-input",
    "aria-label": t("composer.placeholder"),
    placeholder: t("composer.placeholder"),
    enterkeyhint: enterSends() ? "send" : "enter",
    "aria-describedby": `composer-count-${chat.id}`,
  });
  const counter = h("p", { class: "composer-count", id: `composer-count-${chat.id}`, "data-testid": "composer-count",
    hidden: true });
  input.value = readJson(storageKey(DRAFT_PREFIX, chat), "") || "";
  const fit = autoGrow(input);
  input.addEventListener("input", () => {
    writeJson(storageKey(DRAFT_PREFIX, chat), input.value);
    paintButtons();
  });
  input.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    if (event.metaKey || event.ctrlKey || (enterSends() && !event.shiftKey)) {
      event.preventDefault();
      submit();
    }
  });

  const sendButton = h("button", { type: "button", class: "send-button", "data-testid": "composer-send",
    "aria-label": t("composer.send"), onclick: () => submit() }, icon("send"));
  // Stop sits above the text, away from Send, and can be undone for a moment after a tap.
  const stopButton = h("button", { type: "button", class: "stop-button", "data-testid": "composer-stop",
    "aria-label": t("composer.stop"), title: t("composer.stop"), onclick: () => interrupt() }, icon("stop"),
  h("span", { class: "stop-label", text: t("terminal.stop") }));
  const stopPending = h("div", { class: "stop-pending", role: "status", hidden: true, "data-testid": "stop-pending" },
    h("span", { class: "stop-pending-text", text: t("stop.pending") }),
    h("button", { type: "button", class: "link-button small", "data-testid": "stop-undo", text: t("stop.undo"),
      onclick: () => undoStop() }));

  const modeButtons = {
    queue: h("button", { type: "button", class: "mode-chip", "data-testid": "mode-queue", text: t("composer.queue"),
      onclick: () => setRunningMode("queue") }),
    steer: h("button", { type: "button", class: "mode-chip", "data-testid": "mode-steer", text: t("composer.steer"),
      onclick: () => setRunningMode("steer") }),
  };
  const modes = h("div", { class: "composer-modes", role: "group", "aria-label": t("composer.modeLabel") },
    modeButtons.queue, modeButtons.steer);
  const readOnlyNote = h("p", { class: "composer-note", "data-testid": "composer-readonly" });
  const errorNote = h("p", { class: "composer-error", role: "alert", "data-testid": "composer-error" });

  const attachments = mountAttachments(chat, { onChange: () => paintButtons() });
  const pending = h("div", { class: "outbox", "data-testid": "outbox" });
  const tray = h("div", { class: "queue-tray", "data-testid": "queue" });

  const node = h("div", { class: "composer-dock" },
    tray,
    h("div", { class: "composer" }, h("div", { class: "composer-top" }, modes, stopButton), stopPending, errorNote,
      readOnlyNote, counter, attachments.tray, ...attachments.pickers,
      h("div", { class: "composer-row" }, attachments.button, input, sendButton)));

  function setRunningMode(mode) {
    runningMode = mode;
    paintButtons();
  }

  function paintButtons() {
    const canSend = !view || !view.access || view.access.canSend !== false;
    const canInterrupt = !view || !view.access || view.access.canInterrupt !== false;
    node.classList.toggle("is-running", running);
    modes.hidden = !running;
    for (const [mode, button] of Object.entries(modeButtons)) {
      button.classList.toggle("is-active", mode === runningMode);
      button.setAttribute("aria-pressed", mode === runningMode ? "true" : "false");
    }
    stopButton.hidden = !running || !canInterrupt || Boolean(stopTimer);
    const attached = attachments.count();
    const over = paintCount();
    sendButton.disabled = !canSend || over || (!input.value.trim() && !attached) || (attached > 0 && !attachments.ready());
    attachments.button.disabled = !canSend;
    input.disabled = !canSend;
    const reason = view && view.access && view.access.readOnly ? gatewayText(view.access.reason) || t("composer.readOnly") : "";
    readOnlyNote.textContent = reason;
    readOnlyNote.hidden = !reason;
    input.placeholder = running ? t(runningMode === "steer" ? "composer.placeholderSteer" : "composer.placeholderQueue")
      : t("composer.placeholder");
  }

  // The length counter near the limit; true when the text is over it. UTF-16 length bounds the
  // count of code points from above, so short texts are never counted.
  function paintCount() {
    const length = input.value.length < COUNT_FROM ? 0 : [...input.value].length;
    counter.hidden = length < COUNT_FROM;
    const over = length > TEXT_LIMIT;
    counter.classList.toggle("is-over", over);
    if (!counter.hidden) {
      counter.textContent = over ? t("composer.overLimit", { n: length - TEXT_LIMIT, max: TEXT_LIMIT })
        : t("composer.count", { n: length, max: TEXT_LIMIT });
    }
    return over;
  }

  // ---- sending ----------------------------------------------------------------------------------

  function saveOutbox() {
    writeJson(storageKey(OUTBOX_PREFIX, chat), outbox.filter((entry) => entry.state !== "sent"));
  }

  function submit() {
    // Ctrl+Enter reaches here with Send disabled: a text over the limit stays in the composer.
    if (paintCount()) return;
    const text = input.value.trim() ? input.value : "";
    const files = attachments.ready();
    if (files === null) {
      toast(t("attach.waiting"));
      return;
    }
    if (!text && !files.length) return;
    const mode = running ? runningMode : "send";
    // Skills picked for this message (the skills picker keeps them on the chat) go with it.
    const skills = (chat.selectedSkills || []).map((skill) => skill.id);
    const entry = { id: newId(), text, mode, state: "sending", error: "", ...(skills.length ? { skills } : {}),
      ...(files.length ? { attachments: files } : {}) };
    attachments.clear();
    if (skills.length && chat.clearSkills) chat.clearSkills();
    outbox.push(entry);
    saveOutbox();
    input.value = "";
    writeJson(storageKey(DRAFT_PREFIX, chat), "");
    fit();
    errorNote.textContent = "";
    paint();
    attempt(entry);
    onSent();
  }

  function restoreDraft(entry) {
    if (!input.value.trim()) {
      input.value = entry.text;
      writeJson(storageKey(DRAFT_PREFIX, chat), input.value);
      fit();
    }
  }

  function drop(entry) {
    outbox = outbox.filter((other) => other !== entry);
    clearTimeout(retryTimers.get(entry.id));
    retryTimers.delete(entry.id);
    saveOutbox();
    paint();
  }

  async function attempt(entry) {
    if (closed) return;
    entry.state = entry.tries ? "retrying" : "sending";
    entry.tries = (entry.tries || 0) + 1;
    paint();
    try {
      const answer = await request(chatPath(chat, "send"), {
        method: "POST",
        body: { text: entry.text, id: entry.id, mode: entry.mode, ...(entry.skills ? { skills: entry.skills } : {}),
          ...(entry.attachments ? { attachments: entry.attachments.map((file) => file.id) } : {}) },
        timeout: 100000,
      });
      settle(entry, answer && answer.status);
    } catch (error) {
      if (!(error instanceof GatewayError)) return;
      if (error.network) {
        // No answer: the gateway may or may not have recorded it. Repeating the same id is safe.
        entry.state = "retrying";
        entry.error = error.message;
        saveOutbox();
        paint();
        const delay = Math.min(15000, 1000 * 2 ** Math.min(entry.tries - 1, 4));
        retryTimers.set(entry.id, setTimeout(() => attempt(entry), online() ? delay : 60000));
        return;
      }
      if (error.status === 400 || error.status === 403 || error.status === 404) {
        // Refused before anything was recorded: the text goes back into the composer.
        drop(entry);
        restoreDraft(entry);
        errorNote.textContent = error.message;
        if (error.code === "send_not_submitted" && running) setRunningMode("queue");
        paintButtons();
        return;
      }
      // The desktop did not confirm (409) or the gateway failed (500): ask the gateway what it holds.
      entry.error = error.message;
      await reconcile(entry);
    }
    onChange();
  }

  function settle(entry, status) {
    if (status === "accepted") {
      entry.state = "sent";
      paint();
      setTimeout(() => drop(entry), seenRows.has(entry.id) ? 600 : 8000);
    } else if (status === "queued" || status === "unknown" || status === "cancelled" || status === "ignored") {
      // The chat's view shows queued and unknown submissions from the gateway's own record.
      drop(entry);
      if (status === "queued") toast(t("composer.queuedToast"));
    } else {
      entry.state = "unknown";
      saveOutbox();
      paint();
    }
  }

  async function reconcile(entry) {
    try {
      const snapshot = await request(chatPath(chat, "message-management", { id: entry.id }));
      const receipt = (snapshot.receipts || []).find((r) => r.id === entry.id);
      const status = receipt ? receipt.status : "notFound";
      if (status === "notFound") {
        drop(entry);
        restoreDraft(entry);
        errorNote.textContent = entry.error || t("error.generic");
        return;
      }
      settle(entry, status);
    } catch {
      entry.state = "unknown";
      saveOutbox();
      paint();
    }
  }

  function interrupt() {
    if (stopTimer) return;
    stopTimer = setTimeout(sendStop, STOP_UNDO_MS);
    stopPending.hidden = false;
    paintButtons();
  }

  function undoStop() {
    if (!stopTimer) return;
    clearTimeout(stopTimer);
    stopTimer = 0;
    stopPending.hidden = true;
    paintButtons();
    toast(t("stop.cancelled"));
  }

  async function sendStop() {
    stopTimer = 0;
    stopPending.hidden = true;
    paintButtons();
    if (!running) return;  // the turn ended by itself meanwhile: nothing to stop
    stopButton.disabled = true;
    try {
      await request(chatPath(chat, "stop"), { method: "POST", body: {} });
      toast(t("composer.stopRequested"));
      onChange();
    } catch (error) {
      toast(error.message, { kind: "error" });
    } finally {
      stopButton.disabled = false;
    }
  }

  // After a stop the gateway holds what was queued; the user sends it on (or withdraws items).
  async function releaseQueue(button) {
    button.disabled = true;
    try {
      await request(chatPath(chat, "queue-release"), { method: "POST", body: {} });
      onChange();
    } catch (error) {
      button.disabled = false;
      toast(error.message, { kind: "error" });
    }
  }

  // ---- queue and unknown outcomes ---------------------------------------------------------------

  async function snapshot() {
    return request(chatPath(chat, "message-management"));
  }

  async function manage(action, fields, errorNode = null) {
    try {
      const snap = await snapshot();
      await request(chatPath(chat, "message-management"), {
        method: "POST",
        body: { expectedAccount: snap.draftAccountIdentity || "", version: snap.version, action, ...fields },
      });
      onChange();
      return true;
    } catch (error) {
      if (errorNode) errorNode.textContent = error.message;
      else toast(error.message, { kind: "error" });
      return false;
    }
  }

  async function withdraw(item) {
    const ok = capabilities && capabilities.withdraw ? await manage("withdraw", { id: item.id }) : false;
    if (!ok) {
      // Without an account identity the queue editor is closed; the plain cancel still works.
      try {
        await request(chatPath(chat, "queue"), { method: "POST", body: { id: item.id } });
        onChange();
      } catch (error) {
        toast(error.message, { kind: "error" });
      }
    }
  }

  async function move(item, delta) {
    const queue = queuedOf(view);
    const index = queue.findIndex((q) => q.id === item.id);
    const target = index + delta;
    if (index < 0 || target < 0 || target >= queue.length) return;
    const ids = queue.map((q) => q.id);
    [ids[index], ids[target]] = [ids[target], ids[index]];
    await manage("reorder", { ids });
  }

  function edit(item) {
    sheet(t("queue.editTitle"), (close) => {
      const area = h("textarea", { class: "sheet-textarea", rows: 5, "data-testid": "queue-edit-input",
        "aria-label": t("queue.editTitle") });
      area.value = item.text || "";
      const message = h("p", { class: "composer-error", role: "alert" });
      const save = h("button", { type: "button", class: "primary-button", "data-testid": "queue-edit-save", text: t("queue.save"),
        onclick: async () => {
          save.disabled = true;
          message.textContent = "";
          const ok = await manage("edit", { id: item.id, text: area.value, editId: newId() }, message);
          if (ok) close(true);
          else save.disabled = false;
        } });
      setTimeout(() => area.focus(), 50);
      return h("div", { class: "sheet-body" }, area, message, save);
    }, { testid: "queue-edit" });
  }

  async function ignore(item) {
    const ok = await manage("ignore", { id: item.id });
    if (ok) {
      const local = outbox.find((entry) => entry.id === item.id);
      if (local) drop(local);
      toast(t("unknown.ignored"));
    }
  }

  function queuedOf(v) {
    return ((v && v.submissions) || []).filter((s) => s.status === "queued");
  }
  function unknownOf(v) {
    return ((v && v.submissions) || []).filter((s) => s.status === "unknown");
  }

  // Which queue changes the gateway allows here (none without an account identity): asked when
  // the queue changes.
  async function refreshCapabilities(signature) {
    capabilitiesFor = signature;
    try {
      const snap = await snapshot();
      if (capabilitiesFor !== signature) return;
      capabilities = snap.capabilities || null;
    } catch {
      capabilities = null;
    }
    paint();
  }

  function paint() {
    const queue = queuedOf(view);
    const signature = queue.map((q) => q.id).join(",");
    if (queue.length && signature !== capabilitiesFor) refreshCapabilities(signature);
    const can = capabilities || {};
    const unknown = unknownOf(view);
    const serverIds = new Set([...queue, ...unknown].map((s) => s.id));
    tray.replaceChildren();

    // Messages on their way (or stuck on the way): the phone's own record.
    for (const entry of outbox) {
      if (serverIds.has(entry.id)) continue;
      if (entry.state === "unknown") {
        tray.append(unknownCard({ id: entry.id, text: entry.text }, entry));
        continue;
      }
      const label = entry.state === "sent" ? t("outbox.sent") : entry.state === "retrying" ? t("outbox.retrying") : t("outbox.sending");
      tray.append(h("div", { class: `outbox-item state-${entry.state}`, "data-testid": "outbox-item", "data-state": entry.state },
        h("span", { class: "outbox-text", text: entry.text }),
        h("span", { class: "outbox-state", text: label }),
        entry.state === "retrying" ? h("button", { type: "button", class: "link-button small", text: t("outbox.retryNow"),
          onclick: () => {
            clearTimeout(retryTimers.get(entry.id));
            attempt(entry);
          } }) : null));
    }

    for (const item of unknown) tray.append(unknownCard(item, outbox.find((entry) => entry.id === item.id)));

    if (queue.length) {
      const list = h("ol", { class: "queue-list" });
      queue.forEach((item, index) => {
        list.append(h("li", { class: "queue-item", "data-testid": "queue-item", "data-id": item.id },
          h("span", { class: "queue-index", text: String(index + 1) }),
          h("span", { class: "queue-text", text: item.text || (item.attachments || []).join(", ") }),
          h("span", { class: "queue-actions" },
            can.reorder ? iconButton("up", t("queue.up"), () => move(item, -1), { disabled: index === 0,
              "data-testid": "queue-up" }) : null,
            can.reorder ? iconButton("down", t("queue.down"), () => move(item, 1), { disabled: index === queue.length - 1,
              "data-testid": "queue-down" }) : null,
            can.edit ? iconButton("edit", t("queue.edit"), () => edit(item), { "data-testid": "queue-edit-button" }) : null,
            iconButton("close", t("queue.withdraw"), () => withdraw(item), { "data-testid": "queue-withdraw" }))));
      });
      const held = queue.some((item) => item.held);
      tray.append(h("section", { class: `queue-panel${held ? " is-held" : ""}`, "data-held": held ? "true" : "false" },
        h("header", { class: "queue-head" }, icon(held ? "stop" : "queue", "icon small"),
          h("span", { text: t(held ? "held.title" : "queue.title", { n: queue.length }) }),
          h("span", { class: "queue-hint", "data-testid": held ? "queue-held" : null, text: t(held ? "held.hint" : "queue.hint") })),
        list,
        held ? h("button", { type: "button", class: "request-button primary queue-release", "data-testid": "queue-release",
          text: t("held.sendAll"), onclick: (event) => releaseQueue(event.currentTarget) }) : null));
    }
    tray.hidden = !tray.childElementCount;
    paintButtons();
  }

  function unknownCard(item, local) {
    return h("section", { class: "unknown-card", "data-testid": "unknown-card", role: "status" },
      h("header", { class: "unknown-head" }, icon("alert", "icon small"), h("span", { text: t("unknown.title") })),
      h("p", { class: "unknown-text", text: item.text || "" }),
      h("p", { class: "unknown-hint", text: (local && local.error) || t("unknown.hint") }),
      h("div", { class: "unknown-actions" },
        h("button", { type: "button", class: "request-button secondary", "data-testid": "unknown-ignore", text: t("unknown.ignore"),
          onclick: () => ignore(item) })));
  }

  // Resume what was on its way when the page closed: same ids, so repeats are recognised.
  for (const entry of outbox) {
    if (entry.state === "sending" || entry.state === "retrying") setTimeout(() => attempt(entry), 300);
  }
  const onOnline = () => {
    for (const entry of outbox) if (entry.state === "retrying") {
      clearTimeout(retryTimers.get(entry.id));
      attempt(entry);
    }
  };
  window.addEventListener("online", onOnline);
  paint();

  return {
    node,
    update(nextView, nextRunning) {
      view = nextView;
      running = nextRunning;
      paint();
    },
    // A timeline row carrying a submission id: that message has arrived in the chat.
    arrived(requestId) {
      if (!requestId || seenRows.has(requestId)) return;
      seenRows.add(requestId);
      const entry = outbox.find((e) => e.id === requestId);
      if (entry && entry.state === "sent") setTimeout(() => drop(entry), 300);
    },
    focus: () => input.focus(),
    close() {
      closed = true;
      // Leaving the chat within the undo moment does not stop the task behind the user's back.
      clearTimeout(stopTimer);
      retryTimers.forEach(clearTimeout);
      window.removeEventListener("online", onOnline);
    },
  };
}
