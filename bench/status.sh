#!/usr/bin/env bash
# Status document figures on loopback with MOUNTS sources (paced 128 kbps MP3) and LISTENERS
# listeners spread over them:
#  - /status-json.xsl keep-alive requests per second (wrk, 2 threads, 16 connections), and the
#    size of the document;
#  - the admission latency of new listeners (connect to the end of the reply head, one at a
#    time, median / 95th percentile / maximum in milliseconds), first without status requests,
#    then while /status-json.xsl is polled at POLL_RATE requests per second.
# Prints one JSON line. Run by hand on a quiet machine if the figures are to mean anything:
#   bench/status.sh [path/to/zorvik]   (MOUNTS, LISTENERS, WORKERS, DURATION, POLL_RATE,
#                                        ADMISSIONS may be set)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/zorvik}
[ -x "$BIN" ] || BIN=$ROOT/build-test/zorvik
[ -x "$BIN" ] || { echo "no server binary (make build)" >&2; exit 1; }
MOUNTS=${MOUNTS:-100}
LISTENERS=${LISTENERS:-10000}
WORKERS=${WORKERS:-2}
DURATION=${DURATION:-10s}
POLL_RATE=${POLL_RATE:-200}
ADMISSIONS=${ADMISSIONS:-300}
RATE=16000
PER_MOUNT=$(( (LISTENERS + MOUNTS - 1) / MOUNTS ))
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -le "$((LISTENERS + 1000))" ]; then
    echo "open-file limit $(ulimit -n) is too low for $LISTENERS listeners" >&2
    exit 1
fi

WORK=$(mktemp -d)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

cc -O2 -Wall -o "$WORK/loadclient" "$ROOT/bench/loadclient.c" -lssl -lcrypto
sox -n -r 44100 -c 2 -b 16 "$WORK/tone.wav" synth 30 sine 200-2000 whitenoise vol 0.3
lame --quiet -b 128 "$WORK/tone.wav" "$WORK/tone.mp3"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
PASSWORD=$(openssl rand -hex 12)
mkdir -p "$WORK/logs"
{
    echo "<icecast><hostname>127.0.0.1</hostname>"
    echo "<limits><workers>$WORKERS</workers><clients>$((LISTENERS * 2))</clients></limits>"
    echo "<paths><logdir>$WORK/logs</logdir><webroot>$ROOT/web</webroot></paths>"
    echo "<emulation><icecast-status-page>1</icecast-status-page></emulation>"
    echo "<listen-socket><bind-address>127.0.0.1</bind-address><port>$PORT</port></listen-socket>"
    echo "<mount><mount-name>/*</mount-name><username>source</username><password>$PASSWORD</password></mount>"
    echo "</icecast>"
} > "$WORK/zorvik.xml"
"$BIN" -c "$WORK/zorvik.xml" > "$WORK/server.out" 2>&1 &
SERVER=$!
PIDS+=("$SERVER")
for _ in $(seq 100); do
    grep -q "Listening on" "$WORK/server.out" && break
    sleep 0.1
done

# The sources: one process, one paced thread per mount, each with a title.
python3 - "$ROOT" "$PORT" "$PASSWORD" "$WORK/tone.mp3" "$MOUNTS" "$RATE" > "$WORK/sources.out" 2>&1 <<'PY' &
import sys, time, urllib.request, base64
root, port, password, audio, mounts, rate = sys.argv[1:7]
sys.path.insert(0, root + "/tests/e2e")
from listener_tools import SourceClient
data = open(audio, "rb").read()
auth = base64.b64encode(f"source:{password}".encode()).decode()
for i in range(int(mounts)):
    SourceClient(int(port), f"/m{i:03d}", data, "audio/mpeg", rate=int(rate), password=password,
                 loop=True, headers={"ice-name": f"Station {i}", "ice-genre": "Test"}).connect().start()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/admin/metadata?mount=/m{i:03d}"
                                 f"&mode=updinfo&song=Artist+{i}+-+Song", headers={"Authorization": "Basic " + auth})
    urllib.request.urlopen(req).read()
