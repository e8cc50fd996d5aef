// A chat's settings sheet: its model, reasoning effort, Fast mode and permission preset, each
// option showing why it cannot be chosen when it cannot. Full access is sent only after the
// phone confirms it. Served as the tail of /app.js (web/assets.json): it uses app.js's imports
// (h, iconButton, sheet, t, gatewayText, toast, request, chatPath).

const PRESETS = ["ask", "auto-review", "full-access"];

function settingsRow(label, control) {
  return h("label", { class: "chat-setting" }, h("span", { class: "chat-setting-label", text: label }), control);
}

function reasonNode(text, testid) {
  return text ? h("p", { class: "chat-setting-reason", "data-testid": testid, text: gatewayText(text) }) : null;
}

async function openChatSettings(chat) {
  let models = null;
  let permissions = null;
  const loadError = [];
  await Promise.all([
    request(chatPath(chat, "catalog", { kind: "models" })).then((answer) => { models = answer; })
      .catch((error) => loadError.push(error.message)),
    request(chatPath(chat, "permissions")).then((answer) => { permissions = answer; })
      .catch(() => { permissions = null; }),
  ]);
  await sheet(t("chatSettings.title"), (close) => {
    const body = h("div", { class: "sheet-body chat-settings", "data-testid": "chat-settings" });
    if (loadError.length) body.append(h("p", { class: "chat-setting-reason", text: loadError[0] }));

    // ---- model, effort, Fast mode ----
    const rows = (models && models.models) || [];
    const modelSelect = h("select", { class: "chat-setting-select", "data-testid": "settings-model" });
    for (const row of rows) {
      modelSelect.append(h("option", { value: row.id, text: row.name || row.id }));
    }
    if (models && models.currentModel) modelSelect.value = models.currentModel;
    if (!modelSelect.value && rows.length) {
      // The chat's model is not among those offered: start from the default one.
      modelSelect.value = (rows.find((m) => m.isDefault) || rows[0]).id;
    }
    const effortSelect = h("select", { class: "chat-setting-select", "data-testid": "settings-effort" });
    const fastToggle = h("input", { type: "checkbox", "data-testid": "settings-fast" });
    const fastReason = h("p", { class: "chat-setting-reason", "data-testid": "settings-fast-reason" });
    const fillEfforts = () => {
      const row = rows.find((m) => m.id === modelSelect.value);
      const efforts = (row && row.efforts) || [];
      effortSelect.replaceChildren(...efforts.map((e) => h("option", { value: e, text: t(`effort.${e}`) })));
      const wanted = models && efforts.includes(models.currentEffort) ? models.currentEffort : row && row.defaultEffort;
      if (wanted) effortSelect.value = wanted;
      effortSelect.disabled = efforts.length === 0;
      const fastAllowed = Boolean(models && models.fastMode && models.fastMode.allowed && row && row.fastTier);
      fastToggle.disabled = !fastAllowed;
      fastToggle.checked = fastAllowed && models.currentServiceTier === row.fastTier;
      fastReason.textContent = fastAllowed ? "" : t("chatSettings.fastUnavailable");
    };
    modelSelect.addEventListener("change", fillEfforts);
    fillEfforts();
    const apply = h("button", { type: "button", class: "primary-button", "data-testid": "settings-apply",
      text: t("chatSettings.apply"), disabled: rows.length === 0 });
    apply.addEventListener("click", async () => {
      apply.disabled = true;
      try {
        const payload = { model: modelSelect.value, effort: effortSelect.value };
        if (!fastToggle.disabled) payload.fastMode = fastToggle.checked;
        const answer = await request(chatPath(chat, "settings"), { method: "POST", body: payload });
        toast(answer.confirmed ? t("chatSettings.applied") : t("chatSettings.pending"));
        close(true);
      } catch (error) {
        toast(error.message, { kind: "error" });
        apply.disabled = false;
      }
    });
    body.append(
      h("h3", { class: "chat-settings-section", text: t("chatSettings.modelSection") }),
      settingsRow(t("chatSettings.model"), modelSelect),
      settingsRow(t("chatSettings.effort"), effortSelect),
      settingsRow(t("chatSettings.fast"), fastToggle),
      fastReason,
      models && models.modelError ? reasonNode(models.modelError, "settings-model-error") : "",
      apply,
    );

    // ---- permission preset ----
    body.append(h("h3", { class: "chat-settings-section", text: t("chatSettings.permissions") }));
    const options = (permissions && permissions.options) ||
      PRESETS.map((preset) => ({ preset, available: true, reason: null }));
    const current = permissions ? permissions.current : chat.permissionMode;
    const list = h("div", { class: "chat-presets", role: "radiogroup", "aria-label": t("chatSettings.permissions") });
    for (const option of options) {
      const button = h("button", {
        type: "button",
        class: `chat-preset${option.preset === current ? " is-current" : ""}`,
        role: "radio",
        "aria-checked": String(option.preset === current),
        "data-testid": `preset-${option.preset}`,
        disabled: !option.available,
      }, h("span", { class: "chat-preset-name", text: t(`preset.${option.preset}`) }),
      reasonNode(option.reason, `preset-reason-${option.preset}`) || "");
      button.addEventListener("click", () => choosePreset(chat, option.preset, button, close));
      list.append(button);
    }
    body.append(list);
    return body;
  }, { testid: "chat-settings-sheet" });
}

