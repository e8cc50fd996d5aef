// The changes view of a chat's project: its git status grouped as staged, unstaged, untracked and
// conflicts, each file's unified diff laid out for a phone, stage and unstage, commit, branches
// (switch, create, merge) and history with each commit's files. Every write carries the status
// version the view was showing; when the gateway refuses it as stale, its words are shown and the
// view reloads.
import { gatewayText, t } from "/i18n.js";
import { h, icon, iconButton, relativeTime, sheet, toast } from "/presentation.js";
import { request } from "/host.js";
import { unavailable, workspacePath } from "/file-actions.js";
import { codeBlock, languageOf } from "/source-view.js";

const GROUPS = ["conflict", "staged", "unstaged", "untracked"];
const HISTORY_PAGE = 40;

function changed(mark) {
  return Boolean(mark) && mark !== "." && mark !== " ";
}

// The status's entries per section; a file staged and changed again is in both.
export function groupEntries(entries) {
  const groups = { conflict: [], staged: [], unstaged: [], untracked: [] };
  for (const entry of entries || []) {
    if (entry.conflict) groups.conflict.push(entry);
    else if (entry.untracked) groups.untracked.push(entry);
    else {
      if (changed(entry.index)) groups.staged.push(entry);
      if (changed(entry.worktree)) groups.unstaged.push(entry);
    }
  }
  return groups;
}

// ---- unified diffs ----------------------------------------------------------------------------

// Hunks of a unified diff: [{oldStart, oldCount, newStart, newCount, heading, lines: [{type, text}]}].
export function parseDiff(text) {
  const hunks = [];
  let hunk = null;
  for (const line of (text || "").split("\n")) {
    const head = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@ ?(.*)$/.exec(line);
    if (head) {
      hunk = { oldStart: Number(head[1]), oldCount: head[2] === undefined ? 1 : Number(head[2]),
        newStart: Number(head[3]), newCount: head[4] === undefined ? 1 : Number(head[4]), heading: head[5], lines: [] };
      hunks.push(hunk);
    } else if (hunk && /^[ +\-\\]/.test(line)) {
      hunk.lines.push({ type: line[0], text: line.slice(1) });
    } else if (hunk && line === "") {
      // the text's final newline
    }
  }
  return hunks;
}

function tokens(text) {
  return text.match(/[\p{L}\p{N}_]+|\s+|[^\p{L}\p{N}_\s]/gu) || [];
}

// Which parts of a removed and an added line differ, as runs of [text, differs]: the tokens outside
// their longest common sequence.
export function wordChanges(before, after) {
  const a = tokens(before);
  const b = tokens(after);
  if (!a.length || !b.length || a.length * b.length > 60000) return null;
  const table = Array.from({ length: a.length + 1 }, () => new Uint16Array(b.length + 1));
  for (let i = a.length - 1; i >= 0; i -= 1) {
    for (let j = b.length - 1; j >= 0; j -= 1) {
      table[i][j] = a[i] === b[j] ? table[i + 1][j + 1] + 1 : Math.max(table[i + 1][j], table[i][j + 1]);
    }
  }
  const left = [];
  const right = [];
  const push = (side, text, differs) => {
    const last = side[side.length - 1];
    if (last && last[1] === differs) last[0] += text;
    else side.push([text, differs]);
  };
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    if (i < a.length && j < b.length && a[i] === b[j]) {
      push(left, a[i], false);
      push(right, b[j], false);
      i += 1;
      j += 1;
    } else if (j < b.length && (i === a.length || table[i][j + 1] >= table[i + 1][j])) {
      push(right, b[j], true);
      j += 1;
    } else {
      push(left, a[i], true);
      i += 1;
    }
  }
  return { left, right };
}

function lineText(parts, plain) {
  const node = h("span", { class: "diff-text" });
  if (!parts) node.textContent = plain || "\u200b";
  else {
    for (const [text, differs] of parts) node.append(differs ? h("mark", { class: "diff-word", text }) : text);
  }
  return node;
}

