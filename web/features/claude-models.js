// A continued Claude Code chat's model, reasoning effort and permission mode, changed from one
// sheet opened in the chat's header. The models come from the gateway's stored catalog of the chat
// (refreshed on request); a model change carries the chat's model identity, so one chosen under
// another account or configuration is refused instead of applied. Full access is sent only after
// the phone confirms it. Served as the tail of /desktop-sessions.js (web/assets.json): it uses that
// file's imports (h, t, gatewayText, request, GatewayError, query, sheet, toast, iconButton,
// claudeRequestId).

const CLAUDE_MODELS_API = "/api/desktop-sessions/claude";
const CLAUDE_FULL_ACCESS = "bypassPermissions";

function claudeSettingRow(label, control) {
  return h("label", { class: "chat-setting" }, h("span", { class: "chat-setting-label", text: label }), control);
}

function claudeReason(text, testid) {
  return h("p", { class: "chat-setting-reason", "data-testid": testid, text: gatewayText(text || ""), hidden: !text });
}

// The settings button of a Claude Code chat's header; `detail()` is the chat's last detail and
// `changed()` reads it again after a change.
export function claudeSettingsButton(chat, detail, changed) {
  // The choice last confirmed here: the chat's detail names a new model only with its next reply.
  const chosen = { model: "", effort: "", before: null };
  return iconButton("settings", t("claudeModels.open"), () => openClaudeModels(chat, detail, changed, chosen),
    { "data-testid": "claude-settings", class: "icon-button chat-settings-button" });
}

async function claudeWrite(op, body) {
  const outcome = await request(`${CLAUDE_MODELS_API}/${op}`, { method: "POST", timeout: 60000,
    body: { id: claudeRequestId(), ...body } });
  if (outcome && (outcome.status === "unknown" || outcome.status === "blocked")) {
    // Not known to have reached Claude Code: said as the gateway words it, never repeated from here.
    throw new GatewayError(200, { error: outcome.message || t("claude.unknown") });
  }
  return outcome;
}

