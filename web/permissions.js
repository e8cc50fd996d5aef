// Pending requests of a chat, answered from the phone: command and file approvals, permission
// requests, questions (the desktop's and the agent's own), plans and forms. Each card sends one
// answer; the gateway's refusal is shown as it is worded, and the card stays until the desktop
// says the request is gone.
import { t } from "/i18n.js";
import { h, icon } from "/presentation.js";
import { chatPath, request } from "/host.js";

const DECISIONS = ["accept", "decline", "cancel"];

function decisionsOf(params) {
  const listed = Array.isArray(params.availableDecisions) ? params.availableDecisions : null;
  if (!listed) return DECISIONS;
  const names = listed.map((d) => (typeof d === "string" ? d : Object.keys(d || {})[0])).filter(Boolean);
  const known = DECISIONS.filter((d) => names.includes(d));
  return known.length ? known : DECISIONS;
}

function kindOf(req) {
  switch (req.method) {
    case "item/commandExecution/requestApproval": return "command";
    case "item/fileChange/requestApproval": return "file";
    case "item/permissions/requestApproval": return "permissions";
    case "item/tool/requestUserInput":
    case "tool/requestUserInput":
    case "vantry/requestUserInputAsync": return "question";
    case "item/plan/requestImplementation": return "plan";
    case "mcpServer/elicitation/request": return "form";
    default: return "other";
  }
}

const TITLES = { command: "request.command", file: "request.file", permissions: "request.permissions",
  question: "request.question", plan: "request.plan", form: "request.form", other: "request.other" };
const ICON_OF = { command: "terminal", file: "file", permissions: "shield", question: "thought", plan: "plan",
  form: "edit", other: "alert" };

// requests: the view's `requests`; answered ids are remembered so a card does not come back while
// the desktop catches up. onDecided(request, response) hears of every answer the gateway took.
export function renderRequests(container, chat, requests, { canApprove = true, answered, onDecided }) {
  const open = (requests || []).filter((req) => !answered.has(req.id));
  const existing = new Map([...container.children].map((node) => [node.dataset.requestId, node]));
  const keep = new Set(open.map((req) => req.id));
  for (const [id, node] of existing) if (!keep.has(id)) node.remove();
  for (const req of open) {
    if (existing.has(req.id)) continue;
    container.append(card(chat, req, canApprove, answered, onDecided));
  }
  container.hidden = open.length === 0;
}

