// Claude Code chats of this computer: their rows in the chat list (marked with their agent, and a
// filter when more than one agent is on) and their own chat screen. The gateway's integration
// manager answers for them under /api/desktop-sessions/claude/; there is no live stream for them
// yet, so an open chat asks for its detail again while it is busy. A saved chat is read-only until
// the phone continues it; every write carries a request id of its own, and a message keeps its id
// for retries so that an answer lost on the way never sends it twice. Served as the tail of
// /desktop-sessions.js (web/assets.json): it uses that file's imports (h, icon, t, gatewayText,
// relativeTime, request, GatewayError, query, activityOf).
import { copyButton, iconButton } from "/presentation.js";
import { newId as claudeRequestId } from "/host.js";

const CLAUDE_API = "/api/desktop-sessions/claude";
const CLAUDE_BUSY_POLL_MS = 1500;
const CLAUDE_IDLE_POLL_MS = 10000;
export const AGENT_LABELS = { codex: "Codex", claude: "Claude Code" };

export function enabledAgents(state) {
  const list = state && Array.isArray(state.enabledClients) ? state.enabledClients : ["codex"];
  return list.filter((name) => AGENT_LABELS[name]);
}

function folderName(path) {
  const parts = String(path || "").split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : "";
}

// The gateway's Claude Code rows in the list's own shape: newest first with the Codex rows, and
// grouped by their working folder.
export async function claudeRows() {
  const answer = await request(`${CLAUDE_API}/list`, { timeout: 20000 });
  return (Array.isArray(answer.sessions) ? answer.sessions : []).filter((row) => !row.archived).map((row) => ({
    ...row,
    agent: "claude",
    host: "local",
    projectName: folderName(row.cwd),
    projectKey: `claude:${row.cwd || ""}`,
    recency: Number(row.updatedAt || 0) * 1000,
  }));
}

// Codex rows and Claude Code rows in one list, newest first; `agent` narrows it to one of them.
export function mergeAgentRows(codex, claude, { agent = "all", search = "" } = {}) {
  const needle = search.toLowerCase();
  const mine = claude.filter((row) => !needle || String(row.title || "").toLowerCase().includes(needle)
    || String(row.cwd || "").toLowerCase().includes(needle));
  const all = codex.map((row, i) => ({ row, i, time: row.recency || 0 }))
    .concat(mine.map((row, i) => ({ row, i: codex.length + i, time: row.recency || 0 })));
  all.sort((a, b) => (b.time - a.time) || (a.i - b.i));
  return all.map((entry) => entry.row).filter((row) => agent === "all" || (row.agent || "codex") === agent);
}

export function agentMark(row) {
  const agent = row.agent || "codex";
  return h("span", { class: `agent-mark agent-${agent}`, "data-testid": "agent-mark", "data-agent": agent,
    text: AGENT_LABELS[agent] });
}

export function claudeActivity(row) {
  return activityOf({ status: row.status, turnStatus: row.turnStatus, requests: row.requests });
}

// all / Codex / Claude Code, as a row of toggle buttons.
export function agentFilter(agents, current, onChoose) {
  const choices = ["all", ...agents];
  return h("div", { class: "segmented agent-filter", role: "group", "aria-label": t("claude.filterLabel"),
    "data-testid": "agent-filter" },
  choices.map((choice) => h("button", { type: "button", class: `segment${choice === current ? " is-active" : ""}`,
    "aria-pressed": choice === current ? "true" : "false", "data-testid": `agent-filter-${choice}`,
    text: choice === "all" ? t("claude.filterAll") : AGENT_LABELS[choice], onclick: () => onChoose(choice) })));
}

// ---- one Claude Code chat -------------------------------------------------------------------------

