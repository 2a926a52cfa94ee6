#!/usr/bin/env bash
# A long midroll ad list and the rest of the server, on loopback: one paced 128 kbps MP3
# source on /m with LISTENERS listeners; a title with the ad marker makes the mount's midroll
# webhook answer an ad list of ENTRIES ads (VIA=manage: an administrator posts it instead,
# which the 1 MiB body limit caps at some 8,000 entries) naming DISTINCT different URLs
# (ENTRIES / DISTINCT entries each) of an origin that answers each request after DELAY_MS with
# a file of AD_BYTES. For WATCH seconds after the list goes out:
#  - other requests: GET /m/listen.m3u on a new connection every 50 ms (so they land on every
#    worker); their latency (maximum, 99th percentile) and how many took over 100 ms or failed;
#  - the server's open descriptors and resident memory, sampled every 100 ms (before the post,
#    the highest, and settled at the end), and the requests the origin received.
# Prints one JSON line. Run by hand:
#   bench/midroll_list.sh [path/to/zorvik]   (ENTRIES, DISTINCT, DELAY_MS, AD_BYTES, LISTENERS,
#                                             WORKERS, WATCH, VIA may be set)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/zorvik}
[ -x "$BIN" ] || BIN=$ROOT/build-test/zorvik
ENTRIES=${ENTRIES:-10000}
DISTINCT=${DISTINCT:-$ENTRIES}
DELAY_MS=${DELAY_MS:-2000}
AD_BYTES=${AD_BYTES:-200000}
LISTENERS=${LISTENERS:-20}
WORKERS=${WORKERS:-2}
WATCH=${WATCH:-30}
VIA=${VIA:-webhook}
RATE=16000
cd "$ROOT"
. bench/common.sh
bench_prepare "$BIN"
PIDS=()
stop_helpers() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    bench_cleanup
}
trap stop_helpers EXIT

cc -O2 -Wall -o "$work/loadclient" bench/loadclient.c -lssl -lcrypto
sox -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth 30 sine 200-2000 whitenoise vol 0.3
lame --quiet -b 128 "$work/tone.wav" "$work/tone.mp3"
mkdir -p "$work/ads" "$work/logs/adcache"
head -c "$AD_BYTES" /dev/urandom > "$work/ads/ad.mp3"
PASSWORD=$(openssl rand -hex 12)

python3 tests/peers/ad_peer.py --record "$work/peer.jsonl" --root "$work/ads" \
    > "$work/peer.out" 2>&1 &
PIDS+=("$!")
for _ in $(seq 100); do grep -q "^PORT" "$work/peer.out" && break; sleep 0.1; done
PEER_PORT=$(awk '/^PORT/ {print $2}' "$work/peer.out")

# The ad list, and the midroll webhook that answers it.
python3 - "$PEER_PORT" "$ENTRIES" "$DISTINCT" "$DELAY_MS" "$work/list.json" <<'PY'
import json, sys
peer, entries, distinct, delay = (int(a) for a in sys.argv[1:5])
ads = [{"url": f"http://127.0.0.1:{peer}/file/{delay}/ad.mp3?n={i % distinct}",
        "duration_msec": 1000} for i in range(entries)]
