// What the workspace screens share: the routes' addresses, sizes as a person reads them, download
// links, and the plain notice shown when a chat's project cannot be reached.
import { t } from "/i18n.js";
import { h, icon } from "/presentation.js";
import { chatPath } from "/host.js";

// A chat's API address (its own base for a chat of another agent: see `chatPath`).
export const apiPath = chatPath;

export function workspacePath(chat, op = "", params = {}) {
  return apiPath(chat, op ? `workspace/${op}` : "workspace", params);
}

export function formatSize(bytes) {
  if (bytes === null || bytes === undefined) return "";
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

// A link that saves what the gateway sends (a file, or a folder as a ZIP).
export function downloadLink(chat, path, { archive = false, label, testid } = {}) {
  return h("a", {
    class: "secondary-button compact ws-download",
    href: workspacePath(chat, "download", { path, explicit: 1, archive: archive ? 1 : undefined }),
    download: "",
    "data-testid": testid,
  }, icon("down", "icon small"), h("span", { text: label || t(archive ? "ws.downloadZip" : "ws.download") }));
}

// What the screen shows when the chat has no project, or the project cannot be read.
export function unavailable(text) {
  return h("div", { class: "ws-unavailable", role: "alert", "data-testid": "ws-unavailable" },
    icon("folder", "icon icon-large"), h("p", { text }));
}
