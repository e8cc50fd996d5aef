// The page's link to the gateway: JSON requests with the login's CSRF token, typed errors, and
// whether the network is there at all. Every other module talks to the gateway through here.
import { gatewayText, t } from "/i18n.js";

let csrf = null;
const signedOutListeners = new Set();

export function setCsrf(token) {
  csrf = token || null;
}

// The login's CSRF token, for requests that cannot go through request() (uploads with progress).
export function csrfToken() {
  return csrf;
}

// Called when the gateway answers 401: the login ended (expired, revoked, logged out elsewhere).
export function onSignedOut(listener) {
  signedOutListeners.add(listener);
  return () => signedOutListeners.delete(listener);
}

export class GatewayError extends Error {
  constructor(status, body) {
    super((body && gatewayText(body.error)) || t(status === 0 ? "error.network" : "error.generic"));
    this.status = status;
    this.body = body || {};
    this.code = (body && body.code) || null;
  }

  // Nothing reached the gateway, or no answer came back: the same request may be repeated.
  get network() {
    return this.status === 0 || this.status === 502 || this.status === 503 || this.status === 504;
  }
}

export function query(params) {
  const search = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) {
    if (value === undefined || value === null || value === "") continue;
    if (Array.isArray(value)) value.forEach((item) => search.append(name, item));
    else search.set(name, String(value));
  }
  const text = search.toString();
  return text ? `?${text}` : "";
}

export async function request(path, { method = "GET", body, signal, timeout = 0 } = {}) {
  const headers = { Accept: "application/json" };
  if (method !== "GET") {
    headers["Content-Type"] = "application/json";
    if (csrf) headers["X-CSRF-Token"] = csrf;
  }
  const controller = new AbortController();
  const abort = () => controller.abort();
  if (signal) {
    if (signal.aborted) abort();
    else signal.addEventListener("abort", abort, { once: true });
  }
  const timer = timeout ? setTimeout(abort, timeout) : 0;
  let response;
  try {
    response = await fetch(path, {
      method,
      headers,
      credentials: "same-origin",
      cache: "no-store",
      signal: controller.signal,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (error) {
    if (signal && signal.aborted) throw error;
    throw new GatewayError(0, { error: t("error.network") });
  } finally {
    if (timer) clearTimeout(timer);
    if (signal) signal.removeEventListener("abort", abort);
  }
  let data = null;
  try {
    data = await response.json();
  } catch {
    data = null;
  }
  if (!response.ok) {
    const error = new GatewayError(response.status, data);
    if (response.status === 401 && path !== "/api/login") signedOutListeners.forEach((listener) => listener());
    throw error;
  }
  return data;
}

// A chat's API address. A chat of another agent names its own base (`apiBase`: its path and the
// query that identifies it, e.g. the Claude Code chat's sessionId); a Codex chat has its own path.
export function chatPath(chat, action = "", params = {}) {
  if (chat.apiBase) return `${chat.apiBase.path}${action ? `/${action}` : ""}${query({ ...chat.apiBase.query, ...params })}`;
  const base = `/api/sessions/${encodeURIComponent(chat.id)}${action ? `/${action}` : ""}`;
  return base + query({ host: chat.host && chat.host !== "local" ? chat.host : undefined, ...params });
}

export function online() {
  return typeof navigator === "undefined" || navigator.onLine !== false;
}

export function newId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// The hint that this browser was signed in last time, so the first screen can ask for the chat
// list while the rest of the page still loads. It holds nothing secret.
const HINT = "vantry.signedIn";
export function signedInHint() {
  try {
    return localStorage.getItem(HINT) === "1";
  } catch {
    return false;
  }
}
export function setSignedInHint(on) {
  try {
    if (on) localStorage.setItem(HINT, "1");
    else localStorage.removeItem(HINT);
  } catch {
    // private browsing
  }
}
