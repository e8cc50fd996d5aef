// One chat on the phone: its header with the desktop connection, the timeline rendered from the
// gateway's rows (newest page first, older pages on scroll, changed rows as the chat moves), the
// pending requests and the composer. Rows are the gateway's; this screen only lays them out.
import { gatewayText, t } from "/i18n.js";
import { copyButton, h, icon, iconButton, relativeTime, sheet, toast } from "/presentation.js";
import { GatewayError, chatPath, request } from "/host.js";
import { decisionsOf, follow, keepChat, keepDecision, lastChat, savedTime } from "/list-sync.js";
import { viewActivity } from "/activity.js";
import { renderText } from "/markdown.js";
import { mountComposer } from "/message-actions.js";
import { renderRequests } from "/permissions.js";

const PAGE_ROWS = 30;
const ACTIVITY_ICON = { commandExecution: "terminal", reasoning: "thought", fileChange: "file", mcpToolCall: "tool",
  dynamicToolCall: "tool", storedToolEvent: "tool", ImageView: "image", imageView: "image" };

// A desktop chat the desktop app does not have open: saved on the computer only.
function savedOnly(view) {
  return Boolean(view && !isCliChat(view) && !view.connected && view.status === "notLoaded");
}

// The desktop app itself is not running (its connection is gone, not just this chat's).
const DESKTOP_APP_GONE = new Set(["桌面 App 未连接，请打开 Codex App。", "桌面 App 连接已断开，正在等待重连"]);
function desktopClosed(view) {
  return Boolean(view && !isCliChat(view) && !view.connected && DESKTOP_APP_GONE.has(view.connectionError));
}

