// The chat's terminal screen: a shell in the chat's project shown with xterm.js over the terminal
// WebSocket, a key bar for the keys a phone keyboard lacks, paste and font size, and command jobs
// (run, watch, stop, run again). Typing is safe over a flaky link: every input carries its own id
// and stays queued until the gateway acknowledges it, so a reconnect re-sends it and the gateway
// types it at most once; output resumes from the last acknowledged message.
import { gatewayText, t } from "/i18n.js";
import { h } from "/presentation.js";
import { newId, request } from "/host.js";
import { apiPath as chatPath } from "/file-actions.js";

const FONT_KEY = "vantry.terminalFont";
const KNOWN_KEY = "vantry.terminals";

function loadScript(src) {
  return new Promise((resolve, reject) => {
    const existing = document.querySelector(`script[data-src="${src}"]`);
    if (existing) {
      if (existing.dataset.loaded) resolve();
      else existing.addEventListener("load", resolve);
      return;
    }
    const script = h("script", { src, "data-src": src });
    script.addEventListener("load", () => {
      script.dataset.loaded = "1";
      resolve();
    });
    script.addEventListener("error", reject);
    document.head.append(script);
  });
}

function loadStyle(href) {
  if (document.querySelector(`link[href="${href}"]`)) return;
  document.head.append(h("link", { rel: "stylesheet", href }));
}

function knownTerminals(chat) {
  try {
    const all = JSON.parse(localStorage.getItem(KNOWN_KEY) || "{}");
    return all[`${chat.host || "local"}/${chat.id}`] || [];
  } catch {
    return [];
  }
}

function remember(chat, ids) {
  try {
    const all = JSON.parse(localStorage.getItem(KNOWN_KEY) || "{}");
    all[`${chat.host || "local"}/${chat.id}`] = ids.slice(-8);
    localStorage.setItem(KNOWN_KEY, JSON.stringify(all));
  } catch {
    // private mode: the list lives as long as the page
  }
}

// xterm.js adds <style> elements of its own; the page's style policy admits them only with the
// page's nonce, which they get while the terminal builds its screen.
function withStyleNonce(build) {
  const nonce = document.querySelector('meta[name="vantry-style-nonce"]')?.content;
  if (!nonce) return build();
  const create = document.createElement;
  document.createElement = function createWithNonce(tag, options) {
    const node = create.call(document, tag, options);
    if (String(tag).toLowerCase() === "style") node.nonce = nonce;
    return node;
  };
  try {
    return build();
  } finally {
    document.createElement = create;
  }
}

// The screen's colours come from the page's theme variables (style.css), read when the screen is
// made and again whenever the system switches between light and dark.
const THEME_COLOURS = {
  background: "--term-bg", foreground: "--term-fg", cursor: "--term-cursor", cursorAccent: "--term-bg",
  selectionBackground: "--term-selection", black: "--term-black", red: "--term-red", green: "--term-green",
  yellow: "--term-yellow", blue: "--term-blue", magenta: "--term-magenta", cyan: "--term-cyan",
  white: "--term-white", brightBlack: "--term-bright-black", brightRed: "--term-bright-red",
  brightGreen: "--term-bright-green", brightYellow: "--term-bright-yellow", brightBlue: "--term-bright-blue",
  brightMagenta: "--term-bright-magenta", brightCyan: "--term-bright-cyan", brightWhite: "--term-bright-white",
};

export function terminalTheme(element = document.documentElement) {
  const style = getComputedStyle(element);
  const theme = {};
  for (const [key, variable] of Object.entries(THEME_COLOURS)) {
    const value = style.getPropertyValue(variable).trim();
    if (value) theme[key] = value;
  }
  return theme;
}

const KEYS = [
  ["Esc", "\x1b"], ["Tab", "\t"], ["Ctrl", null], ["←", "\x1b[D"], ["↑", "\x1b[A"], ["↓", "\x1b[B"],
  ["→", "\x1b[C"], ["|", "|"], ["~", "~"], ["/", "/"], ["-", "-"], ["$", "$"], ["&", "&"], [">", ">"],
];

// One terminal connection: the socket, the cursor of the last acknowledged output, and the inputs
// the gateway has not acknowledged yet.
class TerminalLink {
  constructor(chat, id, csrf, onState, onStatus) {
    Object.assign(this, { chat, id, csrf, onState, onStatus });
    this.cursor = 0;
    this.pending = new Map();  // inputId -> data, in order
    this.ws = null;
    this.closed = false;
    this.finished = false;
    this.retry = 0;
  }

