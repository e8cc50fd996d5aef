// Following one open chat live: server-sent events carrying the whole chat view, or long polls
// when the gateway asks for them (tunnels that buffer streams) or when the stream cannot be kept
// open. Reports the link's state so the screen can say honestly whether it is current.
import { GatewayError, chatPath, request } from "/host.js";
import { language } from "/i18n.js";

const STREAM_GIVE_UP = 3;        // failed stream openings in a row before switching to long poll
const PROBE_EVERY_MS = 5000;     // a live stream's path to the gateway is checked this often
const PROBE_TIMEOUT_MS = 3000;

// handlers: onView(view), onLink("connecting" | "live" | "reconnecting" | "offline"), onLogout()
export function follow(chat, transport, { onView, onLink, onLogout }) {
  let closed = false;
  let source = null;
  let mode = transport === "poll" || typeof EventSource === "undefined" ? "poll" : "sse";
  let failures = 0;
  let lastSequence = -1;
  let pollAbort = null;
  let retryTimer = 0;
  let link = "";

  const setLink = (next) => {
    if (next !== link) {
      link = next;
      onLink(next);
    }
  };

  const deliver = (view) => {
    if (!view || closed) return;
    if (typeof view.sequence === "number") lastSequence = view.sequence;
    onView(view);
  };

  function openStream() {
    if (closed) return;
    setLink(failures ? "reconnecting" : "connecting");
    let opened = false;
    source = new EventSource(chatPath(chat, "events"));
    source.addEventListener("open", () => {
      opened = true;
    });
    source.addEventListener("state", (event) => {
      failures = 0;
      setLink("live");
      try {
        deliver(JSON.parse(event.data));
      } catch {
        // a malformed event is skipped; the next one carries the whole view again
      }
    });
    source.addEventListener("logout", () => {
      stop();
      onLogout();
    });
    source.addEventListener("error", () => {
      if (closed) return;
      if (!opened || source.readyState === EventSource.CLOSED) failures += 1;
      setLink(navigator.onLine === false ? "offline" : "reconnecting");
      if (source.readyState === EventSource.CLOSED || failures >= STREAM_GIVE_UP) {
        source.close();
        source = null;
        if (failures >= STREAM_GIVE_UP) {
          // The stream does not get through (or the login ended: a poll answers 401 and says so).
          mode = "poll";
          failures = 0;
          poll();
        } else {
          retryTimer = setTimeout(openStream, 1500);
        }
      }
    });
  }

  async function poll() {
    while (!closed && mode === "poll") {
      if (!link || link === "offline") setLink("connecting");
      pollAbort = new AbortController();
      try {
        const answer = await request(chatPath(chat, "poll", { after: lastSequence }), {
          signal: pollAbort.signal,
          timeout: 30000,
        });
        failures = 0;
        setLink("live");
        if (answer && answer.state) deliver(answer.state);
      } catch (error) {
        if (closed) return;
        if (error instanceof GatewayError && error.status === 401) {
          // The login ended while waiting: the same as the stream's logout event.
          stop();
          onLogout();
          return;
        }
        failures += 1;
        setLink(navigator.onLine === false ? "offline" : "reconnecting");
        await wait(Math.min(10000, 500 * 2 ** Math.min(failures, 5)));
      }
    }
  }

  function wait(ms) {
    return new Promise((resolve) => {
      retryTimer = setTimeout(resolve, ms);
      const wake = () => {
        clearTimeout(retryTimer);
        window.removeEventListener("online", wake);
        resolve();
      };
      window.addEventListener("online", wake);
    });
  }

  // The phone says when it loses its network: a stream it had may never report the loss itself,
  // so the screen shows it at once, and the link is made again as soon as the network is back.
  const wentOffline = () => {
    if (!closed) setLink("offline");
  };
  const cameOnline = () => {
    if (closed) return;
    if (mode === "sse") {
      clearTimeout(retryTimer);
      if (source) source.close();
      source = null;
      openStream();
    } else if (pollAbort) {
      failures = 0;  // a poll begun before the loss may hang: ask again shortly
      pollAbort.abort();
    }
  };
  window.addEventListener("offline", wentOffline);
  window.addEventListener("online", cameOnline);

  // A stream whose network went away without the phone noticing stays silent rather than failing;
  // a small request now and then tells, and the stream is made again.
  let probing = false;
  const probe = async () => {
    if (closed || probing || mode !== "sse" || link !== "live" || document.visibilityState !== "visible") return;
    probing = true;
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), PROBE_TIMEOUT_MS);
    try {
      await fetch("/manifest.webmanifest", { cache: "no-store", credentials: "same-origin", signal: abort.signal });
    } catch {
      if (!closed && link === "live") {
        setLink(navigator.onLine === false ? "offline" : "reconnecting");
        clearTimeout(retryTimer);
        if (source) source.close();
        source = null;
        failures += 1;
        retryTimer = setTimeout(openStream, 1500);
      }
    } finally {
      clearTimeout(timer);
      probing = false;
    }
  };
  const probeTimer = setInterval(probe, PROBE_EVERY_MS);

  function stop() {
    closed = true;
    clearTimeout(retryTimer);
    clearInterval(probeTimer);
    window.removeEventListener("offline", wentOffline);
    window.removeEventListener("online", cameOnline);
    if (source) source.close();
    if (pollAbort) pollAbort.abort();
  }

  if (mode === "sse") openStream();
  else poll();

  return {
    close: stop,
    mode: () => mode,
    // After the phone itself changed something: make sure the next view is fetched promptly.
    nudge: () => {
      if (mode === "sse" && !source && !closed) openStream();
    },
  };
}

