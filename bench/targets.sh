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
# curl (Debian packages "time", "jq", "curl", and "zip" for the .zip row). Takes about two minutes with the default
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
command -v sha256sum >/dev/null || die "sha256sum is missing (apt-get install coreutils)"
command -v zip >/dev/null || die "zip is missing (apt-get install zip)"
# The TLS rows need nginx (Debian package nginx-light), openssl and python3; without nginx
# they are skipped.
nginx="$(command -v nginx || true)"
[ -z "$nginx" ] && [ -x /usr/sbin/nginx ] && nginx=/usr/sbin/nginx

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVR_TESTS=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" --target ovr ovr-devserver ovr-gen-export ovr-mcp-drive ovr-hello >/dev/null
ovr="$build/ovr"
devserver="$build/tools/devserver/ovr-devserver"
gen="$build/bench/ovr-gen-export"
drive="$build/bench/ovr-mcp-drive"
hello="$build/bench/ovr-hello"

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
"$gen" --size-mb 200 --format chatgpt --out "$work/chatgpt200.json"
"$gen" --size-mb 20 --format chatgpt --seed 2 --out "$work/chatgpt20.json"
# ~2,000 conversations of 2 to 8 messages (about 16 kB each) for the real import.
"$gen" --conversations 2000 --max-messages 8 --seed 3 --out "$work/small.json"
# The same for the ChatGPT import.
"$gen" --conversations 2000 --max-messages 8 --seed 4 --format chatgpt \
  --out "$work/small-chatgpt.json"
# A small store for the MCP rows: 200 memories, 10 of which (about 1.2 kB each) a search finds.
"$gen" --memories 200 --hits 10 --out "$work/mcp.json"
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

# The MCP rows' store, as small as a person's: the searches cost the service little, so what
# is compared is what each call costs the client.
start_devserver mcp --data "$work/mcp.json"
mcp_url="$url"
config "$work/mcp" "$mcp_url" bench
login "$work/mcp" >/dev/null

# The import target: an empty devserver without a data file (a data file would be rewritten
# after every store). Memories pile up in it across rounds (~16 kB each), which is harmless.
start_devserver import
import_url="$url"
config "$work/import" "$import_url"  # registers itself at the first login
import_token="$(login "$work/import")"

# The requests the import sends, replayed byte for byte: a devserver started with --body-dir
# keeps every store body ovr sends, one file each; curl sends those files with
# `--data-binary @FILE` from one configuration (a url/header/data-binary group per request,
# separated by `next`), so a single curl process sends them all over one kept-alive
# connection. Each request carries an Idempotency-Key of its own, as ovr's do, so that no
# request is answered from an earlier one.
prepared="$(APPDATA="$work/dry" "$ovr" import claude --file "$work/small.json" --dry-run |
  jq '.prepared | length')"
mkdir -p "$work/bodies.ovr" "$work/bodies.curl"
start_devserver record-ovr --body-dir "$work/bodies.ovr"
config "$work/record-ovr" "$url"
login "$work/record-ovr" >/dev/null
APPDATA="$work/record-ovr" "$ovr" import claude --file "$work/small.json" >/dev/null ||
  die "the recorded import failed"
