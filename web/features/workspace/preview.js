// One project file shown on the phone: code highlighted, Markdown rendered, images as they are,
// PDFs drawn page by page, and text files too large for a preview read a slice at a time by byte
// range. Every file can be downloaded from here.
import { gatewayText, t } from "/i18n.js";
import { h, iconButton, toast } from "/presentation.js";
import { request } from "/host.js";
import { renderText } from "/markdown.js";
import { downloadLink, formatSize, workspacePath } from "/file-actions.js";

const RANGE_BYTES = 256 * 1024;
const PDF_PAGES = 5;

const LANGUAGES = {
  js: "javascript", mjs: "javascript", cjs: "javascript", jsx: "javascript", ts: "typescript", tsx: "typescript",
  json: "json", py: "python", sh: "bash", bash: "bash", zsh: "bash", c: "c", h: "c", cc: "cpp", cpp: "cpp",
  cxx: "cpp", hpp: "cpp", hh: "cpp", go: "go", rs: "rust", java: "java", kt: "kotlin", kts: "kotlin",
  swift: "swift", cs: "csharp", rb: "ruby", diff: "diff", patch: "diff", yml: "yaml", yaml: "yaml",
  toml: "toml", sql: "sql", ini: "ini", cfg: "ini", lua: "lua", css: "css", html: "markup", htm: "markup",
  xml: "markup", svg: "markup", mk: "makefile",
};
const NAMED = { dockerfile: "docker", makefile: "makefile", gnumakefile: "makefile" };
const TEXT_NAMES = /\.(txt|log|csv|tsv|md|markdown|ndjson|jsonl)$/i;