async function openClaudeModels(chat, detail, changed, chosen) {
  const ask = (op, extra = {}) => request(`${CLAUDE_MODELS_API}/${op}${query({ sessionId: chat.id, ...extra })}`,
    { timeout: 30000 });
  const failure = (error) => (error instanceof GatewayError && !error.network ? error.message : t("error.network"));
  let catalog = null;
  let access = null;
  let loadError = "";
  await Promise.all([
    ask("catalog", { section: "models" }).then((answer) => { catalog = answer; })
      .catch((error) => { loadError = failure(error); }),
    ask("access").then((answer) => { access = answer; }).catch(() => { access = null; }),
  ]);
  await sheet(t("claudeModels.title"), (close) => {
    const body = h("div", { class: "sheet-body chat-settings claude-models", "data-testid": "claude-models" });
    const session = (detail() && detail().session) || {};
    const mine = chosen.model && chosen.before === (session.model || "");

    // ---- model and effort ----
    const modelSelect = h("select", { class: "chat-setting-select", "data-testid": "claude-model" });
    const manualInput = h("input", { type: "text", class: "chat-setting-input", "data-testid": "claude-model-manual",
      autocomplete: "off", spellcheck: "false", placeholder: t("claudeModels.manualPlaceholder") });
    const manualRow = claudeSettingRow(t("claudeModels.manual"), manualInput);
    const effortSelect = h("select", { class: "chat-setting-select", "data-testid": "claude-effort" });
    const effortRow = claudeSettingRow(t("claudeModels.effortLabel"), effortSelect);
    const notice = claudeReason("", "claude-models-notice");
    const modelError = claudeReason("", "claude-models-error");
    const message = h("p", { class: "chat-setting-reason", role: "alert", "data-testid": "claude-models-message" });
    const apply = h("button", { type: "button", class: "primary-button", "data-testid": "claude-model-apply",
      text: t("claudeModels.apply") });
    const refresh = h("button", { type: "button", class: "secondary-button", "data-testid": "claude-models-refresh",
      text: t("claudeModels.refresh") });
    const MANUAL = "\u0000manual";

    const rows = () => (catalog && Array.isArray(catalog.models) ? catalog.models : []);
    const caps = () => (catalog && catalog.capabilities) || {};
    const fillEfforts = () => {
      const row = rows().find((m) => m.id === modelSelect.value);
      const efforts = (row && Array.isArray(row.efforts) ? row.efforts : []);
      effortSelect.replaceChildren(...efforts.map((e) => h("option", { value: e, text: t(`claudeModels.effort.${e}`) })));
      const current = (catalog && catalog.currentEffort) || (mine ? chosen.effort : "");
      const wanted = efforts.includes(current) ? current : row && row.defaultEffort;
      if (wanted) effortSelect.value = wanted;
      effortSelect.disabled = efforts.length === 0 || !caps().effort;
      effortRow.hidden = efforts.length === 0;
      manualRow.hidden = modelSelect.value !== MANUAL;
    };
    const paintModels = () => {
      const current = (catalog && catalog.currentModel) || (mine ? chosen.model : session.model) || "";
      modelSelect.replaceChildren(...rows().map((row) => h("option", { value: row.id, text: row.name || row.id })));
      if (caps().manualModels) modelSelect.append(h("option", { value: MANUAL, text: t("claudeModels.manualOption") }));
      // Claude Code reports the model it resolved an alias to: the row of that alias is the one.
      const row = rows().find((m) => m.id === current) || rows().find((m) => current && m.resolvedModel === current);
      if (row) modelSelect.value = row.id;
      else if (current && caps().manualModels) {
        modelSelect.value = MANUAL;
        manualInput.value = current;
      }
      const on = Boolean(catalog) && caps().models !== false;
      modelSelect.disabled = !on || modelSelect.options.length === 0;
      apply.disabled = modelSelect.disabled;
      notice.textContent = gatewayText((catalog && catalog.notice) || loadError || "");
      notice.hidden = !notice.textContent;
      modelError.textContent = gatewayText((catalog && catalog.modelError) || "");
      modelError.hidden = !modelError.textContent;
      refresh.hidden = !on;
      fillEfforts();
    };
    modelSelect.addEventListener("change", fillEfforts);
    refresh.addEventListener("click", async () => {
      refresh.disabled = true;
      message.textContent = "";
      try {
        catalog = await ask("catalog", { section: "models", refresh: "true" });
        paintModels();
      } catch (error) {
        message.textContent = failure(error);
      } finally {
        refresh.disabled = false;
      }
    });
    apply.addEventListener("click", async () => {
      const manual = modelSelect.value === MANUAL;
      const model = manual ? manualInput.value.trim() : modelSelect.value;
      if (!model) {
        message.textContent = t("claudeModels.needModel");
        manualInput.focus();
        return;
      }
      const payload = { sessionId: chat.id, model,
        modelCatalogIdentity: (detail() && detail().modelCatalogIdentity) || (catalog && catalog.cache && catalog.cache.identity) || "" };
      if (!effortSelect.disabled && effortSelect.value) payload.effort = effortSelect.value;
      apply.disabled = true;
      message.textContent = "";
      try {
        await claudeWrite("settings", payload);
        Object.assign(chosen, { model, effort: payload.effort || "", before: session.model || "" });
        toast(t("claudeModels.applied"));
        changed();
        close(true);
      } catch (error) {
        message.textContent = failure(error);
        apply.disabled = false;
      }
    });
    paintModels();
    body.append(
      h("h3", { class: "chat-settings-section", text: t("claudeModels.modelSection") }),
      notice,
      claudeSettingRow(t("claudeModels.model"), modelSelect),
      manualRow,
      effortRow,
      modelError,
      apply,
      refresh,
      message,
    );

    // ---- permission mode ----
    const options = access && Array.isArray(access.options) ? access.options : [];
    const permissionMessage = h("p", { class: "chat-setting-reason", role: "alert", "data-testid": "claude-permission-message" });
    const currentMode = (access && access.mode) || session.permissionMode || "";
    body.append(h("h3", { class: "chat-settings-section", text: t("claudeModels.permissions") }));
    if (!options.length) body.append(claudeReason(t("claudeModels.noPermissions"), "claude-permissions-unavailable"));
    const list = h("div", { class: "chat-presets", role: "radiogroup", "aria-label": t("claudeModels.permissions") });
    for (const option of options) {
      const button = h("button", {
        type: "button",
        class: `chat-preset${option.value === currentMode ? " is-current" : ""}`,
        role: "radio",
        "aria-checked": String(option.value === currentMode),
        "data-testid": `claude-mode-${option.value}`,
      }, h("span", { class: "chat-preset-name", text: gatewayText(option.label || option.value) }),
      option.description ? h("span", { class: "chat-setting-reason", text: gatewayText(option.description) }) : "");
      button.addEventListener("click", async () => {
        if (option.value === currentMode) return;
        const payload = { sessionId: chat.id, mode: option.value };
        if (option.value === CLAUDE_FULL_ACCESS) {
          if (!await confirmFullAccess()) return;
          payload.confirmed = true;
        }
        button.disabled = true;
        permissionMessage.textContent = "";
        try {
          await claudeWrite("access", payload);
          toast(t("claudeModels.applied"));
          changed();
          close(true);
        } catch (error) {
          permissionMessage.textContent = failure(error);
          button.disabled = false;
        }
      });
      list.append(button);
    }
    body.append(list, permissionMessage);
    return body;
  }, { testid: "claude-models-sheet" });
}

// Full access runs every action without asking: a second, explicit yes before it is sent.
function confirmFullAccess() {
  return sheet(t("claudeModels.fullTitle"), (done) => h("div", { class: "sheet-body" },
    h("p", { class: "chat-setting-reason", text: t("claudeModels.fullWarning") }),
    h("button", { type: "button", class: "primary-button danger", "data-testid": "claude-confirm-full",
      text: t("claudeModels.fullConfirm"), onclick: () => done(true) }),
    h("button", { type: "button", class: "secondary-button", text: t("claudeModels.cancel"), onclick: () => done(false) })),
  { testid: "claude-full-confirm" }).then(Boolean);
}