async function choosePreset(chat, preset, button, close) {
  const payload = { preset };
  if (preset === "full-access") {
    // Full access runs commands without asking: the phone asks first, and only a yes is sent.
    const confirmed = await sheet(t("chatSettings.fullAccessTitle"), (done) => h("div", { class: "sheet-body" },
      h("p", { class: "chat-setting-reason", text: t("chatSettings.fullAccessWarning") }),
      h("button", { type: "button", class: "primary-button danger", "data-testid": "confirm-full-access",
        text: t("chatSettings.fullAccessConfirm"), onclick: () => done(true) }),
      h("button", { type: "button", class: "secondary-button", text: t("chatSettings.cancel"), onclick: () => done(false) })),
    { testid: "full-access-confirm" });
    if (!confirmed) return;
    payload.confirmed = true;
  }
  button.disabled = true;
  try {
    const answer = await request(chatPath(chat, "permissions"), { method: "POST", body: payload });
    toast(answer.confirmed ? t("chatSettings.applied") : t("chatSettings.pending"));
    close(true);
  } catch (error) {
    toast(error.message, { kind: "error" });
    button.disabled = false;
  }
}

function addSettingsButton(screen, chat) {
  const header = screen.querySelector(".chat-header");
  if (!header) return;
  const button = iconButton("settings", t("chatSettings.open"), () => openChatSettings(chat),
    { "data-testid": "open-chat-settings", class: "icon-button chat-settings-button" });
  header.insertBefore(button, header.querySelector(".connection-pill"));
}

// ---- the composer's skills picker ----------------------------------------------------------------

const MAX_SKILLS = 8;

function addSkillsPicker(screen, chat) {
  const input = screen.querySelector("[data-testid=composer-input]");
  if (!input) return;
  chat.selectedSkills = [];
  const label = h("span", { class: "skills-count" });
  const button = h("button", { type: "button", class: "icon-button skills-button", "data-testid": "open-skills",
    "aria-label": t("skills.open"), title: t("skills.open") }, icon("plan"), label);
  const paintCount = () => {
    label.textContent = chat.selectedSkills.length ? String(chat.selectedSkills.length) : "";
    button.classList.toggle("is-active", chat.selectedSkills.length > 0);
  };
  chat.clearSkills = () => {
    chat.selectedSkills = [];
    paintCount();
  };
  button.addEventListener("click", () => pickSkills(chat).then(paintCount));
  input.parentNode.insertBefore(button, input);
  // Skills go with a message: the picker is off whenever the composer cannot send.
  const follow = () => {
    button.disabled = input.disabled;
  };
  new MutationObserver(follow).observe(input, { attributes: true, attributeFilter: ["disabled"] });
  follow();
}

async function pickSkills(chat) {
  let answer;
  try {
    answer = await request(chatPath(chat, "catalog", { kind: "skills" }));
  } catch (error) {
    toast(error.message, { kind: "error" });
    return;
  }
  const chosen = new Map(chat.selectedSkills.map((skill) => [skill.id, skill]));
  await sheet(t("skills.title"), (close) => {
    const list = h("div", { class: "chat-presets", "data-testid": "skills-list" });
    const note = h("p", { class: "chat-setting-reason" });
    const paint = () => {
      note.textContent = t("skills.limit", { n: MAX_SKILLS });
      for (const row of list.children) {
        const on = chosen.has(row.dataset.id);
        row.classList.toggle("is-current", on);
        row.setAttribute("aria-checked", String(on));
        row.disabled = !on && chosen.size >= MAX_SKILLS;
      }
    };
    for (const skill of answer.skills || []) {
      const row = h("button", { type: "button", class: "chat-preset", role: "checkbox", "data-testid": "skill-row",
        "data-id": skill.id },
      h("span", { class: "chat-preset-name", text: skill.displayName || skill.name }),
      skill.description ? h("span", { class: "chat-setting-reason", text: skill.description }) : "");
      row.addEventListener("click", () => {
        if (chosen.has(skill.id)) chosen.delete(skill.id);
        else if (chosen.size < MAX_SKILLS) chosen.set(skill.id, skill);
        paint();
      });
      list.append(row);
    }
    const done = h("button", { type: "button", class: "primary-button", "data-testid": "skills-done",
      text: t("skills.done"), onclick: () => {
        chat.selectedSkills = [...chosen.values()];
        close(true);
      } });
    const empty = (answer.skills || []).length ? "" : h("p", { class: "chat-setting-reason", text: t("skills.none") });
    paint();
    return h("div", { class: "sheet-body" }, empty, list, note, done);
  }, { testid: "skills-sheet" });
}
