#!/bin/bash
# Fan-out benchmark: one 128 kbps MP3 source, LISTENERS listeners on loopback for SECONDS, run
# twice back to back with the same load client and settings: against the server ("ours") and
# against bench/floor.c ("floor"), a bare epoll loop that only makes the paced writes. Prints one
# JSON line: each run's figures (listeners admitted and below 95% of the stream rate, server CPU
# seconds per wall second for the whole run and in steady state after the ramp, CPU per
# listener, RSS before the listeners and at full load, RSS growth per listener, median time to
# first byte, seconds per second the server's threads waited for a processor, and with `perf`
# at hand its write calls per listener-second and CPU per write call) and `cpu_ratio`, ours over
# the floor in steady state (`cpu_ratio_per_write` at equal work). The machine's share of a
# result shows in that wait: a run whose server waited for a processor much of the time says
# little about the server.
#
# SLOW_FRACTION (e.g. 0.1): that share of the listeners reads at half the stream rate and stays
# connected; the normal and the slow listeners are then reported apart.
# TLS=1: the listeners connect to a TLS listen socket (a test certificate made for the run);
# the floor then writes through OpenSSL too, and two more runs over plain TCP (ours and the
# floor) give `tls_cpu_per_listener_vs_plain`, `tls_rss_per_listener_vs_plain` and `per_listener`:
# CPU microseconds per listener-second and RSS growth per listener of TLS and plain listeners,
# ours beside the floor's.
#
# FLOOR_BURST_BYTES: the floor also sends each listener that many bytes at once after its head,
# as the server sends its start-up burst (about 85,000 bytes with the 128 kB ring); 0 by default.
# PROFILE: a shell command run at the start of each run's steady window, with the server's pid
# in $SERVER_PID and the run's name (ours, floor, ours_plain) in $RUN_NAME, e.g.
#   PROFILE='perf record -F 999 -g -p $SERVER_PID -o /tmp/$RUN_NAME.perf -- sleep 10'
# (a profiled run's CPU figures are not for comparison). KEEP=1 keeps the run's directory (server
# logs and configuration) and names it on stderr.
#
#   bench/fanout.sh LISTENERS SECONDS   (ZORVIK_BIN, WORKERS, SLOW_FRACTION, TLS, RAMP may be set)
set -euo pipefail

LISTENERS=${1:-1000}
SECONDS_RUN=${2:-30}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${ZORVIK_BIN:-}" ]; then
    ZORVIK_BIN=$ROOT/build/zorvik
    [ -x "$ZORVIK_BIN" ] || ZORVIK_BIN=$ROOT/build-test/zorvik
fi
WORKERS=${WORKERS:-2}
SLOW_FRACTION=${SLOW_FRACTION:-0}
TLS=${TLS:-0}
RAMP=${RAMP:-2000}
RATE=16000
WORK=$(mktemp -d)
SERVER_PID=""
SOURCE_PID=""
CLIENT_PID=""
PROFILE_PID=""
[ -x "$ZORVIK_BIN" ] || { echo "no server binary at $ZORVIK_BIN" >&2; exit 1; }

