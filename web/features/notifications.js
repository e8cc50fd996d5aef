// Settings → notifications, and the bell in a chat's header. The screen says exactly what is sent
// where: each enabled channel with its server and topic or target, which kinds of message go out
// (finished runs, requests for an answer and failed runs, entry addresses, security alerts), when
// each channel last delivered and its last delivery error. Secrets are write-only: a stored one is
// shown as "set" with a way to clear it, and a field left empty keeps it. Served as the tail of
// /app.js (web/assets.json): it uses app.js's imports (h, icon, iconButton, relativeTime, sheet,
// toast, t, request, chatPath) and its shell state (tab, settingsPage, renderShell).

const NOTIFY_CHANNELS = ["ntfy", "bark", "pushplus", "webhook"];
const WEBHOOK_PROVIDERS = ["auto", "generic", "feishu", "dingtalk", "discord", "telegram"];
let notifyChannel = "ntfy";       // the channel form shown
let notifyWebhookId = "legacy";   // the webhook shown in the webhook form ("" for a new one)

function providerName(provider) {
  return t(`notify.provider.${provider}`);
}

function notifyError(error) {
  return (error && error.message) || t("error.generic");
}

// A labelled text field of a channel form. `secret` fields never show the stored value: with
// one stored, the placeholder says so and a clear button appears.
function notifyField(label, { value = "", testid, type = "text", placeholder = "", secretSet = false, onClear } = {}) {
  const input = h("input", {
    type, value, "data-testid": testid, autocomplete: type === "password" ? "new-password" : "off",
    autocapitalize: "off", autocorrect: "off", spellcheck: "false",
    placeholder: secretSet ? t("notify.secretKept") : placeholder,
  });
  const clear = secretSet && onClear
    ? h("button", { type: "button", class: "link-button small notify-clear", "data-testid": `${testid}-clear`,
      text: t("notify.clear"), onclick: onClear })
    : null;
  const badge = secretSet ? h("span", { class: "notify-badge", "data-testid": `${testid}-set`, text: t("notify.set") }) : null;
  return {
    input,
    node: h("label", { class: "notify-field" },
      h("span", { class: "notify-field-label" }, label, badge),
      h("span", { class: "notify-field-control" }, input, clear)),
  };
}

function notifySwitch(label, checked, testid, onchange, hint) {
  const input = h("input", { type: "checkbox", class: "switch", role: "switch", "data-testid": testid });
  input.checked = Boolean(checked);
  if (onchange) input.addEventListener("change", () => onchange(input));
  return {
    input,
    node: h("label", { class: "row notify-toggle" },
      h("span", { class: "toggle-text" }, h("span", { class: "toggle-title", text: label }),
        hint ? h("span", { class: "toggle-hint", text: hint }) : null),
      input),
  };
}

function sentLine(record) {
  if (!record) return null;
  if (record.error) return h("p", { class: "notify-status is-error", "data-testid": "notify-last-error", text: gatewayText(record.error) });
  if (record.lastSent) {
    return h("p", { class: "notify-status", "data-testid": "notify-last-sent",
      text: t("notify.lastSent", { when: relativeTime(record.lastSent * 1000) }) });
  }
  return null;
}

// Where each enabled channel sends to, one row each.
function destinations(data) {
  const rows = [];
  const { ntfy, bark, pushplus, webhook } = data;
  if (ntfy.enabled) rows.push(["ntfy", "ntfy", `${ntfy.server} · ${t("notify.topic")} ${ntfy.topic}`]);
  if (bark.barkEnabled) rows.push(["bark", "Bark", bark.barkServer]);
  if (pushplus.pushplusEnabled) rows.push(["pushplus", "PushPlus", t("notify.pushplusService")]);
  for (const hook of webhook.webhookEndpoints || []) {
    if (!hook.webhookEnabled) continue;
    const channel = hook.webhookId === "legacy" ? "webhook" : `webhook:${hook.webhookId}`;
    const kind = providerName(hook.webhookResolvedProvider || "generic");
    rows.push([channel, hook.webhookName || "Webhook", `${hook.webhookUrlDisplay || "—"} · ${kind}`]);
  }
  return rows;
}

