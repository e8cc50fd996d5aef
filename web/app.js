// The phone application: the login screen, the signed-in shell (chats and settings) and the
// route to one chat. Everything shown is built with DOM calls; text from the gateway is always
// set as text, never as markup.
import { gatewayText, language, setLanguage, t } from "/i18n.js";
import { h, icon, iconButton, relativeTime, sheet, toast } from "/presentation.js";
import { chatPath, onSignedOut, request, setCsrf, setSignedInHint } from "/host.js";
import { addArchiveAction, mountChatList } from "/desktop-sessions.js";
import { renderSignedOut } from "/login.js";

let root;
let state;          // the last answer of GET /api/auth
let reloadState;    // () => Promise<state>
let prefetched;     // { sessions: Promise } started by the first script, used once
let tab = "chats";
let settingsPage = "main";  // "main", "devices" or "notifications"
let pairingRefusal = null;  // a refused QR sign-in, shown once on the login screen
let list = null;    // the mounted chat list, kept while a chat is open
let chatScreen = null;

function show(view) {
  closeWorkspace();
  if (chatScreen) {
    chatScreen.close();
    chatScreen = null;
  }
  root.replaceChildren(view);
}

async function refresh() {
  try {
    state = await reloadState();
  } catch {
    // keep the last state; the view shows what it knows
  }
  render();
}

// ---- Views --------------------------------------------------------------------------------------

function render() {
  document.body.classList.toggle("signed-in", Boolean(state.authenticated));
  setCsrf(state.csrf);
  setSignedInHint(Boolean(state.authenticated));
  if (state.authenticated) {
    route();
  } else {
    const screen = { state, show, refresh, pairingRefusal, signedIn: ({ sessions }) => {
      prefetched = { sessions };
      return refresh();
    } };
    renderSignedOut(screen);
    pairingRefusal = screen.pairingRefusal;
  }
}

function tabBar() {
  const item = (name, label) =>
    h(
      "button",
      {
        type: "button",
        class: `tab${tab === name ? " is-active" : ""}`,
        "aria-current": tab === name ? "page" : null,
        "data-testid": `tab-${name}`,
        onclick: () => {
          if (tab === name && name === "chats" && list) {
            list.scrollTop();
            return;
          }
          tab = name;
          settingsPage = "main";
          renderShell();
        },
      },
      icon(name, "icon tab-icon"),
      h("span", { class: "tab-label", text: label }),
    );
  return h("nav", { class: "tab-bar", "aria-label": t("app.name") }, item("chats", t("shell.chats")),
    item("settings", t("shell.settings")));
}

function row(label, value, testid) {
  return h("div", { class: "row", "data-testid": testid }, h("span", { class: "row-label", text: label }),
    h("span", { class: "row-value", text: value }));
}

function settingsView() {
  const computer = state.computer || {};
  const segment = (code) =>
    h("button", {
      type: "button",
      class: `segment${language() === code ? " is-active" : ""}`,
      "aria-pressed": language() === code ? "true" : "false",
      text: t(`language.${code}`),
      onclick: () => {
        setLanguage(code);
        if (list) list.relabel();
        renderShell();
      },
    });
  const logout = h("button", {
    type: "button",
    class: "row row-button danger",
    "data-testid": "logout",
    text: t("settings.logout"),
    onclick: async () => {
      logout.disabled = true;
      logout.textContent = t("settings.loggingOut");
      try {
        await request("/api/logout", { method: "POST", body: {} });
      } catch {
        // signed out or not, the state below tells
      }
      tab = "chats";
      dropList();
      await refresh();
    },
  });
  return [
    h("header", { class: "large-header" }, h("h1", { class: "large-title", text: t("shell.settings") })),
    h("section", { class: "group" },
      row(t("settings.computer"), computer.name || "—", "settings-computer"),
      row(t("settings.system"), computer.platform || "—"),
      row(t("settings.device"), t(state.trustedDevice ? "settings.trustedDevice" : "settings.browser")),
      row(t("settings.transport"), t(state.transport === "poll" ? "settings.transportPoll" : "settings.transportSse"))),
    h("section", { class: "group" },
      h("div", { class: "row" }, h("span", { class: "row-label", text: t("settings.language") }),
        h("div", { class: "segmented", role: "group" }, segment("zh"), segment("en")))),
    h("section", { class: "group" },
      h("button", {
        type: "button",
        class: "row row-link",
        "data-testid": "settings-devices",
        onclick: () => {
          settingsPage = "devices";
          renderShell();
        },
      }, h("span", { class: "row-label", text: t("devices.title") }), icon("chevron", "icon row-chevron")),
      h("button", {
        type: "button",
        class: "row row-link",
        "data-testid": "settings-notifications",
        onclick: () => {
          settingsPage = "notifications";
          renderShell();
        },
      }, h("span", { class: "row-label", text: t("notify.title") }), icon("chevron", "icon row-chevron"))),
    h("section", { class: "group" }, enterSendsRow()),
    h("section", { class: "group" }, logout),
    h("p", { class: "settings-note", text: t("settings.themeNote") }),
  ];
}

