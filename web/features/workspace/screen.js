// A chat's workspace on the phone: its project folder page by page (hidden files on request),
// file previews, downloads of a file or a folder as a ZIP, uploads into the folder shown, and the
// changes view of the project's git repository. It opens over the chat screen and closes back to
// it. Answers from the gateway are shown as they come; its refusals are shown as their text.
import { gatewayText, t } from "/i18n.js";
import { h, icon, iconButton, relativeTime, toast } from "/presentation.js";
import { request } from "/host.js";
import { downloadLink, formatSize, unavailable, workspacePath } from "/file-actions.js";
import { openPreview } from "/source-view.js";
import { mountChanges } from "/git-panel.js";

// `options.csrf` is the login's token, sent with uploads (their bodies are the files' bytes).
export function openWorkspace(chat, options = {}) {
  const previous = document.activeElement;
  let tab = "files";
  let closed = false;
  let changes = null;

  const title = h("h1", { class: "chat-title", "data-testid": "ws-title", text: chat.projectName || t("ws.title") });
  const subtitle = h("p", { class: "chat-subtitle", text: chat.title || "" });
  const segment = (name) => h("button", {
    type: "button",
    class: "segment",
    "data-testid": `ws-tab-${name}`,
    text: t(`ws.tab.${name}`),
    onclick: () => select(name),
  });
  const tabs = { files: segment("files"), changes: segment("changes") };
  const header = h("header", { class: "chat-header ws-header" },
    iconButton("back", t("action.back"), () => close(), { "data-testid": "ws-back", class: "icon-button back-button" }),
    h("div", { class: "chat-heading" }, title, subtitle));
  const bar = h("div", { class: "ws-tabs" }, h("div", { class: "segmented", role: "group" }, tabs.files, tabs.changes));
  const body = h("div", { class: "ws-body" });
  const screen = h("div", { class: "ws-screen", role: "dialog", "aria-modal": "true", "aria-labelledby": "ws-title",
    "data-testid": "workspace" }, header, bar, body);
  title.id = "ws-title";
  document.body.append(screen);
  document.addEventListener("keydown", onKey);

  // ---- files ------------------------------------------------------------------------------------

  const files = { path: "", hidden: false, entries: [], nextOffset: null, total: 0, project: "" };
  const crumbs = h("nav", { class: "ws-crumbs", "aria-label": t("ws.location") });
  const hiddenSwitch = h("input", { id: "ws-hidden", type: "checkbox", class: "switch", role: "switch",
    "data-testid": "ws-hidden" });
  hiddenSwitch.addEventListener("change", () => {
    files.hidden = hiddenSwitch.checked;
    loadFolder(files.path);
  });
  const picker = h("input", { type: "file", multiple: true, class: "ws-picker", "data-testid": "ws-upload-input",
    "aria-label": t("ws.upload"), tabindex: "-1" });
  picker.addEventListener("change", () => upload([...picker.files]));
  const uploadButton = h("button", { type: "button", class: "secondary-button compact", "data-testid": "ws-upload",
    onclick: () => picker.click() }, icon("up", "icon small"), h("span", { text: t("ws.upload") }));
  const zipSlot = h("span", { class: "ws-zip" });
  const notice = h("div", { class: "ws-notice", role: "status", hidden: true, "data-testid": "ws-notice" });
  const listNode = h("div", { class: "group ws-list", "data-testid": "ws-list" });
  const more = h("button", { type: "button", class: "link-button ws-more", hidden: true, "data-testid": "ws-more",
    text: t("ws.more"), onclick: () => loadMore() });
  const filesView = h("section", { class: "ws-files" },
    crumbs,
    h("div", { class: "ws-toolbar" },
      h("label", { class: "ws-hidden-toggle", for: "ws-hidden" }, h("span", { text: t("ws.hidden") }), hiddenSwitch),
      h("span", { class: "ws-toolbar-actions" }, zipSlot, uploadButton)),
    picker, notice, listNode, more);

  function showNotice(lines, kind = "info") {
    notice.hidden = !lines.length;
    notice.className = `ws-notice ws-notice-${kind}`;
    notice.replaceChildren(...lines.map((line) => h("p", { text: line })));
  }

  function entryRow(entry) {
    const meta = [entry.kind === "file" ? formatSize(entry.size) : "",
      entry.modified ? relativeTime(entry.modified * 1000) : ""].filter(Boolean).join(" · ");
    const kindIcon = entry.kind === "directory" ? "folder" : entry.kind === "blocked" ? "alert" : "file";
    const blocked = entry.kind === "blocked";
    return h("button", {
      type: "button",
      class: `row ws-entry is-${entry.kind}`,
      "data-testid": "ws-entry",
      "data-name": entry.name,
      "aria-disabled": blocked ? "true" : null,
      onclick: () => {
        if (entry.kind === "directory") loadFolder(entry.path);
        else if (entry.kind === "file") showPreview(entry);
        else toast(t("ws.blocked"), { kind: "error" });
      },
    }, icon(kindIcon, "icon ws-entry-icon"),
    h("span", { class: "ws-entry-text" },
      h("span", { class: "ws-entry-name", text: entry.name }),
      h("span", { class: "ws-entry-meta", text: blocked ? t("ws.blockedShort") : meta })),
    entry.kind === "directory" ? icon("chevron", "icon row-chevron") : null);
  }

  function renderCrumbs() {
    const parts = files.path ? files.path.split("/") : [];
    const items = [h("button", { type: "button", class: "ws-crumb", "data-testid": "ws-crumb-root",
      text: files.project || t("ws.project"), onclick: () => loadFolder("") })];
    parts.forEach((part, index) => {
      const target = parts.slice(0, index + 1).join("/");
      items.push(h("span", { class: "ws-crumb-sep", "aria-hidden": "true", text: "/" }),
        h("button", { type: "button", class: "ws-crumb", text: part, "aria-current": index === parts.length - 1 ? "page" : null,
          onclick: () => loadFolder(target) }));
    });
    crumbs.replaceChildren(...items);
    zipSlot.replaceChildren(downloadLink(chat, files.path, { archive: true, testid: "ws-zip" }));
  }

  function renderEntries() {
    listNode.replaceChildren(...files.entries.map(entryRow));
    if (!files.entries.length) listNode.append(h("p", { class: "ws-empty", text: t("ws.emptyFolder") }));
    more.hidden = files.nextOffset === null || files.nextOffset === undefined;
    more.textContent = t("ws.more", { n: Math.max(0, files.total - files.entries.length) });
  }

  async function fetchPage(path, offset) {
    return request(workspacePath(chat, "", { path, hidden: files.hidden ? "true" : undefined,
      offset: offset || undefined }));
  }

  let folderToken = 0;
  async function loadFolder(path) {
    const token = ++folderToken;
    listNode.setAttribute("aria-busy", "true");
    try {
      const page = await fetchPage(path, 0);
      if (token !== folderToken || closed) return;
      Object.assign(files, { path: page.path || "", project: page.project || files.project, entries: page.entries || [],
        nextOffset: page.nextOffset, total: page.total || 0 });
      if (files.project && !chat.projectName) title.textContent = files.project;
      renderCrumbs();
      renderEntries();
      showNotice([]);
      filesView.classList.remove("is-unavailable");
    } catch (error) {
      if (token !== folderToken || closed) return;
      if (!files.entries.length && !files.project) {
        filesView.classList.add("is-unavailable");
        listNode.replaceChildren(unavailable(error.message));
      } else {
        showNotice([error.message], "error");
      }
    } finally {
      listNode.removeAttribute("aria-busy");
    }
  }

  async function loadMore() {
    more.disabled = true;
    try {
      const page = await fetchPage(files.path, files.nextOffset);
      files.entries = files.entries.concat(page.entries || []);
      files.nextOffset = page.nextOffset;
      files.total = page.total || files.total;
      renderEntries();
    } catch (error) {
      showNotice([error.message], "error");
    } finally {
      more.disabled = false;
    }
  }

  async function upload(list) {
    picker.value = "";
    if (!list.length) return;
    uploadButton.disabled = true;
    const lines = [];
    let failed = false;
    for (const file of list) {
      const path = files.path ? `${files.path}/${file.name}` : file.name;
      try {
        const response = await fetch(workspacePath(chat, "upload", { path }), {
          method: "POST",
          credentials: "same-origin",
          headers: { "Content-Type": "application/octet-stream", "X-CSRF-Token": options.csrf || "" },
          body: file,
        });
        const answer = await response.json().catch(() => ({}));
        if (!response.ok) throw new Error(gatewayText(answer.error) || t("error.generic"));
        lines.push(t(answer.existing ? "ws.uploadExisting" : "ws.uploaded", { name: answer.name || file.name }));
      } catch (error) {
        failed = true;
        lines.push(`${file.name}: ${error.message || t("error.network")}`);
      }
    }
    uploadButton.disabled = false;
    await loadFolder(files.path);
    showNotice(lines, failed ? "error" : "info");
  }

  // ---- previews ---------------------------------------------------------------------------------

  function showPreview(entry) {
    const view = openPreview(chat, entry, () => {
      view.remove();
      filesView.hidden = false;
    });
    filesView.hidden = true;
    body.append(view);
  }

  // ---- tabs -------------------------------------------------------------------------------------

  function select(name) {
    tab = name;
    for (const [key, node] of Object.entries(tabs)) {
      node.classList.toggle("is-active", key === name);
      node.setAttribute("aria-pressed", key === name ? "true" : "false");
    }
    if (name === "files") {
      if (changes) changes.node.hidden = true;
      for (const node of body.querySelectorAll(".ws-preview")) node.hidden = false;
      filesView.hidden = Boolean(body.querySelector(".ws-preview"));
    } else {
      filesView.hidden = true;
      for (const node of body.querySelectorAll(".ws-preview")) node.hidden = true;
      if (!changes) {
        changes = mountChanges(chat);
        body.append(changes.node);
      } else {
        changes.node.hidden = false;
        changes.refresh();
      }
    }
  }

  function onKey(event) {
    if (event.key === "Escape" && !document.querySelector(".sheet-backdrop")) close();
  }

  function close() {
    if (closed) return;
    closed = true;
    document.removeEventListener("keydown", onKey);
    screen.remove();
    if (previous && previous.focus) previous.focus({ preventScroll: true });
  }

  body.append(filesView);
  select(tab);
  loadFolder("");
  header.querySelector("button").focus({ preventScroll: true });
  return { close, get tab() { return tab; } };
}