export function openChat(host, chat, ctx) {
  let view = null;
  let closed = false;
  const timeline = { epoch: null, sequence: -1, before: null, hasMore: false, rows: new Map() };
  let loadingOlder = false;
  let loadingFull = false;
  let changesBusy = false;
  let changesAgain = false;
  let linkState = "connecting";
  const answered = new Set();
  const unfolded = new Set();  // keys of the long messages the reader unfolded
  let savedAt = 0;            // the rows shown are the ones this phone kept at that time
  let waitingForRows = false; // the newest page could not be fetched: fetched again on its own
  let loadingNewest = false;
  let keepTimer = 0;
  let missing = false;        // the gateway has no chat of this id: nothing to follow
  const decisions = decisionsOf(chat);

  // ---- header -----------------------------------------------------------------------------------

  const titleNode = h("h1", { class: "chat-title", "data-testid": "chat-header-title", text: gatewayText(chat.title) || t("chat.untitled") });
  // A long title wraps to a second line; a tap (or a long press) shows the rest of it.
  titleNode.addEventListener("click", () => titleNode.classList.toggle("is-full"));
  titleNode.addEventListener("contextmenu", (event) => {
    event.preventDefault();
    titleNode.classList.add("is-full");
  });
  const subtitleNode = h("p", { class: "chat-subtitle" });
  const connectionDot = h("span", { class: "connection-dot", "aria-hidden": "true" });
  const connectionText = h("span", { class: "connection-text" });
  const connection = h("button", { type: "button", class: "connection-pill", "data-testid": "connection",
    onclick: () => explainConnection() }, connectionDot, connectionText);
  const chatMenu = h("button", { type: "button", class: "icon-button chat-menu-button", "data-testid": "chat-menu-button",
    "aria-label": t("chat.actions"), text: "⋯", onclick: async () => {
      const { openChatMenu } = await import("/project-picker.js");
      await openChatMenu(chat, view, { onTitle: (title) => { titleNode.textContent = title; } });
      sync.nudge();
    } });
  const header = h("header", { class: "chat-header" },
    iconButton("back", t("action.back"), () => ctx.back(), { "data-testid": "chat-back", class: "icon-button back-button" }),
    h("div", { class: "chat-heading" }, titleNode, subtitleNode),
    connection, chatMenu);

  const banner = h("div", { class: "chat-banner", hidden: true, "data-testid": "chat-banner", role: "status" });

  // ---- timeline ---------------------------------------------------------------------------------

  const olderNode = h("div", { class: "older-indicator" });
  // The conversation is a log: rows that arrive while it is open are read out, the pages it
  // loads (the newest on opening, older ones on request) are not.
  const rowsNode = h("div", { class: "timeline-rows", "data-testid": "timeline", role: "log",
    "aria-label": t("chat.conversation"), "aria-live": "off" });
  const working = h("div", { class: "working", hidden: true, "data-testid": "working", role: "status" },
    h("span", { class: "working-dots", "aria-hidden": "true" }, h("i"), h("i"), h("i")),
    h("span", { class: "working-text", text: t("chat.working") }));
  const requestsNode = h("div", { class: "requests", hidden: true, "data-testid": "requests" });
  const emptyNode = h("div", { class: "timeline-empty", hidden: true });
  const looseDecisions = h("div", { class: "decision-notes" });
  const scroller = h("div", { class: "timeline-scroll", "data-testid": "timeline-scroll" },
    h("div", { class: "timeline-inner" }, olderNode, emptyNode, rowsNode, looseDecisions, working, requestsNode));
  // Rows that arrive while the user reads further up are announced by a pill that takes them down.
  const newPill = h("button", { type: "button", class: "new-messages", hidden: true, "data-testid": "new-messages",
    text: t("read.newMessages"), onclick: () => {
      newPill.hidden = true;
      stickToBottom(true);
    } });

  const composer = mountComposer(chat, {
    onSent: () => stickToBottom(true),
    onChange: () => sync.nudge(),
  });

  const goalCard = mountGoalCard(chat);
  const screen = h("div", { class: "chat-screen", "data-testid": "chat-screen" }, header, banner, scroller, newPill, goalCard.node, composer.node);
  host.replaceChildren(screen);
  document.body.classList.add("in-chat");

  // Scroll: stay at the bottom while the user is there; keep the place when reading older rows.
  let pinned = true;
  scroller.addEventListener("scroll", () => {
    pinned = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 80;
    if (pinned) newPill.hidden = true;
    if (scroller.scrollTop < 300) loadOlder();
  }, { passive: true });
  function stickToBottom(force = false) {
    if (force) pinned = true;
    if (pinned) requestAnimationFrame(() => {
      scroller.scrollTop = scroller.scrollHeight;
    });
  }
  const resizeObserver = new ResizeObserver(() => stickToBottom());
  resizeObserver.observe(rowsNode);

  // ---- rows -------------------------------------------------------------------------------------

  function cursorOf(row) {
    return `${timeline.epoch}.${row.key}`;
  }

  function rowNode(row) {
    const role = row.role || "activity";
    if (role === "user") return userRow(row);
    if (role === "assistant") return assistantRow(row);
    if (role === "fileChanges" || row.kind === "fileChanges") return fileRow(row);
    if (role === "error") return errorRow(row);
    return activityRow(row);
  }

  // Fork or edit from a message: a menu button, and a long press (context menu) on the row.
  function messageMenu(row) {
    if (!row.forkable && !row.editable) return null;
    const open = async () => (await import("/project-picker.js")).openMessageMenu(chat, row, ctx);
    return h("button", { type: "button", class: "message-menu-button", "data-testid": "message-menu-button",
      "aria-label": t("chat.messageActions"), text: "⋯", onclick: open });
  }

  function expandButton(row, target, { markdown }) {
    const button = h("button", { type: "button", class: "link-button small", text: t("chat.showAll") });
    button.addEventListener("click", async () => {
      button.disabled = true;
      button.textContent = t("list.loading");
      try {
        const text = await fullText(row);
        if (markdown) renderText(target, text);
        else target.textContent = text;
        button.remove();
      } catch (error) {
        button.disabled = false;
        button.textContent = t("chat.showAll");
        toast(error.message, { kind: "error" });
      }
    });
    return button;
  }

  async function fullText(row) {
    let text = "";
    let offset = 0;
    for (let i = 0; i < 64; i += 1) {
      const slice = await request(chatPath(chat, "detail", { key: cursorOf(row), offset, version: row.version }));
      text += slice.text || "";
      if (slice.next === null || slice.next === undefined) break;
      offset = slice.next;
    }
    return text;
  }

  // The preview address of an image attachment: an upload of this chat, or an image the chat
  // showed (tool output or local file), by its id.
  function imageSource(a, variant = "thumb") {
    if (a.uploadId) return chatPath(chat, `uploads/${encodeURIComponent(a.uploadId)}/preview`, { variant });
    if (a.desktopId && /image/i.test(a.type || "")) return chatPath(chat, `desktop-images/${encodeURIComponent(a.desktopId)}`);
    return "";
  }

  function showImage(a) {
    import("/image-viewer.js").then(({ openImageViewer }) => {
      const src = imageSource(a, "original");
      openImageViewer(src, { name: a.name || t("attach.image"), download: src });
    });
  }

  function attachmentsOf(row) {
    const list = Array.isArray(row.attachments) ? row.attachments : [];
    if (!list.length) return null;
    return h("div", { class: "attachments" }, list.map((a) => {
      const src = imageSource(a);
      if (src) {
        return h("button", { type: "button", class: "attachment-image", "data-testid": "attachment-image",
          "aria-label": a.name || t("attach.image"), onclick: () => showImage(a) },
        h("img", { src, alt: a.name || "", loading: "lazy" }));
      }
      return h("span", { class: "attachment-chip" }, icon(/image/i.test(a.type || "") ? "image" : "file", "icon tiny"),
        h("span", { text: a.name || a.path || a.type || "" }));
    }));
  }

  // A link in the chat's text that names one of the files it references opens that file here:
  // images in the viewer, other files through their download.
  function referencedFile(href) {
    const files = (view && Array.isArray(view.files)) ? view.files : [];
    let decoded = href;
    try {
      decoded = decodeURI(href);
    } catch {
      decoded = href;
    }
    return files.find((file) => (file.references || [file.reference]).some((ref) => ref === href || ref === decoded));
  }

  function openFileLink(event) {
    const link = event.target.closest && event.target.closest("a[href]");
    if (!link) return;
    const file = referencedFile(link.getAttribute("href"));
    if (!file) return;
    event.preventDefault();
    const address = chatPath(chat, `files/${encodeURIComponent(file.id)}`);
    if (file.image) {
      import("/image-viewer.js").then(({ openImageViewer }) => openImageViewer(address, { name: file.name, download: address }));
      return;
    }
    const anchor = h("a", { href: address, download: file.name || "" });
    document.body.append(anchor);
    anchor.click();
    anchor.remove();
  }

  // The whole text of a message, fetched when the row holds only its beginning.
  const wholeText = (row) => (row.truncated ? fullText(row) : Promise.resolve(row.text || ""));

  function userRow(row) {
    const text = h("div", { class: "bubble-text", onclick: openFileLink });
    renderText(text, row.text || "");
    return h("div", { class: "row-user" },
      h("div", { class: "bubble" }, text, attachmentsOf(row),
        h("div", { class: "message-tools" }, foldable(text, row.key, unfolded),
          row.truncated ? expandButton(row, text, { markdown: true }) : null,
          copyButton(() => wholeText(row), { label: t("copy.message"), testid: "copy-message" }))));
  }

  function assistantRow(row) {
    const body = h("div", { class: "assistant-text", onclick: openFileLink });
    renderText(body, row.text || "");
    const commentary = row.phase === "commentary";
    return h("div", { class: `row-assistant${commentary ? " is-commentary" : ""}` },
      row.title ? h("p", { class: "assistant-title", text: gatewayText(row.title) }) : null,
      body, attachmentsOf(row),
      h("div", { class: "message-tools" }, foldable(body, row.key, unfolded),
        row.truncated ? expandButton(row, body, { markdown: true }) : null,
        copyButton(() => wholeText(row), { label: t("copy.message"), testid: "copy-message" })),
      !commentary && row.model && row.turnStatus === "completed"
        ? h("p", { class: "assistant-meta", text: [row.model, row.effort].filter(Boolean).join(" · ") }) : null);
  }

  function activityRow(row) {
    const iconName = ACTIVITY_ICON[row.kind] || "tool";
    const running = row.status === "inProgress" || (row.turnStatus === "inProgress" && row.status === "in_progress");
    const failed = row.status === "failed" || row.status === "declined";
    const preview = toolPreview(row).replace(/\s+/g, " ").trim();
    const detail = h("div", { class: "tool-detail", hidden: true, "data-testid": "tool-detail" });
    const toggle = h("button", { type: "button", class: "tool-row", "aria-expanded": "false", "data-testid": "tool-row" },
      h("span", { class: `tool-icon${running ? " is-running" : ""}${failed ? " is-failed" : ""}` }, icon(iconName, "icon small")),
      h("span", { class: "tool-title", text: gatewayText(row.title) || row.kind || t("chat.tool") }),
      h("span", { class: "tool-preview", text: preview }),
      row.truncated || row.text ? icon("chevron", "icon tiny tool-chevron") : null);
    let loaded = false;
    toggle.addEventListener("click", async () => {
      const open = toggle.getAttribute("aria-expanded") !== "true";
      toggle.setAttribute("aria-expanded", open ? "true" : "false");
      detail.hidden = !open;
      if (open && !loaded) {
        loaded = true;
        showDetail(detail, row, row.text || "");
        if (row.truncated) {
          detail.classList.add("is-loading");
          try {
            showDetail(detail, row, await fullText(row));
          } catch (error) {
            loaded = false;
            detail.replaceChildren(h("p", { class: "tool-error", text: error.message }));
          } finally {
            detail.classList.remove("is-loading");
          }
        }
      }
    });
    return h("div", { class: `row-activity kind-${row.kind || "unknown"}` }, toggle, detail, attachmentsOf(row));
  }

  // A tool call's text laid out: a change as its diff, a call as labelled fields, else as it is.
  function showDetail(node, row, text) {
    const diffs = (row.kind === "fileChange" || looksLikeDiff(text)) ? splitDiffs(text) : [];
    if (diffs.length) {
      node.replaceChildren(...diffs.map(diffNode));
      return;
    }
    const fields = toolFields(row, text);
    if (fields && fields.length) {
      node.replaceChildren(fieldsNode(fields));
      return;
    }
    node.replaceChildren(h("pre", { class: "tool-text", text }),
      text ? h("div", { class: "tool-copy" }, copyButton(() => text, { label: t("copy.action"), testid: "copy-field" })) : null);
  }

  // The diff of one file of a turn's change card, from the turn's change rows.
  async function fileDiff(turnId, path) {
    const rows = sortedRows().map((entry) => entry.row).filter((row) => row.turnId === turnId && row.role === "activity"
      && (row.kind === "fileChange" || /patch/i.test(row.title || "")));
    const same = (a, b) => a === b || a.endsWith(`/${b}`) || b.endsWith(`/${a}`);
    for (const row of rows) {
      const parts = splitDiffs(await wholeText(row)).filter((file) => same(file.path, path));
      if (parts.length) return { path, diff: parts.map((file) => file.diff).join("\n") };
    }
    return null;
  }

  function showFileDiff(row, path) {
    sheet(path, () => {
      const body = h("div", { class: "diff-sheet", "data-testid": "diff-sheet" },
        h("p", { class: "diff-loading" }, h("span", { class: "spinner", "aria-hidden": "true" })));
      fileDiff(row.turnId, path).then((file) => {
        body.replaceChildren(file ? diffNode(file) : h("p", { class: "diff-missing", text: t("read.diffUnavailable") }));
      }).catch((error) => body.replaceChildren(h("p", { class: "diff-missing", text: error.message })));
      return body;
    }, { testid: "diff-view" });
  }

  function fileRow(row) {
    const summary = row.fileSummary || { count: 0, added: 0, removed: 0, files: [] };
    const files = Array.isArray(summary.files) ? summary.files : [];
    return h("div", { class: "row-files", "data-testid": "file-changes" },
      h("header", { class: "files-head" }, icon("file", "icon small"),
        h("span", { text: t("chat.filesChanged", { n: summary.count || files.length }) }),
        h("span", { class: "diff-added", text: `+${summary.added || 0}` }),
        h("span", { class: "diff-removed", text: `−${summary.removed || 0}` })),
      h("ul", { class: "files-list" }, files.slice(0, 30).map((file) =>
        h("li", {}, h("button", { type: "button", class: "file-button", "data-testid": "file-change", "data-path": file.path,
          onclick: () => showFileDiff(row, file.path) },
        h("span", { class: "file-path", text: file.path }),
        h("span", { class: "diff-added", text: `+${file.added || 0}` }),
        h("span", { class: "diff-removed", text: `−${file.removed || 0}` }),
        icon("chevron", "icon tiny"))))),
      files.length > 30 ? h("p", { class: "files-more", text: t("request.moreFiles", { n: files.length - 30 }) }) : null);
  }

  function errorRow(row) {
    const text = h("p", { class: "error-text", text: gatewayText(errorText(row.text)) || t("chat.failed") });
    return h("div", { class: "row-error", role: "note" }, icon("alert", "icon small"), text,
      row.truncated ? expandButton(row, text, { markdown: false }) : null);
  }

  // A turn error arrives as its text, or as its record in JSON: show the record's message.
  function errorText(text) {
    if (!text || text[0] !== "{") return text;
    try {
      const record = JSON.parse(text);
      return typeof record.message === "string" ? record.message : text;
    } catch {
      return text;
    }
  }

  function sortedRows() {
    return [...timeline.rows.values()].sort((a, b) => a.row.order - b.row.order);
  }

  function place(entries) {
    // Re-attach in order; nodes that are already in place are not touched.
    let previous = null;
    for (const entry of entries) {
      const expected = previous ? previous.nextSibling : rowsNode.firstChild;
      if (expected !== entry.node) rowsNode.insertBefore(entry.node, expected);
      previous = entry.node;
    }
    // A stopped turn says so after its last row.
    entries.forEach((entry, i) => {
      const mark = entry.node.querySelector(":scope > .turn-stopped");
      if (mark) mark.hidden = i + 1 < entries.length && entries[i + 1].row.turnId === entry.row.turnId;
    });
    const placed = new Set(entries.map((entry) => entry.row.key));
    looseDecisions.replaceChildren(...decisions.filter((note) => !placed.has(note.after)).map(decisionNode));
  }

  function stoppedMark() {
    return h("p", { class: "turn-stopped", "data-testid": "turn-stopped" }, icon("stop", "icon tiny"),
      h("span", { text: t("stop.interrupted") }));
  }

  // ---- decisions made here ----------------------------------------------------------------------

  const DECISION_KEYS = { accept: "decision.approved", acceptForSession: "decision.approvedSession",
    decline: "decision.declined", cancel: "decision.cancelled" };

  function decisionNode(note) {
    return h("p", { class: `decision-note decision-${note.kind}`, "data-testid": "decision-note" },
      icon(note.kind === "accept" ? "check" : note.kind === "answer" ? "thought" : "close", "icon tiny"),
      h("span", { class: "decision-label", text: t(DECISION_KEYS[note.kind] || "decision.answered") }),
      note.summary ? h("span", { class: "decision-summary", text: note.summary }) : null,
      h("span", { class: "decision-time", text: savedTime(note.at) }));
  }

  function decided(req, response) {
    const params = req.params || {};
    const kind = response.decision || (response.answers ? "answer" : response.action) || "answer";
    const question = Array.isArray(params.questions) && params.questions[0] ? params.questions[0].question : "";
    const summary = String(params.command || params.grantRoot || question || params.message || params.reason || "")
      .replace(/\s+/g, " ").trim().slice(0, 160);
    const last = sortedRows().at(-1);
    const note = { id: req.id, kind, summary, at: Date.now(), after: last ? last.row.key : "" };
    decisions.push(note);
    keepDecision(chat, note);
    if (last) last.node.append(decisionNode(note));
    else looseDecisions.append(decisionNode(note));
  }

  function applyRows(rows, { reset, arriving = false }) {
    if (arriving && !pinned && rows.some((row) => !timeline.rows.has(row.key))) newPill.hidden = false;
    if (reset) {
      for (const entry of timeline.rows.values()) entry.node.remove();
      timeline.rows.clear();
    }
    for (const row of rows) {
      const json = JSON.stringify(row);
      const old = timeline.rows.get(row.key);
      if (old && old.json === json) continue;
      const wrapper = h("div", { class: "timeline-row", "data-key": row.key, "data-role": row.role || "activity",
        "data-testid": `row-${row.role || "activity"}` }, rowNode(row), messageMenu(row),
      row.turnStatus === "interrupted" ? stoppedMark() : null,
      decisions.filter((note) => note.after === row.key).map(decisionNode));
      if (old) old.node.replaceWith(wrapper);
      timeline.rows.set(row.key, { row, json, node: wrapper });
      if (row.requestId) composer.arrived(row.requestId);
    }
    place(sortedRows());
    emptyNode.hidden = timeline.rows.size > 0;
    if (!timeline.rows.size) {
      emptyNode.replaceChildren(h("p", { text: view && view.loadingHistory ? t("chat.loadingHistory") : t("chat.empty") }));
    }
    paintOlder();
  }

  function paintOlder() {
    olderNode.replaceChildren();
    if (loadingOlder) olderNode.append(h("span", { class: "spinner", "aria-hidden": "true" }), t("chat.loadingOlder"));
    else if (timeline.hasMore) {
      olderNode.append(h("button", { type: "button", class: "link-button small", text: t("chat.older"), onclick: () => loadOlder() }));
    } else if (loadingFull) {
      olderNode.append(h("span", { class: "spinner", "aria-hidden": "true" }), t("chat.loadingFull"));
    } else if (view && view.historyComplete === false && view.connected) {
      // The desktop holds older turns than it has shown: it loads them on request.
      olderNode.append(h("button", { type: "button", class: "link-button small", "data-testid": "full-history",
        text: t("chat.fullHistory"), onclick: () => loadFull() }));
    } else if (timeline.rows.size) olderNode.append(h("span", { class: "history-start", text: t("chat.historyStart") }));
  }

  // The complete history arrives as changes of the chat, like any other.
  async function loadFull() {
    if (loadingFull) return;
    loadingFull = true;
    paintOlder();
    try {
      await request(chatPath(chat, "history"), { method: "POST", body: {}, timeout: 190000 });
    } catch (error) {
      if (!closed) toast(error.message, { kind: "error" });
    } finally {
      loadingFull = false;
      if (!closed) paintOlder();
    }
  }

  function takePage(page, { older = false } = {}) {
    if (!page) return;
    const reset = Boolean(page.reset) || !older || page.epoch !== timeline.epoch;
    timeline.epoch = page.epoch;
    if (typeof page.sequence === "number" && (!older || reset)) timeline.sequence = page.sequence;
    if (!older || reset) {
      timeline.before = page.before;
      timeline.hasMore = Boolean(page.hasMore);
    } else {
      timeline.before = page.before;
      timeline.hasMore = Boolean(page.hasMore);
    }
    applyRows(page.rows || [], { reset: reset && !older ? true : reset });
    if (rowsNode.getAttribute("aria-live") === "off") setTimeout(() => rowsNode.setAttribute("aria-live", "polite"), 500);
  }

  async function loadNewest() {
    if (loadingNewest) return;
    loadingNewest = true;
    try {
      const page = await request(chatPath(chat, "timeline", { limit: PAGE_ROWS }));
      if (closed) return;
      waitingForRows = false;
      savedAt = 0;
      takePage(page);
      stickToBottom(true);
      keepSoon();
      paintConnection();
    } catch (error) {
      if (closed) return;
      if (!(error instanceof GatewayError) || error.network) {
        // No answer: what this phone kept of the chat is shown, marked, and the newest page is
        // fetched again on its own as soon as the gateway is reachable.
        waitingForRows = true;
        const saved = !timeline.rows.size && !savedAt ? lastChat(chat) : null;
        if (saved) {
          savedAt = saved.at;
          if (saved.title && !chat.title) titleNode.textContent = saved.title;
          applyRows(saved.page.rows || [], { reset: true });
          stickToBottom(true);
        } else if (!timeline.rows.size) {
          emptyNode.hidden = false;
          emptyNode.replaceChildren(h("p", { class: "timeline-waiting", "data-testid": "timeline-waiting",
            text: t("offline.waiting") }));
        }
        paintConnection();
        return;
      }
      if (error.status === 404) {
        showMissing();
        return;
      }
      emptyNode.hidden = false;
      emptyNode.replaceChildren(h("p", { class: "timeline-error", text: error.message }),
        h("button", { type: "button", class: "secondary-button compact", text: t("list.retry"), onclick: () => loadNewest() }));
    } finally {
      loadingNewest = false;
    }
  }

  // A link to a chat the gateway does not have: say so, offer the way back, and stop following it.
  function showMissing() {
    missing = true;
    sync.close();
    composer.node.hidden = true;
    // The chat's own actions (files, settings, terminal) have nothing to act on.
    header.classList.add("is-missing");
    emptyNode.hidden = false;
    emptyNode.replaceChildren(h("div", { class: "empty-state", "data-testid": "chat-not-found" },
      h("div", { class: "empty-badge" }, icon("search", "icon icon-large")),
      h("h2", { class: "empty-title", text: t("chat.notFound") }),
      h("p", { class: "empty-body", text: t("chat.notFoundBody") }),
      h("button", { type: "button", class: "secondary-button compact", "data-testid": "chat-not-found-back",
        text: t("chat.backToList"), onclick: () => ctx.back() })));
    paintConnection();
  }

  // The newest rows are kept on this phone for opening the chat offline (not at every change).
  function keepSoon() {
    if (keepTimer || savedAt) return;
    keepTimer = setTimeout(keepNow, 3000);
  }
  function keepNow() {
    clearTimeout(keepTimer);
    keepTimer = 0;
    if (savedAt || !timeline.rows.size) return;
    keepChat(chat, { rows: sortedRows().slice(-PAGE_ROWS).map((entry) => entry.row) }, titleNode.textContent);
  }

  async function loadOlder() {
    if (loadingOlder || !timeline.hasMore || !timeline.before) return;
    loadingOlder = true;
    rowsNode.setAttribute("aria-busy", "true");
    paintOlder();
    const height = scroller.scrollHeight;
    const top = scroller.scrollTop;
    try {
      const page = await request(chatPath(chat, "timeline", { limit: PAGE_ROWS, before: timeline.before }));
      if (closed) return;
      loadingOlder = false;
      if (page.reset) {
        takePage(page);
        stickToBottom(true);
      } else {
        takePage(page, { older: true });
        scroller.scrollTop = top + (scroller.scrollHeight - height);
      }
    } catch (error) {
      loadingOlder = false;
      toast(error.message, { kind: "error" });
    } finally {
      loadingOlder = false;
      rowsNode.removeAttribute("aria-busy");
      paintOlder();
    }
  }

  // Rows changed since the timeline's sequence: asked when a new view shows the chat moved.
  async function loadChanges() {
    if (changesBusy) {
      changesAgain = true;
      return;
    }
    if (!timeline.epoch) return;
    changesBusy = true;
    try {
      do {
        changesAgain = false;
        const first = sortedRows()[0];
        const answer = await request(chatPath(chat, "changes", {
          after: timeline.sequence,
          epoch: timeline.epoch,
          start: first ? cursorOf(first.row) : undefined,
        }), { timeout: 30000 });
        if (closed) return;
        if (answer.reset) takePage(answer);
        else {
          timeline.sequence = answer.sequence;
          applyRows(answer.rows || [], { reset: false, arriving: true });
        }
        stickToBottom();
        keepSoon();
      } while (changesAgain && !closed && view && view.sequence !== timeline.sequence);
    } catch (error) {
      if (!(error instanceof GatewayError && error.network)) toast(error.message, { kind: "error" });
    } finally {
      changesBusy = false;
    }
  }

  // ---- view -------------------------------------------------------------------------------------

  function takeView(next) {
    view = next;
    // A view came through, so the gateway answers: rows that could not be fetched come now.
    if (waitingForRows) loadNewest();
    if (next.title) titleNode.textContent = gatewayText(next.title);
    const parts = [];
    if (chat.projectName) parts.push(gatewayText(chat.projectName));
    if (next.host && next.host !== "local") parts.push(next.hostLabel || next.host);
    const activity = viewActivity(next);
    if (activity !== "idle") parts.push(t(`activity.${activity}`));
    subtitleNode.textContent = parts.join(" · ") || (next.cwd || "");
    markCliChat(subtitleNode, next);
    const running = next.status === "active";
    working.hidden = !running || (next.connected && Array.isArray(next.requests) && next.requests.length > 0);
    paintConnection();
    renderRequests(requestsNode, chat, next.connected ? next.requests : [],
      { canApprove: !next.access || next.access.canApprove !== false, answered, onDecided: decided });
    composer.update(honestAccess(next), running);
    goalCard.update(honestAccess(next));
    paintOlder();
    if (timeline.epoch && typeof next.sequence === "number" && next.sequence !== timeline.sequence) loadChanges();
    stickToBottom();
  }

  // What the composer is told it may do: a terminal chat not continued and a chat whose desktop
  // app is not running cannot send, and the composer says why in the user's words.
  function honestAccess(next) {
    const access = next.access || {};
    if (isCliChat(next) && access.readOnly) {
      return { ...next, access: { ...access, reason: t(access.canReconnect === false ? "cli.cannotContinue" : "cli.composerNote") } };
    }
    if (desktopClosed(next)) {
      return { ...next, access: { ...access, readOnly: true, canSend: false, reason: t("conn.desktopClosedNote") } };
    }
    return next;
  }

  function connectionState() {
    if (missing) return { tone: "off", text: t("chat.notFound") };
    if (linkState === "offline") return { tone: "off", text: t("conn.offline") };
    if (linkState === "reconnecting") return { tone: "warn", text: t("conn.gatewayReconnecting") };
    if (!view || linkState === "connecting") return { tone: "wait", text: t("conn.connecting") };
    const cli = cliConnection(view);
    if (cli) return cli;
    if (view.connected) return { tone: "on", text: t("conn.desktopConnected") };
    if (view.connecting || view.activating) return { tone: "wait", text: t("conn.desktopConnecting") };
    return { tone: "off", text: t("conn.desktopDisconnected") };
  }

  function paintConnection() {
    const state = connectionState();
    connection.className = `connection-pill tone-${state.tone}`;
    connection.dataset.state = state.tone;
    connectionText.textContent = state.text;
    banner.replaceChildren();
    let show = false;
    if (missing) {
      // nothing to say above "not found"
    } else if (view && !view.connected && !view.connecting && !view.activating && linkState === "live") {
      show = true;
      const reason = desktopClosed(view) ? t("conn.desktopClosed")
        : gatewayText(view.connectionError) || t(savedOnly(view) ? "conn.savedOnly" : "conn.desktopDisconnectedBody");
      if (isCliChat(view)) {
        banner.append(...cliBanner(view, (button) => reconnect(button, "cli.continue", "cli.continuing")));
      } else banner.append(h("p", { class: "banner-text", text: reason }));
      if (!isCliChat(view) && (!view.access || view.access.canReconnect !== false)) {
        banner.append(h("button", { type: "button", class: "banner-button", "data-testid": "reconnect", text: t("conn.reconnect"),
          onclick: (event) => reconnect(event.currentTarget) }));
      }
    } else if (linkState === "reconnecting" || linkState === "offline") {
      show = true;
      banner.append(h("p", { class: "banner-text", "data-testid": "chat-banner-text",
        text: savedAt ? t("offline.chatNote", { time: savedTime(savedAt) })
          : t(linkState === "offline" ? "conn.offlineBody" : "conn.gatewayReconnectingBody") }));
    }
    banner.hidden = !show;
    banner.className = `chat-banner tone-${state.tone}`;
  }

  function explainConnection() {
    toast(connectionState().text);
  }

  async function reconnect(button, label = "conn.reconnect", busy = "conn.reconnecting") {
    button.disabled = true;
    button.textContent = t(busy);
    try {
      const answer = await request(chatPath(chat, "reconnect"), { method: "POST", body: { activate: true } });
      if (answer && answer.connected === false) toast(t("conn.stillDisconnected"), { kind: "error" });
      sync.nudge();
    } catch (error) {
      toast(error.message, { kind: "error" });
    } finally {
      button.disabled = false;
      button.textContent = t(label);
    }
  }

  // ---- live -------------------------------------------------------------------------------------

  const sync = follow(chat, ctx.transport(), {
    onView: (next) => {
      if (!closed) takeView(next);
    },
    onLink: (state) => {
      const wasDown = linkState === "reconnecting" || linkState === "offline";
      linkState = state;
      paintConnection();
      // After an outage (a gateway restart starts new timelines) fetch rows again.
      if (state === "live" && waitingForRows) loadNewest();
      else if (state === "live" && wasDown) loadChanges();
    },
    onLogout: () => {
      request("/api/auth").catch(() => {});
      location.reload();
    },
  });
  loadNewest();
  paintConnection();

  const onVisible = () => {
    if (document.visibilityState === "visible") loadChanges();
  };
  document.addEventListener("visibilitychange", onVisible);
  const onOnline = () => {
    if (waitingForRows) loadNewest();
  };
  window.addEventListener("online", onOnline);

  return {
    close() {
      closed = true;
      sync.close();
      composer.close();
      resizeObserver.disconnect();
      document.removeEventListener("visibilitychange", onVisible);
      window.removeEventListener("online", onOnline);
      if (keepTimer) keepNow();
      document.body.classList.remove("in-chat");
    },
  };
}

export { relativeTime };
