// Building blocks of every screen: element construction, the icon set, times, toasts and bottom
// sheets. Text from the gateway is always set as text, never parsed as markup, and no element
// gets a style attribute (the page's content policy allows styles only from its own sheets).
import { language, t } from "/i18n.js";

const SVG_NS = "http://www.w3.org/2000/svg";

export const ICONS = {
  chats:
    "M4 5.5A2.5 2.5 0 0 1 6.5 3h11A2.5 2.5 0 0 1 20 5.5v8a2.5 2.5 0 0 1-2.5 2.5H10l-4.2 3.6A.5.5 0 0 1 5 19.2V16h.5A1.5 1.5 0 0 1 4 14.5z",
  settings: {
    stroke: true,
    d: "M4 7h9M19 7h1M4 17h3M13 17h7M19 7a3 3 0 1 1-6 0 3 3 0 1 1 6 0M13 17a3 3 0 1 1-6 0 3 3 0 1 1 6 0",
  },
  eye: "M12 5c-5 0-9 4.5-10 7 1 2.5 5 7 10 7s9-4.5 10-7c-1-2.5-5-7-10-7zm0 11a4 4 0 1 1 0-8 4 4 0 0 1 0 8z",
  eyeOff:
    "M3.3 2.3 2 3.6l3 3C3.6 7.8 2.5 9.4 2 12c1 2.5 5 7 10 7 1.7 0 3.2-.5 4.5-1.2l3.9 3.9 1.3-1.3zM12 16a4 4 0 0 1-4-4c0-.6.1-1.1.4-1.6l5.2 5.2c-.5.3-1 .4-1.6.4zm0-11c-1.3 0-2.5.3-3.6.8l2 2c.5-.2 1-.3 1.6-.3a4 4 0 0 1 4 4c0 .6-.1 1.1-.3 1.6l3.1 3.1C20.4 14.9 21.5 13.4 22 12c-1-2.5-5-7-10-7z",
  shield: "M12 2 4 5v6c0 5 3.4 9.4 8 11 4.6-1.6 8-6 8-11V5zm-1 5h2v6h-2zm0 8h2v2h-2z",
  computer: "M4 5h16a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1h-6v2h3v2H7v-2h3v-2H4a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1zm1 2v8h14V7z",
  back: { stroke: true, d: "M15 5l-7 7 7 7" },
  search: { stroke: true, d: "M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13zM20 20l-4.8-4.8" },
  close: { stroke: true, d: "M6 6l12 12M18 6 6 18" },
  send: "M3.4 20.4 21 12 3.4 3.6 3.4 10l12.1 2-12.1 2z",
  stop: "M7 7h10v10H7z",
  up: { stroke: true, d: "M12 19V5M6 11l6-6 6 6" },
  down: { stroke: true, d: "M12 5v14M6 13l6 6 6-6" },
  edit: { stroke: true, d: "M4 20h4L19 9l-4-4L4 16zM13.5 6.5l4 4" },
  terminal: { stroke: true, d: "M4 6l5 5-5 5M11 18h9" },
  file: { stroke: true, d: "M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8zM14 3v5h5" },
  tool: { stroke: true, d: "M14.7 6.3a4 4 0 0 0-5.4 5.4L3 18l3 3 6.3-6.3a4 4 0 0 0 5.4-5.4l-2.5 2.5-2.4-.6-.6-2.4z" },
  thought: { stroke: true, d: "M9 18h6M10 21h4M12 3a6 6 0 0 0-3.5 10.9c.6.4 1 1 1 1.7V16h5v-.4c0-.7.4-1.3 1-1.7A6 6 0 0 0 12 3z" },
  alert: { stroke: true, d: "M12 4 2.5 20h19zM12 10v4M12 17.5v.01" },
  check: { stroke: true, d: "M5 12.5l4.5 4.5L19 7.5" },
  chevron: { stroke: true, d: "M9 6l6 6-6 6" },
  queue: { stroke: true, d: "M4 6h16M4 12h16M4 18h10" },
  refresh: { stroke: true, d: "M20 11a8 8 0 1 0-2.3 5.7M20 5v6h-6" },
  image: { stroke: true, d: "M4 5h16v14H4zM4 16l5-5 4 4 3-3 4 4M15 9.5v.01" },
  folder: { stroke: true, d: "M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" },
  archive: { stroke: true, d: "M3 5h18v4H3zM5 9v9a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V9M10 13h4" },
  bell: { stroke: true, d: "M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15zM10 20.5a2 2 0 0 0 4 0" },
  plan: { stroke: true, d: "M8 6h12M8 12h12M8 18h12M4 6v.01M4 12v.01M4 18v.01" },
  attach: { stroke: true, d: "M20 11.5l-7.8 7.8a5 5 0 0 1-7.1-7.1l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7l-8.5 8.5a1.7 1.7 0 0 1-2.4-2.4L15 6.9" },
  camera: { stroke: true, d: "M4 8h3l2-3h6l2 3h3v11H4zM12 16.5a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7z" },
  download: { stroke: true, d: "M12 4v11M7 10l5 5 5-5M5 20h14" },
  copy: { stroke: true, d: "M9 9h10v11H9zM5 15H4V4h11v1" },
  more: "M6 12a1.75 1.75 0 1 1-3.5 0 1.75 1.75 0 0 1 3.5 0zm7.75 0a1.75 1.75 0 1 1-3.5 0 1.75 1.75 0 0 1 3.5 0zm7.75 0a1.75 1.75 0 1 1-3.5 0 1.75 1.75 0 0 1 3.5 0z",
};

