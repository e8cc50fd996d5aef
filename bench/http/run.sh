#!/usr/bin/env bash
# HTTP budget check, everything in one run on this machine so the figures are comparable:
#   1. keep-alive GET /api/health throughput of the gateway against nginx serving a small static
#      file, 32 connections each (budget: ratio 0.5 or better);
#   2. idle resident memory of the gateway (budget: under 25 MB);
#   3. time from exec to the first served health answer, with an existing configuration so no
#      password is hashed (budget: under 200 ms);
#   4. keep-alive GET of the page's own files, /, /app.js and /style.css, 32 connections each, as
#      ratios to style.css's rate (budget: every file 0.5 or better, that is within 2x).
# Loopback only; every process started here is stopped on exit.
set -euo pipefail
gateway=$(realpath "${1:-build/pelorin-gateway}")
duration=${BENCH_DURATION:-10}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
here=$(dirname "$(realpath "$0")")
wait_health() { python3 "$here/start_timed.py" "$1" "${2:-/api/health}"; }
rps() { awk '/^Requests\/sec:/ {print $2}'; }
p99() { awk '/^ +99%/ {print $2}'; }

# nginx on a loopback port, serving a small file.
nginx_port=$(free_port)
mkdir -p "$work/nginx/html" "$work/nginx/logs"
printf '{"service":"static"}' > "$work/nginx/html/health.json"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/html;
    location / { }
  }
}
CONF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
pids+=($!)

# The gateway: a first start creates the configuration (hashing a password), then it is stopped
# and started again for the start-up figure.
gw_port=$(free_port)
"$gateway" --config "$work/gw/config.json" --port "$gw_port" >/dev/null 2>&1 &
first=$!
wait_health "$gw_port"
kill "$first"; wait "$first" || true

read -r gw_pid startup_ms < <(python3 "$here/start_timed.py" "$gw_port" /api/health "$work/gw.log" -- \
  "$gateway" --config "$work/gw/config.json" --port "$gw_port")
pids+=("$gw_pid")
sleep 1
idle_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$gw_pid/status")

wait_health "$nginx_port" /health.json
# Warm both, then measure one after the other.
wrk -t2 -c32 -d2s "http://127.0.0.1:$gw_port/api/health" >/dev/null
wrk -t2 -c32 -d2s "http://127.0.0.1:$nginx_port/health.json" >/dev/null
gw_out=$(wrk -t2 -c32 -d"${duration}s" --latency "http://127.0.0.1:$gw_port/api/health")
ng_out=$(wrk -t2 -c32 -d"${duration}s" --latency "http://127.0.0.1:$nginx_port/health.json")
gw_rps=$(rps <<<"$gw_out"); ng_rps=$(rps <<<"$ng_out")
gw_non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$gw_out")

ratio=$(python3 -c "print(f'{$gw_rps / $ng_rps:.2f}')")
printf 'health keep-alive, 32 connections: gateway %s req/s (p99 %s), nginx %s req/s (p99 %s)\n' \
  "$gw_rps" "$(p99 <<<"$gw_out")" "$ng_rps" "$(p99 <<<"$ng_out")"
[ -n "$gw_non2xx" ] && echo "warning: $gw_non2xx non-2xx gateway answers"
printf 'throughput ratio gateway/nginx: %s (budget >= 0.5)\n' "$ratio"
printf 'idle resident memory: %.1f MB (budget < 25 MB)\n' "$(python3 -c "print($idle_kb/1024)")"
printf 'start-up to first health answer: %d ms (budget < 200 ms)\n' "$startup_ms"

# The page's files, one after the other in the same run, against the same gateway.
web_paths=(/ /app.js /style.css)
declare -A web_rps
for path in "${web_paths[@]}"; do
  wrk -t2 -c32 -d2s "http://127.0.0.1:$gw_port$path" >/dev/null
  out=$(wrk -t2 -c32 -d"${duration}s" "http://127.0.0.1:$gw_port$path")
  web_rps[$path]=$(rps <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  if [ -n "$non2xx" ]; then echo "warning: $non2xx non-2xx answers for $path"; fi
done
css_rps=${web_rps[/style.css]}
worst=1
for path in "${web_paths[@]}"; do
  ratio=$(python3 -c "print(f'{${web_rps[$path]} / $css_rps:.2f}')")
  printf 'web file %-10s %10s req/s, ratio to style.css %s\n' "$path" "${web_rps[$path]}" "$ratio"
  worst=$(python3 -c "print(min($worst, $ratio))")
done
printf 'slowest web file ratio to style.css: %s (budget >= 0.5)\n' "$worst"
