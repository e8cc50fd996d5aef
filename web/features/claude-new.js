// ---- a new Claude Code chat ---------------------------------------------------------------------
// With Claude Code on, "new chat" first asks which agent. A Claude Code chat starts in a project
// of this computer (a folder of earlier Claude Code chats, or one chosen with the directory
// browser and saved for the current Claude Code profile) with a required first message: the
// gateway starts `claude` there, sends the message and answers the new chat's id. The request id
// stays the same while the phone retries the same request, so a lost answer never starts two
// chats. Served as the tail of /project-picker.js (web/assets.json): it uses that file's imports
// and helpers (h, icon, sheet, toast, request, newId, t, tr, field, once, failureText, recentKeys,
// remember, browseForProject, openCodexNewChat).

const CLAUDE_NEW_API = "/api/desktop-sessions/claude";

export function openNewChat(ctx, options = {}) {
  const state = ctx.state ? ctx.state() : null;
  const agents = state && Array.isArray(state.enabledClients) ? state.enabledClients : ["codex"];
  if (!agents.includes("claude")) return openCodexNewChat(ctx, options);
  if (!agents.includes("codex")) return openClaudeNewChat(ctx);
  return chooseAgent().then((agent) => {
    if (agent === "codex") return openCodexNewChat(ctx, options);
    if (agent === "claude") return openClaudeNewChat(ctx);
    return undefined;
  });
}

function chooseAgent() {
  return sheet(t("claudeNew.whichAgent"), (close) => {
    const choice = (agent, name, hint) => h("button", { type: "button", class: "start-project",
      "data-testid": `new-chat-agent-${agent}`, onclick: () => close(agent) },
    icon(agent === "claude" ? "terminal" : "folder", "icon small"),
    h("span", { class: "start-project-body" }, h("span", { class: "start-project-name", text: name }),
      h("span", { class: "start-project-path", text: hint })));
    return h("div", { class: "start-actions", role: "group", "aria-label": t("claudeNew.whichAgent") },
      choice("codex", "Codex", t("claudeNew.codexHint")),
      choice("claude", "Claude Code", t("claudeNew.claudeHint")));
  }, { testid: "new-chat-agent" });
}

// The request id of a create: kept while the same request is sent again, new once the phone asks
// for something else or the gateway gave a final answer.
function creationIds() {
  let last = null;
  return {
    idFor(body) {
      const key = JSON.stringify(body);
      if (!last || last.key !== key) last = { key, id: newId() };
      return last.id;
    },
    settled() {
      last = null;
    },
  };
}

