#!/usr/bin/env python3
"""Wrong passwords against a hashed source password (the text --hashpassword prints, 390000
rounds), on loopback: CONCURRENCY clients keep sending source logins with wrong passwords for
SECONDS, all from one address, each from an address of its own, or each request from the next
of ADDRESSES addresses in turn (X-Forwarded-For through a trusted proxy; 100000 is more
addresses than the server keeps), while LISTENERS listeners play a 128 kbit/s stream and an
unrelated request (OPTIONS) is timed every 20 ms. Prints one JSON line per case: the unrelated
request's p50/p99/max in ms, the listeners' longest gap and how many fell below 90 % of the
stream rate, the refused logins per second (and of them the 401s: the wrong passwords checked,
or refused unchecked while their address is held back), and the server's CPU seconds per wall
second. RIGHT_AFTER seconds into the flood, the administrator logs in with the right (hashed)
password from an address of its own (GET /admin/stats through the proxy), coming back after a
503 as its Retry-After says: the case reports each answer it got and how long it took to get
in.

Run by hand: bench/password_flood.py [path/to/zorvik]   (needs ffmpeg)
Environment: CONCURRENCY (200), SECONDS (10), LISTENERS (20), WORKERS (2), PAUSE (0: the
seconds each client waits after an answer before its next try), PER_ADDRESS (1: clients that
share one address in the many-address case), ADDRESSES (10000: the addresses the cycling case
goes round), CASES (one_address,one_address_each,cycling_addresses: the cases to run),
RIGHT_AFTER (3), PROCESSES (4: the processes the clients are spread over; more send faster),
RIGHT_EVERY (0: the administrator comes back as Retry-After says; otherwise
after this many seconds after each answer, as a person who reloads the page does: a browser
ignores Retry-After; RIGHT_EVERY=5 is an administrator reloading every 5 seconds). The case
reports the administrator's tries, the 503s among them, and whether it got in before the flood
ended.

Before the listeners and the flood, each case first sends failures that cost the server no
key derivation: CHEAP_EACH (5) of them from each of CHEAP_ADDRESSES (61500, most of the
server's table of addresses; 0: none) addresses of their own (172.16.0.0/12, through the
proxy), pipelined over keep-alive connections from a few processes. CHEAP_KIND says which:
"empty" (an empty administrator password) or "plain" (a wrong password against the plain
source-password, asking for the listeners of a mount not listed). The case then reports
how long they took and how they were answered. The administrator's first ask comes from an
address nothing else uses, as a real client's would.
"""

import base64
import hashlib
import json
import multiprocessing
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
PAUSE = float(os.environ.get("PAUSE", "0"))
PER_ADDRESS = max(1, int(os.environ.get("PER_ADDRESS", "1")))
ADDRESSES = max(1, int(os.environ.get("ADDRESSES", "10000")))
CASES = os.environ.get("CASES", "one_address,one_address_each,cycling_addresses").split(",")
RIGHT_AFTER = float(os.environ.get("RIGHT_AFTER", "3"))
RIGHT_EVERY = float(os.environ.get("RIGHT_EVERY", "0"))
PROCESSES = max(1, int(os.environ.get("PROCESSES", "4")))
CHEAP_ADDRESSES = int(os.environ.get("CHEAP_ADDRESSES", "61500"))
CHEAP_EACH = max(1, int(os.environ.get("CHEAP_EACH", "5")))
CHEAP_KIND = os.environ.get("CHEAP_KIND", "empty")
CHEAP_PROCESSES = 8
CHEAP_PIPELINE = 64  # requests sent at once on one connection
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


