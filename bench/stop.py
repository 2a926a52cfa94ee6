#!/usr/bin/env python3
"""How long a stop takes with a crowd on loopback: a 128 kbit/s MP3 source, LISTENERS
listeners (bench/loadclient.c, reading at the stream rate) and LINGERING connections whose
close lingers (each sent a request with "Connection: close" and an empty line after it, read
the reply to the server's end of sending and stays connected without a word; the linger's
limits are raised so that all of them are still lingering when the stop comes). SLOW of the
listeners (a fraction, 0 by default) read at half the stream rate, so that their sockets are
full when the stop comes. Once all are in, the server gets SIGTERM. RUNS runs (3).

Figures: each run's seconds from the signal to the end of the process and its exit status,
the slowest run, and the machine's load average before the first run.

Prints one JSON line. Run by hand:
    bench/stop.py [path/to/zorvik]   (LISTENERS 3000, LINGERING 1300, SLOW 0, WORKERS auto,
                                      RUNS 3)
"""

import json
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from listener_tools import SourceClient  # noqa: E402

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "zorvik")
LISTENERS = int(os.environ.get("LISTENERS", "3000"))
LINGERING = int(os.environ.get("LINGERING", "1300"))
SLOW = os.environ.get("SLOW", "0")
WORKERS = os.environ.get("WORKERS", "auto")
RUNS = int(os.environ.get("RUNS", "3"))
RATE = 16000  # bytes per second of a 128 kbit/s stream
PASSWORD = "bench-stop"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_for(condition, what, timeout=120):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise RuntimeError(f"{what}: not within {timeout} s")
        time.sleep(0.1)


def linger_crowd(port, count):
    crowd = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        # The empty line after the request is something more: the close lingers.
        s.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n\r\n")
        crowd.append(s)
    for s in crowd:
        while s.recv(65536):  # the reply, up to the end of the server's sending
            pass
    return crowd


def one_run(work, mp3, loadclient, index):
    port = free_port()
    logs = work / f"logs{index}"
    logs.mkdir()
    config = work / f"zorvik{index}.xml"
    config.write_text(
        f"<icecast><hostname>127.0.0.1</hostname>"
        f"<limits><workers>{WORKERS}</workers><clients>0</clients></limits>"
        f"<authentication><source-password>{PASSWORD}</source-password></authentication>"
        f"<paths><logdir>{logs}</logdir><webroot>{ROOT / 'web'}</webroot></paths>"
        f"<listen-socket><bind-address>127.0.0.1</bind-address><port>{port}</port>"
        f"</listen-socket><mount><mount-name>/live</mount-name><username>source</username>"
        f"<password>{PASSWORD}</password><max-listeners>0</max-listeners></mount></icecast>")
    env = dict(os.environ, ZORVIK_LINGER_MS="600000", ZORVIK_LINGER_GAP_MS="600000")
    server = subprocess.Popen([BIN, "-c", str(config)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, env=env, cwd=work)
    client = None
    source = None
    crowd = []
    try:
        wait_for(lambda: (logs / "error.log").exists()
                 and "Listening on" in (logs / "error.log").read_text(), "the server's start")
        source = SourceClient(port, "/live", mp3, "audio/mpeg", rate=RATE, password=PASSWORD,
                              loop=True, headers={"ice-bitrate": "128"}).connect().start()
        before = open_descriptors(server.pid)
        client = subprocess.Popen([loadclient, "127.0.0.1", str(port), "/live", str(LISTENERS),
                                   "600", str(RATE), "2000", SLOW], stdout=subprocess.DEVNULL)
        wait_for(lambda: open_descriptors(server.pid) >= before + LISTENERS, "the listeners")
        crowd = linger_crowd(port, LINGERING)
        wait_for(lambda: open_descriptors(server.pid) >= before + LISTENERS + LINGERING,
                 "the lingering connections")
        start = time.monotonic()
        server.send_signal(signal.SIGTERM)
        status = server.wait(120)
        seconds = time.monotonic() - start
        stderr = server.stderr.read().decode(errors="replace").strip()
        return round(seconds, 3), status, stderr
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        for s in crowd:
            s.close()
        if client is not None:
            client.kill()
            client.wait()
        if source is not None:
            source.stop()


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < LISTENERS + LINGERING + 200:
        sys.exit(f"the descriptor limit ({hard}) is too low")
    load = os.getloadavg()
    with tempfile.TemporaryDirectory() as directory:
        work = Path(directory)
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", work / "tone.wav",
                        "synth", "30", "sine", "200-2000"], check=True)
        subprocess.run(["lame", "--quiet", "-b", "128", work / "tone.wav", work / "tone.mp3"],
                       check=True)
        loadclient = work / "loadclient"
        subprocess.run(["cc", "-O2", "-o", loadclient, ROOT / "bench" / "loadclient.c", "-lssl",
                        "-lcrypto"], check=True)
        mp3 = (work / "tone.mp3").read_bytes()
        runs = [one_run(work, mp3, loadclient, i) for i in range(RUNS)]
    print(json.dumps({
        "listeners": LISTENERS, "lingering": LINGERING, "slow": SLOW, "workers": WORKERS,
        "stop_seconds": [r[0] for r in runs], "slowest_stop_seconds": max(r[0] for r in runs),
        "exit_statuses": [r[1] for r in runs],
        "stderr": [r[2] for r in runs if r[2]],
        "loadavg_before": [round(x, 2) for x in load]}))


if __name__ == "__main__":
    main()
