#!/usr/bin/env bash
# HTTP front-end figures on loopback: keep-alive requests per second for a small reply (a
# playlist) and for a 404 page, and server memory per idle connection (10,000 connections
# that sent nothing). Prints one JSON line. Run by hand: bench/http.sh [path/to/zorvik]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_prepare "${1:-build/zorvik}"
DURATION="${DURATION:-5s}"
IDLE="${IDLE:-10000}"
cat > "$work/zorvik.xml" <<XML
<icecast>
<hostname>127.0.0.1</hostname>
<limits><workers>1</workers></limits>
<paths><logdir>$work/logs</logdir><webroot>$PWD/web</webroot></paths>
<listen-socket><bind-address>127.0.0.1</bind-address><port>$port</port></listen-socket>
</icecast>
XML
# Idle connections must outlive the measurement.
bench_start_server ZORVIK_REQUEST_TIMEOUT_MS=600000

rps() {
  wrk -t2 -c64 -d"$DURATION" -H "Connection: keep-alive" "http://127.0.0.1:$port$1" \
    | awk '/Requests\/sec:/ {print $2}'
}
small=$(rps /live/listen.m3u)
notfound=$(rps /missing-page)

idle=$(PYTHONPATH=bench python3 - "$server" "$port" "$IDLE" <<'PY'
import socket, sys, time
from benchmem import rss_kib
pid, port, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
time.sleep(0.5)
before = rss_kib(pid)
held = []
for _ in range(count):
    held.append(socket.create_connection(("127.0.0.1", port)))
time.sleep(1.0)
after = rss_kib(pid)
print(round((after - before) * 1024 / count))
for s in held:
    s.close()
PY
)
printf '{"small_reply_keepalive_rps": %s, "not_found_keepalive_rps": %s, "idle_connections": %s, "bytes_per_idle_connection": %s}\n' \
  "${small:-null}" "${notfound:-null}" "$IDLE" "${idle:-null}"