// The keyboard's Send key: a new line unless the user chose that it sends (read by the composer).
const ENTER_SENDS = "vantry.enterSends";
function enterSendsRow() {
  let on = false;
  try {
    on = localStorage.getItem(ENTER_SENDS) === "1";
  } catch {
    // private browsing: off
  }
  const toggle = h("input", { id: "setting-enter-sends", type: "checkbox", class: "switch", role: "switch",
    "data-testid": "setting-enter-sends", checked: on, onchange: () => {
      try {
        if (toggle.checked) localStorage.setItem(ENTER_SENDS, "1");
        else localStorage.removeItem(ENTER_SENDS);
      } catch {
        // kept for this page only
      }
    } });
  return h("label", { class: "toggle-row", for: "setting-enter-sends" },
    h("span", { class: "toggle-text" },
      h("span", { class: "toggle-title", text: t("settings.enterSends") }),
      h("span", { class: "toggle-hint", text: t("settings.enterSendsHint") })),
    toggle);
}

function dropList() {
  if (list) list.destroy();
  list = null;
}

function context() {
  return {
    state: () => state,
    transport: () => state.transport || "sse",
    openChat: (chat) => {
      const hash = chat.agent === "claude" ? `#/claude/${encodeURIComponent(chat.id)}`
        : `#/chat/${encodeURIComponent(chat.host || "local")}/${encodeURIComponent(chat.id)}`;
      const title = chat.title ? { title: chat.title, projectName: chat.projectName || "" } : null;
      history.pushState({ chat: true, title }, "", hash);
      route(title);
    },
    back: () => {
      if (history.state && history.state.chat) history.back();
      else {
        history.replaceState(null, "", location.pathname);
        route();
      }
    },
  };
}

function renderShell() {
  if (tab === "chats") {
    if (!list) {
      const sessions = prefetched && prefetched.sessions;
      prefetched = null;
      list = mountChatList(context(), { sessions });
      warmChatScreen();
    } else list.resume();
  } else if (list) list.pause();
  const main = h("main", { class: "shell-main" });
  if (tab === "chats") main.append(...list.nodes());
  else if (settingsPage === "devices") {
    main.append(...devicesView(() => {
      settingsPage = "main";
      renderShell();
    }));
  } else if (settingsPage === "notifications") {
    main.append(...notificationsView(() => {
      settingsPage = "main";
      renderShell();
    }));
  } else main.append(...settingsView());
  show(h("div", { class: "shell", "data-testid": "shell" }, main, tabBar()));
}

function parseRoute() {
  // A notification's link: "#" + chat id + "~" + host, kept as the chat's own route.
  const tapped = /^#([0-9a-f-]{36})~([^/]*)$/.exec(location.hash);
  if (tapped && decodeURIComponent(tapped[2]) === "desktop:claude") {
    // A Claude Code chat's notification opens its own screen.
    history.replaceState(null, "", `#/claude/${tapped[1]}`);
    return { host: "local", id: tapped[1], terminal: false, agent: "claude" };
  }
  if (tapped) {
    history.replaceState(null, "", `#/chat/${tapped[2] || "local"}/${tapped[1]}`);
    return { host: decodeURIComponent(tapped[2] || "local"), id: tapped[1], terminal: false };
  }
  const claude = /^#\/claude\/([0-9a-f-]{36})(\/terminal)?$/.exec(location.hash);
  if (claude) return { host: "local", id: claude[1], terminal: Boolean(claude[2]), agent: "claude" };
  const match = /^#\/chat\/([^/]+)\/([0-9a-f-]{36})(\/terminal)?$/.exec(location.hash);
  if (!match) return null;
  return { host: decodeURIComponent(match[1]), id: match[2], terminal: Boolean(match[3]) };
}

