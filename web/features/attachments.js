// Attachments in the composer: photos from the camera or the library and files, each uploaded
// into the chat's private store as soon as it is picked (with progress, a thumbnail and a remove
// button), so that sending only names the upload ids. Large photos are scaled down on the phone
// before upload unless the user keeps originals. An upload id is chosen here once per file and
// reused on retry, so the gateway stores each file once.
import { gatewayText, t } from "/i18n.js";
import { h, icon, iconButton, sheet, toast } from "/presentation.js";
import { chatPath, csrfToken, newId } from "/host.js";

export const MAX_ATTACHMENTS = 10;
const MAX_BYTES = 20 * 1024 * 1024;
const LONG_EDGE = 2048;          // the long edge a downscaled photo keeps at most
// (long edge, JPEG quality) tried in turn until a photo is at most PHOTO_TARGET bytes.
const PHOTO_STEPS = [[LONG_EDGE, 0.82], [LONG_EDGE, 0.7], [1600, 0.7], [1280, 0.65]];
const PHOTO_TARGET = 560 * 1000;
const DOWNSCALE_ABOVE = 1024 * 1024;  // photos smaller than this go as they are (unless too large)
const THUMB_EDGE = 320;
const KEEP_ORIGINALS = "vantry.keepOriginalPhotos";

export function keepOriginals() {
  try {
    return localStorage.getItem(KEEP_ORIGINALS) === "1";
  } catch {
    return false;
  }
}
export function setKeepOriginals(on) {
  try {
    if (on) localStorage.setItem(KEEP_ORIGINALS, "1");
    else localStorage.removeItem(KEEP_ORIGINALS);
  } catch {
    // private browsing: the choice lasts for this page
  }
}

function isImage(file) {
  return /^image\/(png|jpeg|gif|webp|heic|heif)$/i.test(file.type || "");
}

async function decode(file) {
  if (window.createImageBitmap) {
    try {
      return await createImageBitmap(file, { imageOrientation: "from-image" });
    } catch {
      // fall back to an <img>
    }
  }
  // The page's policy allows images from itself and data: addresses only.
  const img = new Image();
  img.src = await dataUrl(file);
  await img.decode();
  return img;
}

function dataUrl(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

function canvasBlob(source, width, height, type, quality) {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  canvas.getContext("2d").drawImage(source, 0, 0, width, height);
  return new Promise((resolve) => canvas.toBlob(resolve, type, quality));
}

function fitted(width, height, edge) {
  const scale = Math.min(1, edge / Math.max(width, height));
  return [Math.max(1, Math.round(width * scale)), Math.max(1, Math.round(height * scale))];
}

// The photo to upload: scaled to LONG_EDGE as JPEG when it is large (GIFs keep their frames).
export async function preparePhoto(file, keep = keepOriginals()) {
  if (keep || !isImage(file) || /gif/i.test(file.type)) return { blob: file, name: file.name };
  let bitmap;
  try {
    bitmap = await decode(file);
  } catch {
    return { blob: file, name: file.name };
  }
  const width = bitmap.width || bitmap.naturalWidth;
  const height = bitmap.height || bitmap.naturalHeight;
  if (file.size <= DOWNSCALE_ABOVE && Math.max(width, height) <= LONG_EDGE && !/hei[cf]/i.test(file.type)) {
    return { blob: file, name: file.name, bitmap };
  }
  // Lower quality, then a shorter edge, until the photo fits what a slow link carries well.
  let blob = null;
  for (const [edge, quality] of PHOTO_STEPS) {
    const [w, hgt] = fitted(width, height, edge);
    blob = await canvasBlob(bitmap, w, hgt, "image/jpeg", quality);
    if (!blob || blob.size <= PHOTO_TARGET) break;
  }
  if (!blob || (blob.size >= file.size && !/hei[cf]/i.test(file.type))) return { blob: file, name: file.name, bitmap };
  const base = (file.name || "photo").replace(/\.[^.]*$/, "") || "photo";
  return { blob, name: `${base}.jpg`, bitmap };
}

async function thumbnail(bitmap) {
  const width = bitmap.width || bitmap.naturalWidth;
  const height = bitmap.height || bitmap.naturalHeight;
  const [w, hgt] = fitted(width, height, THUMB_EDGE);
  let blob = await canvasBlob(bitmap, w, hgt, "image/webp", 0.8);
  if (!blob || blob.type !== "image/webp") blob = await canvasBlob(bitmap, w, hgt, "image/jpeg", 0.8);
  return blob ? { blob, width: w, height: hgt } : null;
}

// POSTs raw bytes with upload progress (fetch reports none).
function send(url, blob, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", url);
    xhr.setRequestHeader("Content-Type", blob.type || "application/octet-stream");
    const token = csrfToken();
    if (token) xhr.setRequestHeader("X-CSRF-Token", token);
    xhr.upload.onprogress = (event) => {
      if (event.lengthComputable && onProgress) onProgress(event.loaded / event.total);
    };
    xhr.onload = () => {
      let body = null;
      try {
        body = JSON.parse(xhr.responseText);
      } catch {
        body = null;
      }
      if (xhr.status >= 200 && xhr.status < 300) resolve(body);
      else reject(new Error((body && gatewayText(body.error)) || t("error.generic")));
    };
    xhr.onerror = () => reject(new Error(t("error.network")));
    xhr.send(blob);
  });
}

