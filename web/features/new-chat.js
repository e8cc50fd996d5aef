// Starting work from the phone: a new chat in a project (recent projects first, a directory
// browser that can also make a folder, or an independent chat), running in the desktop App or in
// the terminal (CLI) of this computer, its first message with a model and a permission preset; forking or editing from a message; pinning and renaming a chat.
// Every write carries an id made here and is retried under the same id, so the gateway answers
// the first outcome instead of acting twice; an uncertain outcome is shown, never replayed.
import { gatewayText, language, t } from "/i18n.js";
import { h, icon, sheet, toast } from "/presentation.js";
import { GatewayError, chatPath, newId, request } from "/host.js";

const TEXTS = {
  zh: {
    newChat: "新建聊天",
    project: "项目",
    recent: "最近的项目",
    desktopProjects: "电脑 App 中的项目",
    independent: "独立聊天（不属于项目）",
    browse: "浏览电脑上的目录…",
    title: "聊天名称",
    titlePlaceholder: "例如：修复登录问题",
    firstMessage: "第一条消息",
    firstPlaceholder: "告诉 Codex 要做什么（可留空）",
    model: "模型",
    preset: "权限",
    keep: "保持默认",
    create: "创建",
    creating: "正在创建…",
    uncertain: "可能已创建，请先在聊天列表中核对，不要重复创建",
    chooseDirectory: "选择此目录",
    newFolder: "新建文件夹",
    folderName: "文件夹名称",
    make: "新建",
    up: "上一级",
    noFolders: "这里没有子目录",
    messageActions: "消息操作",
    fork: "从这里分支",
    edit: "编辑并重新发送",
    editFork: "编辑并新建分支",
    editTitle: "编辑消息",
    send: "发送",
    chatActions: "聊天操作",
    pin: "置顶",
    unpin: "取消置顶",
    rename: "重命名",
    save: "保存",
    pinned: "置顶",
    noProject: "未归类",
    section: "移到分区",
    noSection: "不在分区中",
    draftLater: "分支已创建，编辑内容已保留为草稿",
    sentFirst: "已发送第一条消息",
    runsIn: "运行位置",
    runsDesktop: "电脑 App",
    runsCli: "此电脑的终端（CLI）",
    cliHint: "在此电脑的 Codex CLI 中新建聊天，之后可在手机上继续",
    noCliProject: "请先选择一个目录作为 CLI 项目",
  },
  en: {
    newChat: "New chat",
    project: "Project",
    recent: "Recent projects",
    desktopProjects: "Projects in the desktop app",
    independent: "Independent chat (no project)",
    browse: "Browse folders on the computer…",
    title: "Chat name",
    titlePlaceholder: "e.g. Fix the login bug",
    firstMessage: "First message",
    firstPlaceholder: "Tell Codex what to do (optional)",
    model: "Model",
    preset: "Permissions",
    keep: "Default",
    create: "Create",
    creating: "Creating…",
    uncertain: "May have been created — check the chat list before trying again",
    chooseDirectory: "Use this folder",
    newFolder: "New folder",
    folderName: "Folder name",
    make: "Create",
    up: "Up",
    noFolders: "No folders here",
    messageActions: "Message",
    fork: "Fork from here",
    edit: "Edit and resend",
    editFork: "Edit in a new fork",
    editTitle: "Edit message",
    send: "Send",
    chatActions: "Chat",
    pin: "Pin",
    unpin: "Unpin",
    rename: "Rename",
    save: "Save",
    pinned: "Pinned",
    noProject: "No project",
    section: "Move to section",
    noSection: "No section",
    draftLater: "Fork created; your edit is kept as a draft",
    sentFirst: "First message sent",
    runsIn: "Runs in",
    runsDesktop: "Desktop app",
    runsCli: "Terminal (CLI)",
    cliHint: "A new chat in this computer's Codex CLI, continued here on the phone",
    noCliProject: "Choose a folder for the CLI project first",
  },
};

export function tr(key) {
  return (TEXTS[language()] || TEXTS.zh)[key] ?? TEXTS.zh[key] ?? key;
}

const PRESETS = ["ask", "auto-review", "full-access"];
const RECENT_KEY = "vantry.recentProjects";

