#!/usr/bin/env bash
# Peak memory and time of `ovr import claude` for exports of several sizes, each given as a
# .json file, a .zip and an unpacked folder, in a dry run and in a real import against
# ovr-devserver. Goal: at most 64 MiB peak RSS whatever the size.
#
#   bench/memory_bench.sh [SIZE_MB...]        (default: 20 200 2000)
#
# Builds a Release tree in build-bench/ (OVR_BENCH_BUILD=dir to change; OVR_BENCH_OVR=path
# measures another ovr binary with the same inputs). The exports are generated once into
# OVR_BENCH_DATA (default: a temporary directory removed at the end; give a directory to
# keep them between runs: a 2000 MB export and its .zip take about 2.3 GB of disk and a few
# minutes to make). Each real import goes to a fresh ovr-devserver (which keeps the memories
# in its own memory: about half the export) with --force. Needs /usr/bin/time and zip
# (Debian packages "time", "zip").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${OVR_BENCH_BUILD:-$root/build-bench}"
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(20 200 2000)
limit_kib=$((64 * 1024))

die() {
  echo "memory_bench: $*" >&2
  exit 1
}
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (apt-get install time)"
command -v zip >/dev/null || die "zip is missing (apt-get install zip)"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVR_TESTS=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" --target ovr ovr-devserver ovr-gen-export >/dev/null
ovr="${OVR_BENCH_OVR:-$build/ovr}"
devserver="$build/tools/devserver/ovr-devserver"
gen="$build/bench/ovr-gen-export"

work="$(mktemp -d)"
data="${OVR_BENCH_DATA:-$work/data}"
mkdir -p "$data"
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work"

# The inputs of one size: export<N>.json, export<N>.zip (holding conversations.json) and
# the folder export<N>/ (conversations.json, a hard link to the .json).
inputs() {  # inputs SIZE_MB
  local n="$1"
  if [ ! -s "$data/export$n.json" ]; then
    echo "generating the $n MB export ..." >&2
    "$gen" --size-mb "$n" --seed 1 --out "$data/export$n.json.part"
    mv "$data/export$n.json.part" "$data/export$n.json"
  fi
  if [ ! -d "$data/export$n" ]; then
    mkdir -p "$data/export$n.part"
    ln "$data/export$n.json" "$data/export$n.part/conversations.json" 2>/dev/null ||
      cp "$data/export$n.json" "$data/export$n.part/conversations.json"
    mv "$data/export$n.part" "$data/export$n"
  fi
  if [ ! -s "$data/export$n.zip" ]; then
    echo "zipping the $n MB export ..." >&2
    rm -f "$data/export$n.part.zip"
    (cd "$data/export$n" && zip -q -1 "$data/export$n.part.zip" conversations.json)
    mv "$data/export$n.part.zip" "$data/export$n.zip"
  fi
}

# A configuration naming URL; with a client id nothing is registered.
config() {  # config DIR URL [CLIENT_ID]
  local client=""
  [ -n "${3:-}" ] && client="\"client_id\":\"$3\",\"redirect_uri\":\"http://127.0.0.1:8788/callback\",\"scope\":\"memory\","
  mkdir -p "$1/orvel"
  printf '{%s"resource_url":"%s","auth_url":"%s"}\n' "$client" "$2" "$2" >"$1/orvel/config.json"
}

start_devserver() {
  rm -f "$work/port"
  "$devserver" --listen 127.0.0.1:0 --port-file "$work/port" --token-lifetime 604800 \
    2>"$work/devserver.log" &
  server=$!
  local i
  for i in $(seq 100); do
    [ -s "$work/port" ] && break
    sleep 0.1
  done
  [ -s "$work/port" ] || die "ovr-devserver did not start: $(cat "$work/devserver.log")"
  url="http://127.0.0.1:$(cat "$work/port")"
}

stop_devserver() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
}

# Runs ovr with stdout to /dev/null; sets `seconds` and `kib` (peak RSS).
measure() {  # measure APPDATA ARGS...
  local appdata="$1"
  shift
  local t0 t1
  t0="${EPOCHREALTIME/[.,]/}"
  APPDATA="$appdata" /usr/bin/time -o "$work/time.out" -f %M "$ovr" "$@" >/dev/null 2>"$work/ovr.err" ||
    die "failed: ovr $* ($(cat "$work/ovr.err"))"
  t1="${EPOCHREALTIME/[.,]/}"
  seconds="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", (b - a) / 1e6 }')"
  kib="$(tail -n 1 "$work/time.out")"
}

config "$work/dry" "http://127.0.0.1:9" bench
rows=()
for n in "${sizes[@]}"; do
  inputs "$n"
  for form in json zip folder; do
    case "$form" in
      json) file="$data/export$n.json" ;;
      zip) file="$data/export$n.zip" ;;
      folder) file="$data/export$n" ;;
    esac
    measure "$work/dry" import claude --file "$file" --dry-run
    rows+=("$n MB|$form|dry run|$seconds|$kib")
    start_devserver
    rm -rf "$work/real"
    config "$work/real" "$url"
    APPDATA="$work/real" timeout 60 "$ovr" login --device >"$work/login.out" 2>&1 ||
      die "login failed: $(cat "$work/login.out")"
    measure "$work/real" import claude --file "$file" --force
    rows+=("$n MB|$form|import|$seconds|$kib")
    stop_devserver
  done
done

echo "ovr: $ovr ($(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)), $(nproc) cores"
printf '%-9s %-7s %-8s %9s %13s %5s\n' "export" "form" "run" "seconds" "peak RSS MiB" "goal"
for r in "${rows[@]}"; do
  IFS='|' read -r size form run s k <<<"$r"
  printf '%-9s %-7s %-8s %9s %13s %5s\n' "$size" "$form" "$run" "$s" \
    "$(awk -v k="$k" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$([ "$k" -le "$limit_kib" ] && echo PASS || echo MISS)"
done
echo "(goal: peak RSS at most 64 MiB; the real imports store every conversation with --force)"