async function loadNotifications() {
  const [ntfy, bark, pushplus, webhook, common, defaults, status] = await Promise.all([
    request("/api/notifications/channels/ntfy"),
    request("/api/notifications/channels/bark"),
    request("/api/notifications/channels/pushplus"),
    request("/api/notifications/channels/webhook"),
    request("/api/notifications/channels/common"),
    request("/api/notifications/defaults"),
    request("/api/notifications/status").catch(() => ({ error: "", channels: {} })),
  ]);
  return { ntfy, bark, pushplus, webhook, common, defaults, status };
}

// The screen's nodes; `back` returns to the settings list.
function notificationsView(back) {
  const body = h("div", { class: "notify-screen", "data-testid": "notify-screen", "aria-busy": "true" },
    h("section", { class: "group" }, h("div", { class: "row" }, h("span", { class: "row-value", text: t("devices.loading") }))));
  const message = h("p", { class: "settings-note notify-message", role: "alert", "data-testid": "notify-message" });

  const reload = async () => {
    try {
      const data = await loadNotifications();
      body.replaceChildren(...notifySections(data, reload, message).filter(Boolean));
      message.textContent = "";
    } catch (error) {
      message.textContent = notifyError(error);
    }
    body.removeAttribute("aria-busy");
  };
  reload();
  return [
    h("header", { class: "large-header sub-header" },
      h("button", { type: "button", class: "link-button back-link", "data-testid": "notify-back", onclick: back },
        icon("back", "icon"), h("span", { text: t("shell.settings") })),
      h("h1", { class: "large-title", text: t("notify.title") })),
    message,
    body,
  ];
}

