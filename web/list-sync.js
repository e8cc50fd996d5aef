// Following one open chat live: server-sent events carrying the whole chat view, or long polls
// when the gateway asks for them (tunnels that buffer streams) or when the stream cannot be kept
// open. Reports the link's state so the screen can say honestly whether it is current.
import { GatewayError, chatPath, request } from "/host.js";

const STREAM_GIVE_UP = 3;        // failed stream openings in a row before switching to long poll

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

  function stop() {
    closed = true;
    clearTimeout(retryTimer);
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