// A write retried under its id while the network fails; the gateway's answer (or refusal) ends it.
async function once(path, body, { attempts = 4 } = {}) {
  let last;
  for (let i = 0; i < attempts; i += 1) {
    try {
      return await request(path, { method: "POST", body, timeout: 150000 });
    } catch (error) {
      last = error;
      if (!(error instanceof GatewayError) || !error.network) throw error;
      await new Promise((resolve) => setTimeout(resolve, 800 * (i + 1)));
    }
  }
  throw last;
}

function recentKeys() {
  try {
    const value = JSON.parse(localStorage.getItem(RECENT_KEY) || "[]");
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

function remember(key) {
  try {
    localStorage.setItem(RECENT_KEY, JSON.stringify([key, ...recentKeys().filter((k) => k !== key)].slice(0, 8)));
  } catch {
    // private browsing: nothing remembered
  }
}

// The projects of one kind ("desktop" or "cli"): recent choices first (in the order last used),
// then the gateway's own, then the desktop's or those of chats started in the terminal.
export function orderProjects(projects, recent = recentKeys(), kind = "desktop") {
  const rank = (p) => {
    const at = recent.indexOf(p.key);
    return at >= 0 ? at : recent.length + (p.key.includes("|directory:") ? 0 : 1);
  };
  return projects.filter((p) => (p.type || "desktop") === kind)
    .map((p, i) => ({ p, i })).sort((a, b) => rank(a.p) - rank(b.p) || a.i - b.i).map(({ p }) => p);
}

function field(label, control) {
  return h("label", { class: "start-field" }, h("span", { class: "start-label", text: label }), control);
}

function failureText(error) {
  if (error instanceof GatewayError && error.network) return tr("uncertain");
  return error.message || String(error);
}

// ---- new chat --------------------------------------------------------------------------------------

// The models a new chat can start with: those of a chat of this computer, whose runtime a new chat
// shares. Without one, the field is hidden and the desktop's default model is used.
async function loadModels(select, field, catalogChat) {
  field.hidden = true;
  if (!catalogChat) return [];
  try {
    const answer = await request(chatPath(catalogChat, "catalog", { kind: "models" }));
    const rows = (answer && answer.models) || [];
    for (const row of rows) select.append(h("option", { value: row.id, text: row.name || row.id }));
    field.hidden = rows.length === 0;
    return rows;
  } catch {
    return [];
  }
}

// Full access runs commands without asking: the phone asks first, and only a yes is sent.
function confirmFullAccess() {
  return sheet(t("chatSettings.fullAccessTitle"), (done) => h("div", { class: "sheet-body" },
    h("p", { class: "chat-setting-reason", text: t("chatSettings.fullAccessWarning") }),
    h("button", { type: "button", class: "primary-button danger", "data-testid": "confirm-full-access",
      text: t("chatSettings.fullAccessConfirm"), onclick: () => done(true) }),
    h("button", { type: "button", class: "secondary-button", text: t("chatSettings.cancel"), onclick: () => done(false) })),
  { testid: "full-access-confirm" });
}

// The Codex sheet; openNewChat (features/claude-new.js, the tail of this file) first asks which
// agent when Claude Code is on too.
function openCodexNewChat(ctx, { catalogChat = null } = {}) {
  return sheet(tr("newChat"), (close) => {
    let projects = [];
    let chosen = "local|independent";
    // Where the chat runs: the desktop App, or the terminal (CLI) of this computer when the
    // gateway offers that environment. Each choice keeps its own request id.
    let kind = "desktop";
    let cliOffered = false;
    const requestIds = { desktop: newId(), cli: newId() };
    const picker = h("div", { class: "start-projects", role: "radiogroup", "data-testid": "project-picker" });
    const title = h("input", { type: "text", maxlength: 120, "data-testid": "new-chat-title",
      placeholder: tr("titlePlaceholder") });
    const message = h("textarea", { rows: 3, "data-testid": "new-chat-message", placeholder: tr("firstPlaceholder") });
    const model = h("select", { "data-testid": "new-chat-model" }, h("option", { value: "", text: tr("keep") }));
    const preset = h("select", { "data-testid": "new-chat-preset" }, h("option", { value: "", text: tr("keep") }),
      PRESETS.map((p) => h("option", { value: p, text: t(`preset.${p}`) })));
    let models = [];
    const status = h("p", { class: "start-status", role: "status", "data-testid": "new-chat-status" });
    const submit = h("button", { type: "submit", class: "primary-button", "data-testid": "new-chat-create",
      text: tr("create") });
    const surfaces = h("div", { class: "segmented start-surfaces", role: "radiogroup", "data-testid": "new-chat-surface" });
    const surfaceField = field(tr("runsIn"), surfaces);
    surfaceField.hidden = true;
    const cliHint = h("p", { class: "start-hint", "data-testid": "new-chat-cli-hint", text: tr("cliHint"), hidden: true });

    function firstChoice() {
      const recent = recentKeys().find((k) => projects.some((p) => p.key === k && (p.type || "desktop") === kind));
      if (recent) return recent;
      if (kind === "desktop") return "local|independent";
      const first = orderProjects(projects, recentKeys(), "cli")[0];
      return first ? first.key : null;
    }

    function paintSurfaces() {
      surfaceField.hidden = !cliOffered;
      const option = (value, label) => h("button", {
        type: "button", role: "radio", class: `segment${value === kind ? " is-active" : ""}`,
        "aria-checked": String(value === kind), "data-testid": `surface-${value}`, text: label,
        onclick: () => {
          if (kind === value) return;
          kind = value;
          chosen = firstChoice();
          status.textContent = "";
          paintSurfaces();
          paintProjects();
        },
      });
      surfaces.replaceChildren(option("desktop", tr("runsDesktop")), option("cli", tr("runsCli")));
      cliHint.hidden = kind !== "cli";
      // The model and preset lists belong to the desktop's runtime; a CLI chat keeps its own.
      modelField.hidden = kind === "cli" || models.length === 0;
      presetField.hidden = kind === "cli";
    }

    function paintProjects() {
      const option = (key, label, detail) => h("button", {
        type: "button", role: "radio", class: `start-project${key === chosen ? " is-chosen" : ""}`,
        "aria-checked": String(key === chosen), "data-testid": "project-option", "data-key": key,
        onclick: () => {
          chosen = key;
          paintProjects();
        },
      }, icon("folder", "icon small"), h("span", { class: "start-project-body" },
        h("span", { class: "start-project-name", text: label }),
        detail ? h("span", { class: "start-project-path", text: detail }) : null));
      const independent = kind === "desktop" ? [option("local|independent", tr("independent"), "")] : [];
      picker.replaceChildren(
        ...orderProjects(projects, recentKeys(), kind).map((p) => option(p.key, p.name || p.cwd, p.cwd)),
        ...independent,
        h("button", { type: "button", class: "link-button", "data-testid": "project-browse", text: tr("browse"),
          onclick: async () => {
            const project = await browseForProject("", kind);
            if (!project) return;
            projects = [project, ...projects.filter((p) => p.key !== project.key)];
            chosen = project.key;
            paintProjects();
          } }));
    }

    const modelField = field(tr("model"), model);
    const presetField = field(tr("preset"), preset);
    request("/api/projects").then((answer) => {
      projects = Array.isArray(answer.projects) ? answer.projects : [];
      const environments = Array.isArray(answer.environments) ? answer.environments : [];
      cliOffered = environments.some((e) => e.type === "cli" && e.host === "local");
      chosen = firstChoice();
      paintSurfaces();
      paintProjects();
    }).catch((error) => {
      status.textContent = failureText(error);
      paintProjects();
    });
    paintProjects();

    loadModels(model, modelField, catalogChat).then((rows) => {
      models = rows;
      modelField.hidden = kind === "cli" || rows.length === 0;
    });

    const form = h("form", { class: "start-form", "data-testid": "new-chat-form", onsubmit: async (event) => {
      event.preventDefault();
      const cli = kind === "cli";
      if (cli && !chosen) {
        status.textContent = tr("noCliProject");
        return;
      }
      if (!cli && preset.value === "full-access" && !(await confirmFullAccess())) return;
      submit.disabled = true;
      submit.textContent = tr("creating");
      status.textContent = "";
      try {
        const body = { project: chosen, title: title.value, id: requestIds[kind] };
        if (cli) body.kind = "cli";
        const created = await once("/api/sessions", body);
        if (chosen !== "local|independent") remember(chosen);
        const chat = { id: created.id, host: created.host || "local", title: title.value.trim() };
        const text = message.value.trim();
        if (!cli && model.value) {
          const row = models.find((m) => m.id === model.value);
          const efforts = (row && row.efforts) || [];
          const settings = { model: model.value, effort: (row && row.defaultEffort) || efforts[0] || "medium" };
          await once(chatPath(chat, "settings"), settings).catch((e) => toast(failureText(e)));
        }
        if (!cli && preset.value) {
          await once(chatPath(chat, "permissions"), { preset: preset.value, confirmed: preset.value === "full-access" })
            .catch((e) => toast(failureText(e)));
        }
        if (text) {
          await once(chatPath(chat, "send"), { text, id: newId() });
          toast(tr("sentFirst"));
        } else {
          toast(created.message || "");
        }
        close(chat);
        ctx.openChat(chat);
      } catch (error) {
        status.textContent = failureText(error);
        submit.disabled = false;
        submit.textContent = tr("create");
      }
    } },
    surfaceField, cliHint,
    field(tr("project"), picker), field(tr("title"), title), field(tr("firstMessage"), message),
    h("div", { class: "start-row" }, modelField, presetField),
    status, submit);
    return form;
  }, { testid: "new-chat-sheet" });
}

const CODEX_FOLDERS = {
  browse: (path, name, identity) => request("/api/projects/browse", { method: "POST", body: {
    host: "local", path: path || null, hidden: false, name, identity } }),
  choose: async (path, kind) => (await request("/api/projects", { method: "POST",
    body: { host: "local", path, createDirectory: false, kind } })).project,
};

// The directory browser: walk folders, make one, and keep the chosen folder as a project of
// `kind` ("desktop" or "cli"); `folders` lists and saves them (the Codex projects by default).
function browseForProject(start = "", kind = "desktop", folders = CODEX_FOLDERS) {
  return sheet(tr("browse"), (close) => {
    let listing = null;
    const pathNode = h("p", { class: "start-path", "data-testid": "browse-path" });
    const list = h("div", { class: "start-folders", "data-testid": "browse-list" });
    const status = h("p", { class: "start-status", role: "status" });
    const name = h("input", { type: "text", maxlength: 200, placeholder: tr("folderName"), "data-testid": "browse-name" });

    async function load(path, newFolder = null) {
      status.textContent = "";
      try {
        listing = await folders.browse(path, newFolder, newFolder ? listing.identity : null);
        paint();
      } catch (error) {
        status.textContent = failureText(error);
      }
    }
    function paint() {
      pathNode.textContent = listing.path;
      list.replaceChildren(
        listing.parent ? h("button", { type: "button", class: "start-folder", text: `↑ ${tr("up")}`,
          onclick: () => load(listing.parent) }) : null,
        ...listing.directories.map((d) => h("button", { type: "button", class: "start-folder",
          "data-testid": "browse-folder", text: d.name, onclick: () => load(d.path) })),
        listing.directories.length ? null : h("p", { class: "start-status", text: tr("noFolders") }));
    }
    load(start);
    return h("div", { class: "start-form" }, pathNode, list,
      h("div", { class: "start-row" }, name, h("button", { type: "button", class: "secondary-button compact",
        "data-testid": "browse-make", text: tr("make"), onclick: async () => {
          const folder = name.value.trim();
          if (!folder || !listing) return;
          await load(listing.path, folder);
          const made = listing && listing.directories.find((d) => d.name === folder);
          if (made) {
            name.value = "";
            await load(made.path);
          }
        } })),
      status,
      h("button", { type: "button", class: "primary-button", "data-testid": "browse-choose", text: tr("chooseDirectory"),
        onclick: async () => {
          try {
            close(await folders.choose(listing.path, kind));
          } catch (error) {
            status.textContent = failureText(error);
          }
        } }));
  }, { testid: "browse-sheet" });
}

// ---- a message's actions ---------------------------------------------------------------------------

export function openMessageMenu(chat, row, ctx) {
  return sheet(tr("messageActions"), (close) => {
    const act = async (action, text = null) => {
      const body = { action, id: newId(), key: row.key, version: row.version };
      if (text !== null) body.text = text;
      try {
        const answer = await once(chatPath(chat, "message-action"), body);
        close(answer);
        if (answer.draft) toast(tr("draftLater"));
        if (answer.id && answer.id !== chat.id) {
          ctx.openChat({ id: answer.id, host: answer.host || chat.host, title: "" });
        }
      } catch (error) {
        toast(failureText(error), { kind: "error" });
      }
    };
    const editor = (action) => async () => {
      const text = await editText(row.text || "");
      if (text !== undefined) await act(action, text);
    };
    return h("div", { class: "start-actions" },
      row.forkable ? h("button", { type: "button", class: "secondary-button", "data-testid": "message-fork",
        text: tr("fork"), onclick: () => act("fork") }) : null,
      row.editable ? h("button", { type: "button", class: "secondary-button", "data-testid": "message-edit",
        text: tr("edit"), onclick: editor("edit") }) : null,
      row.editable ? h("button", { type: "button", class: "secondary-button", "data-testid": "message-edit-fork",
        text: tr("editFork"), onclick: editor("edit-fork") }) : null);
  }, { testid: "message-menu" });
}

function editText(initial) {
  return sheet(tr("editTitle"), (close) => {
    const input = h("textarea", { rows: 5, "data-testid": "edit-text" });
    input.value = initial;
    return h("form", { class: "start-form", onsubmit: (event) => {
      event.preventDefault();
      if (input.value.trim()) close(input.value);
    } }, input, h("button", { type: "submit", class: "primary-button", text: tr("send") }));
  });
}

// ---- the chat's own actions --------------------------------------------------------------------------

export function openChatMenu(chat, view, { onTitle } = {}) {
  return sheet(tr("chatActions"), (close) => {
    const pinned = Boolean(view && view.vantryPinned);
    const status = h("p", { class: "start-status", role: "status" });
    const title = h("input", { type: "text", maxlength: 120, "data-testid": "rename-title" });
    title.value = (view && view.title) || chat.title || "";
    const renameId = newId();
    return h("div", { class: "start-actions" },
      h("button", { type: "button", class: "secondary-button", "data-testid": "chat-pin",
        text: pinned ? tr("unpin") : tr("pin"), onclick: async () => {
          try {
            await once(chatPath(chat, "pin"), { pinned: !pinned });
            close(true);
          } catch (error) {
            status.textContent = failureText(error);
          }
        } }),
      sectionPicker(chat, status),
      h("form", { class: "start-row", onsubmit: async (event) => {
        event.preventDefault();
        try {
          const answer = await once(chatPath(chat, "rename"), { title: title.value, id: renameId });
          if (onTitle) onTitle(answer.title);
          close(true);
        } catch (error) {
          status.textContent = failureText(error);
        }
      } }, title, h("button", { type: "submit", class: "secondary-button compact", "data-testid": "chat-rename",
        text: tr("rename") })),
      status);
  }, { testid: "chat-menu" });
}

// The desktop's sections, when it has any: choosing one moves the chat there, sent with the
// section the phone saw so a move made elsewhere in the meantime is refused, not overwritten.
function sectionPicker(chat, status) {
  const select = h("select", { "data-testid": "chat-section", hidden: true });
  const label = h("label", { class: "start-field", hidden: true }, h("span", { class: "start-label", text: tr("section") }),
    select);
  let current = null;
  request(chatPath(chat, "organization")).then((snap) => {
    const sections = Array.isArray(snap.sections) ? snap.sections : [];
    if (!sections.length) return;
    current = snap.sectionId ?? null;
    select.replaceChildren(h("option", { value: "", text: tr("noSection") }),
      ...sections.map((s) => h("option", { value: s.id, text: s.name || s.id })));
    select.value = current || "";
    select.hidden = false;
    label.hidden = false;
  }).catch(() => {});
  const changeId = { target: undefined, id: null };
  select.addEventListener("change", async () => {
    const target = select.value || null;
    if (changeId.target !== target) Object.assign(changeId, { target, id: newId() });
    try {
      const snap = await once(chatPath(chat, "organization"),
        { id: changeId.id, kind: "section", targetId: target, expectedId: current });
      current = snap.sectionId ?? null;
      status.textContent = "";
    } catch (error) {
      status.textContent = failureText(error);
      select.value = current || "";
    }
  });
  return label;
}
