// Reading agent output on a small screen: long messages folded to about fifteen lines, tool
// calls laid out as labelled fields, and changes as coloured unified diffs with the changed words
// marked. Served as the tail of /timeline.js (web/assets.json): it uses timeline.js's imports
// (h, t, icon, copyButton, renderText). Everything from the gateway is set as text.

const FOLD_LINES = 15;

// Folds `body` to about fifteen lines when it is longer, with "show all" to unfold it. The length
// is known only once the text is laid out (and Markdown may render later), so it is watched.
// `unfolded` keeps the rows the reader opened, so a row redrawn while it streams stays open.
function foldable(body, key, unfolded) {
  const toggle = h("button", { type: "button", class: "link-button small fold-toggle", hidden: true,
    "aria-expanded": "false", "data-testid": "fold-toggle", text: t("chat.showAll") });
  let open = unfolded.has(key);
  let attached = false;
  const paint = () => {
    body.classList.toggle("is-folded", !open);
    toggle.setAttribute("aria-expanded", open ? "true" : "false");
    toggle.textContent = open ? t("read.showLess") : t("chat.showAll");
  };
  const measure = () => {
    if (!body.isConnected) {
      if (attached) {
        resize.disconnect();
        mutation.disconnect();
      }
      return;
    }
    attached = true;
    if (open) return;
    const long = body.scrollHeight > body.clientHeight + 4;
    toggle.hidden = !long;
    body.classList.toggle("has-more", long);
  };
  const resize = new ResizeObserver(measure);
  const mutation = new MutationObserver(measure);
  resize.observe(body);
  mutation.observe(body, { childList: true, subtree: true });
  toggle.addEventListener("click", () => {
    open = !open;
    if (open) unfolded.add(key);
    else unfolded.delete(key);
    body.classList.toggle("has-more", !open);
    paint();
    if (!open) body.scrollIntoView({ block: "nearest" });
  });
  paint();
  if (open) toggle.hidden = false;
  return toggle;
}

// ---- tool calls -------------------------------------------------------------------------------

function parseJson(text) {
  const trimmed = String(text || "").trim();
  if (!trimmed || (trimmed[0] !== "{" && trimmed[0] !== "[")) return undefined;
  try {
    return JSON.parse(trimmed);
  } catch {
    return undefined;
  }
}

// The first block up to a blank line, and the rest.
function splitFirst(text) {
  const at = text.indexOf("\n\n");
  return at < 0 ? [text, ""] : [text.slice(0, at), text.slice(at + 2)];
}

// A shell command given as an argument list; "bash -lc <script>" shows as the script itself.
function commandText(command) {
  if (typeof command === "string") return command;
  if (!Array.isArray(command)) return "";
  const list = command.map(String);
  if (list.length === 3 && /(^|\/)(ba|z)?sh$/.test(list[0]) && /^-l?c$/.test(list[1])) return list[2];
  return list.map((part) => (/^[\w@%+=:,./-]+$/.test(part) ? part : `'${part.replace(/'/g, "'\\''")}'`)).join(" ");
}

// A tool result: the text parts of a result's content list, else the value itself.
function resultText(value) {
  if (value && typeof value === "object" && Array.isArray(value.content)) {
    const texts = value.content.filter((part) => part && typeof part.text === "string").map((part) => part.text);
    if (texts.length) return texts.join("\n\n");
  }
  return typeof value === "string" ? value : JSON.stringify(value, null, 2);
}

function valueText(value) {
  if (typeof value === "string") return value;
  return JSON.stringify(value, null, 2);
}

// A row's full text as labelled fields: [{ label, value, code, copy }].
function toolFields(row, text) {
  const kind = row.kind || "";
  if (kind === "reasoning") return null;
  const [head, rest] = splitFirst(text);
  if (kind === "commandExecution") {
    return [{ label: t("read.command"), value: head, code: true, copy: "copy.command" },
      rest ? { label: t("read.output"), value: rest, code: true, copy: "copy.output" } : null].filter(Boolean);
  }
  const input = parseJson(head);
  if (input === undefined) return null;
  const fields = [];
  if (input && typeof input === "object" && !Array.isArray(input)) {
    for (const [key, value] of Object.entries(input)) {
      if (key === "command") fields.push({ label: t("read.command"), value: commandText(value), code: true, copy: "copy.command" });
      else if (key === "workdir" || key === "cwd") fields.push({ label: t("read.workdir"), value: valueText(value), code: true });
      else fields.push({ label: key, value: valueText(value), code: typeof value !== "string" });
    }
  } else fields.push({ label: t("read.input"), value: valueText(input), code: true });
  if (rest) {
    const exit = /^Exit code: (-?\d+)\nOutput:\n?([\s\S]*)$/.exec(rest);
    if (exit) {
      fields.push({ label: t("read.exitCode"), value: exit[1], code: true });
      if (exit[2]) fields.push({ label: t("read.output"), value: exit[2], code: true, copy: "copy.output" });
    } else {
      const result = parseJson(rest);
      fields.push({ label: t("read.result"), value: result === undefined ? rest : resultText(result), code: true,
        copy: "copy.output" });
    }
  }
  return fields;
}

