#!/usr/bin/env bash
# The speed and memory targets of ovr, each measured next to a bare tool doing the same job
# (cat, curl, /bin/true) in interleaved runs (A, B, A, B, ...), reported as the median of the
# per-pair ratios with a PASS/MISS column, and the machine's load average at start and end.
#
#   bench/targets.sh [ROUNDS]     (default 7, or OVR_BENCH_ROUNDS; each round is one pair)
#
# Builds a Release tree in build-bench/ (OVR_BENCH_BUILD=dir to change) with the targets ovr,
# ovr-devserver and ovr-gen-export, generates its inputs in a temporary directory and starts
# two ovr-devserver processes on loopback (stopped at the end). Needs /usr/bin/time, jq and
# curl (Debian packages "time", "jq", "curl"). Takes about two minutes with the default
# rounds on a 2-core machine, plus the build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-${OVR_BENCH_ROUNDS:-7}}"
build="${OVR_BENCH_BUILD:-$root/build-bench}"
# Start-up commands take milliseconds: each timed sample runs them this many times in a row.
batch="${OVR_BENCH_BATCH:-100}"

die() {
  echo "targets: $*" >&2
  exit 1
}
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a whole number >= 1"
[[ "$batch" =~ ^[1-9][0-9]*$ ]] || die "OVR_BENCH_BATCH must be a whole number >= 1"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (apt-get install time)"
command -v jq >/dev/null || die "jq is missing (apt-get install jq)"
command -v curl >/dev/null || die "curl is missing (apt-get install curl)"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVR_TESTS=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" --target ovr ovr-devserver ovr-gen-export >/dev/null
ovr="$build/ovr"
devserver="$build/tools/devserver/ovr-devserver"
gen="$build/bench/ovr-gen-export"

work="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# No ~/.curlrc or other per-user settings: everything runs with this home.
export HOME="$work"

load_start="$(cut -d' ' -f1-3 /proc/loadavg)"

# ---------------------------------------------------------------------------------------------
# Inputs.
echo "generating inputs in $work ..." >&2
"$gen" --size-mb 200 --out "$work/export200.json"
"$gen" --size-mb 10 --seed 2 --out "$work/export10.json"
# ~2,000 conversations of 2 to 8 messages (about 16 kB each) for the real import.
"$gen" --conversations 2000 --max-messages 8 --seed 3 --out "$work/small.json"
# 100k stored memories, 10k of which contain "zebrafish", and the client "bench".
"$gen" --memories 100000 --hits 10000 --out "$work/store.json"

# A configuration naming both servers at URL; with a client id, the start-up step registers
# nothing. The dry runs send no request, so their addresses are never used.
config() {  # config DIR URL [CLIENT_ID]
  local client=""
  [ -n "${3:-}" ] && client="\"client_id\":\"$3\",\"redirect_uri\":\"http://127.0.0.1:8788/callback\",\"scope\":\"memory\","
  mkdir -p "$1/orvel"
  printf '{%s"resource_url":"%s","auth_url":"%s"}\n' "$client" "$2" "$2" >"$1/orvel/config.json"
}
config "$work/dry" "http://127.0.0.1:9" bench

# Starts ovr-devserver with the given options; sets `url` to its address.
start_devserver() {  # start_devserver NAME [OPTIONS...]
  local name="$1"
  shift
  "$devserver" --listen 127.0.0.1:0 --port-file "$work/$name.port" --token-lifetime 604800 \
    "$@" 2>"$work/$name.log" &
  pids+=($!)
  local i
  for i in $(seq 100); do
    [ -s "$work/$name.port" ] && break
    sleep 0.1
  done
  [ -s "$work/$name.port" ] || die "ovr-devserver $name did not start: $(cat "$work/$name.log")"
  url="http://127.0.0.1:$(cat "$work/$name.port")"
}

# Device login against the devserver (it approves at the first poll); prints the access token.
login() {  # login APPDATA
  APPDATA="$1" timeout 60 "$ovr" login --device >"$1/login.out" 2>&1 ||
    die "login failed: $(cat "$1/login.out")"
  jq -r .access_token "$1/orvel/token.json"
}

# The memory store: preloaded, and the client already registered, so nothing rewrites the file.
start_devserver store --data "$work/store.json"
store_url="$url"
config "$work/store" "$store_url" bench
store_token="$(login "$work/store")"

# The import target: an empty devserver without a data file (a data file would be rewritten
# after every store). Memories pile up in it across rounds (~16 kB each), which is harmless.
start_devserver import
import_url="$url"
config "$work/import" "$import_url"  # registers itself at the first login
import_token="$(login "$work/import")"

