#!/usr/bin/env bash
# Page audit of the phone page on a phone (mobile form factor, simulated slow network and CPU):
# starts the demo world and a gateway on it, then audits the login page (signed out) and the chat
# list (signed in, by the login's cookie) and prints the performance, accessibility and
# best-practices scores with Total Blocking Time. Targets on an idle machine: accessibility and
# best practices 100, performance 95 or better, Total Blocking Time under 150 ms.
#
#   bench/lighthouse/run.sh [GATEWAY]     (default build/pelorin-gateway)
#
# The audit tool is installed from npm (pinned by package-lock.json here) into
# build/lighthouse-tool once. LIGHTHOUSE_KEEP=DIR keeps the JSON reports in DIR. Loopback only;
# every process started here is stopped on exit. Slow (about a minute a page): not part of
# `make check`. On a busy machine its figures move from run to run: long-tasks.mjs here compares
# two gateways' pages side by side in one run instead.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
repo=$(realpath "$here/../..")
gateway=$(realpath "${1:-$repo/build/pelorin-gateway}")
tool="$repo/build/lighthouse-tool"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$tool"
if ! cmp -s "$here/package-lock.json" "$tool/package-lock.json" || [ ! -x "$tool/node_modules/.bin/lighthouse" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$tool/"
  (cd "$tool" && npm ci --no-audit --no-fund --loglevel=error)
fi
if [ ! -d "$repo/web/vendor" ]; then
  "$repo/web/tools/vendor.sh" "$repo/build" >/dev/null
fi

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# The demo world, then the gateway on its Codex home (HOME private: nothing of this user's own).
mkdir -p "$work/home" "$work/data"
HOME="$work/home" python3 "$repo/tests/fakes/demo_world.py" --codex-home "$work/codex-home" \
  --ready-file "$work/world.json" --parent-pid $$ >"$work/world.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -s "$work/world.json" ] && break; sleep 0.1; done
[ -s "$work/world.json" ] || { echo "the demo world did not start" >&2; tail "$work/world.log" >&2; exit 1; }

port=$(free_port)
base="http://127.0.0.1:$port"
HOME="$work/home" "$gateway" --config "$work/data/config.json" --port "$port" --codex-home "$work/codex-home" \
  >"$work/gateway.log" 2>&1 &
pids+=($!)
first_login="$work/data/首次登录.txt"
for _ in $(seq 300); do
  [ -s "$first_login" ] && curl -sf -o /dev/null "$base/api/auth" && break
  sleep 0.1
done
[ -s "$first_login" ] || { echo "the gateway did not start" >&2; tail "$work/gateway.log" >&2; exit 1; }
password=$(sed -n 's/^密码：//p' "$first_login")

# A login session for the chat list, as the page itself would sign in.
body=$(python3 -c 'import json,sys;print(json.dumps({"username":"admin","password":sys.argv[1]}))' "$password")
cookie=$(curl -sf -D - -o /dev/null -H "Origin: $base" -H 'Content-Type: application/json' \
  --data "$body" "$base/api/login" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' | head -n1)
[ -n "$cookie" ] || { echo "could not sign in to the demo gateway" >&2; exit 1; }

audit() {  # NAME [EXTRA-HEADERS-JSON]
  local name=$1 headers=${2:-}
  local args=("$base/" --form-factor=mobile --only-categories=performance,accessibility,best-practices
    --chrome-path=/usr/bin/chromium --output=json --output-path="$work/$name.json" --quiet
    "--chrome-flags=--headless=new --no-sandbox --disable-gpu --disable-background-networking --disable-component-update --disable-sync")
  [ -z "$headers" ] || args+=("--extra-headers=$headers")
  HOME="$work/home" "$tool/node_modules/.bin/lighthouse" "${args[@]}"
  node -e '
    const r = require(process.argv[1]);
    const score = (c) => (r.categories[c].score === null ? "n/a" : Math.round(r.categories[c].score * 100));
    const tbt = r.audits["total-blocking-time"].numericValue;
    console.log(`${process.argv[2].padEnd(10)} performance ${score("performance")}  accessibility ${score("accessibility")}` +
      `  best-practices ${score("best-practices")}  TBT ${Math.round(tbt)} ms`);
    for (const [id, a] of Object.entries(r.audits)) {
      if (a.score !== null && a.score < 1 && a.scoreDisplayMode !== "informative" && a.scoreDisplayMode !== "manual" &&
          a.scoreDisplayMode !== "notApplicable" && r.categories.performance.auditRefs.every((x) => x.id !== id || x.weight === 0))
        console.log(`  ${id}: ${a.title}${a.displayValue ? " (" + a.displayValue + ")" : ""}`);
    }
  ' "$work/$name.json" "$name"
  if [ -n "${LIGHTHOUSE_KEEP:-}" ]; then mkdir -p "$LIGHTHOUSE_KEEP" && cp "$work/$name.json" "$LIGHTHOUSE_KEEP/"; fi
}

echo "page audit of $base/ (mobile form factor); failing checks are listed under each page"
audit login
audit chat-list "{\"Cookie\": \"$cookie\"}"
