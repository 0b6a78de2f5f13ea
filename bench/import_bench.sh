#!/usr/bin/env bash
# Dry-run import benchmark: throughput and peak memory of `ovr import claude --dry-run` on a
# generated export, next to `cat` of the same file.
#
#   bench/import_bench.sh [SIZE_MB]        (default 200)
#
# Builds a Release tree in build-bench/ when needed. Needs /usr/bin/time (Debian package
# "time"). Targets: at least 300 MB/s, peak memory at most 64 MiB (whatever the size).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
size_mb="${1:-200}"
build="${OVR_BENCH_BUILD:-$root/build-bench}"

if [ ! -x /usr/bin/time ]; then
  echo "import_bench: /usr/bin/time is missing (apt-get install time)" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVR_TESTS=OFF >/dev/null
cmake --build "$build" --target ovr ovr-gen-export >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export_file="$work/export.json"
mkdir -p "$work/orvel"
# A configuration with a client id: the start-up step registers nothing and a dry run sends
# no request, so the addresses are never used.
cat >"$work/orvel/config.json" <<JSON
{"resource_url":"http://127.0.0.1:9","auth_url":"http://127.0.0.1:9","client_id":"bench","redirect_uri":"http://127.0.0.1:8788/callback","scope":"memory"}
JSON

"$build/bench/ovr-gen-export" --size-mb "$size_mb" --out "$export_file"
bytes=$(stat -c %s "$export_file")
cat "$export_file" >/dev/null  # warm the page cache for both runs

# Runs a command under /usr/bin/time -v with stdout to /dev/null; prints "<seconds> <peak KiB>".
measure() {
  local log="$work/time.log"
  /usr/bin/time -v "$@" >/dev/null 2>"$log" || { cat "$log" >&2; exit 1; }
  local wall rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
  awk -v t="$wall" -v r="$rss" 'BEGIN {
    n = split(t, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i];
    printf "%.3f %d\n", s, r }'
}

read -r cat_s cat_kb < <(measure cat "$export_file")
# Five dry runs, reported one by one and as their median: the first run after the export
# was written often pays for the kernel finding huge pages, so one run alone misleads.
runs=()
for i in 1 2 3 4 5; do
  read -r s kb < <(measure env APPDATA="$work" HOME="$work" \
    "$build/ovr" import claude --file "$export_file" --dry-run)
  runs+=("$s $kb")
done
read -r ovr_s ovr_kb < <(printf '%s\n' "${runs[@]}" | sort -n | sed -n 3p)

awk -v bytes="$bytes" -v cs="$cat_s" -v ck="$cat_kb" -v os="$ovr_s" -v ok="$ovr_kb" \
  -v all="$(printf '%s;' "${runs[@]}")" 'BEGIN {
  mb = bytes / 1e6
  printf "export: %.1f MB (%d bytes)\n", mb, bytes
  printf "%-32s %9s %10s %12s %10s\n", "run", "wall s", "MB/s", "peak MB", "peak/file"
  printf "%-32s %9.3f %10.0f %12.1f %10.2f\n", "cat", cs, (cs > 0 ? mb / cs : 0), ck * 1024 / 1e6, ck * 1024 / bytes
  n = split(all, r, ";")
  for (i = 1; i < n; i++) {
    split(r[i], f, " ")
    printf "%-32s %9.3f %10.0f %12.1f %10.2f\n", "dry run " i, f[1], (f[1] > 0 ? mb / f[1] : 0), f[2] * 1024 / 1e6, f[2] * 1024 / bytes
  }
  printf "%-32s %9.3f %10.0f %12.1f %10.2f\n", "dry run, median", os, (os > 0 ? mb / os : 0), ok * 1024 / 1e6, ok * 1024 / bytes
  printf "targets: >= 300 MB/s, peak <= 64 MiB\n"
}'
