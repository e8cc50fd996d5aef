// The phone application: the login screen and the signed-in shell (chats and settings) that the
// chat features fill. Everything shown is built with DOM calls; text from the gateway is always
// set as text, never as markup.
import { language, setLanguage, t } from "/i18n.js";

const BLOCKED_MESSAGE = "此 IP 已被封禁，请在电脑网关 App 的“登录设备”中解除。";
const SVG_NS = "http://www.w3.org/2000/svg";

const ICONS = {
  chats:
    "M4 5.5A2.5 2.5 0 0 1 6.5 3h11A2.5 2.5 0 0 1 20 5.5v8a2.5 2.5 0 0 1-2.5 2.5H10l-4.2 3.6A.5.5 0 0 1 5 19.2V16h.5A1.5 1.5 0 0 1 4 14.5z",
  settings: {
    stroke: true,
    d: "M4 7h9M19 7h1M4 17h3M13 17h7M19 7a3 3 0 1 1-6 0 3 3 0 1 1 6 0M13 17a3 3 0 1 1-6 0 3 3 0 1 1 6 0",
  },
  eye: "M12 5c-5 0-9 4.5-10 7 1 2.5 5 7 10 7s9-4.5 10-7c-1-2.5-5-7-10-7zm0 11a4 4 0 1 1 0-8 4 4 0 0 1 0 8z",
  eyeOff:
    "M3.3 2.3 2 3.6l3 3C3.6 7.8 2.5 9.4 2 12c1 2.5 5 7 10 7 1.7 0 3.2-.5 4.5-1.2l3.9 3.9 1.3-1.3zM12 16a4 4 0 0 1-4-4c0-.6.1-1.1.4-1.6l5.2 5.2c-.5.3-1 .4-1.6.4zm0-11c-1.3 0-2.5.3-3.6.8l2 2c.5-.2 1-.3 1.6-.3a4 4 0 0 1 4 4c0 .6-.1 1.1-.3 1.6l3.1 3.1C20.4 14.9 21.5 13.4 22 12c-1-2.5-5-7-10-7z",
  shield:
    "M12 2 4 5v6c0 5 3.4 9.4 8 11 4.6-1.6 8-6 8-11V5zm-1 5h2v6h-2zm0 8h2v2h-2z",
  computer: "M4 5h16a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1h-6v2h3v2H7v-2h3v-2H4a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1zm1 2v8h14V7z",
};

let root;
let state;          // the last answer of GET /api/auth
let reloadState;    // () => Promise<state>
let tab = "chats";

// ---- Small DOM helpers --------------------------------------------------------------------------

function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "class") node.className = value;
    else if (name === "text") node.textContent = value;
    else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function icon(name, className = "icon") {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", `${className} icon-${name}`);
  const shape = typeof ICONS[name] === "string" ? { d: ICONS[name] } : ICONS[name];
  if (shape.stroke) svg.classList.add("icon-stroke");
  const path = document.createElementNS(SVG_NS, "path");
  path.setAttribute("d", shape.d);
  svg.append(path);
  return svg;
}

function show(view) {
  root.replaceChildren(view);
}

// ---- Talking to the gateway ---------------------------------------------------------------------

class GatewayError extends Error {
  constructor(status, body) {
    super((body && body.error) || t("error.generic"));
    this.status = status;
    this.body = body || {};
  }
}

