#!/usr/bin/env python3
"""How a server ends connections after its reply, side by side: zorvik and nginx (run as an
unprivileged peer with its own configuration on a 127.0.0.1 port, serving the same files),
plain and TLS, on loopback. Cases:

- late_reader: GET of a 1 MiB file with "Connection: close"; the client sends 700 bytes every
  40 ms from the start and begins to read at LATE seconds (2.2); RUNS runs (4). Figure: the
  runs that got the whole file (and, on TLS, the close_notify), and the bytes each got.
- slow_reader: GET of a 9 MiB file read at 1 MB/s while sending as above; SLOW_RUNS runs (3).
- upload_refused: Python's http.client POSTs a 10 MiB body to the file (405) and GETs the file
  with a 10 MiB body (200); it sends the whole body before it reads. Figure: the runs that got
  the answer (the whole file for the GET).
- crowd: CROWD connections (2600) each send a request with "Connection: close" and an empty
  line after it, read the reply to the server's end of sending and stay connected, silent;
  then a late reader (reading at 0.5 s) runs PROBES times (3). Figures: the probes that got the
  whole file; the server's resident memory (nginx: its processes summed) and descriptors
  before and with the crowd (after a few connections of the same kind, so that what the first
  ones allocate once is not counted), and the memory per crowd connection. The same on TLS
  with TLS_CROWD connections (1000); their memory includes the TLS state that each lingering
  connection keeps and the session kept for resumption.

Prints one JSON line: the figures of each server, the load average before the first case.
Run by hand: bench/lingering.py [path/to/zorvik]   (NGINX=/usr/sbin/nginx; RUNS, SLOW_RUNS,
CROWD, TLS_CROWD, PROBES, LATE, WORKERS (2: zorvik's worker threads and nginx's worker processes))
"""

import http.client
import json
import os
import resource
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchmem import rss_kib  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "zorvik")
NGINX = os.environ.get("NGINX", "/usr/sbin/nginx")
RUNS = int(os.environ.get("RUNS", "4"))
SLOW_RUNS = int(os.environ.get("SLOW_RUNS", "3"))
CROWD = int(os.environ.get("CROWD", "2600"))
TLS_CROWD = int(os.environ.get("TLS_CROWD", "1000"))
PROBES = int(os.environ.get("PROBES", "3"))
LATE = float(os.environ.get("LATE", "2.2"))
WORKERS = int(os.environ.get("WORKERS", "2"))
MIB = 1024 * 1024
JUNK = b"j" * 700
JUNK_EVERY = 0.04


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_pair():
    """Two consecutive free ports (plain, TLS)."""
    for _ in range(100):
        port = free_port()
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", port + 1))
            return port
        except OSError:
            continue
    raise RuntimeError("no two free ports")


def wait_listening(port, process, what):
    end = time.monotonic() + 30
    while time.monotonic() < end:
        if process.poll() is not None:
            raise RuntimeError(f"{what} exited with {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} does not listen on {port}")


