#!/usr/bin/env bash
# `ovr mcp` against separate runs, on ovr-devserver holding 200 memories:
# - 100 search_memories calls through one `ovr mcp` session against 100 `ovr search`
#   processes (the ratio of their times);
# - the time from starting `ovr mcp` to its answer to initialize, against a whole
#   `ovr version` run (medians of 20 starts each).
#
#   bench/mcp_bench.sh [CALLS]   (default 100)
#
# OVR_BENCH_BUILD: the build to measure (default build; built here if needed).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
calls="${1:-100}"
build="${OVR_BENCH_BUILD:-$root/build}"

[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target ovr ovr-devserver >/dev/null

work="$(mktemp -d)"
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid"; rm -rf "$work"' EXIT
"$build/tools/devserver/ovr-devserver" --listen 127.0.0.1:0 --port-file "$work/port" \
  >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")"
export OVR_CONFIG_DIR="$work/orvel"
mkdir -p "$OVR_CONFIG_DIR"
printf '{"resource_url":"%s","auth_url":"%s"}\n' "$url" "$url" >"$OVR_CONFIG_DIR/config.json"
"$build/ovr" login --device >/dev/null
for i in $(seq 200); do
  "$build/ovr" store --content "note $i about release $((i % 10))" --paths "bench/$((i % 20))" >/dev/null
done

python3 - "$build/ovr" "$calls" <<'PY'
import json, statistics, subprocess, sys, time

ovr, calls = sys.argv[1], int(sys.argv[2])

def line(message):
    return (json.dumps(message, separators=(",", ":")) + "\n").encode()

init = line({"jsonrpc": "2.0", "id": 0, "method": "initialize",
             "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                        "clientInfo": {"name": "bench", "version": "1"}}})

# One session, `calls` searches one after the other.
server = subprocess.Popen([ovr, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
server.stdin.write(init); server.stdin.flush(); server.stdout.readline()
start = time.perf_counter()
for i in range(calls):
    server.stdin.write(line({"jsonrpc": "2.0", "id": i + 1, "method": "tools/call",
                             "params": {"name": "search_memories",
                                        "arguments": {"query": "release %d" % (i % 10)}}}))
    server.stdin.flush()
    answer = json.loads(server.stdout.readline())
    assert "isError" not in answer["result"], answer
session = time.perf_counter() - start
server.stdin.close(); server.wait()

start = time.perf_counter()
for i in range(calls):
    subprocess.run([ovr, "search", "release %d" % (i % 10)], stdout=subprocess.DEVNULL, check=True)
processes = time.perf_counter() - start
print("%d searches: one ovr mcp session %.3f s (%.2f ms each), %d ovr search runs %.3f s "
      "(%.2f ms each): %.1fx" % (calls, session, 1000 * session / calls, calls, processes,
                                 1000 * processes / calls, processes / session))

def first_answer():
    start = time.perf_counter()
    p = subprocess.Popen([ovr, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write(init); p.stdin.flush(); p.stdout.readline()
    took = time.perf_counter() - start
    p.stdin.close(); p.wait()
    return took

def version():
    start = time.perf_counter()
    subprocess.run([ovr, "version"], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start

first_answer(); version()  # warm-up
starts = statistics.median(first_answer() for _ in range(20))
versions = statistics.median(version() for _ in range(20))
print("start to the initialize answer: %.2f ms (median of 20); ovr version: %.2f ms"
      % (1000 * starts, 1000 * versions))
PY
