// Chats started in the terminal on the computer. Until the phone continues one, it is read-only
// here: its banner offers "continue on the phone", which asks the gateway to resume it in the
// computer's Codex CLI (nothing is started by just reading it). Once continued it runs there, and
// its header and connection say so. Served as the tail of /timeline.js (web/assets.json): it
// uses timeline.js's imports (h, t).

// The chat was started in the terminal (whoever runs it now).
function isCliChat(view) {
  return Boolean(view && view.access && view.access.source === "cli");
}

// Running in the computer's CLI runtime now.
function inCli(view) {
  return Boolean(view && view.connected && view.access && view.access.runtime === "cli");
}

// The connection pill's state for a terminal chat, or null when the desktop's words apply.
function cliConnection(view) {
  if (!isCliChat(view)) return null;
  if (inCli(view)) return { tone: "on", text: t("cli.connected") };
  if (view.connected || view.connecting || view.activating) return null;
  return { tone: "off", text: t("cli.notContinued") };
}

// The small "terminal" tag before a terminal chat's subtitle.
function markCliChat(subtitle, view) {
  if (!isCliChat(view)) return;
  subtitle.prepend(h("span", { class: "cli-mark", "data-testid": "cli-header-mark", text: t("cli.mark") }), " ");
}

// The banner of a terminal chat that is not running here: why it is read-only and, when the
// computer can resume it, the button that does. `onContinue(button)` asks the gateway.
function cliBanner(view, onContinue) {
  const access = view.access || {};
  const nodes = [h("p", { class: "banner-text", "data-testid": "cli-banner-text",
    text: view.connectionError || (access.canReconnect === false ? access.reason : "") || t("cli.body") })];
  if (access.canReconnect !== false) {
    nodes.push(h("button", { type: "button", class: "banner-button", "data-testid": "cli-continue",
      text: t("cli.continue"), onclick: (event) => onContinue(event.currentTarget) }));
  }
  return nodes;
}
