#!/usr/bin/env bash
# TLS handshakes per second, new and resumed, against a TLS listen socket served by WORKERS
# workers (default 4): CLIENTS parallel `openssl s_time` clients (default 4) for DURATION seconds each
# (default 10), each asking GET / on every connection; with -reuse every connection after the
# first offers the session of the first. For TLS 1.2 and 1.3, prints one JSON line with the
# handshakes per second and, for -reuse, the share of connections that actually resumed.
# Run by hand: bench/tls_resume.sh [path/to/zorvik]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_prepare "${1:-build/zorvik}"
WORKERS="${WORKERS:-4}"
CLIENTS="${CLIENTS:-4}"
DURATION="${DURATION:-10}"
bench_tls_config "$WORKERS"
bench_start_server

# run VERSION MODE: CLIENTS clients at once; prints "connections resumed wall_seconds"
run() {
  local version="$1" mode="$2" i
  local begin end
  begin=$(date +%s.%N)
  for i in $(seq "$CLIENTS"); do
    openssl s_time -connect "127.0.0.1:$port" "-$version" "-$mode" -www / \
      -time "$DURATION" > "$work/s_time.$i" 2>&1 &
  done
  wait
  end=$(date +%s.%N)
  cat "$work"/s_time.* | python3 -c '
import re, sys
text = sys.stdin.read()
# One line per client: "N connections in T real seconds"; the progress characters say which
# connections resumed ("r") and which made a new session ("*", or the version digit).
total = sum(int(n) for n in re.findall(r"^(\d+) connections in \d+ real seconds", text, re.M))
resumed = sum(line.count("r") for line in re.findall(r"^[*r123T]+$", text, re.M))
print(total, resumed)' | { read -r total resumed; echo "$total $resumed $(echo "$end - $begin" | bc)"; }
  rm -f "$work"/s_time.*
}

result="{\"workers\": $WORKERS, \"clients\": $CLIENTS"
for version in tls1_2 tls1_3; do
  for mode in new reuse; do
    read -r total resumed wall < <(run "$version" "$mode")
    rate=$(python3 -c "print(round($total / $wall))")
    result+=", \"${version}_${mode}_per_second\": $rate"
    if [ "$mode" = reuse ]; then
      share=$(python3 -c "print(round($resumed / max($total, 1), 3))")
      result+=", \"${version}_reuse_resumed_share\": $share"
    fi
  done
done
echo "$result}"
