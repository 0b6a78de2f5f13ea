#!/usr/bin/env bash
# Cost of the import's check of what the service holds: an export of N conversations is
# imported once (configuration folder A), then imported again with A (the journal accounts
# for everything: no check) and with a fresh folder B (no journal: one request for the
# memories under the conversations path, every one found, stores 0). Reports wall time and
# peak memory of both, the size of that answer, and the memories the service holds.
#
#   bench/check_bench.sh [CONVERSATIONS] [MAX_MESSAGES]   (default 2000 8)
#
# Builds a Release tree in build-bench/ when needed (OVR_BENCH_BUILD names another). Needs
# /usr/bin/time and curl.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
count="${1:-2000}"
max_messages="${2:-8}"
build="${OVR_BENCH_BUILD:-$root/build-bench}"

if [ ! -x /usr/bin/time ]; then
  echo "check_bench: /usr/bin/time is missing (apt-get install time)" >&2
  exit 1
fi
if [ -z "${OVR_BENCH_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVR_TESTS=OFF \
    -DOVR_BENCH=ON >/dev/null
fi
cmake --build "$build" --target ovr ovr-devserver ovr-gen-export >/dev/null

work="$(mktemp -d)"
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid"; rm -rf "$work"' EXIT
mkdir -p "$work/orvel" "$work/b"
"$build/tools/devserver/ovr-devserver" --listen 127.0.0.1:0 --port-file "$work/port" \
  --no-idempotency >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port="$(cat "$work/port")"
cat >"$work/orvel/config.json" <<JSON
{"resource_url":"http://127.0.0.1:$port","auth_url":"http://127.0.0.1:$port"}
JSON
export HOME="$work" APPDATA="$work"
"$build/ovr" login --device >/dev/null
cp "$work/orvel/config.json" "$work/orvel/token.json" "$work/b/"

"$build/bench/ovr-gen-export" --conversations "$count" --max-messages "$max_messages" \
  --out "$work/export.json"
"$build/ovr" import claude --file "$work/export.json" --jobs 8 >"$work/first.json"

# Runs a command under /usr/bin/time -v with stdout to $work/out.json; prints
# "<seconds> <peak KiB>".
measure() {
  local log="$work/time.log"
  /usr/bin/time -v "$@" >"$work/out.json" 2>"$log" || { cat "$log" >&2; exit 1; }
  local wall rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
  awk -v t="$wall" -v r="$rss" 'BEGIN {
    n = split(t, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i];
    printf "%.3f %d\n", s, r }'
}
member() { sed -n "s/^  \"$1\": \([0-9]*\),*$/\1/p" "$2"; }

# Three rounds, interleaved; folder B loses its journal before each. Medians are reported.
a_runs=() b_runs=()
for _ in 1 2 3; do
  a_runs+=("$(measure "$build/ovr" import claude --file "$work/export.json")")
  a_stored=$(member stored "$work/out.json")
  rm -f "$work"/b/import-*.jsonl
  b_runs+=("$(measure env OVR_CONFIG_DIR="$work/b" "$build/ovr" import claude \
    --file "$work/export.json")")
  b_stored=$(member stored "$work/out.json")
  b_known=$(member already_imported "$work/out.json")
done
median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
a_s=$(median "$(printf '%s\n' "${a_runs[@]}" | cut -d' ' -f1)")
a_kb=$(median "$(printf '%s\n' "${a_runs[@]}" | cut -d' ' -f2)")
b_s=$(median "$(printf '%s\n' "${b_runs[@]}" | cut -d' ' -f1)")
b_kb=$(median "$(printf '%s\n' "${b_runs[@]}" | cut -d' ' -f2)")

token=$(sed -n 's/.*"access_token": *"\([^"]*\)".*/\1/p' "$work/orvel/token.json")
url="http://127.0.0.1:$port/v1/memories/path/imports%2Fclaude%2Fconversations"
answer="$work/answer.json"
curl -s -H "Authorization: Bearer $token" -o "$answer" "$url"
answer_bytes=$(stat -c %s "$answer")
held=$( (grep -o '"Claude conversation import' "$answer" || true) | wc -l)

first=$(member stored "$work/first.json")
echo "conversations: $count (up to $max_messages messages); stored by the first import: $first"
printf "%-44s %9s %10s %8s\n" "run" "wall s" "peak MB" "stored"
printf "%-44s %9.3f %10.1f %8s\n" "folder A, journal complete (no check)" "$a_s" \
  "$(awk -v k="$a_kb" 'BEGIN { print k * 1024 / 1e6 }')" "$a_stored"
printf "%-44s %9.3f %10.1f %8s\n" "folder B, no journal (check; $b_known found)" "$b_s" \
  "$(awk -v k="$b_kb" 'BEGIN { print k * 1024 / 1e6 }')" "$b_stored"
echo "check answer: $answer_bytes bytes, $held memories; the service holds $held (duplicates: $((held - first)))"
