// Settings → signed-in devices: this phone and every other browser or phone app signed in to the
// gateway, each but this one with a way to sign it out. Served as the tail of /app.js
// (web/assets.json): it uses app.js's imports (h, icon, t, request, relativeTime).

function deviceName(device) {
  const agent = device.userAgent || "";
  const app = /(?:^|\s)VantryMobile\/[\w.-]+-(iOS|Android)(?:\s|$)/.exec(agent);
  if (device.trustedDevice || app) return `${t("devices.app")}${app ? ` · ${app[1]}` : ""}`;
  const system = /iPhone/.test(agent) ? "iPhone"
    : /iPad/.test(agent) ? "iPad"
    : /Android/.test(agent) ? "Android"
    : /Mac OS X|Macintosh/.test(agent) ? "Mac"
    : /Windows/.test(agent) ? "Windows"
    : /Linux|X11/.test(agent) ? "Linux"
    : "";
  const browser = /Edg(A|iOS)?\//.test(agent) ? "Edge"
    : /CriOS\/|Chrome\//.test(agent) ? "Chrome"
    : /FxiOS\/|Firefox\//.test(agent) ? "Firefox"
    : /Safari\//.test(agent) ? "Safari"
    : "";
  const parts = [system, browser].filter(Boolean);
  return parts.length ? parts.join(" · ") : t("devices.unknown");
}

function deviceRow(device, onRevoked) {
  const meta = [device.ip, device.current ? t("devices.active") : relativeTime((device.lastSeen || 0) * 1000)]
    .filter(Boolean)
    .join(" · ");
  let confirming = false;
  const signOut = h("button", {
    type: "button",
    class: "device-action danger",
    "data-testid": "device-sign-out",
    "aria-label": `${t("devices.signOut")}: ${deviceName(device)}`,
    text: t("devices.signOut"),
    onclick: async () => {
      if (!confirming) {
        confirming = true;
        signOut.textContent = t("devices.confirm");
        signOut.setAttribute("aria-label", `${t("devices.confirm")}: ${deviceName(device)}`);
        signOut.classList.add("is-confirming");
        return;
      }
      signOut.disabled = true;
      try {
        await request("/api/devices/revoke", { method: "POST", body: { id: device.id } });
        onRevoked();
      } catch (error) {
        signOut.disabled = false;
        confirming = false;
        signOut.classList.remove("is-confirming");
        signOut.textContent = t("devices.signOut");
        signOut.setAttribute("aria-label", `${t("devices.signOut")}: ${deviceName(device)}`);
        onRevoked(error.message || t("error.generic"));
      }
    },
  });
  return h(
    "div",
    { class: "row device-row", "data-testid": device.current ? "device-current" : "device-other" },
    h("span", { class: "device-text" },
      h("span", { class: "device-name", text: deviceName(device) }),
      h("span", { class: "device-meta", text: meta })),
    device.current ? h("span", { class: "device-badge", text: t("devices.thisDevice") }) : signOut,
  );
}

// The screen's nodes; `back` returns to the settings list.
function devicesView(back) {
  const list = h("section", { class: "group device-list", "data-testid": "device-list", "aria-busy": "true" },
    h("div", { class: "row" }, h("span", { class: "row-value", text: t("devices.loading") })));
  const message = h("p", { class: "settings-note device-message", role: "alert" });
  const load = async (failure) => {
    message.textContent = failure || "";
    try {
      const answer = await request("/api/devices");
      list.replaceChildren(...answer.devices.map((device) => deviceRow(device, load)));
    } catch (error) {
      message.textContent = error.message || t("error.generic");
    }
    list.removeAttribute("aria-busy");
  };
  load();
  return [
    h("header", { class: "large-header sub-header" },
      h("button", { type: "button", class: "link-button back-link", "data-testid": "devices-back", onclick: back },
        icon("back", "icon"), h("span", { text: t("shell.settings") })),
      h("h1", { class: "large-title", text: t("devices.title") })),
    list,
    message,
    h("p", { class: "settings-note", text: t("devices.note") }),
  ];
}