# The requests the import sends, as one curl configuration: one group per stored memory,
# separated by `next`, so a single curl process sends them all over one kept-alive connection.
# The bodies are built from the dry run's prepared list as the import builds them: content,
# paths, tags when there are any, source "ovl" and provenance "claude-export".
APPDATA="$work/dry" "$ovr" import claude --file "$work/small.json" --dry-run >"$work/small.dry.json"
prepared="$(jq '.prepared | length' "$work/small.dry.json")"
jq -c '.prepared[] | {content, paths} + (if (.tags | length) > 0 then {tags} else {} end)
       + {source: "ovl", provenance: "claude-export"}' "$work/small.dry.json" |
  sed 's/\\/\\\\/g; s/"/\\"/g' |
  awk -v url="$import_url/v1/memories" -v token="$import_token" '{
    if (NR > 1) print "next"
    printf "url = \"%s\"\nheader = \"Authorization: Bearer %s\"\n", url, token
    printf "header = \"Content-Type: application/json\"\nheader = \"Expect:\"\nheader = \"Accept:\"\n"
    printf "data-binary = \"%s\"\noutput = \"/dev/null\"\nfail\n", $0
  }' >"$work/replay.curl"

# ---------------------------------------------------------------------------------------------
# Measuring.

# Microseconds since the epoch (EPOCHREALTIME uses the locale's decimal point).
now_us() {
  local t="$EPOCHREALTIME"
  t="${t/[.,]/}"
  echo $((10#$t))
}

# Runs the command `count` times with stdout to /dev/null; sets `elapsed` (microseconds).
elapsed=0
timed() {  # timed COUNT CMD...
  local count="$1" i t0 t1
  shift
  t0="${EPOCHREALTIME/[.,]/}"
  for ((i = 0; i < count; i++)); do
    "$@" >/dev/null || die "failed: $*"
  done
  t1="${EPOCHREALTIME/[.,]/}"
  elapsed=$((10#$t1 - 10#$t0))
}

# Peak resident memory of one run, in KiB.
peak_kib() {  # peak_kib CMD...
  /usr/bin/time -o "$work/time.out" -f %M "$@" >/dev/null || die "failed: $*"
  tail -n 1 "$work/time.out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# Interleaved pairs: one unrecorded warm-up pair, then `rounds` pairs of A and B (the arrays
# a_cmd and b_cmd), each run `count` times per sample. Sets a_med and b_med (median seconds
# of one run) and ratio (median of the per-pair ratios A/B). With a_rss set, also measures
# A's peak memory once per round; sets rss_kib to the highest.
interleave() {  # interleave COUNT
  local count="$1" r a b ratios=() as=() bs=()
  rss_kib=0
  timed "$count" "${a_cmd[@]}"
  timed "$count" "${b_cmd[@]}"
  for ((r = 0; r < rounds; r++)); do
    timed "$count" "${a_cmd[@]}"
    a=$elapsed
    timed "$count" "${b_cmd[@]}"
    b=$elapsed
    as+=("$a")
    bs+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.6f", (b > 0 ? a / b : 0) }')")
    if [ -n "${a_rss:-}" ]; then
      local kib
      kib="$(peak_kib "${a_cmd[@]}")"
      if ((kib > rss_kib)); then rss_kib=$kib; fi
    fi
  done
  a_med="$(printf '%s\n' "${as[@]}" | median | awk -v n="$count" '{ printf "%.6f", $1 / n / 1e6 }')"
  b_med="$(printf '%s\n' "${bs[@]}" | median | awk -v n="$count" '{ printf "%.6f", $1 / n / 1e6 }')"
  ratio="$(printf '%s\n' "${ratios[@]}" | median)"
}

rows=()
# row NAME MEASURED GOAL PASS(0/1) A_SECONDS B_SECONDS
row() { rows+=("$1|$2|$3|$([ "$4" = 1 ] && echo PASS || echo MISS)|$5|$6"); }
check() { awk -v x="$1" -v op="$2" -v y="$3" 'BEGIN { print ((op == "<=" ? x <= y : x >= y) ? 1 : 0) }'; }
fmt() { awk -v x="$1" -v f="$2" 'BEGIN { printf f, x }'; }

echo "measuring, $rounds rounds ..." >&2

# Dry runs of the 200 MB export, against cat of the same file (warm page cache).
export APPDATA="$work/dry"
size200=$(stat -c %s "$work/export200.json")
a_cmd=("$ovr" import claude --file "$work/export200.json" --dry-run)
b_cmd=(cat "$work/export200.json")
a_rss=1 interleave 1
row "dry run 200 MB: time / cat" "$(fmt "$ratio" %.2fx)" "<= 4x" "$(check "$ratio" "<=" 4)" "$a_med" "$b_med"
rss_ratio="$(awk -v k="$rss_kib" -v s="$size200" 'BEGIN { printf "%.3f", k * 1024 / s }')"
row "dry run 200 MB: peak RSS / file" "$(fmt "$rss_ratio" %.2fx)" "<= 1.3x" \
  "$(check "$rss_ratio" "<=" 1.3)" "" ""

# The 10 MB export: throughput of the dry run (the cat figure only for reference).
size10=$(stat -c %s "$work/export10.json")
a_cmd=("$ovr" import claude --file "$work/export10.json" --dry-run)
b_cmd=(cat "$work/export10.json")
interleave 1
mbps="$(awk -v s="$size10" -v t="$a_med" 'BEGIN { printf "%.0f", (t > 0 ? s / 1e6 / t : 0) }')"
row "dry run 10 MB: MB/s" "$mbps" ">= 150" "$(check "$mbps" ">=" 150)" "$a_med" "$b_med"

# search and tree against curl asking the same with the same token.
export APPDATA="$work/store"
for what in search tree; do
  if [ "$what" = search ]; then
    a_cmd=("$ovr" search zebrafish)
    target="$store_url/v1/memories/search?q=zebrafish"
  else
    a_cmd=("$ovr" tree)
    target="$store_url/v1/memories/tree"
  fi
  b_cmd=(curl -q -s -S -f -o /dev/null -H "Authorization: Bearer $store_token" "$target")
  answer=$(curl -q -s -S -f -o /dev/null -w '%{size_download}' \
    -H "Authorization: Bearer $store_token" "$target")
  a_rss=1 interleave 1
  row "$what ($(awk -v a="$answer" 'BEGIN { printf "%.1f MB", a / 1e6 }')): time / curl" \
    "$(fmt "$ratio" %.2fx)" "<= 1.3x" "$(check "$ratio" "<=" 1.3)" "$a_med" "$b_med"
  limit_kib=$((answer / 1024 + 16 * 1024))
  row "$what: peak RSS (MiB)" "$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "<= $(awk -v k="$limit_kib" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$(check "$rss_kib" "<=" "$limit_kib")" "" ""
done

# Start-up: version and status (registered, token present), against /bin/true.
for what in version status; do
  a_cmd=("$ovr" "$what")
  b_cmd=(/bin/true)
  interleave "$batch"
  row "$what: time / true" "$(fmt "$ratio" %.2fx)" "<= 3x" "$(check "$ratio" "<=" 3)" \
    "$a_med" "$b_med"
done

# The real import against curl replaying its requests; the stores per second compare as
# curl's time over ovr's. --force: every round stores every conversation again (the import
# journal would otherwise skip what an earlier round stored).
export APPDATA="$work/import"
a_cmd=("$ovr" import claude --file "$work/small.json" --force)
b_cmd=(curl -q -s -S -K "$work/replay.curl")
before=$(grep -c 'POST /v1/memories 201' "$work/import.log" || true)
interleave 1
stored=$(($(grep -c 'POST /v1/memories 201' "$work/import.log") - before))
expected=$((2 * (rounds + 1) * prepared))
[ "$stored" -eq "$expected" ] || die "the import devserver stored $stored memories, not $expected"
speed="$(awk -v r="$ratio" 'BEGIN { printf "%.3f", (r > 0 ? 1 / r : 0) }')"
row "import ($prepared stores): stores/s / curl" "$(fmt "$speed" %.2fx)" ">= 1.0x" \
  "$(check "$speed" ">=" 1.0)" "$a_med" "$b_med"

# ---------------------------------------------------------------------------------------------
load_end="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "ovr $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown), $rounds rounds, $(nproc) cores"
echo "load average at start: $load_start"
printf '%-44s %9s %10s %6s %10s %10s\n' "target" "measured" "goal" "result" "ovr s" "other s"
for r in "${rows[@]}"; do
  IFS='|' read -r name measured goal result a b <<<"$r"
  printf '%-44s %9s %10s %6s %10s %10s\n' "$name" "$measured" "$goal" "$result" \
    "${a:+$(fmt "$a" %.4f)}" "${b:+$(fmt "$b" %.4f)}"
done
echo "load average at end:   $load_end"
echo "(time rows: median of per-pair ratios; ovr s / other s: median seconds of one run)"