stop_run() {
    for pid in "$PROFILE_PID" "$CLIENT_PID" "$SOURCE_PID" "$SERVER_PID"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
    for pid in "$PROFILE_PID" "$CLIENT_PID" "$SOURCE_PID" "$SERVER_PID"; do
        [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
    done
    PROFILE_PID="" CLIENT_PID="" SOURCE_PID="" SERVER_PID=""
}
cleanup() {
    stop_run
    if [ "${KEEP:-0}" = 1 ]; then
        echo "run directory kept: $WORK" >&2
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT

# Enough descriptors for tens of thousands of listeners, here and in what this starts.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -le "$((LISTENERS + 100))" ]; then
    echo "open-file limit $(ulimit -n) is too low for $LISTENERS listeners" >&2
    exit 1
fi
cc -O2 -Wall -o "$WORK/loadclient" "$ROOT/bench/loadclient.c" -lssl -lcrypto
cc -O2 -Wall -o "$WORK/floor" "$ROOT/bench/floor.c" -lssl -lcrypto -lpthread

sox -n -r 44100 -c 2 -b 16 "$WORK/tone.wav" synth 60 sine 200-2000 whitenoise vol 0.3
lame --quiet -b 128 "$WORK/tone.wav" "$WORK/tone.mp3"
if [ "$TLS" = 1 ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj /CN=127.0.0.1 -keyout "$WORK/test.key" -out "$WORK/test.crt" 2>/dev/null
fi

# Points of a run, in seconds from its start; the write count covers most of the steady window
# (perf needs a moment to attach).
MID_AT=$(awk "BEGIN {print $SECONDS_RUN * 0.5}")
RSS_AT=$(awk "BEGIN {print $SECONDS_RUN * 0.8}")
STEADY_END_AT=$(awk "BEGIN {print $SECONDS_RUN * 0.95}")
COUNT_SECONDS=$(awk "BEGIN {print $SECONDS_RUN * 0.4}")
HAVE_PERF=0
perf stat -e syscalls:sys_enter_sendmsg true > /dev/null 2>&1 && HAVE_PERF=1

# sleep_until START OFFSET: sleeps until OFFSET seconds after START (date +%s.%N).
sleep_until() {
    sleep "$(awk -v s="$1" -v o="$2" -v n="$(date +%s.%N)" \
        'BEGIN {d = s + o - n; print (d > 0 ? d : 0)}')"
}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# run NAME KIND USE_TLS: one measured run against KIND (ours or floor); writes $WORK/NAME.json.
run() {
    local name=$1 kind=$2 use_tls=$3
    local port tls_port listen_port out=$WORK/$name.out
    port=$(free_port)
    tls_port=$(free_port)
    listen_port=$port
    [ "$use_tls" = 1 ] && listen_port=$tls_port
    # A fresh source password per run; it reaches the source client through its environment,
    # not its command line.
    SOURCE_PASSWORD=$(openssl rand -hex 12)
    export SOURCE_PASSWORD
    if [ "$kind" = ours ]; then
        local tls_socket="" tls_paths=""
        if [ "$use_tls" = 1 ]; then
            tls_socket="<listen-socket><bind-address>127.0.0.1</bind-address>"
            tls_socket+="<port>$tls_port</port><tls>1</tls></listen-socket>"
            tls_paths="<ssl-certificate>$WORK/test.crt</ssl-certificate>"
            tls_paths+="<ssl-private-key>$WORK/test.key</ssl-private-key>"
        fi
        mkdir -p "$WORK/$name-logs"
        cat > "$WORK/$name.xml" <<XML
<icecast>
<hostname>127.0.0.1</hostname>
<limits><workers>$WORKERS</workers></limits>
<paths><logdir>$WORK/$name-logs</logdir><webroot>$ROOT/web</webroot>$tls_paths</paths>
<authentication><source-password>$SOURCE_PASSWORD</source-password></authentication>
<listen-socket><bind-address>127.0.0.1</bind-address><port>$port</port></listen-socket>
$tls_socket
<mount><mount-name>/live</mount-name><username>source</username><password>$SOURCE_PASSWORD</password></mount>
</icecast>
XML
        "$ZORVIK_BIN" -c "$WORK/$name.xml" > "$out" 2>&1 &
    else
        local tls_args=()
        [ "$use_tls" = 1 ] && tls_args=("$tls_port" "$WORK/test.crt" "$WORK/test.key")
        "$WORK/floor" 127.0.0.1 "$port" "$RATE" "$WORKERS" "${tls_args[@]}" > "$out" 2>&1 &
    fi
    SERVER_PID=$!
    for _ in $(seq 100); do
        grep -q "Listening on" "$out" 2>/dev/null && break
        sleep 0.1
    done

    python3 -c "
import os, sys, time
sys.path.insert(0, '$ROOT/tests/e2e')
from listener_tools import SourceClient
data = open('$WORK/tone.mp3', 'rb').read()
s = SourceClient($port, '/live', data, 'audio/mpeg', rate=$RATE, password=os.environ['SOURCE_PASSWORD'], loop=True,
                 headers={'ice-bitrate': '128'}).connect().start()
while True:
    time.sleep(1)
" &
    SOURCE_PID=$!
    sleep 4

    local ticks rss_before cpu_before start cpu_mid mid rss_loaded cpu_steady_end steady_end
    local cpu_after end delay_mid delay_end counter_pid=""
    ticks=$(getconf CLK_TCK)
    rss() { awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
    cpu() { awk '{print $14 + $15}' "/proc/$SERVER_PID/stat"; }
    # Nanoseconds the server's threads spent runnable but waiting for a processor: on a busy
    # machine this says how much of a run's result is the machine's.
    run_delay() { cat /proc/"$SERVER_PID"/task/*/schedstat 2>/dev/null | awk '{s += $2} END {print s + 0}'; }

    rss_before=$(rss)
    cpu_before=$(cpu)
    start=$(date +%s.%N)
    "$WORK/loadclient" 127.0.0.1 "$listen_port" /live "$LISTENERS" "$SECONDS_RUN" "$RATE" \
        "$RAMP" "$SLOW_FRACTION" "$use_tls" > "$WORK/$name.client.json" &
    CLIENT_PID=$!
    # Steady state: from half the run to 95% of it, after every listener is in and has had
    # its start-up burst of buffered audio. The points are kept on the clock from the start:
    # on a busy machine each command between them takes a while.
    sleep_until "$start" "$MID_AT"
    cpu_mid=$(cpu)
    delay_mid=$(run_delay)
    mid=$(date +%s.%N)
    if [ "$HAVE_PERF" = 1 ]; then
        # Write calls in the steady window, counted in the kernel.
        perf stat -x, -o "$WORK/$name.writes" -p "$SERVER_PID" \
            -e syscalls:sys_enter_sendmsg,syscalls:sys_enter_sendto \
            -e syscalls:sys_enter_write,syscalls:sys_enter_writev -- sleep "$COUNT_SECONDS" \
            > /dev/null 2>&1 &
        counter_pid=$!
    fi
    if [ -n "${PROFILE:-}" ]; then
        SERVER_PID=$SERVER_PID RUN_NAME=$name bash -c "$PROFILE" > "$WORK/$name.profile.out" 2>&1 &
        PROFILE_PID=$!
    fi
    sleep_until "$start" "$RSS_AT"
    rss_loaded=$(rss)
    sleep_until "$start" "$STEADY_END_AT"
    cpu_steady_end=$(cpu)
    delay_end=$(run_delay)
    steady_end=$(date +%s.%N)
    wait "$CLIENT_PID"
    CLIENT_PID=""
    cpu_after=$(cpu)
    end=$(date +%s.%N)
    [ -n "$counter_pid" ] && { wait "$counter_pid" || true; }
    if [ -n "$PROFILE_PID" ]; then
        wait "$PROFILE_PID" || true
        PROFILE_PID=""
    fi
    stop_run

    python3 - "$WORK/$name.client.json" "$WORK/$name.json" "$WORK/$name.writes" <<PY
import json, os, sys
client = json.load(open(sys.argv[1]))
writes = None
if os.path.exists(sys.argv[3]):
    counts = [line.split(",")[0] for line in open(sys.argv[3]) if "sys_enter" in line]
    writes = sum(int(c) for c in counts if c.isdigit()) / $COUNT_SECONDS
wall = $end - $start
steady = ($cpu_steady_end - $cpu_mid) / $ticks / ($steady_end - $mid)
admitted = max(1, client["listeners_admitted"])
client.update({
    "server_cpu_per_wall_second": round(($cpu_after - $cpu_before) / $ticks / wall, 3),
    "server_cpu_per_wall_second_steady": round(steady, 3),
    "server_cpu_us_per_listener_second": round(steady * 1e6 / admitted, 2),
    "server_rss_kb_before": $rss_before,
    "server_rss_kb_loaded": $rss_loaded,
    "rss_growth_kb_per_listener": round(($rss_loaded - $rss_before) / admitted, 2),
    "server_wait_for_cpu_per_wall_second_steady":
        round(($delay_end - $delay_mid) / 1e9 / ($steady_end - $mid), 3),
    "server_write_calls_per_listener_second": round(writes / admitted, 3) if writes else None,
    "server_cpu_us_per_write_call": round(steady * 1e6 / writes, 2) if writes else None,
})
json.dump(client, open(sys.argv[2], "w"))
PY
}

run ours ours "$TLS"
run floor floor "$TLS"
if [ "$TLS" = 1 ]; then
    run ours_plain ours 0
    run floor_plain floor 0
fi

python3 - "$WORK" <<PY
import json, os, sys
work = sys.argv[1]
load = lambda name: json.load(open(os.path.join(work, name + ".json")))
ours, floor = load("ours"), load("floor")
# A figure missing on either side (perf could not count a run's writes) gives no ratio.
ratio = lambda a, b, key: round(a[key] / b[key], 3) if a[key] is not None and b[key] else None
result = {
    "listeners": $LISTENERS, "seconds": $SECONDS_RUN, "workers": $WORKERS, "ramp_per_second": $RAMP,
    "slow_fraction": $SLOW_FRACTION, "tls": $TLS, "floor_burst_bytes": ${FLOOR_BURST_BYTES:-0},
    "ours": ours, "floor": floor,
    "cpu_ratio": ratio(ours, floor, "server_cpu_per_wall_second_steady"),
    "cpu_ratio_whole_run": ratio(ours, floor, "server_cpu_per_wall_second"),
    "cpu_ratio_per_write": ratio(ours, floor, "server_cpu_us_per_write_call"),
    "rss_growth_kb_per_listener": ours["rss_growth_kb_per_listener"],
}
if os.path.exists(os.path.join(work, "ours_plain.json")):
    plain, floor_plain = load("ours_plain"), load("floor_plain")
    result["ours_plain"] = plain
    result["floor_plain"] = floor_plain
    result["tls_cpu_per_listener_vs_plain"] = ratio(ours, plain, "server_cpu_us_per_listener_second")
    result["tls_rss_per_listener_vs_plain"] = ratio(ours, plain, "rss_growth_kb_per_listener")
    figures = lambda run: {"admitted": run["listeners_admitted"],
                           "below_95pct": run["listeners_below_95pct"],
                           "cpu_us_per_listener_second": run["server_cpu_us_per_listener_second"],
                           "rss_kb_per_listener": run["rss_growth_kb_per_listener"]}
    result["per_listener"] = {"tls": figures(ours), "plain": figures(plain),
                              "floor_tls": figures(floor), "floor_plain": figures(floor_plain)}
print(json.dumps(result))
PY