function notifySections(data, reload, message) {
  const channelStatus = (data.status && data.status.channels) || {};

  // ---- where: every enabled channel and its destination ----
  const where = destinations(data);
  const whereGroup = h("section", { class: "group", "data-testid": "notify-destinations" },
    where.length
      ? where.map(([channel, name, target]) => h("div", { class: "row notify-destination", "data-channel": channel },
        h("span", { class: "notify-destination-text" },
          h("span", { class: "notify-destination-name", text: name }),
          h("span", { class: "notify-destination-target", "data-testid": "notify-target", text: target }),
          sentLine(channelStatus[channel])),
        icon("check", "icon notify-on")))
      : h("div", { class: "row" }, h("span", { class: "row-value", "data-testid": "notify-none", text: t("notify.none") })));

  // ---- what: which kinds of message go out ----
  const saveCommon = async (input, field) => {
    input.disabled = true;
    try {
      await request("/api/notifications/channels/common", { method: "POST", body: { [field]: input.checked } });
    } catch (error) {
      input.checked = !input.checked;
      toast(notifyError(error), { kind: "error" });
    }
    input.disabled = false;
  };
  const saveDefaults = async (input, field) => {
    input.disabled = true;
    const next = { requests: data.defaults.requests, completion: data.defaults.completion, [field]: input.checked };
    try {
      data.defaults = await request("/api/notifications/defaults", { method: "POST", body: next });
    } catch (error) {
      input.checked = !input.checked;
      toast(notifyError(error), { kind: "error" });
    }
    input.disabled = false;
  };
  const whatGroup = h("section", { class: "group", "data-testid": "notify-kinds" },
    notifySwitch(t("notify.kind.completion"), data.defaults.completion, "notify-kind-completion",
      (input) => saveDefaults(input, "completion"), t("notify.kind.completionHint")).node,
    notifySwitch(t("notify.kind.requests"), data.defaults.requests, "notify-kind-requests",
      (input) => saveDefaults(input, "requests"), t("notify.kind.requestsHint")).node,
    notifySwitch(t("notify.kind.address"), data.common.addressEnabled, "notify-kind-address",
      (input) => saveCommon(input, "addressEnabled"), t("notify.kind.addressHint")).node,
    notifySwitch(t("notify.kind.security"), data.common.securityEnabled, "notify-kind-security",
      (input) => saveCommon(input, "securityEnabled"), t("notify.kind.securityHint")).node);

  // ---- the channel forms ----
  const form = h("div", { class: "notify-form" });
  const picker = h("div", { class: "segmented notify-picker", role: "tablist" });
  const paintPicker = () => {
    picker.replaceChildren(...NOTIFY_CHANNELS.map((channel) => h("button", {
      type: "button", role: "tab", class: `segment${channel === notifyChannel ? " is-active" : ""}`,
      "aria-selected": String(channel === notifyChannel), "data-testid": `notify-pick-${channel}`,
      text: channel === "webhook" ? "Webhook" : { ntfy: "ntfy", bark: "Bark", pushplus: "PushPlus" }[channel],
      onclick: () => {
        notifyChannel = channel;
        paintPicker();
        form.replaceChildren(channelForm(data, reload, channelStatus));
      },
    })));
  };
  paintPicker();
  form.replaceChildren(channelForm(data, reload, channelStatus));

  // ---- the message itself ----
  const clickBase = notifyField(t("notify.clickBase"), { value: data.common.clickBase || "", testid: "notify-click-base",
    placeholder: "https://" });
  const includeTitle = notifySwitch(t("notify.includeTitle"), data.common.includeTitle, "notify-include-title");
  const contentMessage = h("p", { class: "form-message", role: "alert" });
  const saveContent = h("button", { type: "button", class: "secondary-button compact", "data-testid": "notify-content-save",
    text: t("notify.save"), onclick: async () => {
      saveContent.disabled = true;
      contentMessage.textContent = "";
      try {
        await request("/api/notifications/channels/common", { method: "POST",
          body: { clickBase: clickBase.input.value.trim(), includeTitle: includeTitle.input.checked } });
        toast(t("notify.saved"));
      } catch (error) {
        contentMessage.textContent = notifyError(error);
      }
      saveContent.disabled = false;
    } });

  return [
    h("h2", { class: "notify-section-title", text: t("notify.where") }),
    whereGroup,
    data.status && data.status.error
      ? h("p", { class: "notify-status is-error notify-worker-error", text: gatewayText(data.status.error) }) : null,
    h("h2", { class: "notify-section-title", text: t("notify.what") }),
    whatGroup,
    h("p", { class: "settings-note", text: t("notify.whatNote") }),
    h("h2", { class: "notify-section-title", text: t("notify.channels") }),
    picker,
    form,
    h("h2", { class: "notify-section-title", text: t("notify.content") }),
    h("section", { class: "group notify-card" }, includeTitle.node, clickBase.node, contentMessage,
      h("div", { class: "notify-actions" }, saveContent)),
    h("p", { class: "settings-note", text: t("notify.clickNote") }),
  ];
}