def exchange(port, request):
    """Sends a request; returns the reply's head (until its first empty line) as text."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            part = s.recv(4096)
            if not part:
                break
            head += part
    return head.decode("latin-1")


def status_of(head):
    parts = head.split(" ", 2)
    return parts[1] if len(parts) > 1 else "closed"


def login(port, password, forwarded):
    """A source login on /hashed: its status (401 when refused, 503 when the checks are busy)."""
    auth = base64.b64encode(f"enc:{password}".encode()).decode()
    head = exchange(port, f"PUT /hashed HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {auth}\r\n"
                          f"Content-Type: audio/mpeg\r\nX-Forwarded-For: {forwarded}\r\n\r\n")
    return status_of(head)


def right_login(port, at, until, results):
    """The administrator's right password from a quiet address, from `at` on: every answer
    (status and milliseconds), coming back after a 503 as its Retry-After says."""
    time.sleep(max(0.0, at - time.monotonic()))
    auth = base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
    answers = []
    first = time.monotonic()
    while time.monotonic() < until + 60:
        t = time.monotonic()
        head = exchange(port, f"GET /admin/stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                              f"Authorization: Basic {auth}\r\nX-Forwarded-For: 10.250.0.1\r\n\r\n")
        status = status_of(head)
        answers.append((status, round((time.monotonic() - t) * 1000, 1)))
        if status != "503":
            break
        retry = next((line.split(":", 1)[1].strip() for line in head.split("\r\n")
                      if line.lower().startswith("retry-after:")), "1")
        time.sleep(RIGHT_EVERY or (float(retry) if retry.isdigit() else 1.0))
    results.put(("right", {"answers": answers, "in_during_flood": time.monotonic() <= until,
                           "in_after_ms": round((time.monotonic() - first) * 1000, 1)
                           if answers and answers[-1][0] == "200" else None}))


def cheap_request(index, n):
    """The n-th cheap failure of cheap address `index`: a request that costs no hashing."""
    forwarded = f"172.{16 + ((index >> 16) & 15)}.{(index >> 8) & 255}.{index & 255}"
    if CHEAP_KIND == "plain":
        auth = base64.b64encode(f"source:wrong-{n}".encode()).decode()
        target = "/admin/listclients?mount=/cheap"
    else:
        auth = base64.b64encode(b"admin:").decode()
        target = "/admin/stats"
    return (f"GET {target} HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {auth}\r\n"
            f"X-Forwarded-For: {forwarded}\r\n\r\n").encode()


def read_replies(sock, count, buffer):
    """Reads up to count replies (head and Content-Length body); returns their statuses and
    what was left over. Fewer when the server closed the connection."""
    statuses = []
    while len(statuses) < count:
        end = buffer.find(b"\r\n\r\n")
        if end >= 0:
            head = buffer[:end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            if len(buffer) >= end + 4 + length:
                statuses.append(status_of(head))
                buffer = buffer[end + 4 + length:]
                continue
        part = sock.recv(262144)
        if not part:
            break
        buffer += part
    return statuses, buffer


def cheap_sender(port, first, last, results):
    """Sends the cheap failures of addresses first..last-1, pipelined; counts the answers."""
    requests = [cheap_request(index, n) for index in range(first, last)
                for n in range(CHEAP_EACH)]
    counts = {}
    done = 0
    while done < len(requests):
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            buffer = b""
            while done < len(requests):
                batch = requests[done:done + CHEAP_PIPELINE]
                s.sendall(b"".join(batch))
                statuses, buffer = read_replies(s, len(batch), buffer)
                for status in statuses:
                    counts[status] = counts.get(status, 0) + 1
                done += len(statuses)
                if len(statuses) < len(batch):
                    break  # closed by the server: the rest again on a new connection
    results.put(("cheap", counts))


def cheap_failures(port):
    """The cheap failures of all CHEAP_ADDRESSES addresses: seconds taken, answers by status."""
    results = multiprocessing.Queue()
    share = -(-CHEAP_ADDRESSES // CHEAP_PROCESSES)
    senders = [multiprocessing.Process(target=cheap_sender,
                                       args=(port, first, min(first + share, CHEAP_ADDRESSES),
                                             results))
               for first in range(0, CHEAP_ADDRESSES, share)]
    begin = time.monotonic()
    for sender in senders:
        sender.start()
    counts = {}
    for _ in senders:
        for status, n in results.get(timeout=600)[1].items():
            counts[status] = counts.get(status, 0) + n
    for sender in senders:
        sender.join()
    return round(time.monotonic() - begin, 1), counts


def flood_address(spread, i, n):
    """The address client i sends its n-th wrong password from."""
    if spread == "one":
        return "192.0.2.66"
    if spread == "each":
        slot = i // PER_ADDRESS
        return f"10.{slot // 250}.{slot % 250}.1"
    # Together the clients go round all the addresses, each request from the next.
    index = (i + n * CONCURRENCY) % ADDRESSES
    return f"10.{(index >> 16) & 255}.{(index >> 8) & 255}.{index & 255}"


def attackers(port, first, count, spread, until, results):
    """count clients (threads of this process) sending wrong passwords until the time."""
    refused = [0, 0]  # refused (401 or 503), of which 401 (checked, or held back unchecked)
    lock = threading.Lock()

    def attacker(i):
        n = 0
        while time.monotonic() < until:
            n += 1
            status = login(port, f"guess-{i}-{n}", flood_address(spread, i, n))
            with lock:
                refused[0] += status in ("401", "503")
                refused[1] += status == "401"
            time.sleep(PAUSE)
    threads = [threading.Thread(target=attacker, args=(first + i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results.put(("refused", refused))


def probe(port, until, results):
    """Times an unrelated request (OPTIONS) every 20 ms, from a process of its own."""
    latencies = []
    while time.monotonic() < until:
        t = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(b"OPTIONS / HTTP/1.0\r\n\r\n")
            s.recv(4096)
        latencies.append(time.monotonic() - t)
        time.sleep(0.02)
    results.put(("latencies", latencies))


def listen(port, count, begin, until, results):
    """count listeners (a thread each) in a process of their own: the bytes each received
    between begin and until, and its longest wait for data in that window."""
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=15)
        s.sendall(b"GET /live HTTP/1.0\r\nHost: x\r\n\r\n")
        socks.append(s)
    windows = [None] * count

    def run(i):
        sock = socks[i]
        sock.settimeout(0.2)
        got, last, gap = 0, begin, 0.0
        while time.monotonic() < until:
            try:
                part = sock.recv(65536)
            except socket.timeout:
                continue
            if not part:
                break
            now = time.monotonic()
            if now >= begin:
                got += len(part)
                gap = max(gap, now - last)
                last = now
        windows[i] = (got, max(gap, until - last))
    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results.put(("listeners", windows))


def run_case(name, work, hashed, spread):
    port = free_port()
    case = work / name
    case.mkdir()
    (case / "zorvik.xml").write_text(f"""<icecast>
