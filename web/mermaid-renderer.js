// Diagrams in messages. Diagram text comes from the chat, so it is drawn in the sandboxed frame
// (/mermaid-render-shell, no access to this page) and what comes back is shown as an image: an
// SVG in an <img> runs no script and loads nothing, whatever it contains.

let frame = null;
let ready = null;
let counter = 0;
const waiting = new Map();

function start() {
  if (ready) return ready;
  ready = new Promise((resolve, reject) => {
    frame = document.createElement("iframe");
    frame.src = "/mermaid-render-shell";
    frame.setAttribute("sandbox", "allow-scripts");
    frame.setAttribute("aria-hidden", "true");
    frame.tabIndex = -1;
    frame.title = "diagram renderer";
    frame.className = "diagram-frame";
    const timer = setTimeout(() => {
      ready = null;
      frame.remove();
      reject(new Error("renderer unavailable"));
    }, 20000);
    window.addEventListener("message", (event) => {
      if (!frame || event.source !== frame.contentWindow) return;
      const data = event.data || {};
      if (data.type === "vantry-mermaid-ready") {
        clearTimeout(timer);
        resolve();
      } else if (data.type === "vantry-mermaid-result" && waiting.has(data.id)) {
        const { resolve: done, reject: fail } = waiting.get(data.id);
        waiting.delete(data.id);
        if (data.ok && typeof data.svg === "string") done(data.svg);
        else fail(new Error(String(data.error || "render failed")));
      }
    });
    document.body.append(frame);
  });
  return ready;
}

// Answers the diagram as SVG text.
export async function renderDiagram(text) {
  await start();
  counter += 1;
  const id = counter;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    frame.contentWindow.postMessage({ type: "vantry-mermaid-render", id, text }, "*");
    setTimeout(() => {
      if (waiting.delete(id)) reject(new Error("render timed out"));
    }, 20000);
  });
}

// An image of the diagram, or null when it cannot be drawn.
export async function diagramImage(text, alt) {
  try {
    const svg = await renderDiagram(text);
    const img = document.createElement("img");
    img.className = "diagram-image";
    img.alt = alt;
    img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
    await img.decode().catch(() => {});
    return img;
  } catch {
    return null;
  }
}
