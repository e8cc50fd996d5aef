// The bell of a Claude Code chat: the same choices as a Codex chat's bell (tell me when a run
// finishes, when it needs my answer, off for this chat, back to the defaults), kept by the
// gateway under /api/desktop-sessions/claude/notifications?sessionId=. Served as the tail of
// /desktop-sessions.js after features/claude-chats.js: it uses that file's imports (h, t, sheet,
// request, query, iconButton, and toast from features/archive.js).

function claudeNotifyPath(chat) {
  return `/api/desktop-sessions/claude/notifications${query({ sessionId: chat.id })}`;
}

function claudeNotifyError(error) {
  return (error && error.message) || t("error.generic");
}

function claudeNotifySwitch(label, testid, onchange) {
  const input = h("input", { type: "checkbox", class: "switch", role: "switch", "data-testid": testid });
  input.addEventListener("change", () => onchange(input));
  return {
    input,
    node: h("label", { class: "row notify-toggle" },
      h("span", { class: "toggle-text" }, h("span", { class: "toggle-title", text: label })), input),
  };
}

function paintClaudeBell(button, answer) {
  const on = Boolean(answer && answer.watching);
  button.classList.toggle("is-active", on);
  // In the header the bell's colour shows the state; its name says it too.
  button.setAttribute("aria-label", on ? `${t("notify.bell")} · ${t("notify.bellOn")}` : t("notify.bell"));
}

async function openClaudeBell(chat, button) {
  let answer;
  try {
    answer = await request(claudeNotifyPath(chat));
  } catch (error) {
    toast(claudeNotifyError(error), { kind: "error" });
    return;
  }
  paintClaudeBell(button, answer);
  await sheet(t("notify.bellTitle"), () => {
    const body = h("div", { class: "sheet-body notify-bell", "data-testid": "notify-bell-sheet" });
    const note = h("p", { class: "chat-setting-reason", "data-testid": "notify-bell-note" });
    const set = async (requests, completion, input) => {
      if (input) input.disabled = true;
      try {
        answer = await request(claudeNotifyPath(chat), { method: "POST", body: { requests, completion } });
        paintClaudeBell(button, answer);
      } catch (error) {
        toast(claudeNotifyError(error), { kind: "error" });
      }
      paint();
      if (input) input.disabled = false;
    };
    const completion = claudeNotifySwitch(t("notify.bellCompletion"), "notify-bell-completion",
      (input) => set(answer.requests, input.checked ? "on" : "off", input));
    const requests = claudeNotifySwitch(t("notify.bellRequests"), "notify-bell-requests",
      (input) => set(input.checked ? "on" : "off", answer.completion, input));
    const off = h("button", { type: "button", class: "secondary-button", "data-testid": "notify-bell-off",
      text: t("notify.bellOff"), onclick: () => set("off", "off") });
    const inherit = h("button", { type: "button", class: "link-button", "data-testid": "notify-bell-inherit",
      text: t("notify.bellInherit"), onclick: () => set("inherit", "inherit") });
    const paint = () => {
      completion.input.checked = Boolean(answer.notifyOnCompletion);
      requests.input.checked = Boolean(answer.notifyOnRequest);
      const inherited = answer.requests === "inherit" && answer.completion === "inherit";
      inherit.hidden = inherited;
      inherit.style.display = inherited ? "none" : "";  // a link button's own display would win over [hidden]
      note.textContent = !answer.available ? t("claudeNotify.noChannel") : inherited ? t("notify.bellInherited") : "";
    };
    paint();
    body.append(h("section", { class: "group" }, completion.node, requests.node), note, off, inherit);
    return body;
  }, { testid: "notify-bell" });
}

// Puts the bell into a Claude Code chat's header, before its connection pill.
export function addClaudeNotify(header, chat) {
  const button = iconButton("bell", t("notify.bell"), () => openClaudeBell(chat, button),
    { "data-testid": "open-notify-bell", class: "icon-button notify-bell-button" });
  header.insertBefore(button, header.querySelector(".connection-pill"));
  request(claudeNotifyPath(chat)).then((answer) => paintClaudeBell(button, answer)).catch(() => {});
  return button;
}