  url() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    return scheme + "//" + location.host + chatPath(this.chat, "terminal", { id: this.id, after: this.cursor });
  }

  connect() {
    if (this.closed || this.finished) return;
    this.onStatus("connecting");
    const ws = new WebSocket(this.url(), ["terminal.v1", this.csrf]);
    this.ws = ws;
    ws.onopen = () => {
      this.retry = 0;
      this.onStatus("open");
      for (const [inputId, data] of this.pending) this.sendRaw({ action: "input", inputId, data });
    };
    ws.onmessage = (event) => {
      const message = JSON.parse(event.data);
      if (message.type === "state") {
        this.onState(message.value);
        this.cursor = message.value.cursor;
        this.sendRaw({ action: "rendered", seq: message.seq });
        if (!message.value.running) this.finished = true;
      } else if (message.type === "ack" && message.action === "input") {
        this.pending.delete(message.id);
      } else if (message.type === "error") {
        this.onStatus("error", message.message);
      }
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      if (this.closed || this.finished) {
        this.onStatus("closed");
        return;
      }
      this.onStatus("reconnecting");
      this.retry = Math.min(this.retry + 1, 5);
      setTimeout(() => this.connect(), 500 * this.retry);
    };
  }

  sendRaw(message) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(message));
  }

  type(data) {
    if (!data || this.finished) return;
    const inputId = newId();
    this.pending.set(inputId, data);
    this.sendRaw({ action: "input", inputId, data });
  }

  resize(cols, rows) {
    this.sendRaw({ action: "resize", requestId: newId(), cols, rows });
  }

  // Drops the socket now (as a lost link would); connect() resumes from the cursor.
  drop() {
    if (this.ws) this.ws.close();
  }

  close() {
    this.closed = true;
    if (this.ws) this.ws.close();
  }
}

