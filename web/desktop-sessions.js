// The chat list: every chat of the computer (and its SSH hosts) with title, project, time and
// what it is doing; search, pull to refresh, more rows on scroll, and kept current while shown by
// asking the gateway for the listed chats' activity every few seconds.
import { gatewayText, t } from "/i18n.js";
import { h, icon, relativeTime, sheet } from "/presentation.js";
import { GatewayError, query, request } from "/host.js";
import { ACTIVITY_LABEL_KEYS, activityOf, waitingOn } from "/activity.js";
import { keepList, lastList, savedTime } from "/list-sync.js";

const PAGE = 100;
const ACTIVITY_EVERY_MS = 4000;
const LIST_EVERY_MS = 30000;
const PULL_TRIGGER = 70;

// A press held still for half a second, or the context menu (a long press on some phones, the
// menu key, a right click), calls `action` instead of the tap that would follow it.
const LONG_PRESS_MS = 500;
const longPressed = new WeakSet();  // rows whose press became a long press: the tap after it is not one
function onLongPress(node, action) {
  let timer = 0;
  let start = null;
  let firedAt = 0;
  const cancel = () => {
    clearTimeout(timer);
    start = null;
  };
  const fire = () => {
    cancel();
    firedAt = Date.now();
    longPressed.add(node);
    action();
  };
  node.addEventListener("pointerdown", (event) => {
    longPressed.delete(node);
    if (event.button !== 0) return;
    start = { x: event.clientX, y: event.clientY };
    timer = setTimeout(fire, LONG_PRESS_MS);
  });
  node.addEventListener("pointermove", (event) => {
    if (start && Math.hypot(event.clientX - start.x, event.clientY - start.y) > 10) cancel();
  });
  for (const type of ["pointerup", "pointercancel", "pointerleave"]) node.addEventListener(type, cancel);
  node.addEventListener("keydown", () => longPressed.delete(node));
  // A phone's own long press may also raise the context menu: one press shows the details once.
  node.addEventListener("contextmenu", (event) => {
    event.preventDefault();
    if (Date.now() - firedAt > 1000) fire();
  });
}
function pressedLong(node) {
  const was = longPressed.has(node);
  longPressed.delete(node);
  return was;
}

