"""The health pages end to end with curl and jq: /health behind the health password (HEAD
without), its status from the relay probe and the measured bandwidth, the per-mount health
objects and pools, the metadata history, and the title event path."""

import base64
import http.client
import json
import os
import socket
import subprocess
import threading
import time

import pytest

from listener_tools import ListenerCapture
from zorvik import config_xml, element, mount_xml, wait_until

PASSWORD = "hackme"
HEALTH_PASSWORD = "h3alth-Secret"
MOUNT_HEALTH_PASSWORD = "t4lk-Secret"
CHALLENGE = 'WWW-Authenticate: Basic realm="VEMO Health" domain=/health'
CHECK_EVERY_200_MS = dict(os.environ, ZORVIK_HEALTH_CHECK_INTERVAL_MS="200")


def curl(url, *args):
    """One request with curl; returns (status, reason, header lines, body text)."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "20", *args, url],
                         capture_output=True, check=True, timeout=30).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    _, status, reason = lines[0].split(" ", 2)
    return int(status), reason, lines[1:], body.decode()


def basic(password, user="lb"):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def jq(body, expr):
    """The value of the jq expression over the body (parsed back from jq's compact output)."""
    out = subprocess.run(["jq", "-c", expr], input=body.encode(), capture_output=True,
                         check=True, timeout=30).stdout
    return json.loads(out)


def field(lines, name):
    values = [line.split(":", 1)[1].strip() for line in lines
              if line.lower().startswith(name.lower() + ":")]
    return values[0] if len(values) == 1 else values


@pytest.fixture
def listeners():
    started = []

    def start(server, mount, count):
        for _ in range(count):
            started.append(ListenerCapture(server.port, mount).start())

    yield start
    for listener in started:
        listener.stop()


def test_documents_credentials_pools_and_history(start_server, start_peer, source_on, listeners,
                                                 tmp_path):
    def credentials(**extra):
        return {"username": "source", "password": PASSWORD, **extra}

    mounts = [mount_xml("/a", **credentials()),
              mount_xml("/b", **credentials(pool="default")),
              mount_xml("/talk", **credentials(pool="speech",
                                               health_password=MOUNT_HEALTH_PASSWORD)),
              mount_xml("/quiet", **credentials(health_password=MOUNT_HEALTH_PASSWORD))]
    extra = (f"<authentication>{element('health-password', HEALTH_PASSWORD)}"
             f"{element('source-password', PASSWORD)}</authentication>"
             + element("config-version", "v42"))
    server = start_server(xml=lambda port: config_xml(port, tmp_path / "logs", mounts=mounts,
                                                      extra=extra))
    url = server.url

    # Nothing connected yet: empty mounts and pools; HEAD needs no credentials.
    status, reason, head, body = curl(url("/health"), "-u", f"lb:{HEALTH_PASSWORD}")
    assert (status, reason) == (200, "OK")
    assert field(head, "Content-Type") == "application/json; charset=UTF-8"
    assert jq(body, "[.mounts, .mount_pools, .total_listener_count, .total_source_count]") \
        == [{}, {}, 0, 0]
    assert jq(body, "[has(\"bandwidth_mbps\"), has(\"rr_status_ok\"), .config_version]") \
        == [False, False, "v42"]
    assert abs(jq(body, ".last_config_reload") - time.time()) < 600

    for mount in ("/a", "/b", "/talk"):
        source_on(server, mount, PASSWORD)
    listeners(server, "/a", 3)
    listeners(server, "/b", 4)
    listeners(server, "/talk", 1)
    auth = ["-u", f"anyone:{HEALTH_PASSWORD}"]
    wait_until(lambda: jq(curl(url("/health"), *auth)[3], ".total_listener_count") == 8,
               what="eight listeners")

    # The access table of /health and of the mounts' health objects.
    cases = [
        ("/health", ["-I"], 200, "OK"),
        ("/health", [], 401, "Unauthorized"),
        ("/health", ["-u", "lb:wrong"], 401, "Unauthorized"),
        ("/health", ["-u", f"lb:{HEALTH_PASSWORD}x"], 401, "Unauthorized"),
        ("/health", ["-H", "Authorization: Basic !!!"], 401, "Unauthorized"),
        ("/health", auth, 200, "OK"),
        ("/a/health", [], 200, "OK"),
        ("/talk/health", [], 401, "Unauthorized"),
        ("/talk/health", ["-I"], 401, "Unauthorized"),
        ("/talk/health", ["-u", f"x:{HEALTH_PASSWORD}"], 401, "Unauthorized"),
        ("/talk/health", ["-u", f":{MOUNT_HEALTH_PASSWORD}"], 200, "OK"),
        # No source: 404 before any password check.
        ("/quiet/health", [], 404, "Not Found"),
        ("/nowhere/health", [], 404, "Not Found"),
        ("/nowhere/metadata-history", [], 404, "Not Found"),
    ]
    for path, args, want_status, want_reason in cases:
        status, reason, head, body = curl(url(path), *args)
        assert (status, reason) == (want_status, want_reason), (path, args)
        if status == 401:
            assert CHALLENGE in head, (path, args)
            assert body == ""
        if "-I" in args:
            assert field(head, "Content-Length") == "0", path

    body = curl(url("/health"), *auth)[3]
    assert jq(body, ".mount_pools") == {"default": {"listener_count": 7},
                                        "speech": {"listener_count": 1}}
    assert jq(body, "[.total_listener_count, .total_source_count]") == [8, 3]
    assert jq(body, ".mounts | keys") == ["/a", "/b", "/talk"]
    wait_until(lambda: jq(curl(url("/a/health"))[3], ".status") == "Active",
               what="an active source")
    assert jq(curl(url("/a/health"))[3], ".") == {
        "format": {"bitrate": 128, "channels": 2, "codec": "MP3",
                   "content_type": "audio/mpeg", "samplerate": 44100},
        "listener_count": 3, "metadata": {"now_playing": ""}, "status": "Active"}
    talk = curl(url("/talk/health"), "-u", f":{MOUNT_HEALTH_PASSWORD}")[3]
    assert jq(talk, ".listener_count") == 1

    # The history: null, then the titles newest first; the event path sees the change.
    assert curl(url("/a/metadata-history"))[3] == "null"
    events = tmp_path / "events.txt"
    sse = start_peer(["curl", "-s", "-N", "-H", "Accept: text/event-stream", "-o", str(events),
                      url("/a/metadata")])
    wait_until(lambda: events.exists() and events.stat().st_size > 0, what="the first event")
    before_ms = time.time() * 1000
    for title in ("One", "Two", "Thr\u00e9e"):
        status = curl(url("/admin/metadata"), "-G", "-u", f"source:{PASSWORD}",
                      "--data-urlencode", "mount=/a", "--data-urlencode", "mode=updinfo",
                      "--data-urlencode", f"song={title}")[0]
        assert status == 200
    history = curl(url("/a/metadata-history"))[3]
    assert jq(history, "[.[].metadata.song]") == ["Thr\u00e9e", "Two", "One"]
    stamps = jq(history, "[.[].timestamp]")
    assert stamps == sorted(stamps, reverse=True)
    assert before_ms - 5000 <= stamps[-1] <= time.time() * 1000 + 5000
    assert jq(curl(url("/a/health"))[3], ".metadata.now_playing") == "Thr\u00e9e"
    wait_until(lambda: "Two" in events.read_text(encoding="utf-8", errors="replace"),
               what="the title event")
    sse.stop()

    # Keep-alive follows the request's connection field.
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        for path in ("/health", "/a/health", "/a/metadata-history"):
            conn.request("GET", path, headers={"Connection": "keep-alive",
                                               "Authorization": basic(HEALTH_PASSWORD)})
            reply = conn.getresponse()
            assert reply.status == 200 and reply.getheader("Connection") == "Keep-Alive"
            json.loads(reply.read())
    finally:
        conn.close()

    # The health password stays out of every log.
    assert server.stop() == 0
    assert server.output("stderr") == ""
    for name in ("error.log", "access.log"):
        text = (tmp_path / "logs" / name).read_text() if (tmp_path / "logs" / name).exists() \
            else ""
        assert HEALTH_PASSWORD not in text and MOUNT_HEALTH_PASSWORD not in text, name


class LoopbackTraffic:
    """Bytes sent over 127.0.0.1 at a bounded rate until stopped."""

    def __init__(self, bytes_per_second):
        self.rate = bytes_per_second
        self._stop = threading.Event()
        listener = socket.create_server(("127.0.0.1", 0))
        self._out = socket.create_connection(listener.getsockname())
        self._in, _ = listener.accept()
        listener.close()
        self._threads = [threading.Thread(target=self._send, daemon=True),
                         threading.Thread(target=self._drain, daemon=True)]
        for thread in self._threads:
            thread.start()

    def _send(self):
        chunk = b"x" * 65536
        begin = time.monotonic()
        sent = 0
        while not self._stop.is_set():
            ahead = sent / self.rate - (time.monotonic() - begin)
            if ahead > 0:
                time.sleep(ahead)
            self._out.sendall(chunk)
            sent += len(chunk)

    def _drain(self):
        while self._in.recv(1 << 20):
            pass

    def stop(self):
        self._stop.set()
        self._threads[0].join(10)
        self._out.close()
        self._threads[1].join(10)
        self._in.close()


def health_checker_xml(url, limit):
    return ("<health-checker>" + element("rr-health-url", url) + element("nic", "lo")
            + element("bandwidth-limit-mbps", limit) + "</health-checker>")


def test_relay_probe_decides_the_status_and_over_capacity_wins(start_server, http_peer,
                                                               tmp_path):
    _, port, _ = http_peer()
    flag = tmp_path / "relay-up"
    flag.touch()
    probe = f"http://127.0.0.1:{port}/flag/e2e?file={flag}"
    # No limit: the bandwidth is measured but never decides.
    server = start_server(extra=health_checker_xml(probe, 0), env=CHECK_EVERY_200_MS)

    def health():
        status, reason, _, body = curl(server.url("/health"))
        return status, reason, jq(body, ".rr_status_ok"), jq(body, "has(\"bandwidth_mbps\")")

    assert health() == (200, "OK", True, False)
    flag.unlink()
    wait_until(lambda: health() == (403, "Replication Failure", False, False),
               what="Replication Failure")
    head = curl(server.url("/health"), "-I")
    assert head[:2] == (403, "Replication Failure")
    assert field(head[2], "Content-Length") == "0"
    flag.touch()
    wait_until(lambda: health() == (200, "OK", True, False), what="the relay back")
    assert server.stop() == 0
    assert server.output("stderr") == ""

    # A limit of 1 Mbit/s under 8 MB/s of loopback traffic, with a failing probe.
    missing = f"http://127.0.0.1:{port}/missing/e2e"
    server = start_server(extra=health_checker_xml(missing, 1), env=CHECK_EVERY_200_MS)
    wait_until(lambda: "HTTP response code: 404" in server.log_file(), what="a failed probe")
    traffic = LoopbackTraffic(8_000_000)
    try:
        wait_until(lambda: curl(server.url("/health"))[:2] == (403, "Over Capacity"),
                   what="Over Capacity")
        body = curl(server.url("/health"))[3]
        assert jq(body, ".rr_status_ok") is False
        assert jq(body, ".bandwidth_mbps") > 1.0
        assert curl(server.url("/health"), "-I")[:2] == (403, "Over Capacity")
    finally:
        traffic.stop()
    assert server.stop() == 0
    assert server.output("stderr") == ""