bodies=("$work"/bodies.ovr/*)
[ "${#bodies[@]}" -eq "$prepared" ] || die "ovr sent ${#bodies[@]} bodies, not $prepared"

# replay_config URL TOKEN KEY_PREFIX [LINE]: the curl configuration sending every recorded
# body; LINE (an option such as `cacert = "..."`) is repeated in every group.
replay_config() {
  local n=0 body
  for body in "${bodies[@]}"; do
    n=$((n + 1))
    [ "$n" -gt 1 ] && echo next
    printf 'url = "%s/v1/memories"\nheader = "Authorization: Bearer %s"\n' "$1" "$2"
    printf 'header = "Content-Type: application/json"\nheader = "Idempotency-Key: %s-%d"\n' "$3" "$n"
    printf 'header = "Expect:"\nheader = "Accept:"\n'
    printf 'data-binary = "@%s"\noutput = "/dev/null"\nfail\n' "$body"
    if [ -n "${4:-}" ]; then printf '%s\n' "$4"; fi
  done
}

# Both sides must send the same bytes: curl's replay goes to a second recording devserver,
# and the two sets of bodies are compared by their SHA-256 (in any order: parallel jobs
# may store out of order).
start_devserver record-curl --body-dir "$work/bodies.curl"
config "$work/record-curl" "$url"
record_token="$(login "$work/record-curl")"
replay_config "$url" "$record_token" check >"$work/replay.check.curl"
curl -q -s -S -K "$work/replay.check.curl" || die "the recorded replay failed"
(cd "$work/bodies.ovr" && sha256sum -- * | sort) >"$work/bodies.ovr.sha256"
(cd "$work/bodies.curl" && sha256sum -- * | sort) >"$work/bodies.curl.sha256"
cut -d' ' -f1 "$work/bodies.ovr.sha256" | sort >"$work/ovr.sums"
cut -d' ' -f1 "$work/bodies.curl.sha256" | sort >"$work/curl.sums"
cmp -s "$work/ovr.sums" "$work/curl.sums" ||
  die "curl's replay did not send the bodies ovr sent (see $work/bodies.*.sha256)"
bodies_check="identical: $prepared bodies, $(cat "${bodies[@]}" | wc -c) bytes, same SHA-256 on both sides"

# The ChatGPT import's bodies, recorded the same way, for its own replay.
claude_bodies=("${bodies[@]}")
prepared_chatgpt="$(APPDATA="$work/dry" "$ovr" import chatgpt --file "$work/small-chatgpt.json" \
  --dry-run | jq '.prepared | length')"
mkdir -p "$work/bodies.chatgpt"
start_devserver record-chatgpt --body-dir "$work/bodies.chatgpt"
config "$work/record-chatgpt" "$url"
login "$work/record-chatgpt" >/dev/null
APPDATA="$work/record-chatgpt" "$ovr" import chatgpt --file "$work/small-chatgpt.json" \
  >/dev/null || die "the recorded ChatGPT import failed"
bodies=("$work"/bodies.chatgpt/*)
[ "${#bodies[@]}" -eq "$prepared_chatgpt" ] ||
  die "ovr sent ${#bodies[@]} ChatGPT bodies, not $prepared_chatgpt"
for ((k = 0; k <= rounds; k++)); do
  replay_config "$import_url" "$import_token" "chatgpt$k" >"$work/replay.chatgpt.$k.curl"
done
bodies=("${claude_bodies[@]}")
chatgpt_replays=0
chatgpt_replay_next() {
  curl -q -s -S -K "$work/replay.chatgpt.$chatgpt_replays.curl"
  chatgpt_replays=$((chatgpt_replays + 1))
}

# One configuration per timed run (the warm-up and each round), each with keys of its own.
for ((k = 0; k <= rounds; k++)); do
  replay_config "$import_url" "$import_token" "round$k" >"$work/replay.$k.curl"
done
replays=0
replay_next() {
  curl -q -s -S -K "$work/replay.$replays.curl"
  replays=$((replays + 1))
}
tls_replays=0
tls_replay_next() {
  curl -q -s -S -K "$work/replay.tls.$tls_replays.curl"
  tls_replays=$((tls_replays + 1))
}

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

# Dry runs of the 200 MB export (cat of the same file, warm page cache, for reference): at
# least 300 MB/s, and a peak memory that does not grow with the export (bench/memory_bench.sh
# has the full table of sizes and forms, up to 2 GB).
export APPDATA="$work/dry"
size200=$(stat -c %s "$work/export200.json")
a_cmd=("$ovr" import claude --file "$work/export200.json" --dry-run)
b_cmd=(cat "$work/export200.json")
a_rss=1 interleave 1
mbps="$(awk -v s="$size200" -v t="$a_med" 'BEGIN { printf "%.0f", (t > 0 ? s / 1e6 / t : 0) }')"
row "dry run 200 MB: MB/s" "$mbps" ">= 300" "$(check "$mbps" ">=" 300)" "$a_med" "$b_med"
row "dry run 200 MB: peak RSS (MiB)" "$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')" \
  "<= 64" "$(check "$rss_kib" "<=" $((64 * 1024)))" "" ""
# The same export as a .zip, read as a stream.
(cd "$work" && mkdir -p zip && ln -f export200.json zip/conversations.json &&
  cd zip && zip -q -1 ../export200.zip conversations.json)
kib="$(peak_kib "$ovr" import claude --file "$work/export200.zip" --dry-run)"
row "dry run 200 MB .zip: peak RSS (MiB)" "$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')" \
  "<= 64" "$(check "$kib" "<=" $((64 * 1024)))" "" ""

# The 10 MB export: throughput of the dry run (the cat figure only for reference).
size10=$(stat -c %s "$work/export10.json")
a_cmd=("$ovr" import claude --file "$work/export10.json" --dry-run)
b_cmd=(cat "$work/export10.json")
interleave 1
mbps="$(awk -v s="$size10" -v t="$a_med" 'BEGIN { printf "%.0f", (t > 0 ? s / 1e6 / t : 0) }')"
row "dry run 10 MB: MB/s" "$mbps" ">= 150" "$(check "$mbps" ">=" 150)" "$a_med" "$b_med"

# ChatGPT exports of 200 MB and 20 MB: the same dry runs through `ovr import chatgpt`, whose
# conversations are trees walked from their last node (the cat figure only for reference).
for size in 200 20; do
  file="$work/chatgpt$size.json"
  bytes=$(stat -c %s "$file")
  a_cmd=("$ovr" import chatgpt --file "$file" --dry-run)
  b_cmd=(cat "$file")
  a_rss=1 interleave 1
  mbps="$(awk -v s="$bytes" -v t="$a_med" 'BEGIN { printf "%.0f", (t > 0 ? s / 1e6 / t : 0) }')"
  row "ChatGPT dry run $size MB: MB/s" "$mbps" ">= 150" "$(check "$mbps" ">=" 150)" "$a_med" "$b_med"
  row "ChatGPT dry run $size MB: peak RSS (MiB)" \
    "$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "<= 64" "$(check "$rss_kib" "<=" $((64 * 1024)))" "" ""
done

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

# Start-up: version and status (registered, token present), against /bin/true, and against
# a C++ program that prints one line, linked as ovr is (dynamic libstdc++): /bin/true's time
# moves with the machine more than any C++ program's does.
for what in version status; do
  a_cmd=("$ovr" "$what")
  b_cmd=(/bin/true)
  interleave "$batch"
  row "$what: time / true" "$(fmt "$ratio" %.2fx)" "<= 3x" "$(check "$ratio" "<=" 3)" \
    "$a_med" "$b_med"
  b_cmd=("$hello")
  interleave "$batch"
  row "$what: time / C++ hello" "$(fmt "$ratio" %.2fx)" "<= 1.5x" "$(check "$ratio" "<=" 1.5)" \
    "$a_med" "$b_med"
done

# MCP: a host starting `ovr mcp` until its answer to initialize (then closing its input and
# waiting for it to end), against the same driver starting `ovr version` and waiting.
export APPDATA="$work/mcp"
a_cmd=("$drive" init -- "$ovr" mcp)
b_cmd=("$drive" run -- "$ovr" version)
interleave "$batch"
row "mcp start to initialize / version" "$(fmt "$ratio" %.2fx)" "<= 1.5x" \
  "$(check "$ratio" "<=" 1.5)" "$a_med" "$b_med"

# 100 search_memories calls through one `ovr mcp` session against 100 `ovr search` runs.
searches() { for ((i = 0; i < 100; i++)); do "$ovr" search zebrafish >/dev/null || return 1; done; }
a_cmd=(searches)
b_cmd=("$drive" search 100 zebrafish -- "$ovr" mcp)
interleave 1
row "MCP 100 searches: processes / session" "$(fmt "$ratio" %.1fx)" ">= 5x" \
  "$(check "$ratio" ">=" 5)" "$a_med" "$b_med"

# The real import against curl replaying its requests; the stores per second compare as
# curl's time over ovr's. --force: every round stores every conversation again (the import
# journal would otherwise skip what an earlier round stored).
export APPDATA="$work/import"
a_cmd=("$ovr" import claude --file "$work/small.json" --force)
b_cmd=(replay_next)
before=$(grep -c 'POST /v1/memories 201' "$work/import.log" || true)
a_rss=1 interleave 1
stored=$(($(grep -c 'POST /v1/memories 201' "$work/import.log") - before))
expected=$((3 * rounds * prepared + 2 * prepared))
[ "$stored" -eq "$expected" ] || die "the import devserver stored $stored memories, not $expected"
speed="$(awk -v r="$ratio" 'BEGIN { printf "%.3f", (r > 0 ? 1 / r : 0) }')"
row "import ($prepared stores): stores/s / curl" "$(fmt "$speed" %.2fx)" ">= 1.1x" \
  "$(check "$speed" ">=" 1.1)" "$a_med" "$b_med"
row "import: peak RSS (MiB)" "$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')" \
  "<= 64" "$(check "$rss_kib" "<=" $((64 * 1024)))" "" ""

# The ChatGPT import the same way, against curl replaying its own bodies.
a_cmd=("$ovr" import chatgpt --file "$work/small-chatgpt.json" --force)
b_cmd=(chatgpt_replay_next)
a_rss=1 interleave 1
speed="$(awk -v r="$ratio" 'BEGIN { printf "%.3f", (r > 0 ? 1 / r : 0) }')"
row "ChatGPT import ($prepared_chatgpt stores): stores/s / curl" "$(fmt "$speed" %.2fx)" \
  ">= 1.1x" "$(check "$speed" ">=" 1.1)" "$a_med" "$b_med"
row "ChatGPT import: peak RSS (MiB)" "$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')" \
  "<= 64" "$(check "$rss_kib" "<=" $((64 * 1024)))" "" ""


# ---------------------------------------------------------------------------------------------
# The same over TLS: nginx terminates TLS 1.3 on loopback with a certificate from a throw-away
# CA and passes the requests on to the two devservers. ovr trusts the CA through
# CURL_CA_BUNDLE and SSL_CERT_FILE, curl through --cacert. The access log notes, per request, the connection,
# its request count and whether its TLS session was resumed ("r") or not (".").
handshake_lines=()
if [ -n "$nginx" ]; then
  echo "measuring over TLS ..." >&2
  tls="$work/tls"
  mkdir -p "$tls/logs" "$tls/tmp"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=ovr bench CA" -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >"$tls/ext.cnf"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 2 -extfile "$tls/ext.cnf" -out "$tls/server.pem" 2>/dev/null
  free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
  store_tls_port="$(free_port)"
  import_tls_port="$(free_port)"
  mcp_tls_port="$(free_port)"
  server_block() {  # server_block PORT UPSTREAM_URL
    cat <<CONF
  server {
    listen 127.0.0.1:$1 ssl;
    ssl_certificate $tls/server.pem;
    ssl_certificate_key $tls/server.key;
    ssl_protocols TLSv1.3;
    location / { proxy_pass $2; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
CONF
  }
  cat >"$tls/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $tls/nginx.pid;
error_log $tls/logs/error.log;
events { worker_connections 256; }
http {
  log_format reused '\$connection \$connection_requests \$ssl_session_reused \$request_method \$status';
  access_log $tls/logs/access.log reused;
  client_body_temp_path $tls/tmp/body;
  proxy_temp_path $tls/tmp/proxy;
  fastcgi_temp_path $tls/tmp/fastcgi;
  uwsgi_temp_path $tls/tmp/uwsgi;
  scgi_temp_path $tls/tmp/scgi;
  client_max_body_size 64m;
  client_body_buffer_size 1m;
  proxy_buffering off;
  keepalive_requests 100000;
  ssl_session_cache shared:bench:1m;
$(server_block "$store_tls_port" "$store_url")
$(server_block "$import_tls_port" "$import_url")
$(server_block "$mcp_tls_port" "$mcp_url")
}
CONF
  "$nginx" -p "$tls" -c "$tls/nginx.conf" -e "$tls/logs/error.log" 2>"$tls/nginx.err" &
  pids+=($!)
  for i in $(seq 100); do
    curl -q -s -o /dev/null --cacert "$tls/ca.pem" "https://127.0.0.1:$import_tls_port/" && break
    sleep 0.1
  done
  # ovr reads CURL_CA_BUNDLE first, then SSL_CERT_FILE.
  export CURL_CA_BUNDLE="$tls/ca.pem" SSL_CERT_FILE="$tls/ca.pem"
  config "$work/tls-store" "https://127.0.0.1:$store_tls_port" bench
  tls_store_token="$(login "$work/tls-store")"
  config "$work/tls-import" "https://127.0.0.1:$import_tls_port"
  tls_import_token="$(login "$work/tls-import")"

  export APPDATA="$work/tls-store"
  for what in search tree; do
    if [ "$what" = search ]; then
      a_cmd=("$ovr" search zebrafish)
      target="https://127.0.0.1:$store_tls_port/v1/memories/search?q=zebrafish"
    else
      a_cmd=("$ovr" tree)
      target="https://127.0.0.1:$store_tls_port/v1/memories/tree"
    fi
    b_cmd=(curl -q -s -S -f -o /dev/null --cacert "$tls/ca.pem"
      -H "Authorization: Bearer $tls_store_token" "$target")
    interleave 1
    row "TLS $what: time / curl" "$(fmt "$ratio" %.2fx)" "<= 1.3x" \
      "$(check "$ratio" "<=" 1.3)" "$a_med" "$b_med"
  done

  # Handshakes one run makes: the new connections in the access log, full (".") or resumed.
  handshakes_of() {  # handshakes_of LABEL CMD...
    local label="$1" before
    shift
    before=$(wc -l <"$tls/logs/access.log")
    "$@" >/dev/null || die "failed: $*"
    sleep 0.2  # the log line of the last request
    tail -n +"$((before + 1))" "$tls/logs/access.log" |
      awk -v label="$label" '$2 == 1 { if ($3 == "r") r++; else f++ }
        END { printf "%-28s %d full, %d resumed\n", label, f, r }'
  }

  # The MCP session over TLS pays one handshake; each `ovr search` run pays its own.
  config "$work/tls-mcp" "https://127.0.0.1:$mcp_tls_port" bench
  login "$work/tls-mcp" >/dev/null
  export APPDATA="$work/tls-mcp"
  a_cmd=(searches)
  b_cmd=("$drive" search 100 zebrafish -- "$ovr" mcp)
  interleave 1
  row "TLS MCP 100 searches: processes / session" "$(fmt "$ratio" %.1fx)" ">= 10x" \
    "$(check "$ratio" ">=" 10)" "$a_med" "$b_med"

  export APPDATA="$work/tls-import"
  for ((k = 0; k <= 2 * rounds + 2; k++)); do
    replay_config "https://127.0.0.1:$import_tls_port" "$tls_import_token" "tls$k" \
      "cacert = \"$tls/ca.pem\"" >"$work/replay.tls.$k.curl"
  done
  for jobs in 1 8; do
    a_cmd=("$ovr" import claude --file "$work/small.json" --force --jobs "$jobs")
    b_cmd=(tls_replay_next)
    interleave 1
    speed="$(awk -v r="$ratio" 'BEGIN { printf "%.3f", (r > 0 ? 1 / r : 0) }')"
    goal=1.0
    ((jobs == 1)) && goal=1.1
    row "TLS import --jobs $jobs: stores/s / curl" "$(fmt "$speed" %.2fx)" ">= ${goal}x" \
      "$(check "$speed" ">=" "$goal")" "$a_med" "$b_med"
    handshake_lines+=("$(handshakes_of "ovr import --jobs $jobs:" "${a_cmd[@]}")")
  done
  handshake_lines+=("$(handshakes_of "curl replay:" tls_replay_next)")
  unset CURL_CA_BUNDLE SSL_CERT_FILE
fi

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
echo "import bodies, ovr and curl: $bodies_check"
if [ -n "$nginx" ]; then
  echo "TLS handshakes per import (nginx access log, new connections):"
  printf '  %s\n' "${handshake_lines[@]}"
else
  echo "TLS rows skipped: nginx is missing (apt-get install nginx-light)"
fi
echo "load average at end:   $load_end"
echo "(time rows: median of per-pair ratios; ovr s / other s: median seconds of one run)"
