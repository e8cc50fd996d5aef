#!/usr/bin/env bash
# Chat API budget check, in one run on this machine:
#   1. p99 latency of the authenticated chat list of 2,000 chats, 16 keep-alive connections
#      (budget: under 20 ms), printed with the health check's figures of the same run, and the
#      same list compressed (Accept-Encoding: gzip, as a phone asks);
#   2. 40 event-stream followers of one chat: time from the fake desktop's write of the patch
#      frame to the state event's arrival on each follower's socket, both on the monotonic
#      clock, p50 and p99 (budget: p99 under 5 ms when no pacing delay applies: patches are
#      0.3 s apart). The followers are one epoll process (sse_followers.cpp, built with g++),
#      so no interpreter sits between a socket and its timestamp.
# The machine's load before the run is printed with the figures. Loopback only; everything
# started here is stopped on exit. BENCH_DURATION (wrk seconds) and BENCH_PATCHES shorten it.
set -euo pipefail
gateway=$(realpath "${1:-build/pelorin-gateway}")
here=$(dirname "$(realpath "$0")")
exec python3 "$here/chat_bench.py" "$gateway"