// ---- what the phone last saw ------------------------------------------------------------------
// The last chat list and the newest page of the last few chats opened, kept on this phone so the
// page can show them while it cannot reach the gateway, marked with the time they were saved.
// They are the signed-in user's own chats: forgotten at sign-out and whenever the login ends.

const LAST_LIST = "vantry.lastList";
const LAST_CHAT = "vantry.lastChat.";
const LAST_CHATS = "vantry.lastChats";
const KEEP_CHATS = 8;
const KEEP_CHAT_CHARS = 400000;

function readStored(key) {
  try {
    const text = localStorage.getItem(key);
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

function writeStored(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
    return true;
  } catch {
    return false;  // full or private: the page simply has nothing to show offline
  }
}

export function keepList(sessions, computer) {
  writeStored(LAST_LIST, { at: Date.now(), computer: computer || null, sessions });
}

export function lastList() {
  const saved = readStored(LAST_LIST);
  return saved && Array.isArray(saved.sessions) ? saved : null;
}

function chatKey(chat) {
  return `${chat.host || "local"}.${chat.id}`;
}

export function keepChat(chat, page, title) {
  const record = { at: Date.now(), title: title || chat.title || "", page };
  const text = JSON.stringify(record);
  if (text.length > KEEP_CHAT_CHARS) return;
  const key = chatKey(chat);
  const order = (readStored(LAST_CHATS) || []).filter((other) => other !== key);
  order.unshift(key);
  for (const old of order.splice(KEEP_CHATS)) {
    try {
      localStorage.removeItem(LAST_CHAT + old);
    } catch {
      // nothing kept
    }
  }
  try {
    localStorage.setItem(LAST_CHAT + key, text);
  } catch {
    return;
  }
  writeStored(LAST_CHATS, order);
}

export function lastChat(chat) {
  const saved = readStored(LAST_CHAT + chatKey(chat));
  return saved && saved.page ? saved : null;
}

// The approvals and answers given from this phone, shown in their chat where they were given.
const DECISIONS = "vantry.decisions.";
const KEEP_DECISIONS = 40;

export function keepDecision(chat, note) {
  const notes = decisionsOf(chat).concat(note).slice(-KEEP_DECISIONS);
  writeStored(DECISIONS + chatKey(chat), notes);
}

export function decisionsOf(chat) {
  const notes = readStored(DECISIONS + chatKey(chat));
  return Array.isArray(notes) ? notes : [];
}

export function forgetLastKnown() {
  try {
    const kept = [];
    for (let i = 0; i < localStorage.length; i += 1) {
      const key = localStorage.key(i);
      if (key === LAST_LIST || key === LAST_CHATS || key.startsWith(LAST_CHAT) || key.startsWith(DECISIONS)) kept.push(key);
    }
    kept.forEach((key) => localStorage.removeItem(key));
  } catch {
    // private browsing: nothing was kept
  }
}

// When something kept was saved: the time today, else the date and time.
export function savedTime(at) {
  const date = new Date(at);
  const locale = language() === "en" ? "en" : "zh-CN";
  const today = new Date().toDateString() === date.toDateString();
  return today ? date.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" })
    : date.toLocaleString(locale, { month: "numeric", day: "numeric", hour: "2-digit", minute: "2-digit" });
}
