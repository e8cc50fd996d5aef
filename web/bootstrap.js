// First script of the page: asks the gateway who we are (GET /api/auth, already preloaded by the
// page) and, when this browser was signed in last time, for the chat list at the same moment, so
// both travel while the rest of the application loads; then settles the language and hands over
// to the application, or, for a visitor who is not signed in, to the login screen alone: the
// application's modules load only once the login succeeds. It imports nothing up front, so it
// runs as soon as it arrives.

// A QR sign-in token is taken out of the address at once (features/pairing.js).
const pairingToken = takePairingToken();

// The first answer is the one the page preloads (same request, so the browser hands it over).
let first = true;
async function loadBootstrap() {
  const options = first ? { credentials: "same-origin" } : { credentials: "same-origin", cache: "no-store" };
  first = false;
  const response = await fetch("/api/auth", options);
  if (!response.ok) throw new Error(`bootstrap ${response.status}`);
  return response.json();
}

function signedInHint() {
  try {
    return localStorage.getItem("vantry.signedIn") === "1";
  } catch {
    return false;
  }
}

// The computer of the chat list kept on this phone (list-sync.js), when one is kept.
function lastKnownComputer() {
  try {
    const kept = JSON.parse(localStorage.getItem("vantry.lastList") || "null");
    return kept && Array.isArray(kept.sessions) ? { name: kept.computer || "" } : null;
  } catch {
    return null;
  }
}

// The list answers 401 when the login has ended meanwhile; the application then asks again.
function earlyList() {
  return fetch("/api/sessions", { credentials: "same-origin", cache: "no-store", headers: { Accept: "application/json" } })
    .then((response) => (response.ok ? response.json() : Promise.reject(new Error(`list ${response.status}`))));
}

async function main() {
  // After a QR sign-in the preloaded answer is stale (it predates the login cookie): it is taken
  // and dropped, so that the browser cannot hand it over for the answer asked for afterwards.
  let pairingRefusal = null;
  if (pairingToken !== null) {
    loadBootstrap().catch(() => {});
    pairingRefusal = await exchangePairingToken(pairingToken);
  }
  const auth = loadBootstrap();
  let sessions = null;
  let application = null;
  if (signedInHint()) {
    sessions = earlyList();
    sessions.catch(() => {});
    preloadModules(["/desktop-sessions.js", "/activity.js"]);
    application = import("/app.js");
  }
  const texts = import("/i18n.js");
  let state;
  try {
    state = await auth;
  } catch {
    // Without the gateway a phone that was signed in opens on what it saw last, marked offline;
    // the application asks again once the network is back.
    const kept = signedInHint() && lastKnownComputer();
    if (kept) {
      const [{ chooseLanguage }, { start }] = await Promise.all([texts, application]);
      chooseLanguage(null);
      start({ authenticated: true, offline: true, computer: kept, csrf: null }, loadBootstrap, {});
      return;
    }
    const { chooseLanguage, t } = await texts;
    chooseLanguage(null);
    const splash = document.getElementById("splash");
    if (splash) {
      const note = document.createElement("p");
      note.className = "splash-note";
      note.textContent = t("error.network");
      splash.append(note);
    }
    return;
  }
  const { chooseLanguage } = await texts;
  chooseLanguage(state.uiLanguage);
  if (state.authenticated) {
    const { start } = await (application || import("/app.js"));
    start(state, loadBootstrap, { sessions, pairingRefusal });
    return;
  }
  const { renderSignedOut } = await import("/login.js");
  const root = document.getElementById("app");
  const enter = async (next, early) => {
    const { start } = await import("/app.js");
    start(next, loadBootstrap, early);
  };
  const screen = {
    state,
    pairingRefusal,
    show: (view) => root.replaceChildren(view),
    async refresh() {
      try {
        screen.state = await loadBootstrap();
      } catch {
        // keep the last state; the screen shows what it knows
      }
      if (screen.state.authenticated) await enter(screen.state, {});
      else renderSignedOut(screen);
    },
    async signedIn({ sessions: list }) {
      try {
        screen.state = await loadBootstrap();
      } catch {
        location.reload();  // the login went through: the page starts again signed in
        return;
      }
      if (screen.state.authenticated) await enter(screen.state, { sessions: list });
      else renderSignedOut(screen);
    },
  };
  renderSignedOut(screen);
}

// The signed-in screen's modules, fetched while the first answers travel.
function preloadModules(paths) {
  for (const path of paths) {
    const link = document.createElement("link");
    link.rel = "modulepreload";
    link.href = path;
    document.head.append(link);
  }
}

main();
