// Archiving chats from the phone. A chat is archived (with its sub-agents) or brought back from
// its header menu, or from the list by swiping a row to the left; the row's action is also a real
// button that keyboards and screen readers reach without swiping. The list has an "archived"
// filter. Every change carries an id chosen here and kept until an answer comes, so a retry after
// a lost connection is the same request, never a second one. A change whose outcome the gateway
// could not confirm is shown as "may have been applied — check" until the chat's own flags
// settle it. Served as the tail of /desktop-sessions.js (web/assets.json): it uses that module's
// imports (h, t, gatewayText, request, GatewayError).
import { chatPath, newId } from "/host.js";
import { toast } from "/presentation.js";

// The id of the change in flight per chat and direction: kept until the gateway answers.
const archiveIds = new Map();

// Texts ending this way mean the change may have happened and will not be sent again.
const UNCERTAIN_TAIL = "不会重复提交";

function archiveKey(chat, archived) {
  return `${chat.host || "local"}\n${chat.id}\n${archived}`;
}

// Asks the gateway to archive (or bring back) `chat`: { ok, uncertain, message }.
async function changeArchive(chat, archived) {
  const key = archiveKey(chat, archived);
  if (!archiveIds.has(key)) archiveIds.set(key, newId());
  try {
    const answer = await request(chatPath(chat, "archive"), {
      method: "POST", body: { archived, id: archiveIds.get(key) }, timeout: 120000 });
    archiveIds.delete(key);
    return { ok: true, archived: answer.archived };
  } catch (error) {
    if (!(error instanceof GatewayError) || error.network) {
      // No answer: the next try sends the same id, which the gateway answers from its record.
      return { ok: false, uncertain: false, message: t("archive.noAnswer") };
    }
    archiveIds.delete(key);
    const message = gatewayText(error.message);
    return { ok: false, uncertain: String(error.message || "").endsWith(UNCERTAIN_TAIL), message };
  }
}

// Where the chat's archive stands: { archived, pending } (pending: changes not yet proven).
async function archiveState(chat) {
  try {
    return await request(chatPath(chat, "archive"), { timeout: 20000 });
  } catch {
    return null;
  }
}

function pendingNote(archived) {
  return t(archived ? "archive.pendingArchive" : "archive.pendingUnarchive");
}

// ---- the chat screen ----------------------------------------------------------------------------

// Adds "Archive" / "Unarchive" to the chat header (app.js moves it into the "⋯" menu) and a note
// under the header while an earlier change awaits checking.
export function addArchiveAction(screen, chat) {
  const header = screen.querySelector(".chat-header");
  if (!header) return;
  let archived = Boolean(chat.archived);
  let busy = false;
  const note = h("p", { class: "notice notice-warn archive-note", role: "status", hidden: true,
    "data-testid": "archive-note" });
  const label = () => t(archived ? "archive.unarchive" : "archive.archive");
  const button = h("button", { type: "button", class: "icon-button archive-entry", "data-testid": "archive-chat",
    "aria-label": label(), onclick: () => run() }, icon("archive"));
  header.insertBefore(button, header.querySelector(".connection-pill"));
  header.after(note);

  function show(state) {
    if (!state) return;
    archived = Boolean(state.archived);
    const text = label();
    button.setAttribute("aria-label", text);
    const shown = button.querySelector(".header-menu-label");
    if (shown) shown.textContent = text;
    const pending = Array.isArray(state.pending) ? state.pending : [];
    note.hidden = !pending.length;
    note.textContent = pending.length ? pendingNote(pending[pending.length - 1].archived) : "";
  }

  async function run() {
    if (busy) return;
    busy = true;
    button.setAttribute("aria-busy", "true");
    const wanted = !archived;
    const result = await changeArchive(chat, wanted);
    busy = false;
    button.removeAttribute("aria-busy");
    if (result.ok) {
      show({ archived: result.archived, pending: [] });
      toast(t(result.archived ? "archive.done" : "archive.undone"), { kind: "ok" });
    } else if (result.uncertain) {
      show({ archived, pending: [{ archived: wanted }] });
      toast(result.message, { kind: "warn", duration: 6000 });
    } else {
      toast(result.message, { kind: "error", duration: 6000 });
    }
  }

  archiveState(chat).then(show);
}

