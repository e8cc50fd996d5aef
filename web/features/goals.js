// The chat's goal: a card above the composer with the objective, its status and what it has used
// so far, and the commands the gateway offers for it (pause, resume, edit, cancel), plus the goal
// mode of writing: the text is sent as the chat's new goal. Every command carries its own request
// id; one whose outcome the gateway could not confirm is shown as "may have been applied" and is
// never sent again from here. Served as the tail of /timeline.js (web/assets.json): it uses
// timeline.js's imports (h, t, gatewayText, request, chatPath, toast).
import { newId as goalRequestId } from "/host.js";
import { language as goalLanguage } from "/i18n.js";

const GOAL_PAUSABLE = new Set(["active", "blocked", "usageLimited", "budgetLimited"]);

function goalLocale() {
  return goalLanguage() === "en" ? "en-US" : "zh-CN";
}

function goalDuration(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  if (s < 60) return t("goal.seconds", { n: s });
  if (s < 3600) return t("goal.minutes", { n: Math.floor(s / 60) });
  return t("goal.hours", { h: Math.floor(s / 3600), m: Math.floor((s % 3600) / 60) });
}

// Mounts the goal card for `chat`; update(view) repaints it from each view the gateway sends.
function mountGoalCard(chat) {
  const node = h("section", { class: "goal-card", "data-testid": "goal-card", hidden: true, "aria-live": "polite" });
  let view = null;
  let busy = false;
  let editing = false;
  let creating = false;
  // Commands whose outcome is not confirmed: their action stays off until the goal changes.
  let uncertain = null;  // {action, objective}

  async function command(action, path, body) {
    if (busy) return;
    busy = true;
    paint();
    const expected = view && view.goal ? view.goal : undefined;
    try {
      const answer = await request(chatPath(chat, path), { method: "POST", body: { ...body, id: goalRequestId(), expected } });
      if (answer && (answer.status === "unknown" || answer.confirmed === false)) {
        uncertain = { action, objective: view && view.goal ? view.goal.objective : body.text || "" };
      } else {
        uncertain = null;
        editing = false;
        creating = false;
      }
    } catch (error) {
      const text = error && error.message ? error.message : String(error);
      // A refusal says so and leaves nothing behind; anything else may have reached the goal.
      if (error && error.status === 400) {
        toast(gatewayText(text));
      } else {
        uncertain = { action, objective: view && view.goal ? view.goal.objective : body.text || "" };
        toast(gatewayText(text));
      }
    } finally {
      busy = false;
      paint();
    }
  }

  function button(action, label, onclick, kind = "") {
    const off = busy || (uncertain && uncertain.action === action);
    return h("button", { type: "button", class: `goal-button ${kind}`.trim(), "data-testid": `goal-${action}`,
      disabled: off, text: t(label), onclick });
  }

  function form(testid, initial, submitLabel, onSubmit, onCancel) {
    const field = h("textarea", { class: "goal-input", rows: 3, maxlength: 4000, "data-testid": `${testid}-input`,
      "aria-label": t("goal.objective"), placeholder: t("goal.placeholder") });
    field.value = initial;
    const submit = h("button", { type: "button", class: "goal-button primary", "data-testid": `${testid}-submit`,
      disabled: busy, text: t(submitLabel), onclick: () => {
        const text = field.value.trim();
        if (!text) return field.focus();
        onSubmit(text);
      } });
    const cancel = h("button", { type: "button", class: "goal-button", text: t("goal.back"), onclick: onCancel });
    setTimeout(() => field.focus(), 0);
    return h("div", { class: "goal-form" }, field, h("div", { class: "goal-actions" }, cancel, submit));
  }

  function paint() {
    if (!view) return;
    const access = view.access || {};
    const available = access.canUseGoal !== false && view.goalRuntimeAvailable !== false;
    const goal = view.goal && typeof view.goal === "object" ? view.goal : null;
    const pending = view.goalSubmission && typeof view.goalSubmission === "object" ? view.goalSubmission : null;
    if (uncertain && goal && uncertain.objective !== goal.objective) uncertain = null;
    const parts = [];
    if (goal) {
      const status = String(goal.status || "");
      const used = [];
      if (goal.tokenBudget) used.push(t("goal.tokensOf", { used: Number(goal.tokensUsed || 0), budget: Number(goal.tokenBudget) }));
      else if (goal.tokensUsed) used.push(t("goal.tokens", { n: Number(goal.tokensUsed) }));
      if (goal.timeUsedSeconds) used.push(goalDuration(goal.timeUsedSeconds));
      parts.push(h("div", { class: "goal-head" },
        h("span", { class: "goal-label", text: t("goal.title") }),
        h("span", { class: `goal-status goal-${status}`, "data-testid": "goal-status", text: t(`goal.status.${status}`) })));
      if (editing) {
        parts.push(form("goal-edit", goal.objective, "goal.save", (text) => command("edit", "goal/edit", { objective: text }),
          () => { editing = false; paint(); }));
      } else {
        parts.push(h("p", { class: "goal-objective", "data-testid": "goal-objective", text: goal.objective }));
        if (used.length) parts.push(h("p", { class: "goal-used", "data-testid": "goal-used", text: used.join(" · ") }));
        if (available && !access.readOnly) {
          const actions = [];
          if (GOAL_PAUSABLE.has(status)) actions.push(button("pause", "goal.pause", () => command("pause", "goal/status", { status: "paused", uiLocale: goalLocale() })));
          if (status === "paused") {
            actions.push(button("resume", "goal.resume", () => command("resume", "goal/status", { status: "active", uiLocale: goalLocale() })));
            actions.push(button("edit", "goal.edit", () => { editing = true; paint(); }));
          }
          actions.push(button("cancel", "goal.cancel", () => command("cancel", "goal/cancel", {}), "danger"));
          parts.push(h("div", { class: "goal-actions" }, ...actions));
        }
      }
    } else if (pending) {
      parts.push(h("div", { class: "goal-head" }, h("span", { class: "goal-label", text: t("goal.title") }),
        h("span", { class: "goal-status", "data-testid": "goal-status", text: t(`goal.pending.${pending.status}`) })));
      parts.push(h("p", { class: "goal-objective", text: pending.objective }));
    } else if (available && !access.readOnly && access.canSend !== false) {
      if (creating) {
        parts.push(h("div", { class: "goal-head" }, h("span", { class: "goal-label", text: t("goal.modeTitle") })));
        parts.push(h("p", { class: "goal-used", text: t("goal.modeNote") }));
        parts.push(form("goal-create", "", "goal.send", (text) => command("create", "send",
          { text, mode: "send", workMode: "goal", uiLocale: goalLocale() }), () => { creating = false; paint(); }));
      } else {
        parts.push(button("create", "goal.create", () => { creating = true; paint(); }, "goal-open"));
      }
    }
    if (uncertain) {
      parts.push(h("p", { class: "goal-uncertain", role: "status", "data-testid": "goal-uncertain", text: t("goal.uncertain") }));
    }
    node.replaceChildren(...parts);
    node.hidden = parts.length === 0;
    node.classList.toggle("goal-compact", !goal && !pending && !creating);
  }

  return {
    node,
    update(next) {
      view = next;
      paint();
    },
  };
}
