#!/bin/bash
# Edge benchmark: how a station outgrows one machine. One origin instance with one 128 kbps MP3
# source, EDGES edge instances each relaying the origin's /live persistently, and LISTENERS
# listeners on every edge for SECONDS (bench/loadclient.c, one per edge). Prints one JSON line:
# per edge the load client's figures (listeners admitted and below 95% of the stream rate,
# median rate, time to first byte) with the edge's CPU seconds per wall second in steady state,
# its CPU per listener and its RSS; the origin's CPU per wall second while only the relays
# listen (before the edges' listeners come) and in steady state under the full load, which
# should be alike since the origin serves the relays alone; and how long the server processes
# waited for a processor (on a busy machine that share of a result is the machine's).
#
#   bench/edges.sh LISTENERS SECONDS   (ZORVIK_BIN, EDGES (3), WORKERS (2), RAMP may be set)
set -euo pipefail

LISTENERS=${1:-3000}
SECONDS_RUN=${2:-30}
EDGES=${EDGES:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${ZORVIK_BIN:-}" ]; then
    ZORVIK_BIN=$ROOT/build/zorvik
    [ -x "$ZORVIK_BIN" ] || ZORVIK_BIN=$ROOT/build-test/zorvik
fi
WORKERS=${WORKERS:-2}
RAMP=${RAMP:-2000}
RATE=16000
WORK=$(mktemp -d)
PIDS=()
[ -x "$ZORVIK_BIN" ] || { echo "no server binary at $ZORVIK_BIN" >&2; exit 1; }

cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ "${KEEP:-0}" = 1 ]; then echo "run directory kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -le "$((LISTENERS + 100))" ]; then
    echo "open-file limit $(ulimit -n) is too low for $LISTENERS listeners" >&2
    exit 1
fi
cc -O2 -Wall -o "$WORK/loadclient" "$ROOT/bench/loadclient.c" -lssl -lcrypto
sox -n -r 44100 -c 2 -b 16 "$WORK/tone.wav" synth 60 sine 200-2000 whitenoise vol 0.3
lame --quiet -b 128 "$WORK/tone.wav" "$WORK/tone.mp3"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# start_server NAME PORT EXTRA_XML: a server instance; its pid is appended to PIDS.
start_server() {
    local name=$1 port=$2 extra=$3
    mkdir -p "$WORK/$name-logs"
    cat > "$WORK/$name.xml" <<XML
<icecast>
<hostname>127.0.0.1</hostname>
<limits><workers>$WORKERS</workers></limits>
<paths><logdir>$WORK/$name-logs</logdir><webroot>$ROOT/web</webroot></paths>
<authentication><source-password>$SOURCE_PASSWORD</source-password></authentication>
<listen-socket><bind-address>127.0.0.1</bind-address><port>$port</port></listen-socket>
$extra
</icecast>
XML
    "$ZORVIK_BIN" -c "$WORK/$name.xml" > "$WORK/$name.out" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 100); do
        grep -q "Listening on" "$WORK/$name.out" 2>/dev/null && break
        sleep 0.1
    done
}
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
run_delay() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $2} END {print s + 0}'; }
sleep_until() {
    sleep "$(awk -v s="$1" -v o="$2" -v n="$(date +%s.%N)" \
        'BEGIN {d = s + o - n; print (d > 0 ? d : 0)}')"
}

SOURCE_PASSWORD=$(openssl rand -hex 12)
export SOURCE_PASSWORD
ORIGIN_PORT=$(free_port)
start_server origin "$ORIGIN_PORT" \
    "<mount><mount-name>/live</mount-name><username>source</username><password>$SOURCE_PASSWORD</password></mount>"
ORIGIN_PID=${PIDS[0]}
python3 -c "
import os, sys, time
sys.path.insert(0, '$ROOT/tests/e2e')
from listener_tools import SourceClient
data = open('$WORK/tone.mp3', 'rb').read()
SourceClient($ORIGIN_PORT, '/live', data, 'audio/mpeg', rate=$RATE,
             password=os.environ['SOURCE_PASSWORD'], loop=True,
             headers={'ice-bitrate': '128'}).connect().start()
while True:
    time.sleep(1)
" &
PIDS+=($!)
sleep 2