function lineRow(type, oldNumber, newNumber, text, parts) {
  const kind = type === "+" ? "add" : type === "-" ? "del" : type === "\\" ? "note" : "ctx";
  return h("div", { class: `diff-line is-${kind}` },
    h("span", { class: "diff-num", "aria-hidden": "true", text: oldNumber || "" }),
    h("span", { class: "diff-num", "aria-hidden": "true", text: newNumber || "" }),
    h("span", { class: "diff-sign", "aria-hidden": "true", text: type === "\\" ? "" : type }),
    lineText(parts, text));
}

// A hunk's lines, removed and added runs paired line by line for the word highlights.
function hunkRows(hunk) {
  const rows = [];
  let oldNumber = hunk.oldStart;
  let newNumber = hunk.newStart;
  const lines = hunk.lines;
  for (let i = 0; i < lines.length;) {
    if (lines[i].type === "-") {
      let end = i;
      while (end < lines.length && lines[end].type === "-") end += 1;
      let added = end;
      while (added < lines.length && lines[added].type === "+") added += 1;
      const removed = lines.slice(i, end);
      const adds = lines.slice(end, added);
      const pairs = removed.map((line, k) => (k < adds.length ? wordChanges(line.text, adds[k].text) : null));
      removed.forEach((line, k) => rows.push(lineRow("-", oldNumber++, null, line.text, pairs[k] && pairs[k].left)));
      adds.forEach((line, k) => rows.push(lineRow("+", null, newNumber++, line.text, pairs[k] && pairs[k].right)));
      i = added;
    } else {
      const line = lines[i];
      if (line.type === "+") rows.push(lineRow("+", null, newNumber++, line.text));
      else if (line.type === "\\") rows.push(lineRow("\\", null, null, line.text));
      else rows.push(lineRow(" ", oldNumber++, newNumber++, line.text));
      i += 1;
    }
  }
  return rows;
}

// A diff laid out for a phone. `newText()` (optional) gives the new side's whole text so that the
// unchanged lines between hunks can be expanded on tap; without it they stay a count.
export function renderDiff(diffText, { newText } = {}) {
  const hunks = parseDiff(diffText);
  const node = h("div", { class: "diff", "data-testid": "diff" });
  if (!hunks.length) {
    node.append(h("p", { class: "ws-preview-note", text: t("ws.diffEmpty") }));
    return node;
  }
  let shownNew = 1;   // the first new-side line not shown yet
  let shownOld = 1;
  const gap = (fromNew, fromOld, count) => {
    if (count <= 0) return null;
    const button = h("button", { type: "button", class: "diff-gap", "data-testid": "diff-gap",
      text: t("ws.unchangedLines", { n: count }), disabled: newText ? null : true });
    if (newText) {
      button.addEventListener("click", async () => {
        button.disabled = true;
        try {
          const lines = (await newText()).split("\n");
          const rows = [];
          for (let k = 0; k < count; k += 1) rows.push(lineRow(" ", fromOld + k, fromNew + k, lines[fromNew - 1 + k] ?? ""));
          button.replaceWith(...rows);
        } catch (error) {
          button.disabled = false;
          toast(error.message, { kind: "error" });
        }
      });
    }
    return button;
  };
  for (const hunk of hunks) {
    node.append(gap(shownNew, shownOld, hunk.newStart - shownNew + (hunk.newCount === 0 ? 1 : 0)) || "");
    if (hunk.heading) node.append(h("div", { class: "diff-heading", text: hunk.heading }));
    node.append(...hunkRows(hunk));
    shownNew = hunk.newStart + hunk.newCount + (hunk.newCount === 0 ? 1 : 0);
    shownOld = hunk.oldStart + hunk.oldCount + (hunk.oldCount === 0 ? 1 : 0);
  }
  if (newText) {
    const tail = h("button", { type: "button", class: "diff-gap", "data-testid": "diff-gap-tail", text: t("ws.showRest") });
    const fromNew = shownNew;
    const fromOld = shownOld;
    tail.addEventListener("click", async () => {
      tail.disabled = true;
      try {
        const lines = (await newText()).split("\n");
        if (lines.length && lines[lines.length - 1] === "") lines.pop();
        const rows = [];
        for (let k = fromNew; k <= lines.length; k += 1) rows.push(lineRow(" ", fromOld + k - fromNew, k, lines[k - 1]));
        if (rows.length) tail.replaceWith(...rows);
        else tail.replaceWith(h("div", { class: "diff-heading", text: t("ws.endOfFile") }));
      } catch (error) {
        tail.disabled = false;
        toast(error.message, { kind: "error" });
      }
    });
    node.append(tail);
  }
  return node;
}