export function mountChatList(ctx, { sessions: early } = {}) {
  let rows = [];
  let activity = new Map();      // host\nid → activity row
  let searchText = "";
  let loading = false;
  let loadedOnce = false;
  let more = false;
  let problem = null;            // text shown above the list when the gateway cannot be reached
  let savedAt = 0;               // the rows shown are the ones kept on this phone at that time
  let unavailable = [];
  let paused = false;
  let timers = [];
  let generation = 0;
  let activityBusy = false;
  let activityKnown = false;     // the first activity answer came: until then rows say "checking"
  const pending = new Map();     // host\nid → { waiting, at } for running chats, from their views
  let showArchived = false;      // the archived chats instead of the others (features/archive.js)
  let claude = [];               // Claude Code rows (claude-chats.js), listed with the Codex ones
  let claudeProblem = null;
  let agent = "all";             // the agent filter: all, codex or claude
  const agents = () => enabledAgents(ctx.state());
  const filterNode = h("div", { class: "agent-filter-slot" });

  const eyebrowText = h("span", { "data-testid": "gateway-status" });
  const eyebrowDot = h("span", { class: "status-dot", "aria-hidden": "true" });
  const newChat = h("button", { type: "button", class: "new-chat-button", "data-testid": "new-chat",
    "aria-label": t("list.newChat"), text: "+", onclick: async () => {
      const { openNewChat } = await import("/project-picker.js");
      openNewChat(ctx, { catalogChat: rows.find((row) => (row.host || "local") === "local" && !row.archived) || null });
    } });
  const header = h("header", { class: "large-header" },
    h("p", { class: "header-eyebrow" }, eyebrowDot, eyebrowText),
    h("h1", { class: "large-title", text: t("shell.chats") }), newChat);

  const search = h("input", {
    type: "search",
    class: "search-input",
    enterkeyhint: "search",
    autocomplete: "off",
    "data-testid": "chat-search",
    "aria-label": t("list.search"),
    placeholder: t("list.search"),
  });
  let searchTimer = 0;
  search.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      searchText = search.value.trim();
      load({ reset: true });
    }, 250);
  });
  search.addEventListener("keydown", (event) => {
    if (event.key === "Enter") search.blur();
  });
  const searchBar = h("label", { class: "search-bar" }, icon("search", "icon search-icon"), search);
  const filter = archiveFilter((on) => {
    showArchived = on;
    load({ reset: true });
  });
  const filters = h("div", { class: "list-filters" }, filter);

  const pull = h("div", { class: "pull-indicator", "aria-hidden": "true" }, icon("refresh", "icon pull-icon"));
  const notice = h("div", { class: "list-notice", role: "status" });
  const listNode = h("section", { class: "chat-list", id: "chat-list", "data-testid": "chat-list",
    "aria-busy": "true" });
  const footer = h("div", { class: "list-footer" });

  // ---- loading ----------------------------------------------------------------------------------

  function key(row) {
    return `${row.host || "local"}\n${row.id}`;
  }

  async function fetchPage(offset) {
    return request(`/api/sessions${query({ q: searchText, offset: offset || undefined,
      archived: showArchived ? "true" : undefined })}`, { timeout: 20000 });
  }

  // A failing Claude Code list leaves the Codex one as it is, with a quiet note.
  async function loadClaude() {
    if (!agents().includes("claude")) {
      claude = [];
      return;
    }
    try {
      claude = await claudeRows();
      claudeProblem = null;
    } catch (error) {
      claudeProblem = error instanceof GatewayError ? error.message : t("error.network");
    }
    if (!paused) paint();
  }

  async function load({ reset = false, append = false, initial = null } = {}) {
    if (!append) loadClaude();
    const mine = ++generation;
    loading = true;
    if (reset) {
      more = false;
      listNode.setAttribute("aria-busy", "true");
    }
    paint();
    try {
      const answer = await (initial ? initial.catch(() => fetchPage(0)) : fetchPage(append ? rows.length : 0));
      if (mine !== generation) return;
      const fresh = Array.isArray(answer.sessions) ? answer.sessions : [];
      more = fresh.length >= PAGE;
      const page = fresh.slice(0, PAGE);
      if (append) {
        const seen = new Set(rows.map(key));
        rows = rows.concat(page.filter((row) => !seen.has(key(row))));
      } else {
        rows = page;
      }
      unavailable = Array.isArray(answer.unavailableHosts) ? answer.unavailableHosts : [];
      problem = null;
      loadedOnce = true;
      savedAt = 0;
      if (!searchText && !append && !showArchived) keepList(page, (ctx.state().computer || {}).name);
    } catch (error) {
      if (mine !== generation) return;
      problem = error instanceof GatewayError ? error.message : t("error.network");
      // Without the gateway the list it answered last time is shown, marked as such.
      const saved = !loadedOnce && !searchText && (!(error instanceof GatewayError) || error.network) ? lastList() : null;
      if (saved) {
        rows = saved.sessions;
        savedAt = saved.at;
        loadedOnce = true;
      }
    } finally {
      if (mine === generation) {
        loading = false;
        listNode.setAttribute("aria-busy", "false");
        paint();
      }
    }
    refreshActivity();
  }

  async function refreshActivity() {
    if (activityBusy || paused || !rows.length) return;
    const hosts = {};
    for (const row of rows.slice(0, 500)) {
      const host = row.host || "local";
      if (!hosts[host]) {
        if (Object.keys(hosts).length >= 20) continue;
        hosts[host] = [];
      }
      hosts[host].push(row.id);
    }
    activityBusy = true;
    try {
      const answer = await request("/api/activity", { method: "POST", body: { hosts }, timeout: 15000 });
      const next = new Map();
      for (const item of answer.sessions || []) next.set(key(item), item);
      activity = next;
      activityKnown = true;
      problem = null;
      paint();
      checkPending();
    } catch (error) {
      if (error instanceof GatewayError && error.network) {
        problem = t("error.network");
        paint();
      }
    } finally {
      activityBusy = false;
    }
  }

  // An activity row tells running from idle but not whether the turn waits for the user; the view
  // of a running chat does (its pending requests). Asked for a few running chats, not too often.
  async function checkPending() {
    const now = Date.now();
    const due = rows.filter((row) => {
      const live = activity.get(key(row));
      if (!live || !live.connected || live.status !== "active") {
        pending.delete(key(row));
        return false;
      }
      const known = pending.get(key(row));
      return !known || now - known.at > 10000;
    }).slice(0, 8);
    await Promise.all(due.map(async (row) => {
      try {
        const host = row.host && row.host !== "local" ? row.host : undefined;
        const view = await request(`/api/sessions/${encodeURIComponent(row.id)}${query({ host })}`, { timeout: 15000 });
        const counts = waitingOn(view.requests);
        pending.set(key(row), { ...counts, waiting: counts.approvals + counts.answers > 0, at: Date.now() });
      } catch {
        pending.set(key(row), { waiting: false, approvals: 0, answers: 0, at: Date.now() });
      }
    }));
    if (due.length && !paused) paint();
  }

  // ---- painting ---------------------------------------------------------------------------------

  function rowActivity(row) {
    const live = activity.get(key(row));
    if (!live) return activityKnown ? "idle" : "loading";
    const known = pending.get(key(row));
    return activityOf({ status: live.status, turnStatus: live.turnStatus, requests: known && known.waiting ? [1] : [] });
  }

  function rowNode(row) {
    const live = activity.get(key(row));
    const state = row.agent === "claude" ? claudeActivity(row) : rowActivity(row);
    const recency = (live && live.recency) || row.recency || 0;
    const known = pending.get(key(row));
    // A turn waiting on the user says what it waits for, and how many, when its view told.
    const on = state === "waiting" && known && known.waiting ? (known.approvals ? "approval" : "answers") : "";
    const label = on ? t(`activity.${on}`, { n: on === "approval" ? known.approvals : known.answers })
      : ACTIVITY_LABEL_KEYS[state] ? t(ACTIVITY_LABEL_KEYS[state]) : "";
    const project = gatewayText(row.projectName) || "";
    const host = row.host && row.host !== "local" ? row.hostLabel || row.host : "";
    const meta = [project, host].filter(Boolean);
    const title = gatewayText(row.title) || t("chat.untitled");
    const node = h("button", {
      type: "button",
      class: `chat-row activity-${state}`,
      "data-testid": "chat-row",
      "data-id": row.id,
      "data-activity": state,
      "data-waiting": on || null,
      onclick: () => {
        if (!pressedLong(node)) ctx.openChat(row);
      },
    },
    h("span", { class: "chat-avatar", "aria-hidden": "true" },
      h("span", { class: "chat-avatar-letter", text: initial(project || row.title) }),
      h("span", { class: "chat-avatar-badge" })),
    h("span", { class: "chat-row-body" },
      h("span", { class: "chat-row-top" },
        h("span", { class: "chat-row-title", "data-testid": "chat-title", text: title }),
        h("span", { class: "chat-row-time", text: relativeTime(recency) })),
      h("span", { class: "chat-row-bottom" },
        h("span", { class: "chat-row-meta", text: meta.length ? meta.join(" · ") : t("list.noProject") }),
        label ? h("span", { class: `activity-pill pill-${state}${on ? ` pill-${on}` : ""}`, "data-testid": "chat-activity",
          text: label }) : null,
        row.access && row.access.source === "cli" ? h("span", { class: "cli-mark", "data-testid": "cli-mark", text: t("cli.mark") }) : null,
        row.vantryPinned ? h("span", { class: "pin-mark", text: t("list.pinned") }) : null,
        agents().length > 1 || row.agent ? agentMark(row) : null)));
    // The whole title is the row's accessible name; on screen it shows on two lines at most, and a
    // long press (or the context menu key) shows it in full with the chat's project.
    onLongPress(node, () => showDetails(row, title, meta.length ? meta.join(" · ") : t("list.noProject")));
    return swipeToArchive(node, row, { archived: showArchived, onChanged: () => load({ reset: true }) });
  }

  function showDetails(row, title, meta) {
    sheet(t("list.titleSheet"), (close) => h("div", { class: "sheet-body chat-details" },
      h("p", { class: "chat-details-title", "data-testid": "chat-full-title", text: title }),
      h("p", { class: "chat-details-meta", text: meta }),
      h("button", { type: "button", class: "primary-button", "data-testid": "chat-details-open", text: t("list.open"),
        onclick: () => {
          close();
          ctx.openChat(row);
        } })), { testid: "chat-details" });
  }

  function initial(text) {
    const first = String(text || "").trim().match(/^./u);
    return first ? first[0].toUpperCase() : "·";
  }

  function skeleton() {
    return Array.from({ length: 6 }, () => h("div", { class: "chat-row skeleton", "aria-hidden": "true" },
      h("span", { class: "chat-avatar" }),
      h("span", { class: "chat-row-body" }, h("span", { class: "skeleton-line wide" }),
        h("span", { class: "skeleton-line" }))));
  }

  function paint() {
    const ok = !problem;
    eyebrowDot.classList.toggle("is-off", !ok);
    const computer = (ctx.state().computer && ctx.state().computer.name) || "";
    const status = ok ? t("shell.connected") : t("list.gatewayUnreachable");
    eyebrowText.textContent = computer ? `${computer} · ${status}` : status;

    notice.replaceChildren();
    if (savedAt) {
      notice.append(h("p", { class: "notice notice-warn", "data-testid": "offline-note",
        text: t("offline.listNote", { time: savedTime(savedAt) }) }));
    } else if (problem && loadedOnce) notice.append(h("p", { class: "notice notice-warn", text: problem }));
    if (claudeProblem) {
      notice.append(h("p", { class: "notice", "data-testid": "claude-list-problem",
        text: t("claude.listFailed", { error: claudeProblem }) }));
    }
    filterNode.replaceChildren(agents().length > 1 ? agentFilter(agents(), agent, (choice) => {
      agent = choice;
      paint();
    }) : "");
    const shown = mergeAgentRows(rows, showArchived ? [] : claude, { agent, search: searchText });
    for (const host of unavailable) {
      const label = t("list.hostUnavailable", { host: gatewayText(host.label) || host.host });
      notice.append(h("p", { class: "notice", "data-testid": "host-unavailable",
        text: host.error ? `${label}：${gatewayText(host.error)}` : label }));
    }

    if (!loadedOnce && loading) {
      listNode.replaceChildren(...skeleton());
    } else if (!loadedOnce && problem) {
      listNode.replaceChildren(emptyState("alert", t("list.loadFailed"), problem, t("list.retry"), () => load({ reset: true })));
    } else if (!shown.length && unavailable.length && !searchText) {
      listNode.replaceChildren(emptyState("computer", t("list.unreadableTitle"), t("list.unreadableBody"),
        t("list.retry"), () => load({ reset: true })));
    } else if (!shown.length && showArchived && !searchText) {
      listNode.replaceChildren(emptyState("chats", t("archive.emptyTitle"), t("archive.emptyBody")));
    } else if (!shown.length) {
      listNode.replaceChildren(searchText
        ? emptyState("search", t("list.noMatches"), t("list.noMatchesBody", { q: searchText }))
        : emptyState("chats", t("list.emptyTitle"), t("list.emptyBody")));
    } else {
      listNode.replaceChildren(...groups(shown).map((group) => h("section", { class: "chat-section",
        "data-testid": "chat-group", "data-group": group.key },
      h("h2", { class: "chat-section-title", text: group.name }),
      h("div", { class: "group chat-group" }, group.rows.map(rowNode)))));
    }
    footer.replaceChildren();
    if (loadedOnce && more) {
      footer.append(h("button", { type: "button", class: "link-button", text: loading ? t("list.loading") : t("list.more"),
        onclick: () => load({ append: true }) }));
    }
  }

  // Pinned chats first, then one group per project in the order the list shows them.
  function groups(rows) {
    const pinned = rows.filter((row) => row.vantryPinned);
    const out = pinned.length ? [{ key: "pinned", name: t("list.pinned"), rows: pinned }] : [];
    const byProject = new Map();
    for (const row of rows) {
      if (row.vantryPinned) continue;
      const id = `${row.host || "local"}|${row.projectKey || "unassigned"}`;
      if (!byProject.has(id)) {
        byProject.set(id, { key: id, name: gatewayText(row.projectName) || t("list.noProject"), rows: [] });
        out.push(byProject.get(id));
      }
      byProject.get(id).rows.push(row);
    }
    return out;
  }

  function emptyState(iconName, title, body, action, onAction) {
    return h("div", { class: "empty-state", "data-testid": "chat-list-empty" },
      h("div", { class: "empty-badge" }, icon(iconName, "icon icon-large")),
      h("h2", { class: "empty-title", text: title }),
      h("p", { class: "empty-body", text: body }),
      action ? h("button", { type: "button", class: "secondary-button compact", text: action, onclick: onAction }) : null);
  }

  // ---- pull to refresh and endless scroll -------------------------------------------------------

  let pullStart = null;
  let pullDistance = 0;
  function onTouchStart(event) {
    if (paused || window.scrollY > 0 || event.touches.length !== 1) return;
    pullStart = event.touches[0].clientY;
    pullDistance = 0;
  }
  function onTouchMove(event) {
    if (pullStart === null) return;
    pullDistance = Math.max(0, event.touches[0].clientY - pullStart);
    if (window.scrollY > 0) pullDistance = 0;
    const shown = Math.min(PULL_TRIGGER * 1.4, pullDistance * 0.6);
    pull.style.height = `${shown}px`;
    pull.classList.toggle("is-armed", shown >= PULL_TRIGGER * 0.6);
    pull.style.setProperty("--pull-turn", `${Math.round(shown * 4)}deg`);
  }
  function onTouchEnd() {
    if (pullStart === null) return;
    const armed = pull.classList.contains("is-armed");
    pullStart = null;
    if (armed) {
      pull.classList.add("is-refreshing");
      refreshNow().finally(() => {
        pull.classList.remove("is-refreshing", "is-armed");
        pull.style.height = "0px";
      });
    } else {
      pull.style.height = "0px";
    }
  }
  function onScroll() {
    if (paused || loading || !more) return;
    if (window.innerHeight + window.scrollY > document.body.scrollHeight - 400) load({ append: true });
  }
  function onVisible() {
    if (document.visibilityState === "visible" && !paused) refreshNow();
  }

  async function refreshNow() {
    await load({});
  }

  function startTimers() {
    stopTimers();
    timers.push(setInterval(() => {
      if (document.visibilityState !== "visible") return;
      refreshActivity();
      // Working Claude Code rows are read again on their own (features/claude-screens.js).
      refreshClaudeActivity(claude).then((changed) => {
        if (changed && !paused) paint();
      });
    }, ACTIVITY_EVERY_MS));
    timers.push(setInterval(() => {
      if (document.visibilityState === "visible" && !loading) load({});
    }, LIST_EVERY_MS));
  }
  function stopTimers() {
    timers.forEach(clearInterval);
    timers = [];
  }
  function listen(on) {
    const method = on ? "addEventListener" : "removeEventListener";
    window[method]("touchstart", onTouchStart, { passive: true });
    window[method]("touchmove", onTouchMove, { passive: true });
    window[method]("touchend", onTouchEnd);
    window[method]("scroll", onScroll, { passive: true });
    window[method]("online", refreshNow);
    document[method]("visibilitychange", onVisible);
  }

  let scrollY = 0;
  listen(true);
  startTimers();
  load({ reset: true, initial: early || null });

  return {
    nodes: () => {
      requestAnimationFrame(() => window.scrollTo(0, scrollY));
      return [pull, header, searchBar, filters, filterNode, notice, listNode, footer];
    },
    find: (id, host) => rows.concat(claude).find((row) => row.id === id && (row.host || "local") === (host || "local")) || null,
    pause: () => {
      if (paused) return;
      scrollY = window.scrollY;
      paused = true;
      stopTimers();
      listen(false);
    },
    resume: () => {
      if (!paused) return;
      paused = false;
      // A request answered in a chat just left must not keep showing here: its view is asked again.
      pending.clear();
      listen(true);
      startTimers();
      load({});
    },
    relabel: () => {
      search.placeholder = t("list.search");
      search.setAttribute("aria-label", t("list.search"));
      header.querySelector(".large-title").textContent = t("shell.chats");
      filter.relabel();
      paint();
    },
    scrollTop: () => window.scrollTo({ top: 0, behavior: "smooth" }),
    destroy: () => {
      generation += 1;  // an answer still on its way is dropped, and not kept either
      paused = true;
      stopTimers();
      listen(false);
    },
  };
}
