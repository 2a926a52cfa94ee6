#!/usr/bin/env python3
"""A crowd of players arriving at once on a mount that plays an audio file in a loop, started
by its first listener: all players reconnecting after a restart, say. The server runs WORKERS
worker threads (4); each of STARTS mounts (3) is a fresh start that CROWD GETs (3000) reach
together, opened before any is read. A listener that has not had 4096 bytes after its head
when the crowd is done (or that the server closed before) is silent.

Prints one JSON line: per start the silent listeners, the seconds until every listener had
its bytes (or the silent ones were closed), and the server's CPU seconds and resident memory
with every crowd connected; the load average before the first start.
Run by hand: bench/listener_burst.py [path/to/zorvik]   (WORKERS, CROWD, STARTS)
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from benchmem import rss_kib  # noqa: E402
from listener_tools import listener_burst, make_audio  # noqa: E402

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "zorvik")
WORKERS = int(os.environ.get("WORKERS", "4"))
CROWD = int(os.environ.get("CROWD", "3000"))
STARTS = int(os.environ.get("STARTS", "3"))
WANT = 4096


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_running(error_log):
    deadline = time.monotonic() + 30
    while not error_log.exists() or "Running with" not in error_log.read_text(errors="replace"):
        if time.monotonic() > deadline:
            raise RuntimeError("the server did not start")
        time.sleep(0.1)


def main():
    work = Path(tempfile.mkdtemp(prefix="zorvik-burst-"))
    try:
        web = work / "web"
        web.mkdir()
        os.symlink(ROOT / "templates", work / "templates")
        mp3 = make_audio(work, "mp3", seconds=10)
        mounts = [f"/loop{i}.mp3" for i in range(STARTS)]
        for mount in mounts:
            (web / mount[1:]).write_bytes(mp3)
        port = free_port()
        (work / "logs").mkdir()
        (work / "zorvik.xml").write_text(
            f"<icecast><hostname>127.0.0.1</hostname><limits><workers>{WORKERS}</workers>"
            f"</limits><paths><logdir>{work / 'logs'}</logdir><webroot>{web}</webroot></paths>"
            f"<listen-socket><bind-address>127.0.0.1</bind-address><port>{port}</port>"
            "</listen-socket>"
            + "".join(f"<mount><mount-name>{m}</mount-name></mount>" for m in mounts)
            + "</icecast>")
        server = subprocess.Popen([BIN, "-c", work / "zorvik.xml"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        wait_running(work / "logs" / "error.log")
        load = os.getloadavg()[0]
        starts = []
        for mount in mounts:
            cpu = cpu_seconds(server.pid)
            begin = time.monotonic()
            heard = listener_burst(port, mount, CROWD, want=WANT, timeout=60)
            starts.append({
                "mount": mount,
                "silent": sum(1 for status, body, *_ in heard
                              if not status.startswith("HTTP/1.1 200") or body < WANT),
                "seconds": round(time.monotonic() - begin, 2),
                "server_cpu_s": round(cpu_seconds(server.pid) - cpu, 2),
                "server_rss_kib": rss_kib(server.pid),
            })
        server.terminate()
        status = server.wait(30)
        print(json.dumps({"bench": "listener_burst", "workers": WORKERS, "crowd": CROWD,
                          "load_before": round(load, 2), "starts": starts,
                          "exit_status": status}))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
