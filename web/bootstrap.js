// First script of the page: asks the gateway who we are (GET /api/auth), settles the language
// and hands over to the application.
import { chooseLanguage, t } from "/i18n.js";
import { start } from "/app.js";

async function loadBootstrap() {
  const response = await fetch("/api/auth", { credentials: "same-origin", cache: "no-store" });
  if (!response.ok) throw new Error(`bootstrap ${response.status}`);
  return response.json();
}

async function main() {
  let state;
  try {
    state = await loadBootstrap();
  } catch {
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
  chooseLanguage(state.uiLanguage);
  start(state, loadBootstrap);
}

main();
