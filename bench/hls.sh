#!/usr/bin/env bash
# HLS figures on loopback: PLAYERS (default 2000) HLS players on one MP3 mount fed by ffmpeg
# in real time. Each player fetches the master playlist once, then polls the media playlist
# with its lsid every target duration on a kept-alive connection and fetches each new segment
# once. Prints one JSON line: requests per second served, server CPU per player, playlist
# latency (p50/p99), server RSS, listeners the server counted. Run by hand:
#   bench/hls.sh [path/to/zorvik]   (PLAYERS=, DURATION= seconds, WORKERS=, CLIENTS= processes)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN="${1:-build/zorvik}"
PLAYERS="${PLAYERS:-2000}"
DURATION="${DURATION:-60}"
WORKERS="${WORKERS:-2}"
[ -x "$BIN" ] || { echo "no server binary at $BIN (make build)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/logs" "$work/web"
cat > "$work/zorvik.xml" <<XML
<icecast>
<hostname>127.0.0.1</hostname>
<limits><workers>$WORKERS</workers></limits>
<authentication><admin-password>bench-admin</admin-password></authentication>
<paths><logdir>$work/logs</logdir><webroot>$work/web</webroot></paths>
<listen-socket><bind-address>127.0.0.1</bind-address><port>$port</port></listen-socket>
<mount><mount-name>/live</mount-name><username>source</username><password>bench-pw</password>
<hls><enabled>1</enabled></hls></mount>
</icecast>
XML
"$BIN" -c "$work/zorvik.xml" > "$work/server.out" 2>&1 &
server=$!
source_pid=""
cleanup() {
  [ -n "$source_pid" ] && kill "$source_pid" 2>/dev/null || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do
  grep -q "Listening on" "$work/server.out" && break
  sleep 0.1
done

ffmpeg -nostdin -v error -re -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -c:a libmp3lame -b:a 128k -content_type audio/mpeg -f mp3 \
  "icecast://source:bench-pw@127.0.0.1:$port/live" > "$work/ffmpeg.out" 2>&1 &
source_pid=$!

python3 - "$server" "$port" "$PLAYERS" "$DURATION" <<'PY'
import asyncio, json, os, random, re, sys, time, urllib.request

pid, port, players, duration = (int(a) for a in sys.argv[1:5])
HOST = "127.0.0.1"

def cpu_seconds():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100.0  # utime + stime, in clock ticks

def rss_kib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

# Wait until the mount has a few segments listed.
deadline = time.monotonic() + 90
while True:
    try:
        master = urllib.request.urlopen(f"http://{HOST}:{port}/live/hls.m3u8", timeout=5).read()
        lsid = re.search(rb"lsid=(\d+)", master).group(1).decode()
        media = urllib.request.urlopen(
            f"http://{HOST}:{port}/live/hls.m3u8?lsid={lsid}", timeout=5).read()
        if media.count(b"#EXTINF") >= 2:
            break
    except Exception:
        pass
    if time.monotonic() > deadline:
        sys.exit("no HLS segments after 90 s")
    time.sleep(1)

CLIENTS = int(os.environ.get("CLIENTS", "4"))  # one event loop cannot keep up with 2,000

def run_players(count, conn):
    """One client process: `count` players; sends its counts and latencies back."""
    stats = {"requests": 0, "playlists": 0, "segments": 0, "segment_bytes": 0, "errors": 0}
    latencies = []
    state = {"measuring": False}

    async def request(reader, writer, path):
        writer.write(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: keep-alive\r\n\r\n"
                     .encode())
        head = await reader.readuntil(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
        body = await reader.readexactly(length)
        return status, body

    async def player(start_delay):
        await asyncio.sleep(start_delay)
        seen = None
        path = None
        while True:
            try:
                reader, writer = await asyncio.open_connection(HOST, port)
                if path is None:
                    _, body = await request(reader, writer, "/live/hls.m3u8")
                    lsid = re.search(rb"lsid=(\d+)", body).group(1).decode()
                    path = "/live/hls.m3u8?lsid=" + lsid
                while True:
                    t0 = time.monotonic()
                    status, body = await request(reader, writer, path)
                    took = time.monotonic() - t0
                    target = 6
                    if status == 200:
                        target = int(re.search(rb"#EXT-X-TARGETDURATION:(\d+)", body).group(1))
                    if state["measuring"]:
                        latencies.append(took)
                        stats["requests"] += 1
                        stats["playlists"] += 1
                    urls = re.findall(rb"\n(http://\S+)", body)
                    if seen is None:
                        # A player starts at the live edge: the newest segment only.
                        seen = set(urls[:-1])
                    for url in urls:
                        if url in seen:
                            continue
                        seen.add(url)
                        segment = "/" + url.decode().split("/", 3)[3]
                        _, data = await request(reader, writer, segment)
                        if state["measuring"]:
                            stats["requests"] += 1
                            stats["segments"] += 1
                            stats["segment_bytes"] += len(data)
                    await asyncio.sleep(max(0.0, target - (time.monotonic() - t0)))
            except (OSError, asyncio.IncompleteReadError, AttributeError, ValueError) as e:
                stats["errors"] += 1
                stats["last_error"] = repr(e)
                await asyncio.sleep(1)

    loop = asyncio.new_event_loop()
    # The pipe is read without blocking the loop.
    async def wait_pipe():
        while not conn.poll():
            await asyncio.sleep(0.1)
    async def driver():
        tasks = [asyncio.create_task(player(random.uniform(0, 6))) for _ in range(count)]
        await wait_pipe(); conn.recv()
        state["measuring"] = True
        await wait_pipe(); conn.recv()
        state["measuring"] = False
        conn.send((stats, latencies))
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
    loop.run_until_complete(driver())

import multiprocessing
pipes, procs = [], []
for i in range(CLIENTS):
    mine, theirs = multiprocessing.Pipe()
    share = players // CLIENTS + (1 if i < players % CLIENTS else 0)
    p = multiprocessing.Process(target=run_players, args=(share, theirs), daemon=True)
    p.start()
    pipes.append(mine)
    procs.append(p)
time.sleep(10)  # every player has started and fetched its first segment
for c in pipes:
    c.send("start")
cpu0, t0 = cpu_seconds(), time.monotonic()
time.sleep(duration)
cpu1, t1 = cpu_seconds(), time.monotonic()
for c in pipes:
    c.send("stop")
rss = rss_kib()
stats = {"requests": 0, "playlists": 0, "segments": 0, "segment_bytes": 0, "errors": 0}
latencies = []
last_error = None
for c in pipes:
    s, l = c.recv()
    for k in stats:
        stats[k] += s[k]
    last_error = s.get("last_error", last_error)
    latencies += l
for p in procs:
    p.join(10)
wall = t1 - t0
latencies.sort()
pick = lambda q: round(latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000, 2) \
    if latencies else None
cpu_per_s = (cpu1 - cpu0) / wall
print(json.dumps({
    "players": players,
    "seconds": round(wall, 1),
    "requests_per_s": round(stats["requests"] / wall, 1),
    "playlists_per_s": round(stats["playlists"] / wall, 1),
    "segments_per_s": round(stats["segments"] / wall, 1),
    "segment_mbit_per_s": round(stats["segment_bytes"] * 8 / wall / 1e6, 1),
    "server_cpu_s_per_s": round(cpu_per_s, 3),
    "server_cpu_us_per_player_s": round(cpu_per_s / players * 1e6, 1),
    "playlist_latency_p50_ms": pick(0.50),
    "playlist_latency_p99_ms": pick(0.99),
    "server_rss_kib": rss,
    "client_errors": stats["errors"],
    "last_client_error": last_error,
}))

PY
