#!/usr/bin/env bash
# URL-authentication figures on loopback: listener admissions per second through a local
# listener_add webhook (a small threaded Python service that admits everyone) with Redis
# statistics on, and what the Redis query adds to an admission: time from the request to
# the response head, p50 and p99, with Redis on and with Redis off. Prints one JSON line.
# Run by hand: bench/auth.sh [path/to/zorvik]   (needs redis-server and ffmpeg)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN="${1:-build/zorvik}"
REQUESTS="${REQUESTS:-2000}"
CONCURRENCY="${CONCURRENCY:-16}"
[ -x "$BIN" ] || { echo "no server binary at $BIN (make build)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_line() {  # file text
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "\"$2\" not seen in $1" >&2; exit 1
}

redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --requirepass bench --save "" \
  --appendonly no --dir "$work" --daemonize no --logfile "" > "$work/redis.out" 2>&1 &
pids+=($!)
wait_line "$work/redis.out" "Ready to accept connections"

python3 - > "$work/hook.out" 2>&1 <<'PY' &
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class Hook(BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200)
        self.send_header("icecast-auth-user", "1")
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = ThreadingHTTPServer(("127.0.0.1", 0), Hook)
server.daemon_threads = True
server.request_queue_size = 1024
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
PY
pids+=($!)
wait_line "$work/hook.out" "PORT"
hook_port=$(awk '/PORT/ {print $2}' "$work/hook.out")

# run NAME REDIS_XML: starts a server, a source, the load; prints the load's JSON.
run() {
  local name=$1 redis_xml=$2 port
  port=$(free_port)
  mkdir -p "$work/$name"
  cat > "$work/$name/zorvik.xml" <<XML
<icecast>
<hostname>127.0.0.1</hostname>
<limits><workers>2</workers></limits>
<paths><logdir>$work/$name</logdir><webroot>$PWD/web</webroot></paths>
<listen-socket><bind-address>127.0.0.1</bind-address><port>$port</port></listen-socket>
$redis_xml
<mount><mount-name>/live</mount-name><username>source</username><password>bench</password>
<authentication type="url"><option name="listener_add" value="http://127.0.0.1:$hook_port/add"/></authentication>
</mount>
</icecast>
XML
  "$BIN" -c "$work/$name/zorvik.xml" > "$work/$name/server.out" 2>&1 &
  local server=$!
  pids+=($server)
  wait_line "$work/$name/server.out" "Listening on"
  ffmpeg -nostdin -v error -re -f lavfi -i sine=f=440:r=44100 -ac 2 -c:a libmp3lame -b:a 64k \
    -content_type audio/mpeg -f mp3 "icecast://source:bench@127.0.0.1:$port/live" \
    > "$work/$name/ffmpeg.out" 2>&1 &
  pids+=($!)
  wait_line "$work/$name/server.out" "/live: Source connected"
  python3 - "$port" "$REQUESTS" "$CONCURRENCY" <<'PY'
import json, socket, sys, threading, time
port, total, conc = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
latencies, refused, lock = [], [0], threading.Lock()
left = [total]
def worker(n):
    while True:
        with lock:
            if left[0] == 0:
                return
            left[0] -= 1
        begin = time.monotonic()
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(f"GET /live HTTP/1.1\r\nHost: x\r\nUser-Agent: bench/{n}\r\n\r\n".encode())
        head = b""
        while b"\r\n" not in head:
            part = s.recv(4096)
            if not part:
                break
            head += part
        spent = time.monotonic() - begin
        s.close()
        with lock:
            latencies.append(spent)
            if b" 200 " not in head.split(b"\r\n")[0]:
                refused[0] += 1
start = time.monotonic()
threads = [threading.Thread(target=worker, args=(i,)) for i in range(conc)]
for t in threads: t.start()
for t in threads: t.join()
wall = time.monotonic() - start
latencies.sort()
pick = lambda q: round(latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000, 2)
print(json.dumps({"admissions_per_s": round(total / wall, 1), "p50_ms": pick(0.5),
                  "p99_ms": pick(0.99), "refused": refused[0]}))
PY
}

with=$(run redis "<redis><hostname>127.0.0.1</hostname><port>$redis_port</port><auth-password>bench</auth-password></redis>")
without=$(run plain "")
python3 - "$with" "$without" <<'PY'
import json, sys
on, off = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(json.dumps({"admissions_per_s_redis": on["admissions_per_s"],
                  "admissions_per_s_no_redis": off["admissions_per_s"],
                  "head_p50_ms_redis": on["p50_ms"], "head_p99_ms_redis": on["p99_ms"],
                  "head_p50_ms_no_redis": off["p50_ms"], "head_p99_ms_no_redis": off["p99_ms"],
                  "redis_added_p50_ms": round(on["p50_ms"] - off["p50_ms"], 2),
                  "redis_added_p99_ms": round(on["p99_ms"] - off["p99_ms"], 2),
                  "refused": on["refused"] + off["refused"]}))
PY
