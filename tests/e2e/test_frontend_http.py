"""HTTP front end through real sockets: heads byte for byte, playlists, CORS, OPTIONS,
error templates, hostile clients."""

import configparser
import os
import shutil
import socket
import subprocess
import time

import pytest

from frontend_support import mask_dates, raw_exchange, split_reply
from zorvik import SOURCE_DIR, config_xml

TEMPLATE_404 = (SOURCE_DIR / "templates" / "404.html").read_bytes()
FAST = dict(os.environ, ZORVIK_REQUEST_TIMEOUT_MS="1000")


def test_not_found_head_byte_for_byte(start_server):
    server = start_server(env=FAST)
    reply = raw_exchange(server.port, b"GET /nothing/here HTTP/1.0\r\n\r\n")
    head, body = split_reply(reply)
    assert mask_dates(head) == (
        b"HTTP/1.1 404 Not Found\r\n"
        b"Server: zorvikstreamingserver\r\n"
        b"Content-Type: text/html; charset=UTF-8\r\n"
        b"Content-Length: %d\r\n"
        b"Cache-Control: max-age=0, no-cache, no-store\r\n"
        b"Date: <date>\r\nExpires: <date>\r\nPragma: no-cache\r\n"
        b"Access-Control-Allow-Origin: *\r\n"
        b"Access-Control-Expose-Headers: \r\n"
        b"Connection: close\r\n\r\n" % len(TEMPLATE_404))
    assert body == TEMPLATE_404
    # HEAD: same head, no body.
    head_reply = raw_exchange(server.port, b"HEAD /nothing/here HTTP/1.1\r\nHost: x\r\n\r\n")
    assert mask_dates(head_reply) == mask_dates(head)


def test_playlist_head_and_url_table(start_server):
    server = start_server(env=FAST, hostname="radio.test")
    reply = raw_exchange(server.port,
                         b"GET /live/listen.m3u HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n")
    head, body = split_reply(reply)
    assert mask_dates(head) == (
        b"HTTP/1.1 200 OK\r\n"
        b"Server: zorvikstreamingserver\r\n"
        b"Content-Type: audio/x-mpegurl; charset=UTF-8\r\n"
        b"Content-Length: 28\r\n"
        b"Cache-Control: max-age=0, no-cache, no-store\r\n"
        b"Date: <date>\r\nExpires: <date>\r\nPragma: no-cache\r\n"
        b"Access-Control-Allow-Origin: *\r\n"
        b"Access-Control-Expose-Headers: \r\n"
        b"Connection: close\r\n\r\n")
    assert body == b"http://127.0.0.1:8000/live\r\n"
    # Without a Host header: the configured host name and the listening port.
    _, body = split_reply(raw_exchange(server.port, b"GET /live/listen.m3u HTTP/1.0\r\n\r\n"))
    assert body == b"http://radio.test:%d/live\r\n" % server.port


def test_pls_reads_as_ini(start_server):
    server = start_server(env=FAST)
    out = subprocess.run(["curl", "-s", "-H", "Host: example.com", server.url("/live/listen.pls")],
                         capture_output=True, text=True, timeout=10).stdout
    parser = configparser.ConfigParser()
    parser.read_string(out)
    assert parser["playlist"]["File1"] == "http://example.com/live"
    assert parser["playlist"]["Title1"] == ""
    assert parser["playlist"]["NumberOfEntries"] == "1"


def test_xspf_is_well_formed_with_awkward_values(start_server, tmp_path):
    server = start_server(env=FAST)
    reply = raw_exchange(
        server.port,
        b"GET /live/listen.xspf HTTP/1.1\r\nHost: a&b<c>\"'.example\r\n\r\n")
    head, body = split_reply(reply)
    assert b"Content-Type: application/xspf+xml; charset=UTF-8\r\n" in head
    assert b"<location>http://a&amp;b&lt;c&gt;&quot;&apos;.example/live</location>" in body
    assert b"Current Listeners: 0\r\n" in body and b"Peak Listeners: 0\r\n" in body
    path = tmp_path / "p.xspf"
    path.write_bytes(body)
    check = subprocess.run(["xmllint", "--noout", str(path)], capture_output=True, text=True)
    assert check.returncode == 0, check.stderr


def test_cors_expose_list_and_options(start_server):
    cors = ("<custom-headers><add-header name=\"X-Station\" value=\"zorvik\"/>"
            "<cors><allow-origin>https://player.example</allow-origin>"
            "<expose-headers>X-Station</expose-headers></cors></custom-headers>")
    server = start_server(env=FAST, extra=cors)
    reply = raw_exchange(server.port, b"OPTIONS /live HTTP/1.1\r\n"
                         b"Origin: https://player.example\r\n\r\n")
    assert mask_dates(reply) == (
        b"HTTP/1.1 204 No Content\r\n"
        b"Server: zorvikstreamingserver\r\n"
        b"Content-Length: 0\r\n"
        b"X-Station: zorvik\r\n"
        b"Access-Control-Allow-Methods: PUT, GET, HEAD, OPTIONS\r\n"
        b"Access-Control-Allow-Headers: Content-Type, Icy-Metadata, Authorization, "
        b"X-Requested-With\r\n"
        b"Access-Control-Max-Age: 86400\r\n"
        b"Cache-Control: max-age=0, no-cache, no-store\r\n"
        b"Date: <date>\r\nExpires: <date>\r\nPragma: no-cache\r\n"
        b"Access-Control-Allow-Origin: https://player.example\r\n"
        b"Access-Control-Expose-Headers: X-Station\r\n"
        b"Connection: close\r\n\r\n")
    # An origin that is not allowed is not named.
    other = raw_exchange(server.port, b"OPTIONS /live HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n")
    assert b"Access-Control-Allow-Origin" not in other
    assert b"Access-Control-Expose-Headers: X-Station\r\n" in other


