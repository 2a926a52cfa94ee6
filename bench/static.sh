#!/usr/bin/env bash
# Static-file figures on loopback: keep-alive GETs of one HLS-segment-sized file (SIZE bytes,
# default 98,404: a 98,304-byte segment and its tags) under the web root, with wrk. The server
# runs WORKERS worker threads (each pinned by the server itself to processor i); wrk runs pinned
# to WRK_CPUS, which should not hold the workers' processors. Each of RUNS runs gives requests
# per second, the server's processor use (whole process, user + system, from /proc) and the
# processor time per request. Prints one JSON line: the runs, their median figures and the
# load average before the first run. Run by hand:
#   bench/static.sh [path/to/zorvik]   (WORKERS=2, WRK_CPUS=4-5, THREADS=4, CONNECTIONS=64,
#                                       DURATION=10s, RUNS=3, SIZE=98404, FILE=/hls/live/...,
#                                       TLS=1 for a TLS listen socket)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_prepare "${1:-build/zorvik}"
WORKERS="${WORKERS:-2}"
WRK_CPUS="${WRK_CPUS:-4-5}"
THREADS="${THREADS:-4}"
CONNECTIONS="${CONNECTIONS:-64}"
DURATION="${DURATION:-10s}"
RUNS="${RUNS:-3}"
SIZE="${SIZE:-98404}"
FILE="${FILE:-/hls/live/segment_1700000000_42.mp3}"
TLS="${TLS:-0}"
command -v wrk > /dev/null || { echo "wrk is not installed" >&2; exit 1; }

mkdir -p "$work/web$(dirname "$FILE")"
head -c "$SIZE" /dev/urandom > "$work/web$FILE"
scheme=http
tls_lines=""
tls_socket=""
if [ "$TLS" = 1 ]; then
  scheme=https
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
    -days 1 -subj /CN=127.0.0.1 > /dev/null 2>&1
  tls_lines="<ssl-certificate>$work/cert.pem</ssl-certificate><ssl-private-key>$work/key.pem</ssl-private-key>"
  tls_socket="<tls>1</tls>"
fi
cat > "$work/zorvik.xml" <<XML
<icecast>
<hostname>127.0.0.1</hostname>
<limits><workers>$WORKERS</workers></limits>
<paths><logdir>$work/logs</logdir><webroot>$work/web</webroot>$tls_lines</paths>
<listen-socket><bind-address>127.0.0.1</bind-address><port>$port</port>$tls_socket</listen-socket>
</icecast>
XML
bench_start_server
url="$scheme://127.0.0.1:$port$FILE"
got=$(curl -sk -o /dev/null -w '%{http_code} %{size_download}' "$url")
[ "$got" = "200 $SIZE" ] || { echo "the file does not come back whole: $got" >&2; exit 1; }

cpu_ticks() {  # utime + stime of the whole server process
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$server/stat"
}
load=$(cut -d' ' -f1-3 /proc/loadavg)
runs=()
for _ in $(seq "$RUNS"); do
  c0=$(cpu_ticks)
  out=$(taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" \
    -H "Connection: keep-alive" "$url")
  c1=$(cpu_ticks)
  rps=$(awk '/Requests\/sec:/ {print $2}' <<< "$out")
  secs=$(awk '/requests in/ {sub(/s,$/, "", $4); print $4}' <<< "$out")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' <<< "$out" | tr '\n' ' ')
  runs+=("$(python3 - "$rps" "$secs" "$c0" "$c1" "$(getconf CLK_TCK)" "$errors" <<'PY'
import json, sys
rps, secs, c0, c1, hz = float(sys.argv[1]), float(sys.argv[2]), *map(int, sys.argv[3:6])
cores = (c1 - c0) / hz / secs
print(json.dumps({"requests_per_s": round(rps), "server_cores": round(cores, 2),
                  "cpu_us_per_request": round(cores / rps * 1e6, 1),
                  "errors": sys.argv[6].strip() or None}))
PY
)")
done
python3 - "$load" "$SIZE" "$WORKERS" "$TLS" "${runs[@]}" <<'PY'
import json, statistics, sys
load, size, workers, tls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
runs = [json.loads(r) for r in sys.argv[5:]]
median = lambda key: round(statistics.median(r[key] for r in runs), 2)
print(json.dumps({"file_bytes": size, "workers": workers, "tls": tls, "load_average": load,
                  "median_requests_per_s": median("requests_per_s"),
                  "median_server_cores": median("server_cores"),
                  "median_cpu_us_per_request": median("cpu_us_per_request"), "runs": runs}))
PY