<hostname>127.0.0.1</hostname>
<limits><workers>{WORKERS}</workers></limits>
<trusted-proxies>127.0.0.1</trusted-proxies>
<authentication><admin-password>{hashed}</admin-password>
<source-password>plain-source-password</source-password></authentication>
<emulation><icecast-status-page>1</icecast-status-page></emulation>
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
        cheap = cheap_failures(port) if CHEAP_ADDRESSES > 0 else None
        results = multiprocessing.Queue()
        begin = time.monotonic() + 3  # past the listeners' first burst
        end = begin + SECONDS
        workers = [multiprocessing.Process(target=listen,
                                           args=(port, LISTENERS, begin, end, results))]
        workers[0].start()
        time.sleep(max(0.0, begin - time.monotonic()))
        cpu_begin = cpu_seconds(server.pid)
        # The clients are spread over processes, so that the probe is not timed by them.
        per_process = max(1, CONCURRENCY // PROCESSES)
        for first in range(0, CONCURRENCY, per_process):
            workers.append(multiprocessing.Process(
                target=attackers, args=(port, first, min(per_process, CONCURRENCY - first),
                                        spread, end, results)))
        workers.append(multiprocessing.Process(target=probe, args=(port, end, results)))
        workers.append(multiprocessing.Process(
            target=right_login, args=(port, begin + RIGHT_AFTER, end, results)))
        for worker in workers[1:]:
            worker.start()
        collected = {"refused": 0, "wrong": 0}
        for _ in workers:
            kind, value = results.get(timeout=SECONDS + 300)
            if kind == "refused":
                collected["refused"] += value[0]
                collected["wrong"] += value[1]
            else:
                collected[kind] = value
        cpu = cpu_seconds(server.pid) - cpu_begin
        wall = time.monotonic() - begin
        for worker in workers:
            worker.join()
        latencies = sorted(collected["latencies"])
        windows = collected["listeners"]
        expected = STREAM_BYTES_PER_S * SECONDS

        def pick(q):
            return round(latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000, 1)
        return {
            "case": name,
            "attempt_concurrency": CONCURRENCY,
            "pause_s": PAUSE,
            "refused_logins_per_s": round(collected["refused"] / wall, 1),
            "wrong_password_401_per_s": round(collected["wrong"] / wall, 1),
            "unrelated_requests": len(latencies),
            "unrelated_p50_ms": pick(0.5),
            "unrelated_p99_ms": pick(0.99),
            "unrelated_max_ms": round(latencies[-1] * 1000, 1),
            "listeners": LISTENERS,
            "listeners_below_90pct_rate": sum(1 for got, _ in windows if got < 0.9 * expected),
            "listener_longest_gap_ms": round(max(gap for _, gap in windows) * 1000, 1),
            "server_cpu_per_wall_s": round(cpu / wall, 2),
            "clients_per_address": {"one": CONCURRENCY, "each": PER_ADDRESS}.get(spread),
            "flood_addresses": {"one": 1, "each": -(-CONCURRENCY // PER_ADDRESS)}.get(
                spread, ADDRESSES),
            "right_password_every_s": RIGHT_EVERY or "Retry-After",
            "right_password_answers": collected["right"]["answers"],
            "right_password_tries": len(collected["right"]["answers"]),
            "right_password_503s": sum(1 for status, _ in collected["right"]["answers"]
                                       if status == "503"),
            "right_password_in_during_flood": collected["right"]["in_during_flood"]
            and collected["right"]["in_after_ms"] is not None,
            "right_password_in_after_ms": collected["right"]["in_after_ms"],
            "cheap_failures": cheap and {"kind": CHEAP_KIND, "addresses": CHEAP_ADDRESSES,
                                         "each": CHEAP_EACH, "seconds": cheap[0],
                                         "answers": cheap[1]},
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
        for name, spread in (("one_address", "one"), ("one_address_each", "each"),
                             ("cycling_addresses", "cycle")):
            if name in CASES:
                print(json.dumps(run_case(name, work, hashed, spread)), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