open(sys.argv[5], "w").write(json.dumps({"ads": ads}))
PY
python3 - "$work/list.json" > "$work/hook.out" 2>&1 <<'PY' &
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer
body = open(sys.argv[1], "rb").read()
class Hook(BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = HTTPServer(("127.0.0.1", 0), Hook)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
PY
PIDS+=("$!")
for _ in $(seq 100); do grep -q "^PORT" "$work/hook.out" && break; sleep 0.1; done
HOOK_PORT=$(awk '/^PORT/ {print $2}' "$work/hook.out")

{
    echo "<icecast><hostname>127.0.0.1</hostname>"
    echo "<limits><workers>$WORKERS</workers></limits>"
    echo "<paths><logdir>$work/logs</logdir><webroot>$ROOT/web</webroot>"
    echo "<adcache>$work/logs/adcache</adcache></paths>"
    echo "<listen-socket><bind-address>127.0.0.1</bind-address><port>$port</port></listen-socket>"
    echo "<mount><mount-name>/m</mount-name><username>source</username><password>$PASSWORD</password>"
    echo "<midroll-webhook>http://127.0.0.1:$HOOK_PORT/midroll</midroll-webhook></mount>"
    echo "</icecast>"
} > "$work/zorvik.xml"
bench_start_server

python3 - "$ROOT" "$port" "$PASSWORD" "$work/tone.mp3" "$RATE" > "$work/source.out" 2>&1 <<'PY' &
import sys, time
root, port, password, audio, rate = sys.argv[1:6]
sys.path.insert(0, root + "/tests/e2e")
from listener_tools import SourceClient
SourceClient(int(port), "/m", open(audio, "rb").read(), "audio/mpeg", rate=int(rate),
             password=password, loop=True, burst=64000).connect().start()
print("SOURCE UP", flush=True)
while True:
    time.sleep(1)
PY
PIDS+=("$!")
for _ in $(seq 100); do grep -q "SOURCE UP" "$work/source.out" && break; sleep 0.1; done
"$work/loadclient" 127.0.0.1 "$port" /m "$LISTENERS" $((WATCH + 30)) "$RATE" 1000 \
    > /dev/null 2>&1 &
PIDS+=("$!")
sleep 3

python3 - "$port" "$PASSWORD" "$server" "$ENTRIES" "$DISTINCT" "$DELAY_MS" "$WATCH" "$work" \
    "$ROOT" "$VIA" <<'PY'
import json, os, socket, subprocess, sys, threading, time, urllib.parse
password, work, root, via = sys.argv[2], sys.argv[8], sys.argv[9], sys.argv[10]
port, pid, entries, distinct, delay, watch = (int(sys.argv[i]) for i in (1, *range(3, 8)))
sys.path.insert(0, root + "/bench")
from benchmem import rss_kib, settled_rss_kib

def fds():
    return len(os.listdir(f"/proc/{pid}/fd"))

form = os.path.join(work, "form")
with open(form, "w") as f:
    f.write("action=midroll&json=" + urllib.parse.quote(open(os.path.join(work, "list.json")).read()))
if via == "manage":
    post = ["--data", f"@{form}", f"http://127.0.0.1:{port}/m/manage"]
else:
    query = urllib.parse.urlencode({"mount": "/m", "mode": "updinfo",
                                    "song": f"Break VMAD{entries * 1000}"})
    post = [f"http://127.0.0.1:{port}/admin/metadata?{query}"]

stop = threading.Event()
latencies, failures = [], [0]
samples = []

def poll():
    request = b"GET /m/listen.m3u HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"
    while not stop.is_set():
        begin = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(request)
                while s.recv(65536):
                    pass
            latencies.append((time.monotonic() - begin) * 1000)
        except OSError:
            failures[0] += 1
        time.sleep(max(0.0, 0.05 - (time.monotonic() - begin)))

def sample():
    while not stop.is_set():
        try:
            samples.append((fds(), rss_kib(pid)))
        except OSError:
            pass
        time.sleep(0.1)

fds_before, rss_before = fds(), rss_kib(pid)
threads = [threading.Thread(target=poll), threading.Thread(target=sample)]
for t in threads:
    t.start()
begin = time.monotonic()
out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                      f"source:{password}", *post], capture_output=True, text=True)
post_ms = (time.monotonic() - begin) * 1000
time.sleep(watch)
stop.set()
for t in threads:
    t.join()
latencies.sort()
try:
    with open(os.path.join(work, "peer.jsonl")) as f:
        peer_requests = sum(1 for _ in f)
except FileNotFoundError:
    peer_requests = 0
print(json.dumps({
    "entries": entries, "distinct": distinct, "delay_ms": delay, "via": via,
    "post_status": out.stdout, "post_ms": round(post_ms, 1),
    "other_requests": len(latencies), "other_failed": failures[0],
    "other_over_100ms": sum(1 for l in latencies if l > 100),
    "other_max_ms": round(latencies[-1], 1) if latencies else None,
    "other_p99_ms": round(latencies[int(len(latencies) * 0.99) - 1], 1) if latencies else None,
    "fds_before": fds_before, "fds_max": max(s[0] for s in samples),
    "rss_before_kib": rss_before, "rss_max_kib": max(s[1] for s in samples),
    "rss_settled_kib": settled_rss_kib(pid), "origin_requests": peer_requests,
}))
PY