// One channel's form: its switch, fields and secret, save, send a test, and its last error.
function channelForm(data, reload, channelStatus) {
  const channel = notifyChannel;
  const card = h("section", { class: "group notify-card", "data-testid": `notify-form-${channel}` });
  const result = h("p", { class: "form-message", role: "alert", "data-testid": "notify-form-message" });
  const clears = new Set();
  let build;       // () => body of the save request
  let savePath = `/api/notifications/channels/${channel}`;
  let testBody = {};
  let statusKey = channel;

  const secretField = (label, testid, isSet, clearKey, placeholder = "") => {
    const field = notifyField(label, { testid, type: "password", placeholder, secretSet: isSet, onClear: () => {
      clears.add(clearKey);
      field.node.classList.add("is-cleared");
      field.input.placeholder = t("notify.willClear");
    } });
    return field;
  };

  if (channel === "ntfy") {
    const d = data.ntfy;
    const enabled = notifySwitch(t("notify.enable"), d.enabled, "notify-enabled");
    const server = notifyField(t("notify.server"), { value: d.server, testid: "notify-ntfy-server", placeholder: "https://" });
    const topic = notifyField(t("notify.topic"), { value: d.topic, testid: "notify-ntfy-topic" });
    const token = secretField(t("notify.token"), "notify-ntfy-token", d.hasToken, "clearToken", t("notify.optional"));
    card.append(enabled.node, server.node, topic.node, token.node);
    build = () => {
      const body = { enabled: enabled.input.checked, server: server.input.value.trim(), topic: topic.input.value.trim() };
      if (token.input.value) body.token = token.input.value;
      if (clears.has("clearToken")) body.clearToken = true;
      return body;
    };
  } else if (channel === "bark") {
    const d = data.bark;
    const enabled = notifySwitch(t("notify.enable"), d.barkEnabled, "notify-enabled");
    const server = notifyField(t("notify.server"), { value: d.barkServer, testid: "notify-bark-server", placeholder: "https://" });
    const key = secretField(t("notify.barkKey"), "notify-bark-key", d.hasBarkKey, "clearBarkKey");
    card.append(enabled.node, server.node, key.node);
    build = () => {
      const body = { barkEnabled: enabled.input.checked, barkServer: server.input.value.trim() };
      if (key.input.value) body.barkKey = key.input.value.trim();
      if (clears.has("clearBarkKey")) body.clearBarkKey = true;
      return body;
    };
  } else if (channel === "pushplus") {
    const d = data.pushplus;
    const enabled = notifySwitch(t("notify.enable"), d.pushplusEnabled, "notify-enabled");
    const token = secretField(t("notify.token"), "notify-pushplus-token", d.hasPushplusToken, "clearPushplusToken");
    card.append(enabled.node, token.node);
    build = () => {
      const body = { pushplusEnabled: enabled.input.checked };
      if (token.input.value) body.pushplusToken = token.input.value.trim();
      if (clears.has("clearPushplusToken")) body.clearPushplusToken = true;
      return body;
    };
  } else {
    const hooks = data.webhook.webhookEndpoints || [];
    if (notifyWebhookId && notifyWebhookId !== "legacy" && !hooks.some((hook) => hook.webhookId === notifyWebhookId)) {
      notifyWebhookId = "legacy";
    }
    const current = notifyWebhookId === "legacy"
      ? { webhookId: "legacy", webhookName: t("notify.defaultWebhook"), ...data.webhook }
      : hooks.find((hook) => hook.webhookId === notifyWebhookId) || { webhookId: "", webhookName: "",
        webhookEnabled: false, webhookProvider: "auto", webhookBodyTemplate: data.webhook.webhookTemplates.generic };
    const choose = h("select", { class: "chat-setting-select notify-select", "data-testid": "notify-webhook-choose" },
      h("option", { value: "legacy", text: t("notify.defaultWebhook") }),
      hooks.filter((hook) => hook.webhookId !== "legacy")
        .map((hook) => h("option", { value: hook.webhookId, text: hook.webhookName || hook.webhookId })),
      h("option", { value: "", text: t("notify.addWebhook") }));
    choose.value = notifyWebhookId;
    choose.addEventListener("change", () => {
      notifyWebhookId = choose.value;
      card.replaceWith(channelForm(data, reload, channelStatus));
    });
    const name = notifyWebhookId === "legacy" ? null
      : notifyField(t("notify.webhookName"), { value: current.webhookName || "", testid: "notify-webhook-name" });
    const enabled = notifySwitch(t("notify.enable"), current.webhookEnabled, "notify-enabled");
    const url = secretField(t("notify.webhookUrl"), "notify-webhook-url", Boolean(current.hasWebhookUrl), "clearWebhookUrl",
      "https://");
    const shown = current.hasWebhookUrl
      ? h("p", { class: "notify-status", "data-testid": "notify-webhook-display",
        text: t("notify.webhookSetTo", { where: current.webhookUrlDisplay || "" }) }) : null;
    const provider = h("select", { class: "chat-setting-select notify-select", "data-testid": "notify-webhook-provider" },
      WEBHOOK_PROVIDERS.map((p) => h("option", { value: p, text: providerName(p) })));
    provider.value = current.webhookProvider || "auto";
    const sign = notifySwitch(t("notify.sign"), current.webhookSignEnabled, "notify-webhook-sign", null, t("notify.signHint"));
    const secret = secretField(t("notify.signSecret"), "notify-webhook-secret", Boolean(current.hasWebhookSignSecret),
      "clearWebhookSignSecret");
    const headers = h("textarea", { class: "notify-textarea", rows: 2, "data-testid": "notify-webhook-headers",
      spellcheck: "false", placeholder: current.hasWebhookHeaders ? t("notify.headersKept") : '{"Authorization": "…"}' });
    const clearHeaders = current.hasWebhookHeaders
      ? h("button", { type: "button", class: "link-button small notify-clear", text: t("notify.clear"), onclick: () => {
        clears.add("clearWebhookHeaders");
        headers.placeholder = t("notify.willClear");
      } }) : null;
    const template = h("textarea", { class: "notify-textarea notify-template", rows: 6, spellcheck: "false",
      "data-testid": "notify-webhook-template" });
    template.value = current.webhookBodyTemplate || "";
    card.append(h("label", { class: "notify-field" }, h("span", { class: "notify-field-label", text: t("notify.webhook") }),
      h("span", { class: "notify-field-control" }, choose)));
    if (name) card.append(name.node);
    card.append(enabled.node, url.node);
    if (shown) card.append(shown);
    card.append(
      h("label", { class: "notify-field" }, h("span", { class: "notify-field-label", text: t("notify.provider") }),
        h("span", { class: "notify-field-control" }, provider)),
      sign.node, secret.node,
      h("label", { class: "notify-field notify-field-block" },
        h("span", { class: "notify-field-label" }, t("notify.headers"),
          current.hasWebhookHeaders ? h("span", { class: "notify-badge", text: t("notify.set") }) : null, clearHeaders),
        headers),
      h("label", { class: "notify-field notify-field-block" },
        h("span", { class: "notify-field-label", text: t("notify.template") }), template));
    const fields = () => {
      const body = { webhookEnabled: enabled.input.checked, webhookProvider: provider.value,
        webhookSignEnabled: sign.input.checked, webhookBodyTemplate: template.value };
      if (url.input.value.trim()) body.webhookUrl = url.input.value.trim();
      if (secret.input.value.trim()) body.webhookSignSecret = secret.input.value.trim();
      if (headers.value.trim()) {
        try {
          body.webhookHeaders = JSON.parse(headers.value);
        } catch {
          throw new Error(t("notify.headersFormat"));
        }
      }
      for (const key of clears) body[key] = true;
      return body;
    };
    if (notifyWebhookId === "legacy") {
      build = fields;
    } else {
      savePath = "/api/notifications/channels/webhook/endpoints";
      build = () => {
        const body = { action: "upsert", ...fields(), webhookName: name.input.value.trim() };
        if (notifyWebhookId) body.webhookId = notifyWebhookId;
        return body;
      };
    }
    testBody = { webhookId: notifyWebhookId || "legacy" };
    statusKey = notifyWebhookId === "legacy" ? "webhook" : `webhook:${notifyWebhookId}`;
  }

  const save = h("button", { type: "button", class: "primary-button notify-save", "data-testid": "notify-save",
    text: t("notify.save") });
  const test = h("button", { type: "button", class: "secondary-button notify-test", "data-testid": "notify-test",
    text: t("notify.test"), disabled: channel === "webhook" && !notifyWebhookId });
  save.addEventListener("click", async () => {
    save.disabled = true;
    result.textContent = "";
    result.classList.remove("is-ok");
    try {
      const answer = await request(savePath, { method: "POST", body: build() });
      if (answer && answer.selectedWebhookId !== undefined) notifyWebhookId = answer.selectedWebhookId || "legacy";
      toast(t("notify.saved"));
      await reload();
    } catch (error) {
      result.textContent = notifyError(error);
      save.disabled = false;
    }
  });
  test.addEventListener("click", async () => {
    test.disabled = true;
    result.textContent = t("notify.testing");
    result.classList.remove("is-ok");
    try {
      const answer = await request(`/api/notifications/channels/${channel}/test`, { method: "POST", body: testBody });
      result.textContent = gatewayText(answer.message);
      result.classList.add("is-ok");
    } catch (error) {
      result.textContent = notifyError(error);
    }
    test.disabled = false;
  });
  const actions = h("div", { class: "notify-actions" }, save, test);
  if (channel === "webhook" && notifyWebhookId && notifyWebhookId !== "legacy") {
    actions.append(h("button", { type: "button", class: "link-button danger", "data-testid": "notify-webhook-delete",
      text: t("notify.delete"), onclick: async () => {
        try {
          const answer = await request("/api/notifications/channels/webhook/endpoints", { method: "POST",
            body: { action: "delete", webhookId: notifyWebhookId } });
          notifyWebhookId = answer.selectedWebhookId || "legacy";
          await reload();
        } catch (error) {
          result.textContent = notifyError(error);
        }
      } }));
  }
  card.append(result, sentLine(channelStatus[statusKey]) || "", actions);
  return card;
}