async function request(path, { method = "GET", body } = {}) {
  const headers = { Accept: "application/json" };
  if (method !== "GET") {
    headers["Content-Type"] = "application/json";
    if (state && state.csrf) headers["X-CSRF-Token"] = state.csrf;
  }
  let response;
  try {
    response = await fetch(path, {
      method,
      headers,
      credentials: "same-origin",
      cache: "no-store",
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new GatewayError(0, { error: t("error.network") });
  }
  let data = null;
  try {
    data = await response.json();
  } catch {
    data = null;
  }
  if (!response.ok) throw new GatewayError(response.status, data);
  return data;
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
  if (state.authenticated) {
    renderShell();
  } else if (state.loginStatus && state.loginStatus.blocked) {
    renderBlocked(BLOCKED_MESSAGE);
  } else {
    renderLogin();
  }
}

function brand() {
  return h(
    "header",
    { class: "brand" },
    h("img", { class: "brand-icon", src: "/icon-ui.png", alt: "", width: 72, height: 72 }),
    h("h1", { class: "brand-name", text: t("app.name") }),
    h("p", { class: "brand-tagline", text: t("app.tagline") }),
  );
}

function languageLink() {
  return h("button", {
    type: "button",
    class: "link-button language-link",
    "data-testid": "language-switch",
    text: t("language.switch"),
    onclick: () => {
      setLanguage(language() === "en" ? "zh" : "en");
      render();
    },
  });
}

function renderLogin() {
  const passwordless = Boolean(state.passwordless);
  const message = h("p", { class: "form-message", role: "alert", "data-testid": "login-error" });
  const attempts = h("p", { class: "form-attempts", "data-testid": "login-attempts" });

  const username = h("input", {
    id: "login-username",
    name: "username",
    type: "text",
    autocomplete: "username",
    autocapitalize: "off",
    autocorrect: "off",
    spellcheck: "false",
    maxlength: 200,
    required: true,
    placeholder: t("login.usernamePlaceholder"),
  });
  const password = h("input", {
    id: "login-password",
    name: "password",
    type: "password",
    autocomplete: "current-password",
    maxlength: 1000,
    required: true,
    placeholder: t("login.passwordPlaceholder"),
  });
  const reveal = h("button", {
    type: "button",
    class: "field-action",
    "aria-label": t("login.showPassword"),
    onclick: () => {
      const hidden = password.type === "password";
      password.type = hidden ? "text" : "password";
      reveal.setAttribute("aria-label", t(hidden ? "login.hidePassword" : "login.showPassword"));
      reveal.replaceChildren(icon(hidden ? "eyeOff" : "eye"));
    },
  }, icon("eye"));
  const remember = h("input", { id: "login-remember", name: "remember", type: "checkbox", class: "switch", role: "switch" });
  const submit = h("button", { type: "submit", class: "primary-button", "data-testid": "login-submit" },
    t(passwordless ? "login.enter" : "login.submit"));

  const fields = passwordless
    ? h("p", { class: "card-note", text: t("login.passwordless") })
    : h(
        "div",
        { class: "group" },
        h("label", { class: "field", for: "login-username" },
          h("span", { class: "field-label", text: t("login.username") }), username),
        h("label", { class: "field", for: "login-password" },
          h("span", { class: "field-label", text: t("login.password") }), password, reveal),
      );

  const form = h(
    "form",
    { class: "login-form", novalidate: true, autocomplete: "on" },
    fields,
    passwordless
      ? null
      : h("label", { class: "toggle-row", for: "login-remember" },
          h("span", { class: "toggle-text" },
            h("span", { class: "toggle-title", text: t("login.remember") }),
            h("span", { class: "toggle-hint", text: t("login.rememberHint") })),
          remember),
    message,
    attempts,
    submit,
  );

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    message.textContent = "";
    attempts.textContent = "";
    form.classList.remove("has-error");
    if (!passwordless && (!username.value || !password.value)) {
      (username.value ? password : username).focus();
      return;
    }
    submit.disabled = true;
    submit.textContent = t("login.submitting");
    try {
      await request("/api/login", {
        method: "POST",
        body: passwordless
          ? { username: "", password: "" }
          : { username: username.value, password: password.value, remember: remember.checked },
      });
      await refresh();
    } catch (error) {
      const status = error.body && error.body.loginStatus;
      if (status && status.blocked) {
        state.loginStatus = status;
        renderBlocked(error.message);
        return;
      }
      form.classList.add("has-error");
      message.textContent = error.message;
      if (status && status.attemptsRemaining < status.attemptLimit) {
        attempts.textContent = t("login.attemptsLeft", { n: status.attemptsRemaining });
      }
      submit.disabled = false;
      submit.textContent = t(passwordless ? "login.enter" : "login.submit");
      if (!passwordless) {
        password.select();
        password.focus();
      }
    }
  });

  show(
    h(
      "main",
      { class: "screen login-screen", "data-testid": "login-screen" },
      brand(),
      h("section", { class: "card login-card" }, h("h2", { class: "card-title", text: t("login.title") }), form),
      h("footer", { class: "screen-footer" }, passwordless ? null : h("p", { class: "hint", text: t("login.hint") }),
        languageLink()),
    ),
  );
  if (!passwordless) username.focus({ preventScroll: true });
}

