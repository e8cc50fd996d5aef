// The signed-out screens: the login form and the blocked screen. A visitor who is not signed in
// runs only this, the texts, the DOM helpers and the link to the gateway; the application's own
// modules load once the login succeeds (the caller's `signedIn`).
import { gatewayText, language, setLanguage, t } from "/i18n.js";
import { h, icon } from "/presentation.js";
import { request, setCsrf, setSignedInHint } from "/host.js";

export const BLOCKED_MESSAGE = "此 IP 已被封禁，请在电脑网关 App 的“登录设备”中解除。";

// `screen` says how the signed-out screens are shown and left:
//   state         the last answer of GET /api/auth (loginStatus is updated when a login is refused)
//   show(view)    puts `view` in place of what is shown
//   refresh()     asks for the login state again and shows what it says
//   signedIn({ sessions })  after a successful login; `sessions` is the chat list already asked for
//   pairingRefusal  a refused QR sign-in, shown once (null when there is none)
export function renderSignedOut(screen) {
  document.body.classList.remove("signed-in");
  setCsrf(screen.state.csrf);
  setSignedInHint(false);
  if (screen.state.loginStatus && screen.state.loginStatus.blocked) renderBlocked(screen, BLOCKED_MESSAGE);
  else renderLogin(screen);
  // Nobody is signed in on this phone now: what the last login saw is not kept for the next one
  // (after the screens it replaced were closed, so that none of them saves anything again).
  import("/list-sync.js").then(({ forgetLastKnown }) => forgetLastKnown()).catch(() => {});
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

function languageLink(rerender) {
  return h("button", {
    type: "button",
    class: "link-button language-link",
    "data-testid": "language-switch",
    text: t("language.switch"),
    onclick: () => {
      setLanguage(language() === "en" ? "zh" : "en");
      rerender();
    },
  });
}

function renderLogin(screen) {
  const { state } = screen;
  const passwordless = Boolean(state.passwordless);
  const message = h("p", { class: "form-message", role: "alert", "data-testid": "login-error" });
  const attempts = h("p", { class: "form-attempts", "data-testid": "login-attempts" });
  if (screen.pairingRefusal !== null && screen.pairingRefusal !== undefined) {
    message.textContent = gatewayText(screen.pairingRefusal) || t("pair.unreachable");
    screen.pairingRefusal = null;
  }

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
    } catch (error) {
      const status = error.body && error.body.loginStatus;
      if (status && status.blocked) {
        state.loginStatus = status;
        renderBlocked(screen, error.message);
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
      return;
    }
    // The chat list is asked for together with the new login state, not after it.
    const sessions = request("/api/sessions", { timeout: 20000 });
    sessions.catch(() => {});
    await screen.signedIn({ sessions });
  });

  screen.show(
    h(
      "main",
      { class: "screen login-screen", "data-testid": "login-screen" },
      brand(),
      h("section", { class: "card login-card" }, h("h2", { class: "card-title", text: t("login.title") }), form),
      h("footer", { class: "screen-footer" }, passwordless ? null : h("p", { class: "hint", text: t("login.hint") }),
        languageLink(() => renderSignedOut(screen))),
    ),
  );
  if (!passwordless) username.focus({ preventScroll: true });
}

function renderBlocked(screen, text) {
  screen.show(
    h(
      "main",
      { class: "screen login-screen", "data-testid": "blocked-screen" },
      brand(),
      h(
        "section",
        { class: "card blocked-card", role: "alert" },
        h("div", { class: "blocked-badge" }, icon("shield", "icon icon-large")),
        h("h2", { class: "card-title", text: t("blocked.title") }),
        h("p", { class: "blocked-text", "data-testid": "blocked-message", text: gatewayText(text || BLOCKED_MESSAGE) }),
        h("button", { type: "button", class: "secondary-button", text: t("blocked.retry"), onclick: () => screen.refresh() }),
      ),
      unblockHelp(),
      h("footer", { class: "screen-footer" }, languageLink(() => renderSignedOut(screen))),
    ),
  );
}

// Without the desktop app, the block is lifted on the computer itself through the program's
// `devices` operation: list the blocked addresses, then unblock one.
const LIST_COMMAND = "build/pelorin-gateway devices --data-dir .local </dev/null";
const UNBLOCK_COMMAND = `echo '{"action":"unblock","ip":"IP"}' | build/pelorin-gateway devices --data-dir .local`;

function unblockHelp() {
  const command = (text, testid) => h("pre", { class: "command-line", "data-testid": testid }, h("code", { text }));
  return h("section", { class: "card blocked-help", "data-testid": "blocked-help" },
    h("p", { class: "blocked-help-text", text: t("blocked.shellHint") }),
    command(LIST_COMMAND, "blocked-list-command"),
    h("p", { class: "blocked-help-text", text: t("blocked.unblockHint") }),
    command(UNBLOCK_COMMAND, "blocked-unblock-command"),
    h("p", { class: "blocked-help-text hint-small", text: t("blocked.dataDirHint") }));
}