def test_missing_or_broken_template_gives_empty_body_and_no_log(start_server, tmp_path):
    missing = tmp_path / "missing" / "web"
    missing.mkdir(parents=True)  # no templates directory beside it
    broken = tmp_path / "broken" / "web"
    broken.mkdir(parents=True)
    (tmp_path / "broken" / "templates").mkdir()
    (tmp_path / "broken" / "templates" / "404.html").write_text("{% if %}")
    for web in (missing, broken):
        server = start_server(env=FAST, webroot=web)
        reply = raw_exchange(server.port, b"GET /missing HTTP/1.0\r\n\r\n")
        head, body = split_reply(reply)
        assert head.startswith(b"HTTP/1.1 404 Not Found\r\n")
        assert b"Content-Type: text/html; charset=UTF-8\r\nContent-Length: 0\r\n" in head
        assert body == b""
        server.stop()
        assert "template" not in server.output().lower()
        assert "template" not in server.log_file().lower()


def test_keep_alive_and_pipelining(start_server):
    server = start_server(env=FAST)
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        s.sendall(b"GET /a/listen.m3u HTTP/1.1\r\nHost: one\r\nConnection: keep-alive\r\n\r\n"
                  b"GET /b/listen.m3u HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n")
        data = b""
        while data.count(b"Connection: Keep-Alive\r\n\r\n") < 2 or not data.endswith(b"/b\r\n"):
            chunk = s.recv(65536)
            assert chunk, data
            data += chunk
        assert data.index(b"http://one/a\r\n") < data.index(b"/b\r\n")
        assert b"one/b" not in data  # the first request's Host is gone
        s.sendall(b"GET /c/listen.m3u HTTP/1.1\r\nHost: three\r\n\r\n")
        rest = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
        assert rest.endswith(b"http://three/c\r\n") and b"Connection: close\r\n" in rest


@pytest.mark.parametrize("request_bytes", [
    b"get / HTTP/1.1\r\n\r\n",
    b"BREW /pot HTTP/1.1\r\n\r\n",
    b"POST /manage HTTP/1.1\r\n\r\n",
    b"GET / HTTP/1.1\r\nX: " + b"a" * 6000 + b"\r\n\r\n",
    b"\r\n\r\n\r\n",
    b"\x00\xff\x16\x03\x01 garbage\n\n",
])
def test_hostile_requests_closed_without_reply(start_server, request_bytes):
    server = start_server(env=FAST)
    assert raw_exchange(server.port, request_bytes) == b""
    # The server is still serving.
    assert raw_exchange(server.port, b"OPTIONS / HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.1 204")


def test_slowloris_closed_at_deadline(start_server):
    server = start_server(env=FAST)
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        start = time.monotonic()
        s.sendall(b"GET / HTTP/1.1\r\n")
        closed = False
        for _ in range(40):
            try:
                s.sendall(b"X")
                s.settimeout(0.1)
                if s.recv(1) == b"":
                    closed = True
                    break
            except socket.timeout:
                continue
            except OSError:
                closed = True
                break
        assert closed
        assert time.monotonic() - start < 3.5


def test_two_workers_listen_on_one_port(start_server):
    server = start_server(env=FAST, workers=2)
    out = subprocess.run(["ss", "-Hltn", f"sport = :{server.port}"], capture_output=True,
                         text=True).stdout
    assert len([l for l in out.splitlines() if l.strip()]) == 2, out
    for _ in range(20):
        assert raw_exchange(server.port, b"OPTIONS / HTTP/1.0\r\n\r\n").startswith(
            b"HTTP/1.1 204")


def test_second_server_on_a_held_port_fails_and_the_first_keeps_serving(start_server, tmp_path):
    # Both would bind with SO_REUSEPORT, which lets processes of one user share a port.
    first = start_server(env=FAST, workers=2)
    second = start_server(port=first.port, wait_for=None,
                          xml=config_xml(first.port, tmp_path / "second-logs", workers=2))
    second.expect_end(status=1)
    assert second.wait(15) == 1
    assert "bind: Address already in use" in second.output()
    assert "Listening on" not in second.output()
    for _ in range(20):
        assert raw_exchange(first.port, b"OPTIONS / HTTP/1.0\r\n\r\n").startswith(
            b"HTTP/1.1 204")


def test_descriptor_exhaustion_pauses_accepting(tmp_path, processes):
    """Out of descriptors: accepting pauses and retries instead of spinning; the error is
    logged at most once a second and service resumes when connections end."""
    from zorvik import BIN, Process, config_xml, free_port, write_config
    port = free_port()
    logdir = tmp_path / "logs"
    cfg = write_config(tmp_path / "z.xml", config_xml(port, logdir, workers=1))
    server = Process(["prlimit", "--nofile=64:64", BIN, "-c", cfg], env=FAST, cwd=tmp_path)
    processes.append(server)
    server.wait_for("Listening on")
    held = []
    try:
        for _ in range(80):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        # From the first failure on, 2.5 s hold at most four of them (once a second).
        server.wait_for("Failed to accept connection", timeout=15)
        time.sleep(2.5)
        failures = server.output().count("Failed to accept connection")
        assert 1 <= failures <= 4, server.output()
    finally:
        for s in held:
            s.close()
    # The request deadline closes what was accepted and the backlog drains: service resumes.
    deadline = time.monotonic() + 15
    reply = b""
    while not reply.startswith(b"HTTP/1.1 204") and time.monotonic() < deadline:
        try:
            reply = raw_exchange(port, b"OPTIONS / HTTP/1.0\r\n\r\n")
        except OSError:
            time.sleep(0.2)
    assert reply.startswith(b"HTTP/1.1 204"), reply
