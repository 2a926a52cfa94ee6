# Shared set-up of the shell benchmarks; sourced after `cd` to the repository root.
#   bench_prepare BIN   checks the binary, raises the descriptor limit, makes $work (with
#                       $work/logs) and picks a free $port; $work goes at exit
#   bench_start_server [VAR=value ...]
#                       starts "$BIN" -c "$work/zorvik.xml" with those environment settings
#                       (output in $work/server.out), sets $server to its pid, waits for
#                       "Listening on"; the server is stopped at exit
#   bench_tls_config WORKERS
#                       writes a certificate and $work/zorvik.xml: one TLS listen socket on
#                       $port served by WORKERS workers
# Memory figures are read by bench/benchmem.py.
bench_prepare() {
  BIN="$1"
  [ -x "$BIN" ] || { echo "no server binary at $BIN (make build)" >&2; exit 1; }
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  work=$(mktemp -d)
  server=""
  trap bench_cleanup EXIT
  mkdir -p "$work/logs"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
}

bench_cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}

bench_start_server() {
  env "$@" "$BIN" -c "$work/zorvik.xml" > "$work/server.out" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    grep -q "Listening on" "$work/server.out" && return 0
    sleep 0.1
  done
  echo "the server did not start:" >&2
  cat "$work/server.out" >&2
  exit 1
}

bench_tls_config() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench.test \
    -keyout "$work/key.pem" -out "$work/cert.pem" > /dev/null 2>&1
  cat > "$work/zorvik.xml" <<XML
<icecast>
<hostname>127.0.0.1</hostname>
<limits><workers>$1</workers></limits>
<paths><logdir>$work/logs</logdir><webroot>$PWD/web</webroot>
<ssl-certificate>$work/cert.pem</ssl-certificate><ssl-private-key>$work/key.pem</ssl-private-key></paths>
<listen-socket><bind-address>127.0.0.1</bind-address><port>$port</port><tls>1</tls></listen-socket>
</icecast>
XML
}
