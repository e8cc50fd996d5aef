#!/usr/bin/env bash
# The full crash soak: 200 messages with retries under the same ids while the gateway is killed
# with SIGKILL at random moments; prints the figures. Usage: bench/crash/run.sh [BUILD_DIR] [SEED]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
export PELORIN_GATEWAY=${PELORIN_GATEWAY:-$build/pelorin-gateway}
export PYTHONDONTWRITEBYTECODE=1
exec python3 "$root/bench/crash/crash_soak.py" --messages 200 --seed "${2:-7}"