async function route(hint) {
  if (!state || !state.authenticated) return;
  const target = parseRoute();
  if (!target) {
    renderShell();
    return;
  }
  if (list) list.pause();
  const fromList = list && list.find(target.id, target.host);
  const saved = hint || (history.state && history.state.title) || null;
  const chat = { ...target, ...(saved || {}), ...(fromList || {}) };
  if (target.terminal) {
    const { openTerminal } = await import("/terminal-panel.js");
    if (!parseRoute()?.terminal) return;
    const screen = h("div", { class: "terminal-host" });
    show(screen);
    // A Claude Code chat's terminals are addressed through its own API base.
    if (target.agent === "claude") chat.apiBase = { path: "/api/desktop-sessions/claude", query: { sessionId: target.id } };
    chatScreen = openTerminal(screen, chat, { csrf: state.csrf });
    return;
  }
  if (target.agent === "claude") {
    // A Claude Code chat has its own screen (features/claude-chats.js, part of /desktop-sessions.js).
    const [{ openClaudeChat, claudeApiBase }] = await Promise.all([import("/desktop-sessions.js"), chatStyles()]);
    if (parseRoute()?.id !== target.id) return;
    const screen = h("div", { class: "chat-host" });
    show(screen);
    const claudeScreen = openClaudeChat(screen, { ...chat, agent: "claude" }, context());
    chatScreen = claudeScreen;
    // Its files and terminals are the Codex chat's screens, addressed through its own API base;
    // a file picked there is attached to its next message.
    addWorkspaceButton(screen, { ...chat, apiBase: claudeApiBase(target.id), attach: (ref) => claudeScreen.attachReference(ref) });
    addNotificationBell(screen, { ...chat, apiBase: claudeApiBase(target.id) });
    if (!state.passwordless) {
      const header = screen.querySelector(".chat-header");
      header.insertBefore(h("a", { class: "icon-button terminal-entry", "data-testid": "open-terminal",
        "aria-label": t("terminal.open"), title: t("terminal.open"), href: `#/claude/${target.id}/terminal` }, icon("terminal")),
      header.querySelector(".connection-pill"));
    }
    addHeaderMenu(screen);
    return;
  }
  const [{ openChat }] = await Promise.all([import("/timeline.js"), chatStyles()]);
  if (parseRoute()?.id !== target.id) return;
  const screen = h("div", { class: "chat-host" });
  show(screen);
  chatScreen = openChat(screen, chat, context());
  addWorkspaceButton(screen, chat);
  addSettingsButton(screen, chat);
  addNotificationBell(screen, chat);
  addSkillsPicker(screen, chat);
  addArchiveAction(screen, chat);
  // Terminals need the gateway's password protection; a passwordless gateway refuses them.
  if (!state.passwordless) {
    const entry = h("a", {
      class: "icon-button terminal-entry", "data-testid": "open-terminal", "aria-label": t("terminal.open"),
      title: t("terminal.open"), href: `#/chat/${encodeURIComponent(target.host)}/${target.id}/terminal`,
    }, icon("terminal"));
    const header = screen.querySelector(".chat-header");
    if (header) header.insertBefore(entry, header.querySelector(".connection-pill"));
    else screen.append(entry);
  }
  addHeaderMenu(screen);
}

// The chat screen's styles, applied when a chat is first opened.
let chatStylesLoading = null;
function chatStyles() {
  if (!chatStylesLoading) {
    chatStylesLoading = new Promise((resolve) => {
      const link = h("link", { rel: "stylesheet", href: "/workbench.css" });
      link.addEventListener("load", resolve);
      link.addEventListener("error", resolve);
      document.head.append(link);
    });
  }
  return chatStylesLoading;
}

// Once the list is shown and the link is idle, the chat screen's files are fetched but not run: its
// modules are parsed into the module map and its styles wait in the cache, so a chat opens without
// a round trip while the list's first seconds stay free for the person scrolling it. Running them
// (and restyling the page with the chat's styles) waits until a chat is opened.
const CHAT_MODULES = ["/timeline.js", "/markdown.js", "/message-actions.js", "/permissions.js", "/attachments.js"];
function warmChatScreen() {
  const idle = window.requestIdleCallback || ((fn) => setTimeout(fn, 1500));
  idle(() => {
    for (const href of CHAT_MODULES) document.head.append(h("link", { rel: "modulepreload", href }));
    document.head.append(h("link", { rel: "prefetch", as: "style", href: "/workbench.css" }));
    registerOfflineWorker();
  }, { timeout: 4000 });
}

// The offline worker keeps the page's own files (sw.js); its versioned address is in index.html.
// Registered once the first screen is shown, so it never competes with it for the link.
function registerOfflineWorker() {
  const src = document.querySelector('meta[name="offline-worker"]')?.dataset.vantrySrc;
  if (!src || !("serviceWorker" in navigator) || !window.isSecureContext) return;
  navigator.serviceWorker.register(src, { scope: "/" }).catch(() => {});
}

// Opened without the gateway (bootstrap.js): ask again when the network is back, and every few
// seconds meanwhile; the real login state then replaces the offline one.
function retryWhileOffline() {
  let busy = false;
  const retry = async () => {
    if (!state.offline || busy) return;
    busy = true;
    try {
      const next = await reloadState();
      state = next;
      if (list) dropList();
      render();
    } catch {
      // still unreachable
    } finally {
      busy = false;
    }
  };
  window.addEventListener("online", retry);
  setInterval(retry, 5000);
}

