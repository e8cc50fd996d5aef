// The page's offline worker: keeps the application's own files so that the page opens without a
// network, and nothing else. Every file below is named by the gateway with its content digest
// (`?v=`), so a stored copy of one of those addresses is right forever, and a new release of the
// page is a new list here, a new version of this script, a fresh store and the old one dropped.
//
// The page itself ("/") is the one file without a digest: it is always asked of the gateway first,
// and the stored copy is used only when the gateway cannot be reached, so a page that was updated
// never runs the code of an older one. Answers of the gateway's API, uploads and previews are never
// stored here; the page keeps its own last-known list and chats, and forgets them at sign-out.

const FILES = [
  "/bootstrap.js", "/app.js", "/i18n.js", "/host.js", "/presentation.js", "/activity.js",
  "/desktop-sessions.js", "/list-sync.js", "/timeline.js", "/message-actions.js", "/permissions.js",
  "/markdown.js", "/attachments.js", "/project-picker.js", "/style.css", "/workbench.css",
  "/manifest.webmanifest", "/icon-ui.png", "/icon-favicon.png", "/icon-touch.png", "/icon-192.png",
  "/vendor/markdown-it.min.js",
];

const PREFIX = "app-files-";
const RELEASE = new URLSearchParams(self.location.search).get("v") || "unversioned";
const STORE = PREFIX + RELEASE;
const PAGE = "/";

self.addEventListener("install", (event) => {
  event.waitUntil((async () => {
    const store = await caches.open(STORE);
    // One file that cannot be fetched must not leave a release without the rest.
    await Promise.all(FILES.map((file) => store.add(new Request(file, { cache: "reload" })).catch(() => {})));
    try {
      const page = await fetch(PAGE, { cache: "no-store", credentials: "same-origin" });
      if (page.ok) await store.put(PAGE, page);
    } catch {
      // kept from the next visit instead
    }
    await self.skipWaiting();
  })());
});

self.addEventListener("activate", (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) {
      if (name.startsWith(PREFIX) && name !== STORE) await caches.delete(name);
    }
    await self.clients.claim();
  })());
});

function versioned(url) {
  return url.searchParams.has("v") && !url.pathname.startsWith("/api/");
}

async function pageFirstFromNetwork(request) {
  const store = await caches.open(STORE);
  try {
    const answer = await fetch(request);
    if (answer.ok && answer.type === "basic") await store.put(PAGE, answer.clone());
    return answer;
  } catch (error) {
    const kept = await store.match(PAGE);
    if (kept) return kept;
    throw error;
  }
}

async function keptOrFetched(request) {
  const store = await caches.open(STORE);
  const kept = await store.match(request);
  if (kept) return kept;
  const answer = await fetch(request);
  if (answer.ok && answer.type === "basic") await store.put(request, answer.clone());
  return answer;
}

self.addEventListener("fetch", (event) => {
  const { request } = event;
  if (request.method !== "GET") return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  if (request.mode === "navigate" && url.pathname === PAGE) {
    event.respondWith(pageFirstFromNetwork(request));
  } else if (versioned(url)) {
    event.respondWith(keptOrFetched(request));
  }
  // Everything else (the API, uploads, previews, unversioned addresses) goes to the network as is.
});

// Sign-out: the page asks to forget the stored page too (it is reloaded from the gateway next time).
self.addEventListener("message", (event) => {
  if (event.data && event.data.type === "forget-page") {
    event.waitUntil(caches.open(STORE).then((store) => store.delete(PAGE)));
  }
});