// A one-line preview of a tool call: its command, or its arguments' values, rather than JSON.
function toolPreview(row) {
  const text = String(row.text || "");
  if (text[0] === "{") {
    const [head] = splitFirst(text);
    const input = parseJson(head);
    if (input && typeof input === "object" && !Array.isArray(input)) {
      if (input.command !== undefined) return commandText(input.command);
      return Object.values(input).filter((v) => typeof v === "string" || typeof v === "number").join(" · ");
    }
    // cut short: the command is usually first
    const command = /^\{"command": ?\[[^\]]*?"-l?c", ?"((?:[^"\\]|\\.)*)"/.exec(text);
    if (command) return command[1];
  }
  return text;
}

function fieldsNode(fields) {
  return h("dl", { class: "tool-fields", "data-testid": "tool-fields" }, fields.flatMap((field) => [
    h("dt", { class: "tool-field-label" }, h("span", { text: field.label }),
      field.copy ? copyButton(() => field.value, { label: t(field.copy), testid: "copy-field" }) : null),
    h("dd", { class: `tool-field-value${field.code ? " is-code" : ""}`, text: field.value }),
  ]));
}

// ---- diffs ----------------------------------------------------------------------------------

// The files of a change's text, each with its unified diff: a file's path line followed by its
// diff, a patch with "*** Update File:" headers, or plain "--- / +++" sections. [{ path, diff }].
function splitDiffs(text) {
  const files = [];
  let file = null;
  let pendingPath = "";
  const lines = String(text || "").split("\n");
  const open = (path) => {
    file = { path, lines: [] };
    files.push(file);
  };
  const cleanPath = (p) => p.replace(/\t.*$/, "").replace(/^"|"$/g, "").replace(/^[ab]\//, "");
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i];
    const header = /^\*\*\* (?:Update|Add|Delete) File: (.+)$/.exec(line);
    if (header) {
      open(header[1].trim());
      pendingPath = "";
      continue;
    }
    if (line.startsWith("--- ") && i + 1 < lines.length && lines[i + 1].startsWith("+++ ")) {
      const target = lines[i + 1].slice(4).trim();
      const path = target === "/dev/null" ? cleanPath(line.slice(4).trim()) : cleanPath(target);
      if (!file || file.lines.length) open(path);
      file.path = path;
      pendingPath = "";
      i += 1;
      continue;
    }
    if (/^(diff --git |index |\*\*\* (Begin|End) Patch|\*\*\* Move to: )/.test(line)) continue;
    if (line.startsWith("@@")) {
      if (!file || (pendingPath && file.lines.length)) open(pendingPath || "");
      pendingPath = "";
      file.lines.push(line);
      continue;
    }
    if (file && file.lines.length && /^[ +\-\\]/.test(line)) {
      file.lines.push(line);
      continue;
    }
    // A line outside any diff names the file whose diff follows.
    if (line.trim()) pendingPath = line.trim();
  }
  return files.filter((f) => f.lines.length).map((f) => ({ path: f.path, diff: f.lines.join("\n") }));
}

function looksLikeDiff(text) {
  return /(^|\n)@@ -\d+(,\d+)? \+\d+(,\d+)? @@/.test(text);
}

// A file's diff as the changes view lays it out (coloured, wrapped, changed words marked), under
// its path and a copy button.
function diffNode(file) {
  const body = h("div", { class: "diff-holder" });
  import("/git-panel.js").then(({ renderDiff }) => body.replaceChildren(renderDiff(file.diff)))
    .catch(() => body.replaceChildren(h("pre", { class: "tool-text", text: file.diff })));
  return h("section", { class: "change-diff", "data-testid": "change-diff", "data-path": file.path },
    h("header", { class: "change-diff-head" }, h("span", { class: "change-diff-path", text: file.path || t("read.diff") }),
      copyButton(() => file.diff, { label: t("copy.action"), testid: "copy-diff" })),
    body);
}
