// Runs inside the sandboxed diagram frame (/mermaid-render-shell): receives diagram text by
// message, renders it with Mermaid and answers with the SVG text or the error.
(function () {
  "use strict";
  var mermaid = window.mermaid;
  if (mermaid) mermaid.initialize({ startOnLoad: false, securityLevel: "strict", theme: "neutral" });
  var counter = 0;
  window.addEventListener("message", function (event) {
    if (event.source !== window.parent) return;
    var data = event.data;
    if (!data || data.type !== "vantry-mermaid-render" || typeof data.text !== "string") return;
    var reply = function (body) {
      body.type = "vantry-mermaid-result";
      body.id = data.id;
      window.parent.postMessage(body, "*");
    };
    if (!mermaid) {
      reply({ ok: false, error: "renderer unavailable" });
      return;
    }
    counter += 1;
    mermaid.render("vantry-diagram-" + counter, data.text).then(
      function (result) { reply({ ok: true, svg: result.svg }); },
      function (error) { reply({ ok: false, error: String((error && error.message) || error) }); }
    );
  });
  window.parent.postMessage({ type: "vantry-mermaid-ready" }, "*");
})();
