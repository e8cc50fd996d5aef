// The full-screen image viewer: pinch or wheel to zoom, drag to pan a zoomed image, double-tap to
// switch between fit and 2.5×, Escape or the close button to leave. Images come from the
// gateway's preview and file routes; the viewer never changes what it shows.
import { t } from "/i18n.js";
import { h, icon, iconButton } from "/presentation.js";

const MIN = 1;
const MAX = 8;

export function openImageViewer(src, { name = "", download = "" } = {}) {
  const previous = document.activeElement;
  const image = h("img", { class: "viewer-image", src, alt: name, draggable: "false", "data-testid": "viewer-image" });
  const stage = h("div", { class: "viewer-stage" }, image);
  const closeButton = iconButton("close", t("action.close"), () => close(), { "data-testid": "viewer-close" });
  const bar = h("div", { class: "viewer-bar" },
    h("span", { class: "viewer-name", text: name }),
    download ? h("a", { class: "icon-button", href: download, download: name || "", "aria-label": t("attach.download"),
      title: t("attach.download") }, icon("download")) : null,
    closeButton);
  const root = h("div", { class: "image-viewer", role: "dialog", "aria-modal": "true", "aria-label": name || t("attach.image"),
    "data-testid": "image-viewer" }, stage, bar);

  let scale = 1;
  let x = 0;
  let y = 0;
  const pointers = new Map();
  let pinch = null;
  let lastTap = 0;

  function clamp() {
    scale = Math.min(MAX, Math.max(MIN, scale));
    if (scale === 1) {
      x = 0;
      y = 0;
      return;
    }
    const rect = stage.getBoundingClientRect();
    const limitX = (rect.width * (scale - 1)) / 2;
    const limitY = (rect.height * (scale - 1)) / 2;
    x = Math.min(limitX, Math.max(-limitX, x));
    y = Math.min(limitY, Math.max(-limitY, y));
  }
  function apply() {
    clamp();
    image.style.transform = `translate(${x}px, ${y}px) scale(${scale})`;
    root.dataset.scale = scale.toFixed(2);
  }
  // Zooms by `factor` around the point (cx, cy) of the stage.
  function zoomAt(factor, cx, cy) {
    const rect = stage.getBoundingClientRect();
    const px = cx - rect.left - rect.width / 2;
    const py = cy - rect.top - rect.height / 2;
    const next = Math.min(MAX, Math.max(MIN, scale * factor));
    const ratio = next / scale;
    x = px - (px - x) * ratio;
    y = py - (py - y) * ratio;
    scale = next;
    apply();
  }

  stage.addEventListener("wheel", (event) => {
    event.preventDefault();
    zoomAt(Math.exp(-event.deltaY / 300), event.clientX, event.clientY);
  }, { passive: false });
  stage.addEventListener("pointerdown", (event) => {
    stage.setPointerCapture(event.pointerId);
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      pinch = { distance: Math.hypot(a.x - b.x, a.y - b.y), scale };
    } else if (pointers.size === 1) {
      const now = Date.now();
      if (now - lastTap < 300) {
        if (scale > 1) {
          scale = 1;
          apply();
        } else {
          zoomAt(2.5, event.clientX, event.clientY);
        }
        lastTap = 0;
      } else {
        lastTap = now;
      }
    }
  });
  stage.addEventListener("pointermove", (event) => {
    const before = pointers.get(event.pointerId);
    if (!before) return;
    const current = { x: event.clientX, y: event.clientY };
    pointers.set(event.pointerId, current);
    if (pointers.size === 2 && pinch) {
      const [a, b] = [...pointers.values()];
      const distance = Math.hypot(a.x - b.x, a.y - b.y);
      zoomAt((pinch.scale * distance) / pinch.distance / scale, (a.x + b.x) / 2, (a.y + b.y) / 2);
    } else if (pointers.size === 1 && scale > 1) {
      x += current.x - before.x;
      y += current.y - before.y;
      apply();
    }
  });
  const release = (event) => {
    pointers.delete(event.pointerId);
    if (pointers.size < 2) pinch = null;
  };
  stage.addEventListener("pointerup", release);
  stage.addEventListener("pointercancel", release);

  const onKey = (event) => {
    if (event.key === "Escape") close();
  };
  function close() {
    document.removeEventListener("keydown", onKey);
    root.remove();
    if (previous && previous.focus) previous.focus({ preventScroll: true });
  }
  document.addEventListener("keydown", onKey);
  document.body.append(root);
  apply();
  closeButton.focus({ preventScroll: true });
  return { close, zoom: (factor) => zoomAt(factor, innerWidth / 2, innerHeight / 2) };
}