def start_zorvik(work, port):
    (work / "zlogs").mkdir(exist_ok=True)
    (work / "zorvik.xml").write_text(
        f"<icecast><hostname>127.0.0.1</hostname><limits><workers>{WORKERS}</workers></limits>"
        f"<paths><logdir>{work / 'zlogs'}</logdir><webroot>{work / 'web'}</webroot>"
        f"<ssl-certificate>{work / 'cert.pem'}</ssl-certificate>"
        f"<ssl-private-key>{work / 'key.pem'}</ssl-private-key></paths>"
        f"<listen-socket><bind-address>127.0.0.1</bind-address><port>{port}</port>"
        f"</listen-socket><listen-socket><bind-address>127.0.0.1</bind-address>"
        f"<port>{port + 1}</port><tls>1</tls></listen-socket></icecast>")
    process = subprocess.Popen([BIN, "-c", work / "zorvik.xml"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=work)
    wait_listening(port + 1, process, "zorvik")
    return process


def start_nginx(work, port):
    base = work / "nginx"
    for sub in ("logs", "temp"):
        (base / sub).mkdir(parents=True, exist_ok=True)
    conf = base / "nginx.conf"
    temp = base / "temp"
    conf.write_text(f"""
worker_processes {WORKERS};
worker_rlimit_nofile {resource.getrlimit(resource.RLIMIT_NOFILE)[1]};
daemon off;
pid {base / 'nginx.pid'};
error_log {base / 'logs' / 'error.log'} error;
events {{ worker_connections 16384; }}
http {{
    access_log off;
    client_max_body_size 0;  # no 413: the file's own answer, as zorvik gives
    client_body_temp_path {temp / 'body'};
    proxy_temp_path {temp / 'proxy'};
    fastcgi_temp_path {temp / 'fastcgi'};
    uwsgi_temp_path {temp / 'uwsgi'};
    scgi_temp_path {temp / 'scgi'};
    types {{ application/octet-stream bin; }}
    server {{
        listen 127.0.0.1:{port};
        listen 127.0.0.1:{port + 1} ssl;
        ssl_certificate {work / 'cert.pem'};
        ssl_certificate_key {work / 'key.pem'};
        root {work / 'web'};
    }}
}}
""")
    command = [NGINX, "-p", str(base), "-c", str(conf), "-e", str(base / "logs" / "error.log")]
    if os.geteuid() == 0:
        # Unprivileged: as nobody, which may read the files and write under its prefix only.
        for path in [base, *base.rglob("*")]:
            os.chown(path, 65534, 65534)
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *command]
    process = subprocess.Popen(command,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=base)
    wait_listening(port + 1, process, "nginx")
    return process


def tls_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF  # an end without close_notify is an error
    return context


def connect(port, tls):
    raw = socket.create_connection(("127.0.0.1", port + tls), timeout=60)
    return tls_context().wrap_socket(raw) if tls else raw


def get_while_sending(port, tls, path, read_from, rate=None):
    """GETs path with Connection: close and sends JUNK every JUNK_EVERY seconds throughout; reads
    from `read_from` seconds on, at most `rate` bytes per second. Returns (body bytes, whole)
    where whole says the reply ended normally with its whole Content-Length."""
    sock = connect(port, tls)
    start = time.monotonic()
    received = bytearray()
    ended = False
    with sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        sending, last = True, 0.0
        poller = select.poll()
        poller.register(sock, select.POLLIN)
        while time.monotonic() - start < 120:
            now = time.monotonic()
            if sending and now - last >= JUNK_EVERY:
                last = now
                try:
                    sock.sendall(JUNK)
                except OSError:
                    sending = False
            if now - start < read_from:
                time.sleep(0.005)
                continue
            allowed = 65536
            if rate:
                allowed = int((now - start - read_from) * rate) - len(received)
                if allowed <= 0:
                    time.sleep(0.005)
                    continue
                allowed = min(allowed, 65536)
            if not (tls and sock.pending()) and not poller.poll(5):
                continue
            try:
                chunk = sock.recv(allowed)
            except (OSError, ssl.SSLError):
                break
            if not chunk:
                ended = True
                break
            received += chunk
    head, _, body = bytes(received).partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 "):
        return len(body), False
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return len(body), ended and length is not None and len(body) == length


def upload(port, tls, method):
    """(got the status, whole) of a request with a 10 MiB body that the server answers without
    reading it."""
    if tls:
        connection = http.client.HTTPSConnection("127.0.0.1", port + 1, timeout=60,
                                                 context=tls_context())
    else:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request(method, "/one.bin", body=UPLOAD)
        reply = connection.getresponse()
        body = reply.read()
        expected = 200 if method == "GET" else 405
        return reply.status == expected and (method != "GET" or len(body) == MIB)
    except (OSError, ssl.SSLError, http.client.HTTPException):
        return False
    finally:
        connection.close()


UPLOAD = os.urandom(10 * MIB)


def family(pid):
    """The process and its children (nginx's workers)."""
    pids = [pid]
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                pids.append(int(entry.name))
    return pids