export function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "class") node.className = value;
    else if (name === "text") node.textContent = value;
    else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function icon(name, className = "icon") {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", `${className} icon-${name}`);
  const shape = typeof ICONS[name] === "string" ? { d: ICONS[name] } : ICONS[name];
  if (shape.stroke) svg.classList.add("icon-stroke");
  const path = document.createElementNS(SVG_NS, "path");
  path.setAttribute("d", shape.d);
  svg.append(path);
  return svg;
}

export function iconButton(name, label, onclick, extra = {}) {
  return h("button", { type: "button", class: "icon-button", "aria-label": label, title: label, onclick, ...extra },
    icon(name));
}

// "刚刚", "5 分钟前", "昨天 14:03", "3月2日": short, the way a phone's message list says it.
export function relativeTime(ms) {
  if (!ms) return "";
  const now = Date.now();
  const diff = Math.max(0, now - ms);
  const minute = 60000;
  if (diff < minute) return t("time.now");
  if (diff < 60 * minute) return t("time.minutes", { n: Math.floor(diff / minute) });
  const date = new Date(ms);
  const today = new Date(now);
  const sameDay = date.toDateString() === today.toDateString();
  const clock = `${String(date.getHours()).padStart(2, "0")}:${String(date.getMinutes()).padStart(2, "0")}`;
  if (sameDay) return clock;
  const yesterday = new Date(now - 86400000);
  if (date.toDateString() === yesterday.toDateString()) return `${t("time.yesterday")} ${clock}`;
  if (date.getFullYear() === today.getFullYear()) {
    return shortDate(date, false);
  }
  return shortDate(date, true);
}

// "3月2日" / "Mar 2", with the year "2025年3月2日" / "Mar 2, 2025": as the browser writes them, without
// the cost of its first date formatter while a list paints.
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
function shortDate(date, withYear) {
  const [year, month, day] = [date.getFullYear(), date.getMonth(), date.getDate()];
  if (language() !== "en") return `${withYear ? `${year}年` : ""}${month + 1}月${day}日`;
  return `${MONTHS[month]} ${day}${withYear ? `, ${year}` : ""}`;
}

let toastTimer = 0;
export function toast(text, { kind = "info", duration = 3200 } = {}) {
  let node = document.getElementById("toast");
  if (!node) {
    node = h("div", { id: "toast", class: "toast", role: "status", "data-testid": "toast" });
    document.body.append(node);
  }
  node.className = `toast toast-${kind} is-visible`;
  // Errors interrupt a screen reader; other notes wait their turn.
  node.setAttribute("role", kind === "error" ? "alert" : "status");
  node.textContent = text;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => node.classList.remove("is-visible"), duration);
}

// A bottom sheet over the current screen; resolves when it closes. `build(close)` returns content.
export function sheet(title, build, { testid } = {}) {
  return new Promise((resolve) => {
    const previous = document.activeElement;
    let done = false;
    const close = (value) => {
      if (done) return;
      done = true;
      backdrop.classList.remove("is-open");
      document.removeEventListener("keydown", onKey);
      // The screen behind comes back to taps, the keyboard and screen readers with the last sheet.
      if (!document.querySelector(".sheet-backdrop.is-open")) document.getElementById("app")?.removeAttribute("inert");
      setTimeout(() => backdrop.remove(), 200);
      if (previous && previous.focus) previous.focus({ preventScroll: true });
      resolve(value);
    };
    const onKey = (event) => {
      if (event.key === "Escape") close(undefined);
    };
    const panel = h("div", { class: "sheet", role: "dialog", "aria-modal": "true", "aria-label": title,
      "data-testid": testid },
      h("div", { class: "sheet-grabber", "aria-hidden": "true" }),
      h("div", { class: "sheet-head" }, h("h2", { class: "sheet-title", text: title }),
        iconButton("close", t("action.close"), () => close(undefined))),
      build(close));
    const backdrop = h("div", { class: "sheet-backdrop", onclick: (event) => {
      if (event.target === backdrop) close(undefined);
    } }, panel);
    document.body.append(backdrop);
    document.addEventListener("keydown", onKey);
    document.getElementById("app")?.setAttribute("inert", "");
    requestAnimationFrame(() => {
      backdrop.classList.add("is-open");
      // Focus moves into the sheet unless its content already took it.
      if (!panel.contains(document.activeElement)) panel.querySelector(".sheet-head button")?.focus({ preventScroll: true });
    });
  });
}

export function autoGrow(textarea, max = 180) {
  const fit = () => {
    textarea.style.height = "auto";
    textarea.style.height = `${Math.min(max, textarea.scrollHeight)}px`;
  };
  textarea.addEventListener("input", fit);
  requestAnimationFrame(fit);
  return fit;
}

// Puts text on the clipboard. Pages served over plain HTTP on the LAN have no clipboard API, so a
// hidden text field and the editing command stand in there.
export async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      // fall through to the older way
    }
  }
  const field = h("textarea", { class: "copy-buffer", readonly: true, "aria-hidden": "true", tabindex: "-1" });
  field.value = text;
  document.body.append(field);
  field.select();
  let done = false;
  try {
    done = document.execCommand("copy");
  } catch {
    done = false;
  }
  field.remove();
  return done;
}

// A small copy button; `source` answers the text at the moment of the tap.
export function copyButton(source, { label = t("copy.action"), testid = "copy", className = "" } = {}) {
  const button = h("button", { type: "button", class: `copy-button ${className}`.trim(), "aria-label": label, title: label,
    "data-testid": testid }, icon("copy", "icon tiny"));
  button.addEventListener("click", async (event) => {
    event.stopPropagation();
    const text = await source();
    if (await copyText(String(text ?? ""))) {
      button.classList.add("is-done");
      setTimeout(() => button.classList.remove("is-done"), 1200);
      toast(t("copy.done"));
    } else toast(t("copy.failed"), { kind: "error" });
  });
  return button;
}
