#!/usr/bin/env bash
# Installs the phone page's third-party libraries from npm (versions pinned by web/package.json
# and web/package-lock.json) into BUILD_DIR/web-vendor and copies the files the page serves into
# web/vendor/. Idempotent: npm runs again only when the lock file changed.
# Usage: web/tools/vendor.sh BUILD_DIR
set -euo pipefail
web="$(cd "$(dirname "$0")/.." && pwd)"
build="$(mkdir -p "${1:?usage: vendor.sh BUILD_DIR}" && cd "$1" && pwd)"
work="$build/web-vendor"
modules="$work/node_modules"
out="$web/vendor"

mkdir -p "$work"
if ! cmp -s "$web/package-lock.json" "$work/package-lock.json" || [ ! -d "$modules" ]; then
  cp "$web/package.json" "$web/package-lock.json" "$work/"
  (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

staging="$(mktemp -d "$web/.vendor.XXXXXX")"
trap 'rm -rf "$staging"' EXIT
put() {  # SOURCE (below node_modules) DESTINATION (below vendor/)
  mkdir -p "$(dirname "$staging/$2")"
  cp "$modules/$1" "$staging/$2"
}
put_dir() {  # SOURCE_DIR DESTINATION_DIR PATTERN
  mkdir -p "$staging/$2"
  find "$modules/$1" -maxdepth 1 -type f -name "$3" -exec cp {} "$staging/$2/" \;
}

put @xterm/xterm/lib/xterm.js xterm/xterm.js
put @xterm/xterm/css/xterm.css xterm/xterm.css
put @xterm/addon-fit/lib/addon-fit.js xterm/addon-fit.js
put pdfjs-dist/build/pdf.min.mjs pdfjs/pdf.min.mjs
put pdfjs-dist/build/pdf.worker.min.mjs pdfjs/pdf.worker.min.mjs
put_dir pdfjs-dist/cmaps pdfjs/cmaps '*.bcmap'
put_dir pdfjs-dist/standard_fonts pdfjs/standard_fonts '*.pfb'
put_dir pdfjs-dist/standard_fonts pdfjs/standard_fonts '*.ttf'
put mermaid/dist/mermaid.min.js mermaid/mermaid.min.js
put markdown-it/dist/browser/markdown-it.umd.min.js markdown-it.min.js
put markdown-it-texmath/texmath.js texmath.js
put katex/dist/katex.min.js katex/katex.min.js
put katex/dist/katex.min.css katex/katex.min.css
put_dir katex/dist/fonts katex/fonts 'KaTeX_*'

# The source viewer's highlighter: the core and the languages it knows, in dependency order.
mkdir -p "$staging/prism"
for language in core markup clike css javascript typescript json python bash c cpp go rust java kotlin swift \
    csharp ruby diff yaml toml markdown sql ini docker makefile lua; do
  file="$modules/prismjs/components/prism-$language.min.js"
  cat "$file"
  printf '\n'
done > "$staging/prism/source-view.min.js"

rm -rf "$out"
mv "$staging" "$out"
chmod 755 "$out"
trap - EXIT