// Any diff answer (`/git-diff`, `/git-history-diff`) as what a person reads.
function diffAnswer(answer, newText) {
  const parts = [];
  if (answer.oldPath && answer.oldPath !== answer.path) {
    parts.push(h("p", { class: "ws-preview-note", text: t("ws.renamed", { from: answer.oldPath, to: answer.path }) }));
  }
  if (answer.kind === "text") {
    if (answer.metadataOnly) parts.push(h("p", { class: "ws-preview-note", text: t("ws.metadataOnly") }));
    if (answer.diff) parts.push(renderDiff(answer.diff, { newText }));
    else if (!answer.metadataOnly) parts.push(h("p", { class: "ws-preview-note", text: t("ws.diffEmpty") }));
  } else if (answer.kind === "conflict") {
    parts.push(h("p", { class: "ws-preview-note", text: t("ws.conflictText") }),
      codeBlock(answer.text || "", languageOf(answer.path || "")));
  } else if (answer.kind === "submodule" && answer.diff) {
    parts.push(codeBlock(answer.diff, "diff"));
  } else {
    parts.push(h("p", { class: "ws-preview-note", text: t(`ws.diffKind.${answer.kind}`) }));
  }
  return parts;
}

// ---- the view ---------------------------------------------------------------------------------

export function mountChanges(chat) {
  let status = null;
  let busy = false;
  const notice = h("div", { class: "ws-notice", role: "status", hidden: true, "data-testid": "git-notice" });
  const headNode = h("div", { class: "git-head" });
  const groupsNode = h("div", { class: "git-groups", "data-testid": "git-groups" });
  const message = h("textarea", { class: "git-message", rows: 2, maxlength: 20000, "data-testid": "git-message",
    "aria-label": t("ws.commitMessage"), placeholder: t("ws.commitMessage") });
  const commitButton = h("button", { type: "button", class: "primary-button", "data-testid": "git-commit",
    text: t("ws.commit"), onclick: () => commit() });
  const commitBox = h("div", { class: "git-commit-box" }, message, commitButton);
  const main = h("div", { class: "git-main" }, headNode, notice, groupsNode, commitBox);
  const detail = h("div", { class: "git-detail", hidden: true });
  const node = h("section", { class: "ws-changes", "data-testid": "ws-changes" }, main, detail);
  message.addEventListener("input", () => updateCommit());

  function showNotice(text, kind = "info") {
    notice.hidden = !text;
    notice.className = `ws-notice ws-notice-${kind}`;
    notice.textContent = text || "";
  }

  function updateCommit() {
    const staged = status ? groupEntries(status.entries).staged.length : 0;
    commitButton.disabled = busy || !staged || !message.value.trim();
  }

  function openDetail(title, build) {
    main.hidden = true;
    detail.hidden = false;
    const body = h("div", { class: "git-detail-body" });
    detail.replaceChildren(h("div", { class: "ws-preview-head" },
      iconButton("back", t("action.back"), () => closeDetail(), { "data-testid": "git-detail-back" }),
      h("div", { class: "ws-preview-title" }, h("h2", { class: "ws-preview-name", text: title }))), body);
    body.append(h("p", { class: "ws-preview-note", text: t("ws.loading") }));
    Promise.resolve(build(body)).catch((error) => {
      body.replaceChildren(h("p", { class: "ws-preview-error", role: "alert", text: error.message || t("error.generic") }));
    });
    detail.scrollIntoView({ block: "start" });
  }

  function closeDetail() {
    detail.hidden = true;
    detail.replaceChildren();
    main.hidden = false;
  }

  // ---- status -----------------------------------------------------------------------------------

  async function refresh() {
    try {
      const answer = await request(workspacePath(chat, "git-status"));
      render(answer);
    } catch (error) {
      if (!status) main.replaceChildren(unavailable(error.message));
      else showNotice(error.message, "error");
    }
  }

  function render(answer) {
    if (!answer.available) {
      status = null;
      main.replaceChildren(unavailable(gatewayText(answer.message) || t("ws.noRepository")));
      return;
    }
    if (!main.contains(groupsNode)) main.replaceChildren(headNode, notice, groupsNode, commitBox);
    status = answer;
    const sync = [];
    if (answer.upstream) sync.push(t("ws.upstream", { name: answer.upstream }));
    if (answer.ahead) sync.push(t("ws.ahead", { n: answer.ahead }));
    if (answer.behind) sync.push(t("ws.behind", { n: answer.behind }));
    const detached = !answer.branch || answer.branch === "(detached)";
    const branchLabel = !detached ? answer.branch
      : answer.commit ? t("ws.detached", { id: answer.commit.slice(0, 7) }) : t("ws.noBranch");
    headNode.replaceChildren(
      h("button", { type: "button", class: "secondary-button compact git-branch", "data-testid": "git-branch",
        "aria-label": `${t("ws.branches")}: ${branchLabel}`, onclick: () => branches() },
        icon("chevron", "icon small"), h("span", { text: branchLabel })),
      h("span", { class: "git-sync", text: sync.join(" · ") }),
      h("span", { class: "git-head-actions" },
        iconButton("refresh", t("ws.refresh"), () => refresh(), { "data-testid": "git-refresh" }),
        h("button", { type: "button", class: "link-button small", "data-testid": "git-history", text: t("ws.history"),
          onclick: () => history() })));
    if (answer.operation) {
      headNode.append(h("div", { class: "git-operation", role: "status", "data-testid": "git-operation" },
        h("span", { text: t("ws.operation", { name: answer.operation }) }),
        answer.operation === "merge"
          ? h("button", { type: "button", class: "link-button small danger", text: t("ws.abortMerge"),
            "data-testid": "git-abort-merge",
            onclick: () => act({ action: "abort-merge" }) })
          : null));
    }
    const groups = groupEntries(answer.entries);
    const sections = GROUPS.filter((name) => groups[name].length).map((name) => group(name, groups[name]));
    groupsNode.replaceChildren(...(sections.length ? sections
      : [h("p", { class: "ws-empty", "data-testid": "git-clean", text: t("ws.clean") })]));
    updateCommit();
  }

  function group(name, entries) {
    let all = null;
    if (name === "staged") {
      all = h("button", { type: "button", class: "link-button small", "data-testid": "git-unstage-all",
        text: t("ws.unstageAll"), onclick: () => act({ action: "unstage-all" }) });
    } else if (name === "unstaged" || name === "untracked") {
      all = h("button", { type: "button", class: "link-button small", "data-testid": `git-stage-all-${name}`,
        text: t("ws.stageAll"), onclick: () => act({ action: "stage-all" }) });
    }
    return h("section", { class: "git-group", "data-testid": `git-group-${name}` },
      h("header", { class: "git-group-head" },
        h("h3", { class: "git-group-title", text: `${t(`ws.group.${name}`)} · ${entries.length}` }), all),
      h("div", { class: "group" }, entries.map((entry) => entryRow(name, entry))));
  }

  function entryRow(section, entry) {
    const mark = section === "staged" ? entry.index : section === "unstaged" ? entry.worktree
      : section === "untracked" ? "?" : "!";
    const action = section === "staged" ? "unstage" : section === "conflict" ? "stage" : "stage";
    const label = t(action === "unstage" ? "ws.unstage" : section === "conflict" ? "ws.markResolved" : "ws.stage");
    return h("div", { class: "row git-entry", "data-testid": "git-entry", "data-path": entry.path, "data-section": section },
      h("button", { type: "button", class: "git-entry-open", "aria-label": `${t("ws.showDiff")}: ${entry.path}`,
        onclick: () => showDiff(section, entry) },
      h("span", { class: `git-mark is-${section}`, "aria-hidden": "true", text: mark }),
      h("span", { class: "git-entry-path", text: entry.oldPath ? `${entry.oldPath} → ${entry.path}` : entry.path })),
      h("button", { type: "button", class: "link-button small git-entry-action", "data-testid": `git-${action}`,
        "aria-label": `${label}: ${entry.path}`, text: label, onclick: () => act({ action, path: entry.path }) }));
  }

  function showDiff(section, entry) {
    const worktreeSide = section !== "staged";
    let text = null;
    const newText = worktreeSide ? async () => {
      if (text === null) {
        const answer = await request(workspacePath(chat, "preview", { path: entry.path }));
        if (answer.kind !== "text") throw new Error(t("ws.noPreview"));
        text = answer.text;
      }
      return text;
    } : undefined;
    openDetail(entry.path, async (body) => {
      const answer = await request(workspacePath(chat, "git-diff", { path: entry.path, section }));
      body.replaceChildren(h("p", { class: "ws-preview-note", text: t(`ws.group.${section}`) }),
        ...diffAnswer(answer, newText));
    });
  }

  // ---- writes -----------------------------------------------------------------------------------

  async function act(body) {
    if (busy || !status) return null;
    busy = true;
    node.setAttribute("aria-busy", "true");
    updateCommit();
    try {
      const answer = await request(workspacePath(chat, "git-action"), { method: "POST",
        body: { ...body, version: status.version } });
      if (answer.state) render(answer.state);
      // A merge left open (conflicts, or changes to review) stays in view; success passes by.
      if (answer.outcome === "success") {
        showNotice("");
        if (answer.message) toast(gatewayText(answer.message));
      } else {
        showNotice(gatewayText(answer.message), "warn");
      }
      return answer;
    } catch (error) {
      // A stale version among them: the refusal is shown and the view shows the status now.
      showNotice(error.message, "error");
      await refresh();
      return null;
    } finally {
      busy = false;
      node.removeAttribute("aria-busy");
      updateCommit();
    }
  }

  async function commit() {
    const text = message.value.trim();
    if (!text) return;
    const answer = await act({ action: "commit", message: text });
    if (answer && answer.outcome === "success") message.value = "";
    updateCommit();
  }

  // ---- branches ---------------------------------------------------------------------------------

  function branches() {
    sheet(t("ws.branches"), (close) => {
      const list = h("div", { class: "group git-branches", "data-testid": "git-branches" },
        h("div", { class: "row" }, h("span", { class: "row-value", text: t("ws.loading") })));
      const error = h("p", { class: "ws-preview-error", role: "alert" });
      const name = h("input", { type: "text", class: "git-new-branch", autocapitalize: "off", spellcheck: "false",
        "aria-label": t("ws.newBranch"), placeholder: t("ws.newBranch") });
      const create = h("button", { type: "button", class: "secondary-button compact", text: t("ws.createBranch"),
        onclick: async () => {
          if (!name.value.trim()) return;
          close();
          await act({ action: "create-branch", branch: name.value.trim() });
        } });
      request(workspacePath(chat, "git-branches")).then((answer) => {
        list.replaceChildren(...(answer.branches || []).map((branch) => h("div", { class: "row git-branch-row",
          "data-testid": "git-branch-row", "data-name": branch.name },
        h("span", { class: "git-branch-name" }, branch.current ? icon("check", "icon small") : null,
          h("span", { text: branch.name })),
        branch.current ? h("span", { class: "device-badge", text: t("ws.current") }) : h("span", { class: "git-branch-actions" },
          h("button", { type: "button", class: "link-button small", text: t("ws.switch"),
            "aria-label": `${t("ws.switch")}: ${branch.name}`,
            onclick: () => {
              close();
              act({ action: "switch-branch", branch: branch.name });
            } }),
          h("button", { type: "button", class: "link-button small", text: t("ws.merge"),
            "aria-label": `${t("ws.merge")}: ${branch.name}`, "data-testid": "git-merge",
            onclick: () => {
              close();
              act({ action: "merge", branch: branch.name });
            } })))));
      }).catch((failure) => {
        error.textContent = failure.message;
      });
      return h("div", { class: "sheet-body" }, list, error, h("div", { class: "git-create" }, name, create));
    }, { testid: "git-branch-sheet" });
  }

  // ---- history ----------------------------------------------------------------------------------

  function history() {
    let limit = HISTORY_PAGE;
    openDetail(t("ws.history"), async (body) => {
      const load = async () => {
        const answer = await request(workspacePath(chat, "git-history", { limit }));
        const rows = (answer.commits || []).map((c) => h("button", { type: "button", class: "row git-commit-row",
          "data-testid": "git-commit-row", onclick: () => commitDetail(c) },
        h("span", { class: "ws-entry-text" },
          h("span", { class: "ws-entry-name", text: c.subject || c.id.slice(0, 7) }),
          h("span", { class: "ws-entry-meta", text: [c.id.slice(0, 7), c.author, c.date ? relativeTime(Date.parse(c.date)) : "",
            c.refs].filter(Boolean).join(" · ") })),
        icon("chevron", "icon row-chevron")));
        const more = answer.hasMore && limit < 1000
          ? h("button", { type: "button", class: "link-button ws-more", text: t("ws.moreHistory"), onclick: () => {
            limit = Math.min(1000, limit + HISTORY_PAGE);
            load().catch((error) => toast(error.message, { kind: "error" }));
          } })
          : null;
        body.replaceChildren(h("div", { class: "group" }, rows), more || "");
      };
      await load();
    });
  }

  function commitDetail(summary) {
    openDetail(summary.subject || summary.id.slice(0, 7), async (body) => {
      const answer = await request(workspacePath(chat, "git-commit", { revision: summary.id }));
      const files = (answer.entries || []).map((entry) => {
        const holder = h("div", { class: "git-commit-diff" });
        const toggle = h("button", { type: "button", class: "row git-entry-open", "data-testid": "git-commit-file",
          "aria-expanded": "false", onclick: async () => {
            if (holder.childNodes.length) {
              holder.replaceChildren();
              toggle.setAttribute("aria-expanded", "false");
              return;
            }
            toggle.setAttribute("aria-expanded", "true");
            holder.replaceChildren(h("p", { class: "ws-preview-note", text: t("ws.loading") }));
            try {
              const diff = await request(workspacePath(chat, "git-history-diff", { revision: answer.id, path: entry.path }));
              holder.replaceChildren(...diffAnswer(diff));
            } catch (error) {
              holder.replaceChildren(h("p", { class: "ws-preview-error", role: "alert", text: error.message }));
            }
          } },
        h("span", { class: "git-mark", "aria-hidden": "true", text: entry.change || "M" }),
        h("span", { class: "git-entry-path", text: entry.oldPath && entry.oldPath !== entry.path
          ? `${entry.oldPath} → ${entry.path}` : entry.path }));
        return h("div", { class: "git-commit-file" }, toggle, holder);
      });
      body.replaceChildren(
        h("pre", { class: "git-commit-message", text: answer.message || "" }),
        h("p", { class: "ws-preview-note", title: answer.id,
          text: [answer.id.slice(0, 12), answer.author, answer.date ? relativeTime(Date.parse(answer.date)) : ""]
            .filter(Boolean).join(" · ") }),
        h("div", { class: "git-commit-files" }, files));
    });
  }

  refresh();
  return { node, refresh };
}
