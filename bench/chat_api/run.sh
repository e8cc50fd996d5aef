#!/usr/bin/env bash
# Chat API budget check, in one run on this machine:
#   1. p99 latency of the authenticated chat list of 2,000 chats, 16 keep-alive connections
#      (budget: under 20 ms), printed with the health check's figures of the same run;
#   2. 40 event-stream followers of one chat: time from the fake desktop's patch to the state
#      event on each socket, p50 and p99 (budget: p99 under 5 ms when no pacing delay applies).
# Loopback only; everything started here is stopped on exit.
set -euo pipefail
gateway=$(realpath "${1:-build/pelorin-gateway}")
here=$(dirname "$(realpath "$0")")
exec python3 "$here/chat_bench.py" "$gateway"