EDGE_PORTS=()
EDGE_PIDS=()
for i in $(seq "$EDGES"); do
    port=$(free_port)
    start_server "edge$i" "$port" \
        "<relay><local-mount>/live</local-mount><url>http://127.0.0.1:$ORIGIN_PORT/live</url></relay>"
    EDGE_PORTS+=("$port")
    EDGE_PIDS+=("${PIDS[-1]}")
done
for i in $(seq "$EDGES"); do
    for _ in $(seq 100); do
        grep -q "Relay connected" "$WORK/edge$i.out" 2>/dev/null && break
        sleep 0.1
    done
done
ticks=$(getconf CLK_TCK)

# The origin with only the relays listening.
sleep 2
base_cpu=$(cpu "$ORIGIN_PID")
base_start=$(date +%s.%N)
sleep 5
base_cpu_end=$(cpu "$ORIGIN_PID")
base_end=$(date +%s.%N)

start=$(date +%s.%N)
CLIENTS=()
for i in $(seq "$EDGES"); do
    "$WORK/loadclient" 127.0.0.1 "${EDGE_PORTS[$((i - 1))]}" /live "$LISTENERS" "$SECONDS_RUN" \
        "$RATE" "$RAMP" 0 0 > "$WORK/edge$i.client.json" &
    CLIENTS+=($!)
    PIDS+=($!)
done
# Steady state: from half the run to 95% of it, after every listener is in.
sleep_until "$start" "$(awk "BEGIN {print $SECONDS_RUN * 0.5}")"
mid=$(date +%s.%N)
origin_mid=$(cpu "$ORIGIN_PID")
origin_delay_mid=$(run_delay "$ORIGIN_PID")
edge_mid=()
edge_delay_mid=()
for pid in "${EDGE_PIDS[@]}"; do
    edge_mid+=("$(cpu "$pid")")
    edge_delay_mid+=("$(run_delay "$pid")")
done
sleep_until "$start" "$(awk "BEGIN {print $SECONDS_RUN * 0.95}")"
steady_end=$(date +%s.%N)
origin_end=$(cpu "$ORIGIN_PID")
origin_delay_end=$(run_delay "$ORIGIN_PID")
edge_end=()
edge_delay_end=()
edge_rss=()
for pid in "${EDGE_PIDS[@]}"; do
    edge_end+=("$(cpu "$pid")")
    edge_delay_end+=("$(run_delay "$pid")")
    edge_rss+=("$(rss "$pid")")
done
for pid in "${CLIENTS[@]}"; do wait "$pid"; done

python3 - "$WORK" <<PY
import json, os, sys
work = sys.argv[1]
ticks, window = $ticks, $steady_end - $mid
mids, ends = [$(IFS=,; echo "${edge_mid[*]}")], [$(IFS=,; echo "${edge_end[*]}")]
dmids, dends = [$(IFS=,; echo "${edge_delay_mid[*]}")], [$(IFS=,; echo "${edge_delay_end[*]}")]
rss = [$(IFS=,; echo "${edge_rss[*]}")]
edges = []
for i in range($EDGES):
    client = json.load(open(os.path.join(work, f"edge{i + 1}.client.json")))
    steady = (ends[i] - mids[i]) / ticks / window
    admitted = max(1, client["listeners_admitted"])
    client.update({
        "edge_cpu_per_wall_second_steady": round(steady, 3),
        "edge_cpu_us_per_listener_second": round(steady * 1e6 / admitted, 2),
        "edge_rss_kb_loaded": rss[i],
        "edge_wait_for_cpu_per_wall_second_steady": round((dends[i] - dmids[i]) / 1e9 / window, 3),
    })
    edges.append(client)
print(json.dumps({
    "edges": $EDGES, "listeners_per_edge": $LISTENERS, "seconds": $SECONDS_RUN,
    "workers": $WORKERS,
    "origin_cpu_per_wall_second_relays_only":
        round(($base_cpu_end - $base_cpu) / ticks / ($base_end - $base_start), 4),
    "origin_cpu_per_wall_second_steady": round(($origin_end - $origin_mid) / ticks / window, 4),
    "origin_wait_for_cpu_per_wall_second_steady":
        round(($origin_delay_end - $origin_delay_mid) / 1e9 / window, 3),
    "listeners_below_95pct": sum(e["listeners_below_95pct"] for e in edges),
    "per_edge": edges,
}))
PY