print("SOURCES UP", flush=True)
while True:
    time.sleep(1)
PY
PIDS+=("$!")
for _ in $(seq 600); do
    grep -q "SOURCES UP" "$WORK/sources.out" && break
    sleep 0.1
done
grep -q "SOURCES UP" "$WORK/sources.out" || { cat "$WORK/sources.out" >&2; exit 1; }

# The listeners: one load client per mount, held for the whole run.
for i in $(seq 0 $((MOUNTS - 1))); do
    "$WORK/loadclient" 127.0.0.1 "$PORT" "$(printf '/m%03d' "$i")" "$PER_MOUNT" 100000 "$RATE" \
        2000 > /dev/null 2>&1 &
    PIDS+=("$!")
done
python3 - "$PORT" "$((PER_MOUNT * MOUNTS))" <<'PY'
import json, sys, time, urllib.request
port, want = int(sys.argv[1]), int(sys.argv[2])
end = time.monotonic() + 300
while time.monotonic() < end:
    doc = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/status-json.xsl"))
    if sum(s["listeners"] for s in doc["icestats"]["source"]) >= want:
        sys.exit(0)
    time.sleep(0.5)
sys.exit("listeners did not all connect")
PY

DOC_BYTES=$(curl -s "http://127.0.0.1:$PORT/status-json.xsl" | wc -c)
RPS=$(wrk -t2 -c16 -d"$DURATION" -H "Connection: keep-alive" \
    "http://127.0.0.1:$PORT/status-json.xsl" | awk '/Requests\/sec:/ {print $2}')

# Admission latency of ADMISSIONS new listeners, without and with polling.
cat > "$WORK/admit.py" <<'PY'
import json, socket, statistics, sys, threading, time
root, port, count, poll_rate, mounts = sys.argv[1], *(int(a) for a in sys.argv[2:6])
sys.path.insert(0, root + "/tests/e2e")
from listener_tools import read_head
stop = threading.Event()
polled = [0]

def poll():
    s = socket.create_connection(("127.0.0.1", port))
    request = b"GET /status-json.xsl HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
    begin = time.monotonic()
    while not stop.is_set():
        s.sendall(request)
        _, headers, body = read_head(s)
        while len(body) < int(headers["content-length"]):
            body += s.recv(65536)
        polled[0] += 1
        ahead = polled[0] / poll_rate - (time.monotonic() - begin)
        if ahead > 0:
            time.sleep(ahead)

if poll_rate:
    threading.Thread(target=poll, daemon=True).start()
    time.sleep(1)
times = []
begin = time.monotonic()
for i in range(count):
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /m{i % mounts:03d} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    read_head(s)
    times.append((time.monotonic() - start) * 1000)
    s.close()
elapsed = time.monotonic() - begin
stop.set()
times.sort()
print(json.dumps({"median_ms": round(statistics.median(times), 3),
                  "p95_ms": round(times[int(len(times) * 0.95) - 1], 3),
                  "max_ms": round(times[-1], 3),
                  "poll_rate_achieved": round(polled[0] / (elapsed + 1), 1) if poll_rate else 0}))
PY
QUIET=$(python3 "$WORK/admit.py" "$ROOT" "$PORT" "$ADMISSIONS" 0 "$MOUNTS")
POLLED=$(python3 "$WORK/admit.py" "$ROOT" "$PORT" "$ADMISSIONS" "$POLL_RATE" "$MOUNTS")
RSS=$(awk '/VmRSS/ {print $2}' "/proc/$SERVER/status")

echo "{\"mounts\": $MOUNTS, \"listeners\": $((PER_MOUNT * MOUNTS)), \"workers\": $WORKERS," \
     "\"status_json_bytes\": $DOC_BYTES, \"status_json_requests_per_second\": $RPS," \
     "\"admission_without_polling\": $QUIET, \"admission_polled_at_${POLL_RATE}_per_second\": $POLLED," \
     "\"server_rss_kb\": $RSS}"
