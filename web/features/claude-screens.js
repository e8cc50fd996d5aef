// What a Claude Code chat shares with the Codex chat's screens: its API base (the workspace and
// terminal screens address it through it), its history images, its earlier history page by page,
// project files attached to a message, and the list's activity of working Claude Code rows.
// Served as the tail of /desktop-sessions.js after features/claude-chats.js: it uses that file's
// imports (h, icon, iconButton, t, gatewayText, request, GatewayError, query) and CLAUDE_API.

// The base the shared screens address a Claude Code chat by: its id travels as `sessionId`.
export function claudeApiBase(id) {
  return { path: CLAUDE_API, query: { sessionId: id } };
}

// ---- history images -------------------------------------------------------------------------------

function claudeImageSource(chat, attachment) {
  return `${CLAUDE_API}/images/${encodeURIComponent(attachment.desktopId)}${query({ sessionId: chat.id })}`;
}

// A message's attachments: its history images (opened in the image viewer) and the files it
// mentioned. Nothing when it has none.
function claudeAttachments(chat, row) {
  const list = Array.isArray(row.attachments) ? row.attachments : [];
  if (!list.length) return null;
  return h("div", { class: "attachments" }, list.map((a) => {
    const name = a.name && a.name !== "图片" ? a.name : t("attach.image");
    if (a.desktopId && /image/i.test(a.type || "")) {
      const src = claudeImageSource(chat, a);
      return h("button", { type: "button", class: "attachment-image", "data-testid": "attachment-image",
        "aria-label": name, onclick: () => import("/image-viewer.js").then(({ openImageViewer }) =>
          openImageViewer(src, { name, download: src })) },
      h("img", { src, alt: "", loading: "lazy" }));
    }
    return h("span", { class: "attachment-chip" }, icon(/image/i.test(a.type || "") ? "image" : "file", "icon tiny"),
      h("span", { text: a.type === "image" ? name : a.name || a.path || "" }));
  }));
}

// ---- earlier history ------------------------------------------------------------------------------

// Earlier pages of a chat, read backwards from the newest page's cursor when the reader reaches the
// top (or taps the button there). `onChange({ keep })` repaints and puts the reader back at `keep`
// pixels from the bottom; `onChange({ reload: true })` asks for the newest page again, after a
// cursor the gateway refused (the transcript changed under it).
function claudeOlderHistory(chat, scroller, onChange) {
  let older = [];        // messages of earlier pages, oldest first
  let newest = [];       // the newest page as last shown
  let cursor = null;     // the cursor of the next earlier page
  let hasMore = false;
  let loading = false;
  let note = "";

  const button = h("button", { type: "button", class: "link-button claude-older-button", "data-testid": "claude-older",
    onclick: () => loadOlder() });
  const status = h("p", { class: "claude-older-note", role: "status", "data-testid": "claude-older-note" });
  const node = h("div", { class: "claude-older", hidden: true }, button, status);

  function paint() {
    button.hidden = !hasMore;
    button.disabled = loading;
    button.textContent = loading ? t("claude.olderLoading") : t("claude.older");
    status.textContent = note;
    status.hidden = !note;
    node.hidden = !hasMore && !note;
  }

  // Each newest page: while nothing earlier is shown its cursor starts the walk back; once earlier
  // pages are shown, rows that slid out of the newest page stay with them, so the reader's place
  // stays whole while the chat goes on.
  function adopt(detail) {
    const messages = Array.isArray(detail.messages) ? detail.messages : [];
    const history = detail.history || {};
    if (!older.length) {
      cursor = history.before || null;
      hasMore = Boolean(history.hasMore && cursor);
    } else {
      const now = new Set(messages.map((m) => m.id));
      const kept = new Set(older.map((m) => m.id));
      for (const m of newest) if (!now.has(m.id) && !kept.has(m.id)) older.push(m);
    }
    newest = messages;
    paint();
  }

  function merged(messages) {
    if (!older.length) return messages;
    const now = new Set(messages.map((m) => m.id));
    return older.filter((m) => !now.has(m.id)).concat(messages);
  }

  async function loadOlder() {
    if (loading || !hasMore || !cursor) return;
    loading = true;
    note = "";
    paint();
    const fromBottom = scroller.scrollHeight - scroller.scrollTop;
    try {
      const page = await request(`${CLAUDE_API}/detail${query({ sessionId: chat.id, historyBefore: cursor })}`,
        { timeout: 20000 });
      const shown = new Set(older.concat(newest).map((m) => m.id));
      const earlier = (Array.isArray(page.messages) ? page.messages : []).filter((m) => !shown.has(m.id));
      older = earlier.concat(older);
      const history = page.history || {};
      cursor = history.before || null;
      hasMore = Boolean(history.hasMore && cursor);
      loading = false;
      paint();
      onChange({ keep: fromBottom });
    } catch (error) {
      loading = false;
      if (error instanceof GatewayError && !error.network) {
        older = [];
        cursor = null;
        hasMore = false;
        note = t("claude.olderReset");
        paint();
        onChange({ reload: true });
      } else {
        note = t("error.network");
        paint();
      }
    }
  }

  scroller.addEventListener("scroll", () => {
    if (scroller.scrollTop < 120 && scroller.scrollHeight > scroller.clientHeight) loadOlder();
  }, { passive: true });
  paint();
  return { node, adopt, merged, loadOlder };
}

// ---- project files attached to a message ----------------------------------------------------------

// The project files picked in the chat's workspace for the next message, sent as `references`.
function claudeReferenceTray(onChange) {
  let picked = [];
  const node = h("div", { class: "attachment-tray claude-references", hidden: true, "data-testid": "claude-references" });
  function paint() {
    node.replaceChildren(...picked.map((ref) => h("span", { class: "attachment-chip claude-reference",
      "data-testid": "claude-reference" }, icon("file", "icon tiny"), h("span", { text: ref.name }),
    iconButton("close", t("claude.removeFile", { name: ref.name }), () => {
      picked = picked.filter((other) => other !== ref);
      paint();
      onChange();
    }, { class: "icon-button claude-reference-remove" }))));
    node.hidden = !picked.length;
  }
  return {
    node,
    add(ref) {
      if (!picked.some((other) => other.absolutePath === ref.absolutePath)) picked.push(ref);
      paint();
      onChange();
    },
    body: () => (picked.length ? { references: picked.map(({ path, absolutePath }) => ({ path, absolutePath })) } : {}),
    clear() {
      picked = [];
      paint();
    },
  };
}

// ---- the list's activity --------------------------------------------------------------------------

// Claude Code rows that are working or waiting have their activity read again from their newest
// message (a one-message detail), a few at a time; answers whether any row changed. A chat that
// starts working on the computer is found by the list's own reloads.
export async function refreshClaudeActivity(rows) {
  const due = rows.filter((row) => ["running", "waiting"].includes(claudeActivity(row))).slice(0, 8);
  let changed = false;
  await Promise.all(due.map(async (row) => {
    try {
      const answer = await request(`${CLAUDE_API}/detail${query({ sessionId: row.id, historyLimit: 1 })}`,
        { timeout: 15000 });
      const s = (answer && answer.session) || {};
      const before = claudeActivity(row);
      row.status = s.status;
      row.requests = Array.isArray(s.requests) ? s.requests : [];
      if (s.turnStatus) row.turnStatus = s.turnStatus;
      else if (s.status !== "active" && row.turnStatus === "inProgress") delete row.turnStatus;
      if (claudeActivity(row) !== before) changed = true;
    } catch {
      // The list's next reload says what became of it.
    }
  }));
  return changed;
}
