#!/usr/bin/env bash
# Server memory held by TLS handshakes that never finish, and whether it comes back.
# Waves of PENDING connections each (default 4000) on a TLS listen socket:
#   silent: connections that send nothing;
#   hello:  connections that send a ClientHello and then nothing more.
# Two waves of each kind. For each wave: resident memory per pending connection while they
# are open (against the memory before the wave), then all are closed and, once the server has
# let them go and the memory has stopped falling, resident memory against the start.
# Prints one JSON line. Run by hand: bench/tls_pending.sh [path/to/zorvik]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_prepare "${1:-build/zorvik}"
PENDING="${PENDING:-4000}"
WORKERS="${WORKERS:-2}"
bench_tls_config "$WORKERS"
# Pending handshakes must outlive the measurement; after the close they go at this deadline.
HANDSHAKE_MS="${HANDSHAKE_MS:-20000}"
bench_start_server ZORVIK_HANDSHAKE_TIMEOUT_MS="$HANDSHAKE_MS"

PYTHONPATH=bench python3 - "$server" "$port" "$PENDING" "$HANDSHAKE_MS" <<'PY'
import json, socket, ssl, sys, time
from benchmem import rss_kib, settled_rss_kib
pid, port, count, handshake_ms = (int(a) for a in sys.argv[1:5])

client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
client.check_hostname = False
client.verify_mode = ssl.CERT_NONE

def full_handshakes(n):
    for _ in range(n):
        with socket.create_connection(("127.0.0.1", port)) as raw:
            with client.wrap_socket(raw, server_hostname="bench.test") as s:
                s.sendall(b"OPTIONS / HTTP/1.0\r\n\r\n")
                s.recv(100)

def client_hello():
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = client.wrap_bio(incoming, outgoing, server_hostname="bench.test")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()

# Warm up: a few complete handshakes, so that what the first TLS connection sets up once is
# part of the start figure.
full_handshakes(20)
start = settled_rss_kib(pid, 1.0)
result = {"pending": count, "rss_start_kib": start}
# Each kind twice: the second wave shows whether what stays after the first is a plateau
# (pools and the log's message queue made resident once) or keeps growing.
for wave in ("silent", "silent2", "hello", "hello2"):
    before = rss_kib(pid)
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        if wave.startswith("hello"):
            s.sendall(client_hello())
        held.append(s)
    during = settled_rss_kib(pid, 2.0)
    for s in held:
        s.close()
    # Closed connections go at the handshake deadline at the latest.
    after = settled_rss_kib(pid, handshake_ms / 1000.0 + 3.0)
    result[f"{wave}_bytes_per_pending"] = round((during - before) * 1024 / count)
    result[f"{wave}_rss_after_kib"] = after
    result[f"{wave}_after_vs_start_pct"] = round(100.0 * (after - start) / start, 1)
full_handshakes(20)
result["tls_still_works"] = True
print(json.dumps(result))
PY
