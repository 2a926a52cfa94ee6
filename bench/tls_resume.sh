#!/usr/bin/env bash
# The cost of a TLS connection, side by side with nginx (Debian's nginx-light, a static-file
# server; `scripts/install-deps.sh bench` installs it) on the same certificate, key and cipher
# list: one small GET (/index.html of web/) per connection, TLS 1.2 and 1.3, every connection a
# full handshake ("new") or, after a slot's first, resuming that slot's last session from its
# ticket ("reuse"). Both servers run WORKERS workers (default 4; ours pins worker i to processor
# i, nginx gets the same worker_cpu_affinity) on SERVER_CPUS (default 0-3) and write their
# access log (nginx: its combined format, to a file). The client (bench/tlsconn.c:
# CLIENT_PROCESSES processes, default 4, of one epoll loop with CONCURRENCY connections in
# flight, default 16) runs on CLIENT_CPUS (default 4-7) for DURATION seconds (default 10). Each
# of RUNS rounds (default 3) measures every case on both servers in turn: connections per
# second, the server's processor time per connection (user + system of all its processes and
# threads, from /proc, before and after the run) and the client's processor use (near its
# processor count, the client set the pace). Prints one JSON line: per case the medians of both
# servers and the ratio of our CPU per connection to nginx's, every run, and the load average
# before the first round and after the last.
# Run by hand: bench/tls_resume.sh [path/to/zorvik]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_prepare "${1:-build/zorvik}"
WORKERS="${WORKERS:-4}"
SERVER_CPUS="${SERVER_CPUS:-0-3}"
CLIENT_CPUS="${CLIENT_CPUS:-4-7}"
CLIENT_PROCESSES="${CLIENT_PROCESSES:-4}"
CONCURRENCY="${CONCURRENCY:-16}"
DURATION="${DURATION:-10}"
RUNS="${RUNS:-3}"
NGINX="${NGINX:-/usr/sbin/nginx}"
[ -x "$NGINX" ] || { echo "no nginx at $NGINX (scripts/install-deps.sh bench)" >&2; exit 1; }
cc -O2 -Wall -o "$work/tlsconn" bench/tlsconn.c -lssl -lcrypto

bench_tls_config "$WORKERS"
# Both servers (and whatever they start) run on SERVER_CPUS; the client is placed on its own.
taskset -cp "$SERVER_CPUS" $$ > /dev/null
bench_start_server

# nginx: its own configuration and files in the temporary folder, foreground master process.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
affinity=$(python3 -c "print(' '.join(format(1 << i, 'b').zfill($WORKERS) for i in range($WORKERS)))")
ciphers=$(sed -n '/kDefaultSslCiphers =/,/;/p' src/foundation/ServerConfig.h | grep -o '"[^"]*"' |
  tr -d '"\n')
cat > "$work/nginx/nginx.conf" <<CONF
user $(id -un) $(id -gn);
worker_processes $WORKERS;
worker_cpu_affinity $affinity;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx/logs/access.log combined;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $ciphers;
    ssl_session_cache shared:TLS:10m;
    ssl_session_timeout 2h;
    root $PWD/web;
  }
}
CONF
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
  > "$work/nginx/out" 2>&1 &
nginx_master=$!
trap 'kill "$nginx_master" 2>/dev/null || true; wait "$nginx_master" 2>/dev/null || true; bench_cleanup' EXIT
for _ in $(seq 100); do
  [ "$(pgrep -c -P "$nginx_master" || true)" -ge "$WORKERS" ] && break
  sleep 0.1
done
for p in "$port" "$nginx_port"; do
  got=$(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$p/index.html")
  [ "$got" = 200 ] || { echo "no 200 from port $p: $got" >&2; cat "$work/nginx/out" >&2; exit 1; }
done

cpu_ticks() {  # utime + stime of the given processes, all their threads included
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

# measure NAME PORT VERSION MODE PID...: one JSON object
measure() {
  local name="$1" target="$2" version="$3" mode="$4"
  shift 4
  local c0 c1 out
  c0=$(cpu_ticks "$@")
  out=$(taskset -c "$CLIENT_CPUS" "$work/tlsconn" 127.0.0.1 "$target" /index.html "$version" \
    "$mode" "$CLIENT_PROCESSES" "$CONCURRENCY" "$DURATION")
  c1=$(cpu_ticks "$@")
  python3 - "$name" "$version" "$mode" "$c0" "$c1" "$(getconf CLK_TCK)" "$out" <<'PY'
import json, sys
name, version, mode = sys.argv[1:4]
c0, c1, hz = (int(a) for a in sys.argv[4:7])
client = json.loads(sys.argv[7])
n, secs = max(client["connections"], 1), client["seconds"]
cpu = (c1 - c0) / hz
print(json.dumps({"server": name, "case": f"tls{version}_{mode}",
                  "connections_per_s": round(client["connections"] / secs),
                  "cpu_us_per_connection": round(cpu / n * 1e6, 1),
                  "server_cores": round(cpu / secs, 2),
                  "client_cores": round(client["client_cpu_seconds"] / secs, 2),
                  "resumed_share": round(client["resumed"] / n, 3),
                  "failed": client["failed"]}))
PY
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
runs=()
for _ in $(seq "$RUNS"); do
  for version in 1.2 1.3; do
    for mode in new reuse; do
      runs+=("$(measure ours "$port" "$version" "$mode" "$server")")
      # shellcheck disable=SC2046
      runs+=("$(measure nginx "$nginx_port" "$version" "$mode" "$nginx_master" \
        $(pgrep -P "$nginx_master"))")
    done
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
grep -q 'tlsconn' "$work/logs/access.log" || { echo "our access log is empty" >&2; exit 1; }
grep -q 'tlsconn' "$work/nginx/logs/access.log" || { echo "nginx's access log is empty" >&2; exit 1; }

python3 - "$WORKERS" "$load_before" "$load_after" "${runs[@]}" <<'PY'
import json, statistics, sys
workers, load_before, load_after = int(sys.argv[1]), sys.argv[2], sys.argv[3]
runs = [json.loads(r) for r in sys.argv[4:]]
cases = {}
for case in dict.fromkeys(r["case"] for r in runs):
    figures = {}
    for name in ("ours", "nginx"):
        mine = [r for r in runs if r["case"] == case and r["server"] == name]
        median = lambda key: statistics.median(r[key] for r in mine)
        figures[name] = {"connections_per_s": round(median("connections_per_s")),
                         "cpu_us_per_connection": round(median("cpu_us_per_connection"), 1),
                         "resumed_share": round(median("resumed_share"), 3)}
    figures["cpu_ratio"] = round(figures["ours"]["cpu_us_per_connection"] /
                                 figures["nginx"]["cpu_us_per_connection"], 2)
    cases[case] = figures
print(json.dumps({"workers": workers, "load_average_before": load_before,
                  "load_average_after": load_after, "medians": cases, "runs": runs}))
PY