export function openTerminal(container, chat, { csrf } = {}) {
  loadStyle("/vendor/xterm/xterm.css");
  let link = null;
  let term = null;
  let fit = null;
  let ctrl = false;
  let fontSize = Number(localStorage.getItem(FONT_KEY)) || 14;
  const status = h("span", { class: "terminal-status", "data-testid": "terminal-status" });
  const screen = h("div", { class: "terminal-screen", "data-testid": "terminal-screen" });
  const list = h("ul", { class: "terminal-list", "data-testid": "terminal-list" });
  const jobs = h("div", { class: "terminal-jobs" });

  const send = (data) => {
    if (!link) return;
    if (ctrl && data.length === 1) {
      const code = data.toUpperCase().charCodeAt(0);
      if (code >= 64 && code < 96) data = String.fromCharCode(code - 64);
      ctrl = false;
      ctrlButton.classList.remove("active");
    }
    link.type(data);
  };

  const keyButtons = KEYS.map(([label, data]) =>
    h("button", {
      type: "button", class: "terminal-key", "data-key": label, text: label,
      onclick: () => {
        if (data === null) {
          ctrl = !ctrl;
          ctrlButton.classList.toggle("active", ctrl);
        } else {
          send(data);
        }
        if (term) term.focus();
      },
    }));
  const ctrlButton = keyButtons[2];
  const pasteButton = h("button", {
    type: "button", class: "terminal-key", text: t("terminal.paste"),
    onclick: async () => {
      try {
        send(await navigator.clipboard.readText());
      } catch {
        status.textContent = t("terminal.pasteDenied");
      }
    },
  });
  const setFont = (size) => {
    fontSize = Math.max(10, Math.min(24, size));
    localStorage.setItem(FONT_KEY, String(fontSize));
    if (term) {
      term.options.fontSize = fontSize;
      refit();
    }
  };
  const refit = () => {
    if (!fit || !term || !link) return;
    fit.fit();
    link.resize(term.cols, term.rows);
  };

  const attach = async (id) => {
    if (link) link.close();
    await Promise.all([loadScript("/vendor/xterm/xterm.js"), loadScript("/vendor/xterm/addon-fit.js")]);
    if (term) term.dispose();
    term = new window.Terminal({ fontSize, convertEol: false, cursorBlink: true, theme: terminalTheme(screen) });
    fit = new window.FitAddon.FitAddon();
    term.loadAddon(fit);
    screen.replaceChildren();
    withStyleNonce(() => {
      term.open(screen);
      fit.fit();
    });
    term.onData(send);
    link = new TerminalLink(chat, id, csrf, (value) => {
      if (value.reset) term.reset();
      if (value.output) term.write(value.output);
      if (!value.running) status.textContent = gatewayText(value.message) || t("terminal.ended");
    }, (state, message) => {
      status.textContent = message || t(state === "open" ? "terminal.open.state" : `terminal.${state}`);
      status.dataset.state = state;
      if (state === "open") refit();
    });
    container.terminalLink = link;
    link.connect();
  };

  const open = async (id) => {
    const fresh = !id;
    id = id || newId();
    const cols = 80;
    const rows = 24;
    await request(chatPath(chat, "terminal"), { method: "POST", body: { action: "open", id, cols, rows } });
    if (fresh) remember(chat, [...knownTerminals(chat), id]);
    await attach(id);
    renderList();
  };

  const renderList = () => {
    list.replaceChildren(...knownTerminals(chat).map((id, index) =>
      h("li", {}, h("button", {
        type: "button", class: "link-button", text: `${t("terminal.shell")} ${index + 1}`,
        onclick: () => open(id).catch((error) => (status.textContent = error.message)),
      }))));
  };

  // Command jobs: one line, its output, stop and run again.
  const commandInput = h("input", { class: "terminal-command", "data-testid": "terminal-command",
    placeholder: t("terminal.commandPlaceholder") });
  const jobList = h("div", { class: "terminal-job-list" });
  const runJob = async (command) => {
    const id = newId();
    const output = h("pre", { class: "terminal-job-output" });
    const stop = h("button", { type: "button", class: "link-button", text: t("terminal.stop") });
    const again = h("button", { type: "button", class: "link-button", text: t("terminal.again"),
      onclick: () => runJob(command) });
    const line = h("div", { class: "terminal-job" }, h("code", { text: command }), stop, again, output);
    jobList.prepend(line);
    let cursor = 0;
    let done = false;
    stop.onclick = () => request(chatPath(chat, "terminal"), { method: "POST", body: { action: "stop", id } });
    const show = (value) => {
      output.textContent = value.reset ? value.output : output.textContent + value.output;
      cursor = value.cursor;
      done = !value.running;
      if (done) output.dataset.exit = String(value.exitCode);
    };
    try {
      show(await request(chatPath(chat, "terminal"), { method: "POST", body: { action: "start", id, command } }));
      while (!done && container.isConnected) {
        await new Promise((r) => setTimeout(r, 500));
        show(await request(chatPath(chat, "terminal", { id, after: cursor })));
      }
    } catch (error) {
      output.textContent += `\n${error.message}`;
    }
  };
  jobs.append(
    h("form", { class: "terminal-command-form", onsubmit: (event) => {
      event.preventDefault();
      const command = commandInput.value.trim();
      if (command) runJob(command);
      commandInput.value = "";
    } }, commandInput, h("button", { type: "submit", class: "button", text: t("terminal.run") })),
    jobList,
  );

  const view = h("section", { class: "terminal-view", "data-testid": "terminal-view" },
    h("header", { class: "terminal-header" },
      h("button", { type: "button", class: "link-button", text: t("terminal.back"), onclick: () => history.back() }),
      h("strong", { text: t("terminal.title") }),
      status,
      h("button", { type: "button", class: "terminal-key", text: "A-", onclick: () => setFont(fontSize - 1) }),
      h("button", { type: "button", class: "terminal-key", text: "A+", onclick: () => setFont(fontSize + 1) }),
      h("button", { type: "button", class: "button", "data-testid": "terminal-new", text: t("terminal.new"),
        onclick: () => open().catch((error) => (status.textContent = error.message)) })),
    screen,
    h("div", { class: "terminal-keys", "data-testid": "terminal-keys" }, ...keyButtons, pasteButton),
    list,
    jobs);
  container.replaceChildren(view);
  renderList();
  const onResize = () => refit();
  window.addEventListener("resize", onResize);
  const scheme = window.matchMedia("(prefers-color-scheme: dark)");
  const onScheme = () => {
    if (term) term.options.theme = terminalTheme(screen);
  };
  scheme.addEventListener("change", onScheme);
  return {
    close() {
      window.removeEventListener("resize", onResize);
      scheme.removeEventListener("change", onScheme);
      if (link) link.close();
      if (term) term.dispose();
    },
  };
}