// The composer's attachment tray and button. onChange(): the set or its state changed.
export function mountAttachments(chat, { onChange }) {
  let items = [];  // {id, name, file, state: uploading|ready|failed, progress, error, preview}

  const tray = h("div", { class: "attach-tray", "data-testid": "attach-tray", hidden: true });
  const pickers = {
    camera: h("input", { type: "file", accept: "image/*", capture: "environment", hidden: true, "data-testid": "attach-camera-input" }),
    library: h("input", { type: "file", accept: "image/*", multiple: true, hidden: true, "data-testid": "attach-library-input" }),
    files: h("input", { type: "file", multiple: true, hidden: true, "data-testid": "attach-files-input" }),
  };
  for (const input of Object.values(pickers)) {
    input.addEventListener("change", () => {
      const files = [...(input.files || [])];
      input.value = "";
      add(files);
    });
  }
  const button = h("button", { type: "button", class: "attach-button", "data-testid": "composer-attach",
    "aria-label": t("attach.add"), title: t("attach.add"), onclick: () => choose() }, icon("attach"));

  function choose() {
    if (items.length >= MAX_ATTACHMENTS) {
      toast(t("attach.tooMany", { n: MAX_ATTACHMENTS }), { kind: "error" });
      return;
    }
    sheet(t("attach.title"), (close) => {
      const option = (kind, iconName) => h("button", { type: "button", class: "attach-option", "data-testid": `attach-${kind}`,
        onclick: () => {
          close(kind);
          pickers[kind].click();
        } }, icon(iconName, "icon small"), h("span", { text: t(`attach.${kind}`) }));
      const keep = h("input", { type: "checkbox", "data-testid": "attach-keep-originals" });
      keep.checked = keepOriginals();
      keep.addEventListener("change", () => setKeepOriginals(keep.checked));
      return h("div", { class: "attach-options" },
        option("camera", "camera"), option("library", "image"), option("files", "file"),
        h("label", { class: "attach-keep" }, keep, h("span", { text: t("attach.keepOriginals") })));
    }, { testid: "attach-sheet" });
  }

  function add(files) {
    for (const file of files) {
      if (items.length >= MAX_ATTACHMENTS) {
        toast(t("attach.tooMany", { n: MAX_ATTACHMENTS }), { kind: "error" });
        break;
      }
      const item = { id: newId(), name: file.name || "file", file, state: "uploading", progress: 0, error: "" };
      items.push(item);
      upload(item);
    }
    paint();
  }

  async function upload(item) {
    item.state = "uploading";
    item.error = "";
    item.progress = 0;
    paint();
    try {
      const prepared = await preparePhoto(item.file);
      if (prepared.blob.size === 0 || prepared.blob.size > MAX_BYTES) throw new Error(t("attach.size"));
      item.name = prepared.name || item.name;
      if (prepared.bitmap && !item.preview) {
        const thumb = await thumbnail(prepared.bitmap).catch(() => null);
        if (thumb) {
          item.thumb = thumb;
          item.preview = await dataUrl(thumb.blob);
        }
      }
      item.bytes = prepared.blob.size;
      paint();
      const url = chatPath(chat, "uploads", { id: item.id, name: item.name });
      await send(url, prepared.blob, (fraction) => {
        item.progress = fraction;
        paintProgress(item);
      });
      if (item.removed) return;
      if (item.thumb) {
        const thumbUrl = chatPath(chat, `uploads/${item.id}/thumb`, { width: item.thumb.width, height: item.thumb.height });
        await send(thumbUrl, item.thumb.blob).catch(() => null);
      }
      item.state = "ready";
      item.progress = 1;
    } catch (error) {
      item.state = "failed";
      item.error = error.message;
    }
    paint();
  }

  function remove(item) {
    item.removed = true;
    items = items.filter((other) => other !== item);
    paint();
  }

  function paintProgress(item) {
    if (item.bar) item.bar.value = Math.round((item.progress || 0) * 100);
  }

  function paint() {
    tray.replaceChildren(...items.map((item) => {
      item.bar = h("progress", { class: "attach-progress", max: 100, value: Math.round((item.progress || 0) * 100),
        "aria-label": t("attach.uploading", { name: item.name }), hidden: item.state !== "uploading" });
      const visual = item.preview
        ? h("img", { class: "attach-thumb", src: item.preview, alt: "" })
        : h("span", { class: "attach-thumb is-file" }, icon("file", "icon small"));
      return h("div", { class: `attach-item is-${item.state}`, "data-testid": "attach-item", "data-state": item.state },
        visual,
        h("span", { class: "attach-name", text: item.name }),
        item.state === "failed"
          ? h("button", { type: "button", class: "attach-retry", text: t("attach.retry"), title: item.error,
            onclick: () => upload(item) })
          : null,
        item.bar,
        iconButton("close", t("attach.remove", { name: item.name }), () => remove(item), { "data-testid": "attach-remove" }));
    }));
    tray.hidden = items.length === 0;
    onChange();
  }

  return {
    button,
    tray,
    pickers: Object.values(pickers),
    // Upload ids and names of what is ready; null while anything is still uploading or failed.
    ready() {
      if (items.some((item) => item.state !== "ready")) return null;
      return items.map((item) => ({ id: item.id, name: item.name }));
    },
    count: () => items.length,
    clear() {
      items = [];
      paint();
    },
  };
}