def memory_kib(pid):
    return sum(rss_kib(p) for p in family(pid))


def descriptors(pid):
    return sum(len(os.listdir(f"/proc/{p}/fd")) for p in family(pid))


def crowd_case(port, pid, tls, size):
    # What the first connections of a kind allocate once is not counted against the crowd.
    for _ in range(20):
        with connect(port, tls) as s:
            s.sendall(b"GET /small.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            while s.recv(65536):
                pass
    settle = time.monotonic() + 1
    while time.monotonic() < settle:
        time.sleep(0.1)
    rss0, fds0 = memory_kib(pid), descriptors(pid)
    crowd = []
    try:
        for _ in range(size):
            s = connect(port, tls)
            s.sendall(b"GET /small.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n\r\n")
            crowd.append(s)
        for s in crowd:
            try:
                while s.recv(65536):
                    pass
            except (OSError, ssl.SSLError):
                pass
        rss1, fds1 = memory_kib(pid), descriptors(pid)
        probes = [get_while_sending(port, tls, "/one.bin", 0.5)[1] for _ in range(PROBES)]
    finally:
        for s in crowd:
            s.close()
    return {"crowd": size, "probes_whole": f"{sum(probes)}/{PROBES}",
            "rss_kib_before": rss0, "rss_kib_with_crowd": rss1,
            "rss_bytes_per_crowd_connection": round((rss1 - rss0) * 1024 / size),
            "descriptors_before": fds0, "descriptors_with_crowd": fds1}


def run_cases(work, starter):
    """Every case against a server that `starter` starts; each crowd has a fresh server, so
    that its memory figures are its own."""
    out = {}

    def fresh(case):
        port = free_pair()
        process = starter(work, port)
        try:
            return case(port, process.pid)
        finally:
            stop(process)

    def exchanges(port, _):
        for tls, scheme in ((0, "plain"), (1, "tls")):
            late = [get_while_sending(port, tls, "/one.bin", LATE) for _ in range(RUNS)]
            slow = [get_while_sending(port, tls, "/nine.bin", 0.0, rate=1_000_000)
                    for _ in range(SLOW_RUNS)]
            refused = [upload(port, tls, "POST") for _ in range(RUNS)]
            body = [upload(port, tls, "GET") for _ in range(RUNS)]
            out[scheme] = {
                "late_reader_whole": f"{sum(w for _, w in late)}/{RUNS}",
                "late_reader_bytes": [n for n, _ in late],
                "slow_reader_whole": f"{sum(w for _, w in slow)}/{SLOW_RUNS}",
                "slow_reader_bytes": [n for n, _ in slow],
                "post_10mib_got_405": f"{sum(refused)}/{RUNS}",
                "get_with_10mib_body_got_200_whole": f"{sum(body)}/{RUNS}",
            }

    fresh(exchanges)
    out["crowd"] = fresh(lambda port, pid: crowd_case(port, pid, 0, CROWD))
    out["tls_crowd"] = fresh(lambda port, pid: crowd_case(port, pid, 1, TLS_CROWD))
    return out


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    if not os.access(BIN, os.X_OK):
        sys.exit(f"no server binary at {BIN}")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = Path(tempfile.mkdtemp())
    work.chmod(0o755)
    try:
        (work / "web").mkdir()
        (work / "web" / "one.bin").write_bytes(os.urandom(MIB))
        (work / "web" / "nine.bin").write_bytes(os.urandom(9 * MIB))
        (work / "web" / "small.bin").write_bytes(os.urandom(1000))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=bench.test", "-keyout", work / "key.pem", "-out",
                        work / "cert.pem"], check=True, capture_output=True)
        (work / "key.pem").chmod(0o644)  # a throwaway key, read by nginx's user too
        load = open("/proc/loadavg").read().split()[:3]
        results = {"load_average": " ".join(load), "crowd": CROWD, "workers": WORKERS}
        for name, starter in (("zorvik", start_zorvik), ("nginx", start_nginx)):
            results[name] = run_cases(work, starter)
        print(json.dumps(results))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