export function openClaudeNewChat(ctx) {
  return sheet(t("claudeNew.title"), (close) => {
    let projects = [];
    let environment = null;       // the Claude Code profile of this computer, when it is ready
    let requiresMessage = true;
    let chosen = null;
    const ids = creationIds();
    const picker = h("div", { class: "start-projects", role: "radiogroup", "aria-label": t("claudeNew.project"),
      "data-testid": "claude-project-picker" });
    const note = h("p", { class: "start-hint", "data-testid": "claude-new-note", text: t("claudeNew.loading") });
    const title = h("input", { type: "text", maxlength: 120, "data-testid": "claude-new-title",
      placeholder: tr("titlePlaceholder") });
    const message = h("textarea", { rows: 3, "data-testid": "claude-new-message",
      placeholder: t("claudeNew.messagePlaceholder") });
    const status = h("p", { class: "start-status", role: "status", "data-testid": "claude-new-status" });
    const submit = h("button", { type: "submit", class: "primary-button", "data-testid": "claude-new-create",
      text: t("claudeNew.create") });

    function paint() {
      const option = (p) => h("button", {
        type: "button", role: "radio", class: `start-project${p.key === chosen ? " is-chosen" : ""}`,
        "aria-checked": String(p.key === chosen), "data-testid": "claude-project-option", "data-key": p.key,
        onclick: () => {
          chosen = p.key;
          paint();
        },
      }, icon("folder", "icon small"), h("span", { class: "start-project-body" },
        h("span", { class: "start-project-name", text: p.name || p.cwd }),
        h("span", { class: "start-project-path", text: p.cwd || "" })));
      picker.replaceChildren(...projects.map(option),
        environment ? h("button", { type: "button", class: "link-button", "data-testid": "claude-project-browse",
          text: tr("browse"), onclick: browse }) : null);
    }

    async function browse() {
      const env = environment.key;
      const project = await browseForProject("", "cli", {
        browse: (path, name, identity) => request(`${CLAUDE_NEW_API}/projects/browse`, { method: "POST",
          body: { environment: env, path: path || null, hidden: false, name, identity } }),
        choose: async (path) => (await request(`${CLAUDE_NEW_API}/projects/register`, { method: "POST",
          body: { environment: env, path, createDirectory: false } })).project,
      });
      if (!project) return;
      projects = [project, ...projects.filter((p) => p.key !== project.key && p.cwd !== project.cwd)];
      chosen = project.key;
      paint();
    }

    // The projects and the Claude Code profile; asked again after a create was refused because
    // either changed, so the phone offers what is current (the chosen one stays when it still is).
    const load = () => request(`${CLAUDE_NEW_API}/projects`).then((answer) => {
      // Projects used last come first (the same memory as the Codex sheet's).
      const recent = recentKeys();
      const rank = (p) => (recent.includes(p.key) ? recent.indexOf(p.key) : recent.length);
      projects = (Array.isArray(answer.projects) ? answer.projects : [])
        .map((p, i) => ({ p, i })).sort((a, b) => rank(a.p) - rank(b.p) || a.i - b.i).map(({ p }) => p);
      const environments = Array.isArray(answer.environments) ? answer.environments : [];
      environment = environments.find((e) => e.surface === "cli" && e.host === "local") || environments[0] || null;
      requiresMessage = answer.createRequiresMessage !== false;
      if (!projects.some((p) => p.key === chosen)) chosen = projects.length ? projects[0].key : null;
      note.textContent = environment ? (projects.length ? "" : t("claudeNew.noProjects")) : t("claudeNew.unavailable");
      note.hidden = !note.textContent;
      paint();
    }).catch((error) => {
      note.hidden = true;
      status.textContent = failureText(error);
    });
    load();
    paint();

    return h("form", { class: "start-form", "data-testid": "claude-new-form", onsubmit: async (event) => {
      event.preventDefault();
      const text = message.value;
      if (!chosen) {
        status.textContent = t("claudeNew.chooseProject");
        return;
      }
      if (requiresMessage && !text.trim()) {
        status.textContent = t("claudeNew.messageRequired");
        message.focus();
        return;
      }
      const name = title.value.trim();
      const body = { projectKey: chosen, firstMessage: text, title: name };
      body.id = ids.idFor({ ...body });
      submit.disabled = true;
      submit.textContent = t("claudeNew.creating");
      status.textContent = "";
      try {
        const outcome = await once(`${CLAUDE_NEW_API}/create`, body);
        const id = outcome && outcome.result && outcome.result.id;
        if (outcome.status !== "ready" || !id) {
          // Blocked: nothing was started, so the next try is a new request. Unknown: the same
          // request answers the same record; the chat list shows whether it was made.
          status.textContent = gatewayText(outcome.message || "") || tr("uncertain");
          if (outcome.status === "blocked") {
            ids.settled();
            load();
          }
          return;
        }
        ids.settled();
        remember(chosen);
        if (name) {
          // Claude Code keeps no chat names of its own: the name is the gateway's display title.
          await once(`${CLAUDE_NEW_API}/rename`, { sessionId: id, id: newId(), title: name })
            .catch((error) => toast(failureText(error)));
        }
        close(id);
        ctx.openChat({ id, agent: "claude", host: "local", title: name });
      } catch (error) {
        status.textContent = failureText(error);
      } finally {
        submit.disabled = false;
        submit.textContent = t("claudeNew.create");
      }
    } },
    note, field(tr("project"), picker), field(t("claudeNew.message"), message),
    field(t("claudeNew.chatName"), title), status, submit);
  }, { testid: "claude-new-sheet" });
}