// ---- the chat list ------------------------------------------------------------------------------

const SWIPE_OPEN = 96;

// The "archived" filter above the list: a toggle button; `onChange(showArchived)`.
function archiveFilter(onChange) {
  let on = false;
  const button = h("button", { type: "button", class: "archive-filter", "data-testid": "archive-filter",
    "aria-pressed": "false", text: t("archive.filter"), onclick: () => {
      on = !on;
      button.setAttribute("aria-pressed", String(on));
      button.classList.toggle("is-on", on);
      onChange(on);
    } });
  button.relabel = () => {
    button.textContent = t("archive.filter");
  };
  return button;
}

// Wraps a list row so that a swipe to the left shows its archive action (unarchive in the
// archived list); the action is a button of its own, reachable without swiping. `onChanged`
// runs once the gateway confirmed the change.
function swipeToArchive(rowButton, row, { archived, onChanged }) {
  const action = h("button", { type: "button", class: "swipe-action", "data-testid": "row-archive",
    text: t(archived ? "archive.unarchive" : "archive.archive"),
    "aria-label": `${t(archived ? "archive.unarchive" : "archive.archive")}：${gatewayText(row.title) || t("chat.untitled")}`,
    onclick: async () => {
      action.disabled = true;
      const result = await changeArchive(row, !archived);
      action.disabled = false;
      if (result.ok) {
        toast(t(result.archived ? "archive.done" : "archive.undone"), { kind: "ok" });
        onChanged();
      } else {
        toast(result.uncertain ? `${result.message}（${pendingNote(!archived)}）` : result.message,
          { kind: result.uncertain ? "warn" : "error", duration: 6000 });
        close();
      }
    } });
  const holder = h("div", { class: "swipe-row", "data-testid": "swipe-row" }, action, rowButton);
  let startX = null;
  let startY = 0;
  let dx = 0;
  let sideways = false;
  function close() {
    holder.classList.remove("is-open");
    rowButton.style.transform = "";
  }
  rowButton.addEventListener("touchstart", (event) => {
    if (event.touches.length !== 1) return;
    startX = event.touches[0].clientX;
    startY = event.touches[0].clientY;
    dx = 0;
    sideways = false;
    rowButton.style.transition = "none";
  }, { passive: true });
  rowButton.addEventListener("touchmove", (event) => {
    if (startX === null) return;
    const moveX = event.touches[0].clientX - startX;
    const moveY = event.touches[0].clientY - startY;
    if (!sideways && Math.abs(moveY) > Math.abs(moveX)) {
      startX = null;  // a scroll, not a swipe
      return;
    }
    sideways = true;
    const base = holder.classList.contains("is-open") ? -SWIPE_OPEN : 0;
    dx = Math.min(0, Math.max(-SWIPE_OPEN * 1.2, base + moveX));
    rowButton.style.transform = `translateX(${dx}px)`;
  }, { passive: true });
  rowButton.addEventListener("touchend", () => {
    if (startX === null) return;
    startX = null;
    rowButton.style.transition = "";
    if (!sideways) return;
    const open = dx < -SWIPE_OPEN / 2;
    holder.classList.toggle("is-open", open);
    rowButton.style.transform = open ? `translateX(${-SWIPE_OPEN}px)` : "";
  });
  // A tap on a row that is swiped open closes it instead of opening the chat.
  rowButton.addEventListener("click", (event) => {
    if (holder.classList.contains("is-open") || sideways) {
      event.stopImmediatePropagation();
      event.preventDefault();
      sideways = false;
      close();
    }
  }, { capture: true });
  return holder;
}