export function openClaudeChat(host, chat, ctx) {
  let detail = null;
  let closed = false;
  let timer = 0;
  let fetching = false;
  let renderText = null;          // markdown, loaded with the screen
  let outgoing = null;            // { id, text } of the message being sent, kept for its retries
  let working = false;            // a write of ours is on its way
  let problem = "";               // why the last write failed (or how it ended), above the composer
  let readProblem = "";           // why the last read failed
  const answered = new Set();     // approvals answered here, hidden until the detail drops them
  const shownRows = new Map();    // message id → node, so a poll only adds what is new

  const titleNode = h("h1", { class: "chat-title", "data-testid": "chat-header-title",
    text: gatewayText(chat.title) || t("chat.untitled") });
  const subtitleNode = h("p", { class: "chat-subtitle" });
  const connectionDot = h("span", { class: "connection-dot", "aria-hidden": "true" });
  const connectionText = h("span", { class: "connection-text" });
  const connection = h("span", { class: "connection-pill", "data-testid": "connection", role: "status" },
    connectionDot, connectionText);
  const settingsButton = claudeSettingsButton(chat, () => detail, () => load());
  const header = h("header", { class: "chat-header" },
    iconButton("back", t("action.back"), () => ctx.back(), { "data-testid": "chat-back", class: "icon-button back-button" }),
    h("div", { class: "chat-heading" }, titleNode, subtitleNode), settingsButton, connection);
  const banner = h("div", { class: "chat-banner", hidden: true, "data-testid": "chat-banner", role: "status" });
  const rowsNode = h("div", { class: "timeline-rows", "data-testid": "timeline", role: "log",
    "aria-label": t("chat.conversation"), "aria-live": "off" });
  const emptyNode = h("div", { class: "timeline-empty", hidden: true });
  const workingNode = h("div", { class: "working", hidden: true, "data-testid": "working", role: "status" },
    h("span", { class: "working-dots", "aria-hidden": "true" }, h("i"), h("i"), h("i")),
    h("span", { class: "working-text", text: t("chat.working") }));
  const requestsNode = h("div", { class: "requests", hidden: true, "data-testid": "requests" });
  const scroller = h("div", { class: "timeline-scroll", "data-testid": "timeline-scroll" },
    h("div", { class: "timeline-inner" }, emptyNode, rowsNode, workingNode, requestsNode));

  const input = h("textarea", { class: "composer-input", rows: 1, "data-testid": "composer-input",
    "aria-label": t("claude.placeholder"), placeholder: t("claude.placeholder") });
  input.addEventListener("input", () => {
    // Another text is another message: its id is no longer the one a retry would reuse.
    if (outgoing && outgoing.text !== input.value.trim()) outgoing = null;
    paint();
  });
  const sendButton = h("button", { type: "button", class: "send-button", "data-testid": "composer-send",
    "aria-label": t("composer.send"), onclick: () => send() }, icon("send"));
  const stopButton = h("button", { type: "button", class: "stop-button", "data-testid": "composer-stop",
    "aria-label": t("composer.stop"), title: t("composer.stop"), onclick: () => stop() }, icon("stop"),
  h("span", { text: t("composer.stop") }));
  const errorNote = h("p", { class: "composer-error", role: "alert", "data-testid": "composer-error" });
  const readOnlyNote = h("p", { class: "composer-note", "data-testid": "composer-readonly" });
  const composer = h("div", { class: "composer-dock" },
    h("div", { class: "composer" }, h("div", { class: "composer-top" }, stopButton), errorNote, readOnlyNote,
      h("div", { class: "composer-row" }, input, sendButton)));

  const screen = h("div", { class: "chat-screen claude-chat", "data-testid": "chat-screen", "data-agent": "claude" },
    header, banner, scroller, composer);
  host.replaceChildren(screen);
  document.body.classList.add("in-chat");

  // Earlier pages and the project files picked for the next message (features/claude-screens.js).
  const older = claudeOlderHistory(chat, scroller, ({ keep, reload }) => {
    if (reload) return load();
    paint();
    if (keep !== undefined) scroller.scrollTop = scroller.scrollHeight - keep;
    return undefined;
  });
  rowsNode.before(older.node);
  const references = claudeReferenceTray(() => paint());
  errorNote.before(references.node);

  let pinned = true;
  scroller.addEventListener("scroll", () => {
    pinned = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 80;
  }, { passive: true });
  const toBottom = (force) => {
    if (force) pinned = true;
    if (pinned) requestAnimationFrame(() => { scroller.scrollTop = scroller.scrollHeight; });
  };

  // ---- reading --------------------------------------------------------------------------------

  const session = () => (detail && detail.session) || {};
  const capabilities = () => (detail && detail.capabilities) || {};
  const continued = () => Boolean(detail) && !capabilities().resume && ["ready", "awaiting", "running", "starting"]
    .includes(session().connectionState);
  const busy = () => working || session().status === "active" || pendingRequests().length > 0
    || ["starting", "running", "awaiting"].includes(session().connectionState);
  const pendingRequests = () => (Array.isArray(session().requests) ? session().requests : [])
    .filter((req) => !answered.has(req.id));

  async function load() {
    if (fetching || closed) return;
    fetching = true;
    try {
      const next = await request(`${CLAUDE_API}/detail${query({ sessionId: chat.id })}`, { timeout: 20000 });
      if (closed) return;
      if (!renderText) ({ renderText } = await import("/markdown.js"));
      detail = next;
      older.adopt(next);
      const live = new Set((session().requests || []).map((req) => req.id));
      for (const id of [...answered]) if (!live.has(id)) answered.delete(id);
      readProblem = "";
      paint();
    } catch (error) {
      if (closed) return;
      readProblem = error instanceof GatewayError ? error.message : t("error.network");
      paint();
    } finally {
      fetching = false;
      schedule();
    }
  }

  function schedule() {
    clearTimeout(timer);
    if (closed) return;
    timer = setTimeout(() => {
      if (document.visibilityState === "visible") load();
      else schedule();
    }, busy() ? CLAUDE_BUSY_POLL_MS : CLAUDE_IDLE_POLL_MS);
  }

  // ---- painting -------------------------------------------------------------------------------

  function messageNode(row) {
    if (row.role === "user" || row.role === "assistant") {
      const user = row.role === "user";
      const body = h("div", { class: user ? "bubble-text" : "assistant-text" });
      renderText(body, row.text || "");
      const tools = h("div", { class: "message-tools" },
        row.text ? copyButton(() => row.text, { label: t("copy.message"), testid: "copy-message" }) : null);
      return user
        ? h("div", { class: "row-user", "data-testid": "claude-message", "data-role": "user" }, h("div", { class: "bubble" }, body,
          claudeAttachments(chat, row), tools))
        : h("div", { class: "row-assistant", "data-testid": "claude-message", "data-role": "assistant" }, body,
          claudeAttachments(chat, row), tools);
    }
    // A tool call or its result: a row that unfolds to the call's text.
    const detailNode = h("pre", { class: "tool-detail", hidden: true, "data-testid": "tool-detail", text: row.text || "" });
    const preview = String(row.text || "").replace(/\s+/g, " ").trim().slice(0, 120);
    const failed = row.status === "failed" || row.status === "declined";
    const toggle = h("button", { type: "button", class: "tool-row", "aria-expanded": "false", "data-testid": "tool-row",
      onclick: () => {
        const open = toggle.getAttribute("aria-expanded") !== "true";
        toggle.setAttribute("aria-expanded", String(open));
        detailNode.hidden = !open;
      } },
    h("span", { class: `tool-icon${failed ? " is-failed" : ""}` }, icon(row.tool === "Bash" ? "terminal" : "tool", "icon small")),
    h("span", { class: "tool-title", text: gatewayText(row.title) || row.tool || t("chat.tool") }),
    h("span", { class: "tool-preview", text: preview }),
    row.text ? icon("chevron", "icon tiny tool-chevron") : null);
    return h("div", { class: "row-activity kind-step" }, toggle, detailNode);
  }

  function paintMessages() {
    const messages = older.merged(Array.isArray(detail.messages) ? detail.messages : []);
    const keep = new Set(messages.map((row) => row.id));
    for (const [id, node] of shownRows) {
      if (!keep.has(id)) {
        node.remove();
        shownRows.delete(id);
      }
    }
    let added = false;
    let previous = null;
    for (const row of messages) {
      let node = shownRows.get(row.id);
      if (node && node.dataset.text !== String(row.text || "")) {
        node.remove();
        node = null;
      }
      if (!node) {
        node = h("div", { class: "timeline-row", "data-role": row.role || "activity" }, messageNode(row));
        node.dataset.text = String(row.text || "");
        shownRows.set(row.id, node);
        added = true;
      }
      if (previous ? previous.nextSibling !== node : rowsNode.firstChild !== node) {
        if (previous) previous.after(node);
        else rowsNode.prepend(node);
      }
      previous = node;
    }
    emptyNode.hidden = messages.length > 0;
    emptyNode.textContent = messages.length ? "" : t("claude.empty");
    if (added) toBottom(false);
  }

  // One card per pending approval, in the chat screen's approval style. A question of the agent's
  // (AskUserQuestion) is answered with its options or in words.
  function requestCard(req) {
    const question = req.tool === "AskUserQuestion" || req.needsInput;
    const message = h("p", { class: "request-error", role: "alert", "data-testid": "request-error" });
    const body = h("div", { class: "request-body" });
    const actions = h("div", { class: "request-actions" });
    const title = question ? t("claude.questionTitle") : t("claude.approvalTitle", { tool: req.tool || t("chat.tool") });
    const node = h("section", { class: `request-card request-${question ? "question" : "command"}`,
      "data-request-id": req.id, "data-testid": "request-card", "aria-label": title },
    h("header", { class: "request-head" }, h("span", { class: "request-icon" }, icon(question ? "thought" : "terminal")),
      h("span", { class: "request-title", text: title })), body, message, actions);
    // One id per answer: a lost answer is repeated with it, a refused one gets a new id.
    let answerId = null;
    const enable = (on, button) => {
      for (const control of node.querySelectorAll("button, textarea")) control.disabled = !on;
      button.classList.toggle("is-pressed", !on);
    };
    const answer = async (decision, extra, button) => {
      const body = { sessionId: chat.id, requestId: req.id, decision, ...extra };
      const same = answerId && JSON.stringify(answerId.body) === JSON.stringify(body);
      if (!same) answerId = { id: claudeRequestId(), body };
      message.textContent = "";
      enable(false, button);
      try {
        const outcome = await request(`${CLAUDE_API}/respond`, { method: "POST", timeout: 30000,
          body: { ...body, id: answerId.id } });
        if (outcome && outcome.status === "unknown") {
          // Not known to have reached the CLI: said so, and not answered again from here.
          message.textContent = gatewayText(outcome.message) || t("claude.unknown");
        } else if (outcome && outcome.status === "blocked") {
          message.textContent = gatewayText(outcome.message) || t("claude.unknown");
          answerId = null;
          enable(true, button);
        } else {
          answered.add(req.id);
          node.classList.add("is-answered");
        }
        load();
      } catch (error) {
        const refused = error instanceof GatewayError && !error.network;
        message.textContent = refused ? error.message : t("error.network");
        if (refused) answerId = null;
        enable(true, button);
      }
    };
    const button = (label, style, testid, onclick) => {
      const b = h("button", { type: "button", class: `request-button ${style}`, "data-testid": testid, text: label });
      b.addEventListener("click", () => onclick(b));
      return b;
    };
    const input = req.input || {};
    if (question) {
      const fields = [];
      for (const [index, q] of (Array.isArray(input.questions) ? input.questions : []).entries()) {
        const key = q.id || q.question || String(index);
        const field = h("div", { class: "question" });
        if (q.header) field.append(h("p", { class: "question-header", text: q.header }));
        field.append(h("p", { class: "question-text", text: q.question || "" }));
        const options = Array.isArray(q.options) ? q.options : [];
        const area = h("textarea", { class: "question-input", rows: 2, "aria-label": q.question || t("request.question"),
          placeholder: t(options.length ? "request.otherAnswer" : "request.answerPlaceholder") });
        if (options.length) {
          const chips = h("div", { class: "question-options", role: "radiogroup" });
          for (const option of options) {
            const chip = h("button", { type: "button", class: "option-chip", role: "radio", "aria-checked": "false",
              onclick: () => {
                for (const other of chips.children) other.setAttribute("aria-checked", "false");
                chip.setAttribute("aria-checked", "true");
                area.value = option.label;
              } },
            h("span", { class: "option-label", text: option.label }),
            option.description ? h("span", { class: "option-description", text: option.description }) : null);
            chips.append(chip);
          }
          field.append(chips);
        }
        field.append(area);
        fields.push({ key, area });
        body.append(field);
      }
      actions.append(button(t("request.submitAnswer"), "primary", "request-submit", (b) => {
        const answers = {};
        for (const { key, area } of fields) {
          if (!area.value.trim()) {
            message.textContent = t("request.answerAll");
            area.focus();
            return;
          }
          answers[key] = { answers: [area.value.trim()] };
        }
        answer("accept", { answers }, b);
      }), button(t("claude.decline"), "secondary", "request-decline", (b) => answer("decline", {}, b)));
    } else {
      const shown = input.command || input.file_path || input.path || JSON.stringify(input, null, 2);
      if (shown && shown !== "{}") body.append(h("pre", { class: "request-code", text: String(shown) }));
      if (input.description) body.append(h("p", { class: "request-meta", text: input.description }));
      actions.append(button(t("claude.allow"), "primary", "request-accept", (b) => answer("accept", {}, b)),
        button(t("claude.decline"), "secondary", "request-decline", (b) => answer("decline", {}, b)));
    }
    return node;
  }

  function paintRequests() {
    const open = pendingRequests();
    const existing = new Map([...requestsNode.children].map((node) => [node.dataset.requestId, node]));
    for (const [id, node] of existing) if (!open.some((req) => req.id === id)) node.remove();
    for (const req of open) if (!existing.has(req.id)) requestsNode.append(requestCard(req));
    requestsNode.hidden = open.length === 0;
  }

  function paintBanner() {
    const notice = gatewayText(detail.notice || "");
    banner.replaceChildren();
    if (continued()) {
      banner.hidden = !notice;
      if (notice) banner.append(h("p", { class: "banner-text", "data-testid": "claude-notice", text: notice }));
      return;
    }
    banner.hidden = false;
    banner.append(h("p", { class: "banner-text", "data-testid": "claude-banner-text",
      text: notice || (capabilities().resume ? t("claude.body") : t("claude.cannotContinue")) }));
    if (capabilities().resume) {
      // A chat saved in full access continues in it only when the person says so, on this button.
      const full = session().permissionMode === "bypassPermissions";
      if (full) banner.append(h("p", { class: "banner-text", "data-testid": "claude-full-access", text: t("claude.fullAccess") }));
      banner.append(h("button", { type: "button", class: "banner-button", "data-testid": "claude-continue",
        text: working ? t("claude.continuing") : t(full ? "claude.continueFull" : "claude.continue"), disabled: working,
        onclick: () => resume(full) }));
    }
  }

  function paint() {
    const s = session();
    titleNode.textContent = gatewayText(s.title || chat.title) || t("chat.untitled");
    subtitleNode.replaceChildren(agentMark({ agent: "claude" }), " ", folderName(s.cwd || chat.cwd) || t("list.noProject"));
    const on = continued();
    const tone = !detail ? "wait" : on ? "on" : "off";
    connection.className = `connection-pill tone-${tone}`;
    connection.dataset.state = tone;
    banner.className = `chat-banner tone-${on ? "on" : "off"}`;
    connectionText.textContent = !detail ? t("claude.loading") : on ? t("claude.connected") : t("claude.notContinued");
    settingsButton.hidden = !on;
    if (!detail) {
      errorNote.textContent = readProblem;
      return;
    }
    paintBanner();
    paintMessages();
    paintRequests();
    const running = s.status === "active" && pendingRequests().length === 0;
    workingNode.hidden = !running;
    const canSend = on && capabilities().send !== false && !running && pendingRequests().length === 0;
    input.disabled = !on;
    // Repeating a message whose answer was lost is always safe: the gateway answers it from its
    // record, so that retry is open even while the chat is busy.
    const retry = Boolean(outgoing) && outgoing.text === input.value.trim();
    sendButton.disabled = working || !(canSend || (on && retry)) || !input.value.trim();
    stopButton.hidden = !(on && capabilities().stop && s.status === "active");
    stopButton.disabled = working;
    readOnlyNote.textContent = !on ? t("claude.readOnly") : running || pendingRequests().length ? t("claude.waitTurn") : "";
    readOnlyNote.hidden = !readOnlyNote.textContent;
    errorNote.textContent = problem || readProblem;
    errorNote.hidden = !errorNote.textContent;
  }

  // ---- writing --------------------------------------------------------------------------------

  // One write; answers "ok" when the gateway took it, "refused" when it did not (its reason is
  // shown), "lost" when no answer came back, and "unknown" for an outcome the gateway could not
  // confirm: that one is shown as it is worded and not sent again by this screen.
  async function write(op, body) {
    working = true;
    problem = "";
    paint();
    try {
      const outcome = await request(`${CLAUDE_API}/${op}`, { method: "POST", body: { sessionId: chat.id, ...body },
        timeout: 60000 });
      if (outcome && outcome.status === "unknown") {
        problem = gatewayText(outcome.message) || t("claude.unknown");
        return "unknown";
      }
      // Held back (the chat is busy): nothing was sent, and the text stays for later.
      if (outcome && outcome.status === "blocked") {
        problem = gatewayText(outcome.message) || t("claude.waitTurn");
        return "refused";
      }
      return "ok";
    } catch (error) {
      const refused = error instanceof GatewayError && !error.network;
      problem = refused ? error.message : t(op === "send" ? "claude.lost" : "error.network");
      return refused ? "refused" : "lost";
    } finally {
      working = false;
      paint();
      load();
    }
  }

  async function resume(confirmed) {
    await write("resume", { id: claudeRequestId(), ...(confirmed ? { confirmed: true } : {}) });
  }

  async function send() {
    const text = input.value.trim();
    if (!text || working) return;
    const files = references.body();
    const same = outgoing && outgoing.text === text && outgoing.files === JSON.stringify(files);
    if (!same) outgoing = { id: claudeRequestId(), text, files: JSON.stringify(files) };
    const result = await write("send", { id: outgoing.id, text, ...files });
    // A lost answer keeps the text and its id: sending again repeats the same request.
    if (result === "lost") return;
    outgoing = null;
    if (result !== "refused") {
      input.value = "";
      references.clear();
      toBottom(true);
    }
    paint();
  }

  async function stop() {
    await write("stop", { id: claudeRequestId() });
  }

  paint();
  load();

  return {
    attachReference: (ref) => references.add(ref),
    close() {
      closed = true;
      clearTimeout(timer);
      document.body.classList.remove("in-chat");
    },
  };
}
