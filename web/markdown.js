// Message text as Markdown, with code highlighting and math. The libraries are large, so a message
// is first shown as plain text and the renderer, the highlighter and the math typesetter are each
// loaded only when a message needs them (and then once for the whole page). Raw HTML in messages
// is never rendered. Code blocks get a copy button, and diagram blocks are drawn as images.
import { t } from "/i18n.js";
import { copyButton, h } from "/presentation.js";

const loaded = new Map();

function script(src) {
  if (!loaded.has(src)) {
    loaded.set(src, new Promise((resolve, reject) => {
      const node = document.createElement("script");
      node.src = src;
      node.async = true;
      node.onload = () => resolve();
      node.onerror = () => {
        loaded.delete(src);
        reject(new Error(`cannot load ${src}`));
      };
      document.head.append(node);
    }));
  }
  return loaded.get(src);
}

function stylesheet(href) {
  if (!loaded.has(href)) {
    loaded.set(href, new Promise((resolve) => {
      const node = document.createElement("link");
      node.rel = "stylesheet";
      node.href = href;
      node.onload = () => resolve();
      node.onerror = () => resolve();
      document.head.append(node);
    }));
  }
  return loaded.get(href);
}

const MARKDOWN_HINT = /(^|\n)\s{0,3}(#{1,6}\s|[-*+]\s|\d+[.)]\s|>|```|~~~|\|)|\*\*|__|`[^`]+`|\[[^\]]+\]\([^)]+\)|\$\$|\\\(|\\\[/;
const MATH_HINT = /\$\$[\s\S]+?\$\$|\\\([\s\S]+?\\\)|\\\[[\s\S]+?\\\]|(^|[^\\$\w])\$[^\s$][^$\n]*?[^\s\\$]\$(?![\w$])/;
const CODE_HINT = /(^|\n)\s{0,3}(```|~~~)/;

export function needsMarkdown(text) {
  return MARKDOWN_HINT.test(text);
}

let engines = { plain: null, math: null };

async function renderer(math) {
  const which = math ? "math" : "plain";
  if (engines[which]) return engines[which];
  await script("/vendor/markdown-it.min.js");
  const md = window.markdownit({ html: false, linkify: true, breaks: true, typographer: false });
  const defaultLink = md.renderer.rules.link_open || ((tokens, idx, options, env, self) => self.renderToken(tokens, idx, options));
  md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
    tokens[idx].attrSet("target", "_blank");
    tokens[idx].attrSet("rel", "noopener noreferrer");
    return defaultLink(tokens, idx, options, env, self);
  };
  if (math) {
    await Promise.all([script("/vendor/katex/katex.min.js"), stylesheet("/vendor/katex/katex.min.css")]);
    await script("/vendor/texmath.js");
    md.use(window.texmath, { engine: window.katex, delimiters: ["dollars", "brackets"], katexOptions: { throwOnError: false } });
  }
  engines[which] = md;
  return md;
}

let prism = null;
function highlighter() {
  if (!prism) {
    window.Prism = window.Prism || { manual: true };
    prism = script("/vendor/prism/source-view.min.js").then(() => window.Prism);
  }
  return prism;
}

const LANGUAGE_ALIASES = { sh: "bash", shell: "bash", zsh: "bash", console: "bash", js: "javascript", ts: "typescript",
  py: "python", rs: "rust", yml: "yaml", "c++": "cpp", cs: "csharp", kt: "kotlin", md: "markdown", dockerfile: "docker",
  jsonc: "json", html: "markup", xml: "markup", svg: "markup" };

async function highlight(container) {
  const blocks = container.querySelectorAll("pre > code");
  if (!blocks.length) return;
  const Prism = await highlighter();
  for (const block of blocks) {
    const match = /language-([\w+#-]+)/.exec(block.className);
    const name = match ? LANGUAGE_ALIASES[match[1].toLowerCase()] || match[1].toLowerCase() : "";
    if (name && Prism.languages[name]) {
      block.innerHTML = Prism.highlight(block.textContent, Prism.languages[name], name);
      block.classList.add("is-highlighted");
    }
  }
}

// Shows `text` in `container`: at once as plain text, then as Markdown when it has any.
const current = new WeakMap();

export function renderText(container, text) {
  current.set(container, text);
  container.classList.add("markdown");
  container.textContent = text;
  container.classList.add("is-plain");
  if (!needsMarkdown(text)) return Promise.resolve();
  const math = MATH_HINT.test(text);
  return renderer(math)
    .then((md) => {
      if (current.get(container) !== text) return;
      container.innerHTML = md.render(text);
      container.classList.remove("is-plain");
      for (const pre of container.querySelectorAll("pre")) pre.tabIndex = 0;
      decorateBlocks(container);
      if (CODE_HINT.test(text)) return highlight(container);
      return undefined;
    })
    .catch(() => {
      // the plain text stays; it is complete, only less pretty
    });
}

// Every code block gets a bar with its language and a copy button; a diagram block is drawn,
// with its source kept one tap away.
function decorateBlocks(container) {
  for (const pre of container.querySelectorAll("pre")) {
    const code = pre.querySelector("code");
    const match = code && /language-([\w+#-]+)/.exec(code.className);
    const name = match ? match[1].toLowerCase() : "";
    const source = code ? code.textContent : pre.textContent;
    const block = h("div", { class: "code-block", "data-testid": "code-block" });
    pre.replaceWith(block);
    block.append(h("div", { class: "code-bar" }, h("span", { class: "code-language", text: name }),
      copyButton(() => source, { label: t("copy.code"), testid: "copy-code" })), pre);
    if (name === "mermaid") diagram(block, pre, source);
  }
}

function diagram(block, pre, source) {
  block.classList.add("is-diagram");
  import("/mermaid-renderer.js")
    .then(({ diagramImage }) => diagramImage(source, t("read.diagram")))
    .then((img) => {
      if (!img) {
        block.insertBefore(h("p", { class: "diagram-note", text: t("read.diagramFailed") }), pre);
        return;
      }
      const figure = h("figure", { class: "diagram", "data-testid": "diagram" }, img);
      const toggle = h("button", { type: "button", class: "link-button small", "aria-expanded": "false",
        text: t("read.source") });
      toggle.addEventListener("click", () => {
        const open = pre.hidden;
        pre.hidden = !open;
        toggle.setAttribute("aria-expanded", open ? "true" : "false");
      });
      pre.hidden = true;
      block.insertBefore(figure, pre);
      block.insertBefore(toggle, pre);
    })
    .catch(() => {});
}
