#!/usr/bin/env bash
# Parallel store benchmark: stores per second of `ovr import claude` with --jobs 1 and
# --jobs 8 against ovr-devserver holding back each memory-service answer 50 ms (a remote
# service). Target: --jobs 8 at least 6 times the rate of --jobs 1.
#
#   bench/store_bench.sh [CONVERSATIONS]   (default 160)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
count="${1:-160}"
build="${OVR_BENCH_BUILD:-$root/build-bench}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVR_TESTS=OFF >/dev/null
cmake --build "$build" --target ovr ovr-devserver >/dev/null

work="$(mktemp -d)"
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid"; rm -rf "$work"' EXIT
mkdir -p "$work/orvel"
"$build/tools/devserver/ovr-devserver" --listen 127.0.0.1:0 --port-file "$work/port" \
  --memory-delay 50 >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port="$(cat "$work/port")"
cat >"$work/orvel/config.json" <<JSON
{"resource_url":"http://127.0.0.1:$port","auth_url":"http://127.0.0.1:$port"}
JSON
export HOME="$work" APPDATA="$work"
"$build/ovr" login --device >/dev/null

python3 -c '
import json, sys
n = int(sys.argv[1])
print(json.dumps([{"uuid": "u%d" % i, "name": "Chat %d" % i, "created_at": "2024-06-01T10:00:00Z",
                   "chat_messages": [{"text": "hello %d" % i, "sender": "human"}]} for i in range(n)]))
' "$count" >"$work/export.json"

declare -A rate
for jobs in 1 8; do
  start=$(date +%s.%N)
  "$build/ovr" import claude --file "$work/export.json" --force --jobs "$jobs" >/dev/null
  end=$(date +%s.%N)
  rate[$jobs]=$(awk -v n="$count" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", n / (e - s) }')
  echo "--jobs $jobs: ${rate[$jobs]} stores/s"
done
awk -v a="${rate[1]}" -v b="${rate[8]}" 'BEGIN {
  r = b / a; printf "speed-up: %.1fx (target >= 6): %s\n", r, (r >= 6 ? "ok" : "MISSED") }'