// The chat's workspace (files and changes): a button in the chat's header opens it over the chat.
let workspace = null;
function addWorkspaceButton(screen, chat) {
  const header = screen.querySelector(".chat-header");
  if (!header) return;
  const button = iconButton("folder", t("ws.open"), async () => {
    const { openWorkspace } = await import("/workbench.js");
    closeWorkspace();
    workspace = openWorkspace(chat, { csrf: state.csrf });
  }, { "data-testid": "open-workspace", class: "icon-button workspace-button" });
  header.insertBefore(button, header.querySelector(".connection-pill"));
}

function closeWorkspace() {
  if (workspace) workspace.close();
  workspace = null;
}

// ---- the chat header's "more" menu ----------------------------------------------------------------

// A phone's header has room for the back button, a readable title, the files button and the
// connection; the chat's other actions (its own rename-and-pin actions where the page has them,
// model and permissions, notifications, terminal) sit in a menu behind "⋯". They keep their own
// elements and handlers and show their names as text there.
const HEADER_MENU_ACTIONS = [".chat-menu-button", ".chat-settings-button", ".notify-bell-button", ".terminal-entry",
  ".archive-entry"];

function addHeaderMenu(screen) {
  const header = screen.querySelector(".chat-header");
  if (!header) return;
  const actions = HEADER_MENU_ACTIONS.map((selector) => header.querySelector(selector)).filter(Boolean);
  if (!actions.length) return;
  const menu = h("div", { class: "header-menu", id: "chat-header-menu", role: "menu", hidden: true,
    "aria-label": t("chat.more"), "data-testid": "chat-more-menu" });
  const more = iconButton("more", t("chat.more"), () => (menu.hidden ? open(true) : close(false)), {
    class: "icon-button header-more", "data-testid": "chat-more", "aria-haspopup": "menu",
    "aria-expanded": "false", "aria-controls": "chat-header-menu",
  });
  for (const action of actions) {
    action.classList.replace("icon-button", "header-menu-item");
    action.setAttribute("role", "menuitem");
    action.setAttribute("tabindex", "-1");
    action.removeAttribute("title");
    // An action drawn as a bare glyph gets an icon like the others.
    if (!action.querySelector(".icon")) action.replaceChildren(icon("edit"));
    action.insertBefore(h("span", { class: "header-menu-label", text: action.getAttribute("aria-label") }),
      action.querySelector(".menu-item-state"));
    action.removeAttribute("aria-label");
    menu.append(action);
  }
  const holder = h("div", { class: "header-more-holder" }, more, menu);
  header.append(holder);

  const items = () => [...menu.querySelectorAll("[role=menuitem]")];
  const outside = (event) => {
    if (!holder.contains(event.target)) close(false);
  };
  function open(focusFirst) {
    menu.hidden = false;
    more.setAttribute("aria-expanded", "true");
    document.addEventListener("pointerdown", outside, true);
    if (focusFirst) items()[0].focus();
  }
  function close(returnFocus) {
    if (menu.hidden) return;
    menu.hidden = true;
    more.setAttribute("aria-expanded", "false");
    document.removeEventListener("pointerdown", outside, true);
    if (returnFocus) more.focus();
  }
  // Choosing an action closes the menu; the action's own handler does the rest.
  menu.addEventListener("click", () => close(false));
  menu.addEventListener("keydown", (event) => {
    const list = items();
    const at = list.indexOf(document.activeElement);
    const step = { ArrowDown: 1, ArrowUp: -1 }[event.key];
    if (step) list[(at + step + list.length) % list.length].focus();
    else if (event.key === "Home") list[0].focus();
    else if (event.key === "End") list[list.length - 1].focus();
    else if (event.key === "Escape") close(true);
    else if (event.key === "Tab") close(false);
    else return;
    if (event.key !== "Tab") {
      event.preventDefault();
      event.stopPropagation();
    }
  });
  more.addEventListener("keydown", (event) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      open(true);
    } else if (event.key === "Escape" && !menu.hidden) {
      event.stopPropagation();
      close(true);
    }
  });
}

// ---- Entry --------------------------------------------------------------------------------------

export function start(initial, reload, early = {}) {
  root = document.getElementById("app");
  state = initial;
  reloadState = reload;
  prefetched = early;
  pairingRefusal = early.pairingRefusal ?? null;
  window.addEventListener("popstate", () => route());
  onSignedOut(() => {
    dropList();
    refresh();
  });
  if (state.offline) retryWhileOffline();
  render();
}
