// Sign-in by QR code. The computer shows a code of <gateway>/#pair=TOKEN; opening it signs this
// browser in once. The token leaves the address bar and this history entry before anything else
// happens, so it is never bookmarked, shared or found in the browsing history.
// Served as the head of /bootstrap.js (web/assets.json), which calls these two functions.

function takePairingToken() {
  if (!location.hash.startsWith("#pair=")) return null;
  const token = location.hash.slice("#pair=".length);
  history.replaceState(null, "", location.pathname + location.search);
  return token;
}

// Exchanges the token for a login session. Answers null when signed in, else the gateway's
// refusal text, or "" when the gateway could not be reached.
async function exchangePairingToken(token) {
  try {
    const response = await fetch("/api/pair", {
      method: "POST",
      credentials: "same-origin",
      cache: "no-store",
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify({ token }),
    });
    if (response.ok) {
      try {
        localStorage.setItem("vantry.signedIn", "1");
      } catch {
        // private browsing: nothing to remember
      }
      return null;
    }
    const body = await response.json().catch(() => ({}));
    return typeof body.error === "string" ? body.error : "";
  } catch {
    return "";
  }
}