function renderBlocked(text) {
  show(
    h(
      "main",
      { class: "screen login-screen", "data-testid": "blocked-screen" },
      brand(),
      h(
        "section",
        { class: "card blocked-card", role: "alert" },
        h("div", { class: "blocked-badge" }, icon("shield", "icon icon-large")),
        h("h2", { class: "card-title", text: t("blocked.title") }),
        h("p", { class: "blocked-text", "data-testid": "blocked-message", text: text || BLOCKED_MESSAGE }),
        h("button", { type: "button", class: "secondary-button", text: t("blocked.retry"), onclick: refresh }),
      ),
      h("footer", { class: "screen-footer" }, languageLink()),
    ),
  );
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
          tab = name;
          renderShell();
        },
      },
      icon(name, "icon tab-icon"),
      h("span", { class: "tab-label", text: label }),
    );
  return h("nav", { class: "tab-bar", "aria-label": t("app.name") }, item("chats", t("shell.chats")),
    item("settings", t("shell.settings")));
}

function chatsView() {
  const computer = (state.computer && state.computer.name) || "";
  return [
    h(
      "header",
      { class: "large-header" },
      h("p", { class: "header-eyebrow" },
        h("span", { class: "status-dot", "aria-hidden": "true" }),
        h("span", { text: computer ? `${computer} · ${t("shell.connected")}` : t("shell.connected") })),
      h("h1", { class: "large-title", text: t("shell.chats") }),
    ),
    h(
      "section",
      { class: "chat-list", id: "chat-list", "data-testid": "chat-list" },
      h(
        "div",
        { class: "empty-state" },
        h("div", { class: "empty-badge" }, icon("chats", "icon icon-large")),
        h("h2", { class: "empty-title", text: t("shell.emptyTitle") }),
        h("p", { class: "empty-body", text: t("shell.emptyBody") }),
      ),
    ),
  ];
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
      await refresh();
    },
  });
  return [
    h("header", { class: "large-header" }, h("h1", { class: "large-title", text: t("shell.settings") })),
    h("section", { class: "group" },
      row(t("settings.computer"), computer.name || "—", "settings-computer"),
      row(t("settings.system"), computer.platform || "—"),
      row(t("settings.device"), t(state.trustedDevice ? "settings.trustedDevice" : "settings.browser"))),
    h("section", { class: "group" },
      h("div", { class: "row" }, h("span", { class: "row-label", text: t("settings.language") }),
        h("div", { class: "segmented", role: "group" }, segment("zh"), segment("en")))),
    h("section", { class: "group" }, logout),
  ];
}

function renderShell() {
  show(
    h(
      "div",
      { class: "shell", "data-testid": "shell" },
      h("main", { class: "shell-main" }, ...(tab === "settings" ? settingsView() : chatsView())),
      tabBar(),
    ),
  );
}

// ---- Entry --------------------------------------------------------------------------------------

export function start(initial, reload) {
  root = document.getElementById("app");
  state = initial;
  reloadState = reload;
  render();
}