function extension(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function languageOf(name) {
  return NAMED[name.toLowerCase()] || LANGUAGES[extension(name)] || "";
}

let prism = null;
function highlighter() {
  if (window.Prism && window.Prism.highlight) return Promise.resolve(window.Prism);
  if (!prism) {
    window.Prism = window.Prism || { manual: true };
    prism = new Promise((resolve, reject) => {
      const node = document.createElement("script");
      node.src = "/vendor/prism/source-view.min.js";
      node.async = true;
      node.onload = () => resolve(window.Prism);
      node.onerror = () => {
        prism = null;
        reject(new Error("highlighter"));
      };
      document.head.append(node);
    });
  }
  return prism;
}

// Code as text at once; highlighted when the highlighter has loaded and knows the language.
export function codeBlock(text, language) {
  const code = h("code", { class: language ? `language-${language}` : "", text });
  if (language && text.length <= 400000) {
    highlighter().then((Prism) => {
      if (!Prism.languages[language]) return;
      code.innerHTML = Prism.highlight(text, Prism.languages[language], language);
      code.classList.add("is-highlighted");
    }).catch(() => {
      // the plain text stays
    });
  }
  return h("pre", { class: "ws-code", tabindex: "0", "data-testid": "ws-code" }, code);
}

async function fetchRange(chat, path, start) {
  const response = await fetch(workspacePath(chat, "download", { path, explicit: 1 }), {
    credentials: "same-origin",
    cache: "no-store",
    headers: { Range: `bytes=${start}-${start + RANGE_BYTES - 1}` },
  });
  if (!response.ok && response.status !== 206) {
    const answer = await response.json().catch(() => ({}));
    throw new Error(gatewayText(answer.error) || t("error.generic"));
  }
  return new Uint8Array(await response.arrayBuffer());
}

// A large text file: the first slice, then the next on request, decoded across slice edges.
function rangeReader(chat, entry, content) {
  const decoder = new TextDecoder("utf-8");
  const pre = h("pre", { class: "ws-code", tabindex: "0", "data-testid": "ws-range-text" });
  const status = h("p", { class: "ws-preview-note" });
  const next = h("button", { type: "button", class: "secondary-button compact", "data-testid": "ws-range-more",
    text: t("ws.readMore") });
  let offset = 0;
  const read = async () => {
    next.disabled = true;
    try {
      const bytes = await fetchRange(chat, entry.path, offset);
      offset += bytes.length;
      const done = offset >= entry.size || bytes.length === 0;
      pre.append(decoder.decode(bytes, { stream: !done }));
      status.textContent = t("ws.readSoFar", { read: formatSize(offset), size: formatSize(entry.size) });
      next.hidden = done;
    } catch (error) {
      status.textContent = error.message;
    } finally {
      next.disabled = false;
    }
  };
  next.addEventListener("click", read);
  content.replaceChildren(h("p", { class: "ws-preview-note", text: t("ws.largeText") }), pre, status, next);
  return read();
}

async function pdfView(chat, entry, content) {
  content.replaceChildren(h("p", { class: "ws-preview-note", text: t("ws.loading") }));
  const response = await fetch(workspacePath(chat, "download", { path: entry.path, preview: 1 }),
    { credentials: "same-origin", cache: "no-store" });
  if (!response.ok) {
    const answer = await response.json().catch(() => ({}));
    throw new Error(gatewayText(answer.error) || t("error.generic"));
  }
  const data = new Uint8Array(await response.arrayBuffer());
  const pdfjs = await import("/vendor/pdfjs/pdf.min.mjs");
  pdfjs.GlobalWorkerOptions.workerSrc = "/vendor/pdfjs/pdf.worker.min.mjs";
  const pdf = await pdfjs.getDocument({ data, isEvalSupported: false, cMapUrl: "/vendor/pdfjs/cmaps/", cMapPacked: true,
    standardFontDataUrl: "/vendor/pdfjs/standard_fonts/" }).promise;
  const pages = h("div", { class: "ws-pdf", "data-testid": "ws-pdf" });
  const more = h("button", { type: "button", class: "secondary-button compact", text: t("ws.morePages") });
  const count = h("p", { class: "ws-preview-note", text: t("ws.pages", { n: pdf.numPages }) });
  content.replaceChildren(count, pages, more);
  let shown = 0;
  const width = Math.max(280, content.clientWidth || 360);
  const draw = async () => {
    more.disabled = true;
    const last = Math.min(pdf.numPages, shown + PDF_PAGES);
    for (let number = shown + 1; number <= last; number += 1) {
      const page = await pdf.getPage(number);
      const base = page.getViewport({ scale: 1 });
      const ratio = window.devicePixelRatio || 1;
      const viewport = page.getViewport({ scale: (width / base.width) * ratio });
      const canvas = h("canvas", { class: "ws-pdf-page", width: Math.floor(viewport.width),
        height: Math.floor(viewport.height), "aria-label": t("ws.page", { n: number }), role: "img" });
      pages.append(canvas);
      await page.render({ canvasContext: canvas.getContext("2d"), viewport }).promise;
    }
    shown = last;
    more.hidden = shown >= pdf.numPages;
    more.disabled = false;
  };
  more.addEventListener("click", draw);
  await draw();
}

// The preview's element; `back` returns to the folder.
export function openPreview(chat, entry, back) {
  const content = h("div", { class: "ws-preview-body", "data-testid": "ws-preview-body" });
  const view = h("section", { class: "ws-preview", "data-testid": "ws-preview" },
    h("div", { class: "ws-preview-head" },
      iconButton("back", t("ws.backToFolder"), back, { "data-testid": "ws-preview-back" }),
      h("div", { class: "ws-preview-title" },
        h("h2", { class: "ws-preview-name", text: entry.name }),
        h("p", { class: "ws-preview-meta", text: [entry.path, formatSize(entry.size)].filter(Boolean).join(" · ") })),
      downloadLink(chat, entry.path, { testid: "ws-download" })),
    chat.attach ? h("div", { class: "ws-preview-actions" }, attachButton(chat, entry)) : null,
    content);
  content.append(h("p", { class: "ws-preview-note", text: t("ws.loading") }));
  show(chat, entry, content).catch((error) => {
    content.replaceChildren(h("p", { class: "ws-preview-error", role: "alert", text: error.message || t("error.generic") }));
  });
  return view;
}

// For a chat that takes project files with a message (`chat.attach`): the file, as the gateway
// resolves it in the project, goes with the next message.
function attachButton(chat, entry) {
  const button = h("button", { type: "button", class: "secondary-button compact ws-attach", "data-testid": "ws-attach",
    text: t("ws.attach"), onclick: async () => {
      button.disabled = true;
      try {
        const info = await request(workspacePath(chat, "download", { path: entry.path, info: 1 }));
        chat.attach({ path: entry.path, absolutePath: info.absolutePath, name: entry.name });
        toast(t("ws.attached", { name: entry.name }));
      } catch (error) {
        toast(error.message || t("error.generic"), { kind: "error" });
      } finally {
        button.disabled = false;
      }
    } });
  return button;
}

async function show(chat, entry, content) {
  if (extension(entry.name) === "pdf") return pdfView(chat, entry, content);
  const answer = await request(workspacePath(chat, "preview", { path: entry.path }));
  if (answer.kind === "image") {
    content.replaceChildren(h("img", { class: "ws-image", alt: answer.name, src: `data:${answer.mime};base64,${answer.data}` }));
    return undefined;
  }
  if (answer.kind === "text") {
    const text = answer.text || "";
    if (/^(md|markdown)$/.test(extension(entry.name))) {
      const rendered = h("div", { class: "ws-markdown", "data-testid": "ws-markdown" });
      content.replaceChildren(rendered);
      return renderText(rendered, text);
    }
    content.replaceChildren(codeBlock(text, languageOf(entry.name)));
    return undefined;
  }
  // Too large for a preview, or not text: large text-like files are read by range.
  if ((answer.size || 0) > 0 && (languageOf(entry.name) || TEXT_NAMES.test(entry.name))) {
    return rangeReader(chat, { ...entry, size: answer.size }, content);
  }
  content.replaceChildren(h("p", { class: "ws-preview-note", text: t("ws.noPreview") }),
    h("button", { type: "button", class: "link-button small", text: t("ws.readAsText"),
      onclick: () => rangeReader(chat, { ...entry, size: answer.size }, content) }));
  return undefined;
}