// ---- the bell in a chat's header ----------------------------------------------------------------

function openNotificationSettings() {
  tab = "settings";
  settingsPage = "notifications";
  history.pushState(null, "", location.pathname);
  renderShell();
}

// A watched chat's bell is marked, and says "on" where it is listed by name.
function paintBell(button, answer) {
  const on = Boolean(answer && answer.watching);
  button.classList.toggle("is-active", on);
  const state = button.querySelector(".menu-item-state");
  if (state) state.textContent = on ? t("notify.bellOn") : "";
}

async function openBell(chat, button) {
  let answer;
  try {
    answer = await request(chatPath(chat, "notifications"));
  } catch (error) {
    toast(notifyError(error), { kind: "error" });
    return;
  }
  paintBell(button, answer);
  await sheet(t("notify.bellTitle"), (close) => {
    const body = h("div", { class: "sheet-body notify-bell", "data-testid": "notify-bell-sheet" });
    const note = h("p", { class: "chat-setting-reason", "data-testid": "notify-bell-note" });
    const set = async (requests, completion, input) => {
      if (input) input.disabled = true;
      try {
        answer = await request(chatPath(chat, "notifications"), { method: "POST", body: { requests, completion } });
        paintBell(button, answer);
        paint();
      } catch (error) {
        toast(notifyError(error), { kind: "error" });
        paint();
      }
      if (input) input.disabled = false;
    };
    const completion = notifySwitch(t("notify.bellCompletion"), false, "notify-bell-completion",
      (input) => set(answer.requests, input.checked ? "on" : "off", input));
    const requests = notifySwitch(t("notify.bellRequests"), false, "notify-bell-requests",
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
      note.textContent = !answer.available ? t("notify.bellNoChannel")
        : inherited ? t("notify.bellInherited") : "";
    };
    paint();
    body.append(h("section", { class: "group" }, completion.node, requests.node), note);
    if (!answer.available) {
      body.append(h("button", { type: "button", class: "primary-button", "data-testid": "notify-bell-setup",
        text: t("notify.bellSetup"), onclick: () => {
          close(true);
          openNotificationSettings();
        } }));
    }
    body.append(off, inherit);
    return body;
  }, { testid: "notify-bell" });
}

function addNotificationBell(screen, chat) {
  const header = screen.querySelector(".chat-header");
  if (!header) return;
  const button = iconButton("bell", t("notify.bell"), () => openBell(chat, button),
    { "data-testid": "open-notify-bell", class: "icon-button notify-bell-button" });
  button.append(h("span", { class: "menu-item-state" }));
  header.insertBefore(button, header.querySelector(".connection-pill"));
  request(chatPath(chat, "notifications")).then((answer) => paintBell(button, answer)).catch(() => {});
}