function card(chat, req, canApprove, answered, onDecided) {
  const kind = req.supported === false ? "other" : kindOf(req);
  const params = req.params || {};
  const message = h("p", { class: "request-error", role: "alert", "data-testid": "request-error" });
  const body = h("div", { class: "request-body" });
  const actions = h("div", { class: "request-actions" });
  const node = h("section", { class: `request-card request-${kind}`, "data-request-id": req.id,
    "data-testid": "request-card", "aria-label": t(TITLES[kind]) },
    h("header", { class: "request-head" }, h("span", { class: "request-icon" }, icon(ICON_OF[kind])),
      h("span", { class: "request-title", text: t(TITLES[kind]) })),
    body, message, actions);

  const busy = (on) => {
    node.classList.toggle("is-busy", on);
    for (const control of node.querySelectorAll("button, input, textarea, select")) control.disabled = on;
  };
  const answer = async (response, button) => {
    message.textContent = "";
    busy(true);
    if (button) button.classList.add("is-pressed");
    try {
      await request(chatPath(chat, "respond"), { method: "POST", body: { requestId: req.id, response } });
      answered.add(req.id);
      if (onDecided) onDecided(req, response);
      node.classList.add("is-answered");
      setTimeout(() => node.remove(), 250);
    } catch (error) {
      message.textContent = error.message;
      busy(false);
      if (button) button.classList.remove("is-pressed");
    }
  };
  const button = (label, style, onclick, testid) => {
    const b = h("button", { type: "button", class: `request-button ${style}`, text: label, "data-testid": testid });
    b.addEventListener("click", () => onclick(b));
    return b;
  };

  if (params.reason) body.append(h("p", { class: "request-reason", text: params.reason }));

  if (kind === "other") {
    body.append(h("p", { class: "request-text", text: params.message || t("request.desktopOnly") }));
    return node;
  }
  if (!canApprove) {
    body.append(h("p", { class: "request-text muted", text: t("request.readOnly") }));
  }

  if (kind === "command") {
    if (params.command) body.append(h("pre", { class: "request-code", text: String(params.command) }));
    if (params.cwd) body.append(h("p", { class: "request-meta", text: params.cwd }));
    const labels = { accept: t("request.accept"), decline: t("request.decline"), cancel: t("request.cancel") };
    for (const d of decisionsOf(params)) {
      actions.append(button(labels[d], d === "accept" ? "primary" : d === "cancel" ? "quiet" : "secondary",
        (b) => answer({ decision: d }, b), `request-${d}`));
    }
  } else if (kind === "file") {
    const changes = Array.isArray(params.changes) ? params.changes : [];
    if (changes.length) {
      body.append(h("ul", { class: "request-files" }, changes.slice(0, 20).map((change) =>
        h("li", { text: change.path || change.filePath || JSON.stringify(change) }))));
      if (changes.length > 20) body.append(h("p", { class: "request-meta", text: t("request.moreFiles", { n: changes.length - 20 }) }));
    }
    if (params.grantRoot) body.append(h("p", { class: "request-meta", text: t("request.grantRoot", { path: params.grantRoot }) }));
    const labels = { accept: t("request.accept"), decline: t("request.decline"), cancel: t("request.cancel") };
    for (const d of decisionsOf(params)) {
      actions.append(button(labels[d], d === "accept" ? "primary" : d === "cancel" ? "quiet" : "secondary",
        (b) => answer({ decision: d }, b), `request-${d}`));
    }
  } else if (kind === "permissions") {
    if (params.permissions) body.append(h("pre", { class: "request-code", text: JSON.stringify(params.permissions, null, 2) }));
    actions.append(button(t("request.approve"), "primary", (b) => answer({ decision: "accept" }, b), "request-accept"),
      button(t("request.decline"), "secondary", (b) => answer({ decision: "decline" }, b), "request-decline"));
  } else if (kind === "question") {
    const fields = [];
    for (const [index, q] of (params.questions || []).entries()) {
      const id = q.id ?? String(index);
      const field = h("div", { class: "question" });
      if (q.header) field.append(h("p", { class: "question-header", text: q.header }));
      field.append(h("p", { class: "question-text", text: q.question || "" }));
      const options = Array.isArray(q.options) ? q.options : [];
      const input = h(q.isSecret ? "input" : "textarea", { class: "question-input", rows: 2, type: q.isSecret ? "password" : null,
        placeholder: t(options.length ? "request.otherAnswer" : "request.answerPlaceholder"), "aria-label": q.question || "" });
      if (options.length) {
        const chips = h("div", { class: "question-options", role: "radiogroup" });
        for (const option of options) {
          const chip = h("button", { type: "button", class: "option-chip", role: "radio", "aria-checked": "false" },
            h("span", { class: "option-label", text: option.label }),
            option.description ? h("span", { class: "option-description", text: option.description }) : null);
          chip.addEventListener("click", () => {
            for (const other of chips.children) other.setAttribute("aria-checked", "false");
            chip.setAttribute("aria-checked", "true");
            input.value = option.label;
          });
          chips.append(chip);
        }
        field.append(chips);
        // What is sent is the text: a chip shows as chosen only while the text is its label, so an
        // edited answer never goes out under a chosen-looking option.
        input.addEventListener("input", () => {
          const value = input.value.trim();
          options.forEach((option, i) => chips.children[i].setAttribute("aria-checked", String(option.label === value)));
        });
      }
      field.append(input);
      fields.push({ id, input });
      body.append(field);
    }
    actions.append(button(t("request.submitAnswer"), "primary", (b) => {
      const answers = {};
      for (const { id, input } of fields) {
        const value = input.value.trim();
        if (!value) {
          message.textContent = t("request.answerAll");
          input.focus();
          return;
        }
        answers[id] = [value];
      }
      answer({ answers }, b);
    }, "request-submit"));
  } else if (kind === "plan") {
    if (params.planContent) {
      const plan = h("div", { class: "request-plan" });
      import("/markdown.js").then(({ renderText }) => renderText(plan, params.planContent));
      body.append(plan);
    }
    const revise = h("textarea", { class: "question-input", rows: 2, placeholder: t("request.revisePlaceholder"),
      "aria-label": t("request.revise") });
    body.append(revise);
    actions.append(button(t("request.implement"), "primary", (b) => answer({ action: "implement" }, b), "request-implement"),
      button(t("request.revise"), "secondary", (b) => {
        if (!revise.value.trim()) {
          revise.focus();
          message.textContent = t("request.reviseNeeded");
          return;
        }
        answer({ action: "revise", text: revise.value }, b);
      }, "request-revise"));
  } else if (kind === "form") {
    if (params.serverName) body.append(h("p", { class: "request-meta", text: params.serverName }));
    if (params.message) body.append(h("p", { class: "request-text", text: params.message }));
    if (params.computerUse) {
      body.append(h("p", { class: "request-text", text: t("request.computerUse", { app: params.computerUse.app || "" }) }));
      const modes = params.computerUse.persistModes || [];
      actions.append(button(t("request.allowOnce"), "primary", (b) => answer({ action: "accept" }, b), "request-accept"));
      for (const mode of modes) {
        actions.append(button(t(`request.persist.${mode}`), "secondary", (b) => answer({ action: "accept", persist: mode }, b)));
      }
      actions.append(button(t("request.decline"), "secondary", (b) => answer({ action: "decline" }, b), "request-decline"));
    } else {
      const read = formFields(body, params.requestedSchema || {});
      actions.append(button(t("request.submitForm"), "primary", (b) => {
        const content = read();
        if (content) answer({ action: "accept", content }, b);
      }, "request-accept"),
      button(t("request.decline"), "secondary", (b) => answer({ action: "decline" }, b), "request-decline"),
      button(t("request.cancel"), "quiet", (b) => answer({ action: "cancel" }, b), "request-cancel"));
    }
  }
  if (!canApprove) for (const control of actions.querySelectorAll("button")) control.disabled = true;
  return node;
}

