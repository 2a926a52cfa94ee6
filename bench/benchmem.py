"""Resident memory of a process, for the benchmarks' memory figures."""

import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def settled_rss_kib(pid, pause=0.0, patience=30.0):
    """Resident memory after the pause, once it has stopped falling (memory goes back as the
    last handlers of departed sessions run)."""
    time.sleep(pause)
    deadline = time.monotonic() + patience
    last = rss_kib(pid)
    while time.monotonic() < deadline:
        time.sleep(2.0)
        now = rss_kib(pid)
        if now >= last - last // 100:
            return now
        last = now
    return rss_kib(pid)
