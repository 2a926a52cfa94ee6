#!/usr/bin/env python3
"""Wrong passwords against a hashed source password (the text --hashpassword prints, 390000
rounds), on loopback: CONCURRENCY clients keep sending source logins with wrong passwords for
SECONDS, either all from one address or each from an address of its own (X-Forwarded-For
through a trusted proxy), while LISTENERS listeners play a 128 kbit/s stream and an unrelated
request (OPTIONS) is timed every 20 ms. Prints one JSON line per case: the unrelated request's
p50/p99/max in ms, the listeners' longest gap and how many fell below 90 % of the stream rate,
the refused logins per second, and the server's CPU seconds per wall second.

Run by hand: bench/password_flood.py [path/to/zorvik]   (needs ffmpeg)
Environment: CONCURRENCY (200), SECONDS (10), LISTENERS (20), WORKERS (2).
"""

import base64
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BIN = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "zorvik")
CONCURRENCY = int(os.environ.get("CONCURRENCY", "200"))
SECONDS = float(os.environ.get("SECONDS", "10"))
LISTENERS = int(os.environ.get("LISTENERS", "20"))
WORKERS = int(os.environ.get("WORKERS", "2"))
STREAM_BYTES_PER_S = 128000 / 8
PASSWORD = "the-real-one"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_line(path, text, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if path.exists() and text in path.read_text(errors="replace"):
            return
        time.sleep(0.1)
    raise SystemExit(f'"{text}" not seen in {path}')


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def login(port, password, forwarded):
    auth = base64.b64encode(f"enc:{password}".encode()).decode()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall((f"PUT /hashed HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {auth}\r\n"
                   f"Content-Type: audio/mpeg\r\nX-Forwarded-For: {forwarded}\r\n\r\n").encode())
        head = b""
        while b"\r\n" not in head:
            part = s.recv(4096)
            if not part:
                break
            head += part
    return head.split(b" ")[1:2] == [b"401"]


class Listener(threading.Thread):
    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.sock.sendall(b"GET /live HTTP/1.0\r\nHost: x\r\n\r\n")
        self.arrivals = []  # (time, bytes)
        self.stopped = False

    def run(self):
        self.sock.settimeout(0.2)
        while not self.stopped:
            try:
                part = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not part:
                return
            self.arrivals.append((time.monotonic(), len(part)))

    def window(self, begin, end):
        got = sum(n for t, n in self.arrivals if begin <= t < end)
        times = [begin] + [t for t, _ in self.arrivals if begin <= t < end] + [end]
        return got, max(b - a for a, b in zip(times, times[1:]))


def run_case(name, work, hashed, per_client_address):
    port = free_port()
    case = work / name
    case.mkdir()
    (case / "zorvik.xml").write_text(f"""<icecast>
<hostname>127.0.0.1</hostname>
<limits><workers>{WORKERS}</workers></limits>
<trusted-proxies>127.0.0.1</trusted-proxies>
<paths><logdir>{case}</logdir><webroot>{ROOT / "web"}</webroot></paths>
<listen-socket><bind-address>127.0.0.1</bind-address><port>{port}</port></listen-socket>
<mount><mount-name>/hashed</mount-name><username>enc</username><password>{hashed}</password></mount>
<mount><mount-name>/live</mount-name><username>source</username><password>pw</password></mount>
</icecast>
""")
    out = open(case / "server.out", "w")
    server = subprocess.Popen([str(BIN), "-c", str(case / "zorvik.xml")], stdout=out,
                              stderr=subprocess.STDOUT)
    encoder = None
    try:
        wait_line(case / "server.out", "Listening on")
        encoder = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
             "sine=f=440:r=44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k",
             "-content_type", "audio/mpeg", "-f", "mp3",
             f"icecast://source:pw@127.0.0.1:{port}/live"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_line(case / "server.out", "/live: Source connected")
        listeners = [Listener(port) for _ in range(LISTENERS)]
        for listener in listeners:
            listener.start()
        time.sleep(3)  # past the listeners' first burst

        stop = threading.Event()
        refused = [0]
        lock = threading.Lock()

        def attacker(i):
            address = f"10.{i // 250}.{i % 250}.1" if per_client_address else "192.0.2.66"
            n = 0
            while not stop.is_set():
                n += 1
                ok = login(port, f"guess-{i}-{n}", address)
                with lock:
                    refused[0] += ok

        latencies = []
        begin = time.monotonic()
        cpu_begin = cpu_seconds(server.pid)
        threads = [threading.Thread(target=attacker, args=(i,), daemon=True)
                   for i in range(CONCURRENCY)]
        for thread in threads:
            thread.start()
        while time.monotonic() - begin < SECONDS:
            t = time.monotonic()
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(b"OPTIONS / HTTP/1.0\r\n\r\n")
                s.recv(4096)
            latencies.append(time.monotonic() - t)
            time.sleep(0.02)
        end = time.monotonic()
        cpu = cpu_seconds(server.pid) - cpu_begin
        stop.set()
        for thread in threads:
            thread.join(120)
        for listener in listeners:
            listener.stopped = True
        windows = [listener.window(begin, end) for listener in listeners]
        expected = STREAM_BYTES_PER_S * (end - begin)
        latencies.sort()

        def pick(q):
            return round(latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000, 1)
        return {
            "case": name,
            "attempt_concurrency": CONCURRENCY,
            "refused_logins_per_s": round(refused[0] / (end - begin), 1),
            "unrelated_p50_ms": pick(0.5),
            "unrelated_p99_ms": pick(0.99),
            "unrelated_max_ms": round(latencies[-1] * 1000, 1),
            "listeners": LISTENERS,
            "listeners_below_90pct_rate": sum(1 for got, _ in windows if got < 0.9 * expected),
            "listener_longest_gap_ms": round(max(gap for _, gap in windows) * 1000, 1),
            "server_cpu_per_wall_s": round(cpu / (end - begin), 2),
        }
    finally:
        if encoder:
            encoder.send_signal(signal.SIGTERM)
            encoder.wait()
        server.send_signal(signal.SIGTERM)
        server.wait()
        out.close()


def main():
    if not BIN.exists():
        raise SystemExit(f"no server binary at {BIN} (make build)")
    salt = "benchbenchbenchbench01"
    key = hashlib.pbkdf2_hmac("sha256", PASSWORD.encode(), salt.encode(), 390000)
    hashed = f"pbkdf2_sha256$390000${salt}${base64.b64encode(key).decode()}"
    work = Path(tempfile.mkdtemp())
    try:
        for name, spread in (("one_address", False), ("one_address_each", True)):
            print(json.dumps(run_case(name, work, hashed, spread)), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
