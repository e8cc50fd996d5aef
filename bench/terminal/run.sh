#!/usr/bin/env bash
# Terminal WebSocket figures, in one run on this machine, against the real gateway on loopback:
#   1. 10 MB of shell output (`yes | head -c 10M`) streamed to one reading client that
#      acknowledges each message as a phone does: throughput, and the gateway's CPU time
#      (user + system, from /proc) per MB sent;
#   2. typing latency: one input frame of one character, to the state frame carrying its echo
#      (`cat` in the foreground, so the terminal's own echo answers), p50 and p99 over
#      BENCH_KEYS keystrokes (default 300; budget: p99 under 10 ms).
# The machine's load before the run is printed with the figures. Every wait is bounded; whatever
# is started here is stopped on exit.
set -euo pipefail
gateway=$(realpath "${1:-build/pelorin-gateway}")
here=$(dirname "$(realpath "$0")")
exec python3 "$here/terminal_bench.py" "$gateway"
