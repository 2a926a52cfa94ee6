#!/usr/bin/env bash
# Server memory through waves of sources: WAVES waves (default 3) of SOURCES sources (default
# 2000), each on a mount of its own, each sending BYTES of MP3 (default 200000, more than its
# ring holds) and staying connected until the whole wave is in; then all of them leave.
# Resident memory at the start, with each wave connected, and once each wave's sources have
# all disconnected and the memory has stopped falling. Prints one JSON line.
# Run by hand: bench/source_waves.sh [path/to/zorvik]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_prepare "${1:-build/zorvik}"
SOURCES="${SOURCES:-2000}"
WAVES="${WAVES:-3}"
BYTES="${BYTES:-200000}"
WORKERS="${WORKERS:-2}"
password=$(openssl rand -hex 12)
cat > "$work/zorvik.xml" <<XML
<icecast>
<hostname>127.0.0.1</hostname>
<limits><workers>$WORKERS</workers></limits>
<paths><logdir>$work/logs</logdir><webroot>$PWD/web</webroot></paths>
<authentication><source-password>$password</source-password></authentication>
<listen-socket><bind-address>127.0.0.1</bind-address><port>$port</port></listen-socket>
</icecast>
XML
ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=30" -b:a 128k "$work/tone.mp3"
bench_start_server

PYTHONPATH=bench python3 - "$server" "$port" "$password" "$work" "$SOURCES" "$WAVES" "$BYTES" <<'PY'
import base64, json, socket, sys, time
from benchmem import rss_kib, settled_rss_kib
pid, port, password, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
sources, waves, size = (int(a) for a in sys.argv[5:8])
audio = open(f"{work}/tone.mp3", "rb").read()[:size]
auth = base64.b64encode(f"source:{password}".encode()).decode()

def server_lines(text):
    with open(f"{work}/server.out", errors="replace") as f:
        return sum(text in line for line in f)

def wait_lines(text, count, patience=120):
    deadline = time.monotonic() + patience
    while server_lines(text) < count and time.monotonic() < deadline:
        time.sleep(0.2)
    return server_lines(text)

result = {"sources_per_wave": sources, "bytes_per_source": len(audio), "rss_start_kib": settled_rss_kib(pid)}
for wave in range(1, waves + 1):
    held = []
    for i in range(sources):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(f"SOURCE /wave{wave}/m{i} HTTP/1.0\r\nAuthorization: Basic {auth}\r\n"
                  "Content-Type: audio/mpeg\r\n\r\n".encode())
        s.recv(100)
        s.sendall(audio)
        held.append(s)
    wait_lines("Source connected", wave * sources)
    time.sleep(2.0)
    result[f"wave{wave}_connected_rss_kib"] = rss_kib(pid)
    for s in held:
        s.close()
    result[f"wave{wave}_disconnected"] = wait_lines("Source disconnected", wave * sources)
    result[f"wave{wave}_after_rss_kib"] = settled_rss_kib(pid)
# Against the fresh start, and against the end of the first wave: the first wave also makes
# lasting things resident (the log's message queue, which its connect and disconnect lines
# fill), later waves show whether memory keeps growing.
start, first = result["rss_start_kib"], result["wave1_after_rss_kib"]
last = result[f"wave{waves}_after_rss_kib"]
result["after_last_wave_vs_start_pct"] = round(100.0 * (last - start) / start, 1)
result["after_last_wave_vs_first_wave_pct"] = round(100.0 * (last - first) / first, 1)
print(json.dumps(result))
PY