// Builds inputs for a flat form schema; returns a reader giving the typed values.
function formFields(body, schema) {
  const properties = schema.properties || {};
  const required = new Set(schema.required || []);
  const readers = [];
  for (const [name, field] of Object.entries(properties)) {
    const type = field.type || "string";
    const label = h("span", { class: "form-label", text: (field.title || name) + (required.has(name) ? " *" : "") });
    let input;
    if (Array.isArray(field.enum)) {
      input = h("select", { class: "form-input" }, field.enum.map((value, i) =>
        h("option", { value: String(i), text: (field.enumNames && field.enumNames[i]) || String(value) })));
      readers.push(() => [name, field.enum[Number(input.value)]]);
    } else if (type === "boolean") {
      input = h("input", { type: "checkbox", class: "switch" });
      if (field.default === true) input.checked = true;
      readers.push(() => [name, input.checked]);
    } else {
      input = h("input", { class: "form-input", type: type === "string" ? "text" : "number",
        inputmode: type === "integer" ? "numeric" : type === "number" ? "decimal" : null });
      if (field.default !== undefined) input.value = String(field.default);
      readers.push(() => {
        if (input.value === "" && !required.has(name)) return null;
        return [name, type === "string" ? input.value : Number(input.value)];
      });
    }
    body.append(h("label", { class: "form-field" }, label,
      field.description ? h("span", { class: "form-hint", text: field.description }) : null, input));
  }
  return () => {
    const content = {};
    for (const read of readers) {
      const pair = read();
      if (pair) content[pair[0]] = pair[1];
    }
    return content;
  };
}
