#!/bin/bash
# Fan-out benchmark: one 128 kbps MP3 source, LISTENERS listeners on loopback for SECONDS.
# Prints one JSON line: listeners admitted and below 95% of the stream rate, server CPU seconds
# per wall second (whole run, and steady state after the ramp), server RSS before the listeners
# and at full load, median time to first byte.
#
# With SLOW_FRACTION (e.g. 0.1) that share of the listeners reads at half the stream rate and
# stays connected; the normal and the slow listeners are then reported apart.
#
#   bench/fanout.sh LISTENERS SECONDS        (ZORVIK_BIN, WORKERS, SLOW_FRACTION may be set)
set -euo pipefail

LISTENERS=${1:-1000}
SECONDS_RUN=${2:-30}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${ZORVIK_BIN:-$ROOT/build-test/zorvik}
WORKERS=${WORKERS:-2}
SLOW_FRACTION=${SLOW_FRACTION:-0}
RAMP=1000
# A fresh source password per run; it reaches the source client through its environment, not
# its command line.
SOURCE_PASSWORD=$(openssl rand -hex 12)
export SOURCE_PASSWORD
RATE=16000
WORK=$(mktemp -d)
SERVER_PID=""
SOURCE_PID=""

cleanup() {
    [ -n "$SOURCE_PID" ] && kill "$SOURCE_PID" 2>/dev/null || true
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

ulimit -n "$(ulimit -Hn)"
cc -O2 -Wall -o "$WORK/loadclient" "$ROOT/bench/loadclient.c"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$WORK/logs"
cat > "$WORK/zorvik.xml" <<XML
<icecast>
<hostname>127.0.0.1</hostname>
<limits><workers>$WORKERS</workers></limits>
<paths><logdir>$WORK/logs</logdir><webroot>$ROOT/web</webroot></paths>
<authentication><source-password>$SOURCE_PASSWORD</source-password></authentication>
<listen-socket><bind-address>127.0.0.1</bind-address><port>$PORT</port></listen-socket>
<mount><mount-name>/live</mount-name><username>source</username><password>$SOURCE_PASSWORD</password></mount>
</icecast>
XML

"$BIN" -c "$WORK/zorvik.xml" > "$WORK/server.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do
    grep -q "Listening on" "$WORK/server.out" 2>/dev/null && break
    sleep 0.1
done

sox -n -r 44100 -c 2 -b 16 "$WORK/tone.wav" synth 60 sine 200-2000 whitenoise vol 0.3
lame --quiet -b 128 "$WORK/tone.wav" "$WORK/tone.mp3"

python3 -c "
import os, sys, time
sys.path.insert(0, '$ROOT/tests/e2e')
from listener_tools import SourceClient
data = open('$WORK/tone.mp3', 'rb').read()
s = SourceClient($PORT, '/live', data, 'audio/mpeg', rate=$RATE, password=os.environ['SOURCE_PASSWORD'], loop=True,
                 headers={'ice-bitrate': '128'}).connect().start()
while True:
    time.sleep(1)
" &
SOURCE_PID=$!
sleep 4

TICKS=$(getconf CLK_TCK)
rss() { awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$SERVER_PID/stat"; }

RSS_BEFORE=$(rss)
CPU_BEFORE=$(cpu)
START=$(date +%s.%N)
"$WORK/loadclient" 127.0.0.1 "$PORT" /live "$LISTENERS" "$SECONDS_RUN" "$RATE" "$RAMP" \
    "$SLOW_FRACTION" > "$WORK/client.json" &
CLIENT_PID=$!
# Steady state: the second half of the run, after every listener is in and has had its
# start-up burst of buffered audio.
sleep "$(python3 -c "print($SECONDS_RUN * 0.5)")"
CPU_MID=$(cpu)
MID=$(date +%s.%N)
sleep "$(python3 -c "print($SECONDS_RUN * 0.3)")"
RSS_LOADED=$(rss)
sleep "$(python3 -c "print($SECONDS_RUN * 0.15)")"
CPU_STEADY_END=$(cpu)
STEADY_END=$(date +%s.%N)
wait "$CLIENT_PID"
CPU_AFTER=$(cpu)
END=$(date +%s.%N)

python3 - "$WORK/client.json" <<PY
import json, sys
client = json.load(open(sys.argv[1]))
wall = $END - $START
client.update({
    "server_cpu_per_wall_second": round(($CPU_AFTER - $CPU_BEFORE) / $TICKS / wall, 3),
    "server_cpu_per_wall_second_steady":
        round(($CPU_STEADY_END - $CPU_MID) / $TICKS / ($STEADY_END - $MID), 3),
    "server_rss_kb_before": $RSS_BEFORE,
    "server_rss_kb_loaded": $RSS_LOADED,
    "rss_growth_kb_per_listener": round(($RSS_LOADED - $RSS_BEFORE) / max(1, client["listeners_admitted"]), 2),
    "seconds": $SECONDS_RUN,
})
print(json.dumps(client))
PY
