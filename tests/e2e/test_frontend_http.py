"""HTTP front end through real sockets: heads byte for byte, playlists, CORS, OPTIONS,
error templates, hostile clients."""

import base64
import configparser
import datetime
import os
import re
import shutil
import socket
import ssl
import subprocess
import time
from pathlib import Path

import pytest

from frontend_support import mask_dates, raw_exchange, split_replies, split_reply, tls_client
from listener_tools import ListenerCapture, SourceClient, make_audio
from test_frontend_tls import make_cert, tls_config
import zorvik
from zorvik import SOURCE_DIR, config_xml, mount_xml, wait_until

TEMPLATE_404 = (SOURCE_DIR / "templates" / "404.html").read_bytes()
# Short request deadlines, and a lingering close that ends soon after the reply however the
# client goes on sending.
FAST = dict(os.environ, ZORVIK_REQUEST_TIMEOUT_MS="1000", ZORVIK_LINGER_MS="1000")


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
    # Without a Host header, or with an empty one: the configured host name and the listening
    # port.
    for request in (b"GET /live/listen.m3u HTTP/1.0\r\n\r\n",
                    b"GET /live/listen.m3u HTTP/1.0\r\nHost:\r\n\r\n",
                    b"GET /live/listen.m3u HTTP/1.1\r\nHost: \r\n\r\n"):
        _, body = split_reply(raw_exchange(server.port, request))
        assert body == b"http://radio.test:%d/live\r\n" % server.port, request
    # No host name configured either: the address the client reached, never an empty host.
    bare = start_server(env=FAST, hostname="")
    for request in (b"GET /live/listen.m3u HTTP/1.0\r\n\r\n",
                    b"GET /live/listen.pls HTTP/1.1\r\nHost:\r\n\r\n"):
        _, body = split_reply(raw_exchange(bare.port, request))
        assert b"http://127.0.0.1:%d/live\r\n" % bare.port in body, (request, body)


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
        b"GET /l<i>\"ve/listen.xspf HTTP/1.1\r\nHost: a&b'.example\r\n\r\n")
    head, body = split_reply(reply)
    assert b"Content-Type: application/xspf+xml; charset=UTF-8\r\n" in head
    # (A host holds no "<", ">" or '"': the mount's name brings those.)
    assert b"<location>http://a&amp;b&apos;.example/l&lt;i&gt;&quot;ve</location>" in body
    assert b"Current Listeners: 0\r\n" in body and b"Peak Listeners: 0\r\n" in body
    path = tmp_path / "p.xspf"
    path.write_bytes(body)
    check = subprocess.run(["xmllint", "--noout", str(path)], capture_output=True, text=True)
    assert check.returncode == 0, check.stderr


def test_playlists_show_the_named_source_and_its_listeners(start_server, tmp_path):
    server = start_server(env=FAST, xml=lambda port: config_xml(
        port, tmp_path / "logs", source_password="hackme",
        mounts=[mount_xml("/live", username="source", password="hackme")]))
    details = {"ice-name": "Night & Day <FM>", "ice-description": "Songs \"after\" dark",
               "ice-genre": "Jazz'n'Soul"}
    source = SourceClient(server.port, "/live", make_audio(tmp_path, "mp3", 4), "audio/mpeg",
                          rate=16000, loop=True, headers=details).connect().start()
    listeners = [ListenerCapture(server.port, "/live").start() for _ in range(2)]
    try:
        assert all(listener.status.split()[1] == "200" for listener in listeners)

        def xspf():
            return split_reply(raw_exchange(
                server.port, b"GET /live/listen.xspf HTTP/1.1\r\nHost: radio.test\r\n\r\n"))[1]

        def xspf_with(count):
            body = xspf()
            return body if b"Current Listeners: %d\r\n" % count in body else None

        body = wait_until(lambda: xspf_with(2), what="two listeners in the XSPF playlist")
        path = tmp_path / "live.xspf"
        path.write_bytes(body)
        check = subprocess.run(["xmllint", "--noout", str(path)], capture_output=True, text=True)
        assert check.returncode == 0, check.stderr
        # xmllint gives the annotation back unescaped: the source's own texts.
        annotation = subprocess.run(
            ["xmllint", "--xpath", "string(//*[local-name()='annotation'])", str(path)],
            capture_output=True, text=True, check=True).stdout
        assert [line for line in annotation.splitlines() if line.strip()] == [
            "Stream Title: Night & Day <FM>", "Stream Description: Songs \"after\" dark",
            "Content Type: audio/mpeg", "Current Listeners: 2", "Peak Listeners: 0",
            "Stream Genre: Jazz'n'Soul"]
        out = subprocess.run(["curl", "-s", server.url("/live/listen.pls")],
                             capture_output=True, text=True, timeout=10).stdout
        parser = configparser.ConfigParser(interpolation=None)
        parser.read_string(out)
        assert parser["playlist"]["File1"] == f"http://127.0.0.1:{server.port}/live"
        assert parser["playlist"]["Title1"] == "Night & Day <FM>"
        # The count follows the listeners.
        listeners.pop().stop()
        wait_until(lambda: xspf_with(1), what="one listener left")
    finally:
        for listener in listeners:
            listener.stop()
        source.stop()


def test_cors_expose_list_and_options(start_server):
    cors = ("<custom-headers><add-header name=\"X-Station\" value=\"zorvik\"/>"
            "<cors><allow-origin>https://player.example</allow-origin>"
            "<expose-headers>X-Station</expose-headers></cors></custom-headers>")
    server = start_server(env=FAST, extra=cors)
    reply = raw_exchange(server.port, b"OPTIONS /live HTTP/1.1\r\nHost: x\r\n"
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
    other = raw_exchange(server.port,
                         b"OPTIONS /live HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n\r\n")
    assert b"Access-Control-Allow-Origin" not in other
    assert b"Access-Control-Expose-Headers: X-Station\r\n" in other


def test_missing_or_broken_template_gives_empty_body_and_no_log(start_server, tmp_path):
    missing = tmp_path / "missing" / "web"
    missing.mkdir(parents=True)  # no templates directory beside it
    webs = [missing]
    # A page that does not parse, and pages that are no regular file: a FIFO held the start
    # before any socket was bound, and a device was read without end.
    places = {"broken": lambda page: page.write_text("{% if %}"),
              "fifo": os.mkfifo,
              "device": lambda page: page.symlink_to("/dev/zero")}
    for name, place in places.items():
        webs.append(tmp_path / name / "web")
        webs[-1].mkdir(parents=True)
        (tmp_path / name / "templates").mkdir()
        place(tmp_path / name / "templates" / "404.html")
    for web in webs:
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
                  b"GET /b/listen.m3u HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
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


# Requests whose body a proxy in front could read differently from us, or that we answer
# without reading their body. After each comes a smuggled request (as the body, or right behind
# it) and then a last plain request: the smuggled one must never be answered. The statuses are
# the replies expected on the connection, which closes after them.
SMUGGLED = b"GET /smuggled/listen.m3u HTTP/1.1\r\nHost: smuggled\r\nConnection: keep-alive\r\n\r\n"
LAST = b"GET /last/listen.m3u HTTP/1.1\r\nHost: last\r\n\r\n"
PLAYLIST = b"GET /a/listen.m3u HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n"
LENGTH = b"Content-Length: %d\r\n" % len(SMUGGLED)
WRONG_SOURCE = b"Authorization: Basic " + base64.b64encode(b"source:wrong") + b"\r\n"
GOOD_SOURCE = b"Authorization: Basic " + base64.b64encode(b"source:hackme") + b"\r\n"
SMUGGLING_CASES = [
    ("both framings", PLAYLIST + LENGTH + b"Transfer-Encoding: chunked\r\n\r\n" + SMUGGLED,
     [b"400"]),
    ("both framings, chunked body", PLAYLIST + b"Transfer-Encoding: chunked\r\nContent-Length: 3"
     b"\r\n\r\n0\r\n\r\n" + SMUGGLED, [b"400"]),
    ("two lengths", PLAYLIST + b"Content-Length: 0\r\n" + LENGTH + b"\r\n" + SMUGGLED, [b"400"]),
    ("space before colon", PLAYLIST + b"Content-Length : %d\r\n\r\n" % len(SMUGGLED) + SMUGGLED,
     [b"400"]),
    ("folded line", PLAYLIST + b"X-Note: a\r\n " + LENGTH + b"\r\n" + SMUGGLED, [b"400"]),
    ("bare CR", PLAYLIST + b"X-Note: a\r" + LENGTH + b"\r\n" + SMUGGLED, [b"400"]),
    ("unreadable length", PLAYLIST + b"Content-Length: 0x%x\r\n\r\n" % len(SMUGGLED) + SMUGGLED,
     [b"400"]),
    # Codings the server does not implement: the body cannot be read (501).
    ("coding other than chunked", PLAYLIST + b"Transfer-Encoding: gzip, chunked\r\n\r\n"
     + b"%x\r\n" % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n", [b"501"]),
    ("identity coding", PLAYLIST + b"Transfer-Encoding: identity\r\n" + b"\r\n" + SMUGGLED,
     [b"501"]),
    ("chunked before another coding", PLAYLIST + b"Transfer-Encoding: chunked, gzip\r\n\r\n"
     + SMUGGLED, [b"400"]),
    # A field name is a token: a name with anything else in it is not a field to some readers,
    # and another one to others.
    ("space inside a field name", PLAYLIST + b"Content Length: %d\r\n\r\n" % len(SMUGGLED)
     + SMUGGLED, [b"400"]),
    ("separator inside a field name", PLAYLIST + b"Transfer-Encoding\"x: chunked\r\n\r\n"
     + b"%x\r\n" % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n", [b"400"]),
    ("no field name", PLAYLIST + b": %d\r\n\r\n" % len(SMUGGLED) + SMUGGLED, [b"400"]),
    # Empty elements of the coding list are none: the body is chunked.
    ("chunked and an empty element", PLAYLIST + b"Transfer-Encoding: chunked,\r\n\r\n%x\r\n"
     % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n" + LAST, [b"200", b"200"]),
    ("an empty element and chunked", PLAYLIST + b"Transfer-Encoding: , chunked\r\n\r\n%x\r\n"
     % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n" + LAST, [b"200", b"200"]),
    ("chunked and empty elements", PLAYLIST + b"Transfer-Encoding: chunked , ,\r\n\r\n"
     b"%x\r\n" % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n" + LAST, [b"200", b"200"]),
    # ... but a line of them names no coding, and one reader takes the first line, another the
    # last.
    ("a coding line without a coding", PLAYLIST + b"Transfer-Encoding: ,\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % len(SMUGGLED) + SMUGGLED
     + b"\r\n0\r\n\r\n", [b"400"]),
    ("chunked twice with an empty element", PLAYLIST + b"Transfer-Encoding: chunked,, chunked"
     b"\r\n\r\n" + SMUGGLED, [b"400"]),
    ("chunked with an empty element and a length", PLAYLIST + LENGTH
     + b"Transfer-Encoding: chunked,\r\n\r\n" + SMUGGLED, [b"400"]),
    # Optional white space is spaces and tabs: other control bytes are no white space, and no
    # field line holds them (some readers end a value at a NUL, or a line at a CR).
    ("vertical tab before a length", PLAYLIST + b"Content-Length: \x0b%d\r\n\r\n"
     % len(SMUGGLED) + SMUGGLED, [b"400"]),
    ("form feed before chunked", PLAYLIST + b"Transfer-Encoding: \x0cchunked\r\n\r\n"
     + b"%x\r\n" % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n", [b"400"]),
    ("NUL in a value", PLAYLIST + b"X-Note: a\x00" + LENGTH + b"\r\n" + SMUGGLED, [b"400"]),
    ("control byte in a value", PLAYLIST + b"X-Note: a\x01b\r\n" + LENGTH + b"\r\n" + SMUGGLED,
     [b"400"]),

    # Framed bodies that the handler does not read are dropped; the connection goes on.
    ("GET with a body", PLAYLIST + LENGTH + b"\r\n" + SMUGGLED + LAST, [b"200", b"200"]),
    ("GET with a chunked body", PLAYLIST + b"Transfer-Encoding: chunked\r\n\r\n%x\r\n"
     % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n" + LAST, [b"200", b"200"]),
    ("GET with a body too large to drop", PLAYLIST + b"Content-Length: 70000\r\n\r\n" + SMUGGLED,
     [b"200"]),
    ("GET with a length of many digits", PLAYLIST + b"Content-Length: %020d\r\n\r\n"
     % len(SMUGGLED) + SMUGGLED + LAST, [b"200", b"200"]),
    # A length too large to count: no body is that long, the client is told so.
    ("GET with a length too large to count", PLAYLIST + b"Content-Length: " + b"9" * 30
     + b"\r\n\r\n" + SMUGGLED, [b"413"]),
    ("two lengths too large to count", PLAYLIST + b"Content-Length: " + b"9" * 30
     + b"\r\nContent-Length: " + b"9" * 29 + b"8\r\n\r\n" + SMUGGLED, [b"400"]),
    # HTTP/1.0 has no chunked framing: answered, then the connection closes.
    ("HTTP/1.0 with a chunked body", b"GET /a/listen.m3u HTTP/1.0\r\nConnection: keep-alive\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + SMUGGLED, [b"200"]),
    # Refused before its body was read: the connection closes after the refusal.
    ("POST refused before its body", b"POST /live/manage HTTP/1.1\r\nHost: a\r\n"
     b"Connection: keep-alive\r\n" + WRONG_SOURCE + LENGTH + b"\r\n" + SMUGGLED, [b"401"]),
    ("POST with a body over the form limit", b"POST /live/manage HTTP/1.1\r\nHost: a\r\n"
     b"Connection: keep-alive\r\nAuthorization: Basic "
     + base64.b64encode(b"source:hackme") + b"\r\nContent-Length: 2000000\r\n\r\n" + SMUGGLED,
     [b"400"]),
    ("POST with a length too large to count", b"POST /live/manage HTTP/1.1\r\nHost: a\r\n"
     b"Connection: keep-alive\r\n" + GOOD_SOURCE + b"Content-Length: " + b"9" * 30
     + b"\r\n\r\n" + SMUGGLED, [b"413"]),
]


def test_request_smuggling_on_kept_alive_connections(start_server, tmp_path):
    server = start_server(env=FAST, xml=lambda port: config_xml(
        port, tmp_path / "logs", source_password="hackme",
        mounts=[mount_xml("/live", username="source", password="hackme")]))
    source = SourceClient(server.port, "/live", make_audio(tmp_path, "mp3", 4), "audio/mpeg",
                          rate=16000, loop=True).connect().start()
    try:
        for name, data, statuses in SMUGGLING_CASES:
            received = raw_exchange(server.port, data + LAST)
            replies = split_replies(received)
            assert [line.split()[1] for line, _, _ in replies] == statuses, (name, received)
            assert b"smuggled" not in received, name
            if statuses == [b"200", b"200"]:
                assert replies[1][2] == b"http://last/last\r\n", name
            else:
                # The last reply says that the connection closes, as it does.
                assert b"Connection: close\r\n" in replies[-1][1], name
        # A bare CR in a chunk extension ends the size line for some readers: the body is
        # refused when it is read (here dropped after the reply), and nothing behind it is.
        received = raw_exchange(server.port, PLAYLIST + b"Transfer-Encoding: chunked\r\n\r\n"
                                b"5;a\r0\r\nhello\r\n0\r\n\r\n" + LAST)
        assert [line.split()[1] for line, _, _ in split_replies(received)] == [b"200"], received
        # The plain keep-alive path still answers every request in turn.
        received = raw_exchange(server.port, PLAYLIST + b"\r\n" + PLAYLIST + b"\r\n" + LAST)
        assert [body for _, _, body in split_replies(received)] == [
            b"http://a/a\r\n", b"http://a/a\r\n", b"http://last/last\r\n"]
    finally:
        source.stop()


ALLOW_MOUNT = b"GET, HEAD, OPTIONS, SOURCE, PUT"
ALLOW_MANAGE = b"GET, HEAD, OPTIONS, POST, SOURCE, PUT"
PLAIN_HOST = b"\r\nHost: 127.0.0.1\r\n\r\n"

# Every request gets a status line: (request, status, the Allow field's value or None).
REQUEST_RULES = [
    (b"DELETE /live HTTP/1.1" + PLAIN_HOST, b"405", ALLOW_MOUNT),
    (b"POST /manage HTTP/1.1" + PLAIN_HOST, b"405", ALLOW_MOUNT),
    (b"PATCH /live/manage HTTP/1.1" + PLAIN_HOST, b"405", ALLOW_MANAGE),
    (b"BREW /pot HTTP/1.1" + PLAIN_HOST, b"501", None),
    (b"get / HTTP/1.1" + PLAIN_HOST, b"501", None),  # methods are case-sensitive
    (b"GET /live HTTP/2.0" + PLAIN_HOST, b"505", None),
    (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", b"505", None),  # HTTP/2 with prior knowledge
    # A version is "HTTP/", a digit, "." and a digit: anything else is no request line.
    (b"GET /live/listen.m3u HTTP/1" + PLAIN_HOST, b"400", None),
    (b"GET /live/listen.m3u HTTP/01.1" + PLAIN_HOST, b"400", None),
    (b"GET /live/listen.m3u HTTP/1.10" + PLAIN_HOST, b"400", None),
    (b"GET /live/listen.m3u HTTP/2" + PLAIN_HOST, b"400", None),
    # Transfer codings the server does not implement.
    (b"GET /live/listen.m3u HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked"
     b"\r\n\r\n0\r\n\r\n", b"501", None),
    (b"GET /live/listen.m3u HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, , chunked"
     b"\r\n\r\n0\r\n\r\n", b"501", None),
    # Empty elements of a list are none: these bodies are chunked.
    *[(b"GET /live/listen.m3u HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + codings
       + b"\r\n\r\n5\r\nhello\r\n0\r\n\r\n", b"200", None)
      for codings in [b"chunked,", b", chunked", b"chunked , ,", b",,Chunked"]],
    # Whatever else: a coding after chunked, chunked twice, a length as well, no coding at all.
    *[(b"GET /live/listen.m3u HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields
       + b"\r\n\r\n0\r\n\r\n", b"400", None)
      for fields in [b"Transfer-Encoding: chunked, gzip,", b"Transfer-Encoding: chunked,,chunked",
                     b"Transfer-Encoding: chunked,\r\nTransfer-Encoding: chunked",
                     b"Transfer-Encoding: , chunked\r\nContent-Length: 5",
                     b"Transfer-Encoding: , ,"]],
    # A field name is a token (RFC 9110 section 5.1): any other byte in it is refused, as white
    # space before the colon is.
    *[(b"GET /live/listen.m3u HTTP/1.1\r\nHost: 127.0.0.1\r\nX" + byte + b"A: b\r\n\r\n",
       b"400", None) for byte in [b" ", b"\t", b'"', b"(", b")", b",", b"/", b";",
                                  b"<", b"=", b">", b"?", b"@", b"[", b"\\", b"]", b"{", b"}",
                                  b"\x80", b"\xc3\xa9", b"\xff"]],
    (b"GET /live/listen.m3u HTTP/1.1\r\nHost: 127.0.0.1\r\n: b\r\n\r\n", b"400", None),
    (b"GET /live/listen.m3u HTTP/1.1\r\nHost: 127.0.0.1\r\n!#$%&'*+-.^_`|~09azAZ: (a\"b)\r\n"
     b"\r\n", b"200", None),
    (b"GET /live/listen.m3u HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: identity\r\n\r\n",
     b"501", None),
    # Control bytes other than HTAB in a field line, and white space other than SP and HTAB.
    (b"GET /live/listen.m3u HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: a\x00b\r\n\r\n", b"400",
     None),
    (b"GET /live/listen.m3u HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: \x0b5\r\n\r\nhello",
     b"400", None),
    (b"GET /live/listen.m3u HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: \x0cchunked\r\n"
     b"\r\n0\r\n\r\n", b"400", None),
    (b"GET /live/listen.m3u HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: a\tb \xc3\xa9\r\n\r\n",
     b"200", None),
    # Up to four empty lines before a request line are passed over; a fifth is no request line.
    (b"\r\n" * 6, b"400", None),
    (b"\r\n\nGET /live/listen.m3u HTTP/1.1" + PLAIN_HOST, b"200", None),
    (b"\x00\xff\x16\x03\x01 garbage\n\n", b"400", None),
    (b"GET /live/listen.m3u HTTP/1.1\r\n\r\n", b"400", None),
    (b"GET /live/listen.m3u HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n", b"400", None),
    (b"GET /live/listen.m3u HTTP/1.1\r\nHost: a.example/evil\r\n\r\n", b"400", None),
    # A request line is three words, its target a path or an absolute URL: anything else is
    # no request line, and never served as some other path.
    (b"GET /status-json.xsl\r\n\r\n", b"400", None),
    (b"SOURCE /live\r\n" + GOOD_SOURCE + b"\r\n", b"400", None),
    (b"GET /live/listen.m3u\r\nHost: 127.0.0.1\r\n\r\n", b"400", None),
    (b"GET HTTP/1.1" + PLAIN_HOST, b"400", None),
    (b"GET live/listen.m3u HTTP/1.1" + PLAIN_HOST, b"400", None),
    (b"GET /live/listen.m3u x HTTP/1.1" + PLAIN_HOST, b"400", None),
    (b"GET * HTTP/1.1" + PLAIN_HOST, b"400", None),
    (b"GET ftp://127.0.0.1/live/listen.m3u HTTP/1.1" + PLAIN_HOST, b"400", None),
    (b"GET  /live/listen.m3u  HTTP/1.1" + PLAIN_HOST, b"200", None),
    # A Host that is no host, whatever names the host in the target.
    (b"GET http://127.0.0.1/live/listen.m3u HTTP/1.1\r\nHost: a b\r\n\r\n", b"400", None),
    # A length is any number of digits.
    (b"GET /live/listen.m3u HTTP/1.1\r\nHost: 127.0.0.1\r\n"
     b"Content-Length: 0000000000000000005\r\n\r\nhello", b"200", None),
    # HTTP/1.0 needs no Host: old players, and encoders that send SOURCE.
    (b"GET /live/listen.m3u HTTP/1.0\r\n\r\n", b"200", None),
    (b"SOURCE /live HTTP/1.0\r\n" + WRONG_SOURCE + b"\r\n", b"401", None),
]


def test_every_request_gets_a_status_line(start_server, tmp_path):
    server = start_server(env=FAST, xml=lambda port: config_xml(
        port, tmp_path / "logs", mounts=[mount_xml("/live", username="source", password="hackme")]))
    for request_bytes, status, allow in REQUEST_RULES:
        head, _ = split_reply(raw_exchange(server.port, request_bytes))
        assert head.split(b" ")[1] == status, (request_bytes, head)
        fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:] if b": " in line)
        assert fields.get(b"Allow") == allow, (request_bytes, head)
    # The server is still serving, and logged each refusal.
    assert raw_exchange(server.port, b"OPTIONS / HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.1 204")
    access_log = tmp_path / "logs" / "access.log"
    wait_until(lambda: access_log.exists()
               and b'"DELETE /live HTTP/1.1" 405 ' in access_log.read_bytes(),
               what="the access log line of the 405")


def curl_head_and_body(*args):
    p = subprocess.run(["curl", "-s", "-i", "--max-time", "20", *args], capture_output=True,
                       timeout=30)
    assert p.returncode == 0, p.stderr
    return split_reply(p.stdout)


def test_request_rules_with_curl(start_server):
    server = start_server(env=FAST)
    head, _ = curl_head_and_body("-X", "DELETE", server.url("/live"))
    assert head.startswith(b"HTTP/1.1 405 Method Not Allowed\r\n"), head
    assert b"\r\nAllow: GET, HEAD, OPTIONS, SOURCE, PUT\r\n" in head
    head, _ = curl_head_and_body("-X", "PROPFIND", server.url("/live"))
    assert head.startswith(b"HTTP/1.1 501 Not Implemented\r\n"), head
    # curl leaves out Host when told to send it empty.
    head, _ = curl_head_and_body("-H", "Host:", server.url("/live/listen.m3u"))
    assert head.startswith(b"HTTP/1.1 400 Bad Request\r\n"), head
    # Through the server as a proxy, curl names the whole URL: its authority is the host.
    head, body = curl_head_and_body("-x", f"http://127.0.0.1:{server.port}",
                                    "http://radio.example:8443/live/listen.m3u")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and body == b"http://radio.example:8443/live\r\n"


CONNECTION_FIELDS = [
    # the Connection field(s) of a first request, whether a second one on the connection is read
    (b"keep-alive", True),
    (b"TE, keep-alive", True),
    (b"Keep-Alive, Upgrade", True),
    (b"TE\r\nConnection: keep-alive", True),  # two fields are one list
    (b"keep-alive, close", False),
    (b"close\r\nConnection: keep-alive", False),
    (b"TE", False),
]


def test_connection_is_a_list_of_tokens(start_server):
    server = start_server(env=FAST)
    for connection, kept in CONNECTION_FIELDS:
        first = b"GET /a/listen.m3u HTTP/1.1\r\nHost: x\r\nConnection: " + connection + b"\r\n\r\n"
        replies = split_replies(raw_exchange(server.port, first + b"GET /b/listen.m3u HTTP/1.1"
                                             + PLAIN_HOST))
        assert [body for _, _, body in replies] == (
            [b"http://x/a\r\n", b"http://127.0.0.1/b\r\n"] if kept else [b"http://x/a\r\n"]), \
            connection
        assert (b"Connection: Keep-Alive\r\n" if kept else b"Connection: close\r\n") \
            in replies[0][1], connection


def exchange_until_close(port, data, tls):
    """Sends bytes on a plain or TLS connection; returns what came back until the server closed
    it (the close may come as a reset: the rest of an oversized head is never read)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        sock = tls_client(raw) if tls else raw
        sock.sendall(data)
        received = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                return received
            if not chunk:
                return received
            received += chunk


OVERSIZED_HEADS = [
    # a request line or header block larger than the request buffer (4096 bytes by default)
    (b"GET /" + b"a" * 10000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", b"414 URI Too Long"),
    (b"GET /live?lsid=" + b"7" * 10240 + b" HTTP/1.1\r\nHost: x\r\n\r\n", b"414 URI Too Long"),
    (b"GET / HTTP/1.1\r\nX: " + b"a" * 6000 + b"\r\n\r\n",
     b"431 Request Header Fields Too Large"),
    (b"GET / HTTP/1.1\r\n" + b"X-Many: 1\r\n" * 1000 + b"\r\n",
     b"431 Request Header Fields Too Large"),
]


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_oversized_request_heads_are_answered_then_closed(start_server, tmp_path, tls):
    if tls:
        cert, key = make_cert(tmp_path, "oversized.test")
        logdir = tmp_path / "tls-logs"
        logdir.mkdir()
        server = start_server(env=FAST, xml=lambda port: tls_config(
            logdir, port, cert=cert, key=key))
    else:
        server = start_server(env=FAST)
        logdir = server.logdir
    for request, status in OVERSIZED_HEADS:
        reply = exchange_until_close(server.port, request, tls)
        head, body = split_reply(reply)
        assert head.startswith(b"HTTP/1.1 " + status + b"\r\n"), (request[:40], reply[:200])
        assert b"Connection: close\r\n" in head
        assert b"Content-Length: 0\r\n" in head and body == b""
    # Logged with the peer's address and the status.
    access_log = logdir / "access.log"
    for status in (b" 414 ", b" 431 "):
        wait_until(lambda: any(line.startswith(b"127.0.0.1 ") and status in line
                               for line in access_log.read_bytes().splitlines()),
                   what=f"the access log line of {status}")
    # Pipelined after a refused head: nothing more is read from that connection.
    reply = exchange_until_close(
        server.port, OVERSIZED_HEADS[2][0] + b"OPTIONS / HTTP/1.0\r\n\r\n", tls)
    assert reply.count(b"HTTP/1.1 ") == 1
    # The server is still serving, and a head just inside the buffer is read as usual.
    request = b"OPTIONS / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 3500 + b"\r\n\r\n"
    assert exchange_until_close(server.port, request, tls).startswith(b"HTTP/1.1 204")


def test_a_head_that_never_ends_is_dropped_within_a_bound(start_server):
    server = start_server(env=FAST)
    assert raw_exchange(server.port, b"GET /" + b"a" * 100000, timeout=30) == b""
    assert raw_exchange(server.port, b"GET / HTTP/1.1\r\nX: " + b"a" * 100000,
                        timeout=30) == b""
    assert raw_exchange(server.port, b"OPTIONS / HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.1 204")


def test_slowloris_closed_at_deadline(start_server):
    # The client sends a byte every tenth of a second, so no wait for data ever lapses: only
    # the deadline of the whole request (1 s here) can close it, and within the test's long
    # deadline it must.
    server = start_server(env=FAST)
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.1\r\n")
        s.settimeout(0.1)
        closed = False
        end = time.monotonic() + 30
        while not closed and time.monotonic() < end:
            try:
                s.sendall(b"X")
                closed = s.recv(1) == b""
            except socket.timeout:
                continue
            except OSError:
                closed = True
        assert closed


def test_two_workers_listen_on_one_port(start_server):
    # One listening socket, which each worker accepts on through a descriptor of its own.
    server = start_server(env=FAST, workers=2)
    out = subprocess.run(["ss", "-Hltnp", f"sport = :{server.port}"], capture_output=True,
                         text=True).stdout
    lines = [l for l in out.splitlines() if l.strip()]
    assert len(lines) == 1, out
    assert lines[0].count(f"pid={server.pid},") == 2, out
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
    assert f"bind 127.0.0.1:{first.port}: Address already in use" in second.output()
    assert "Listening on" not in second.output()
    for _ in range(20):
        assert raw_exchange(first.port, b"OPTIONS / HTTP/1.0\r\n\r\n").startswith(
            b"HTTP/1.1 204")


@pytest.mark.parametrize("listening_first", [False, True], ids=["bound", "listening"])
def test_no_other_process_shares_the_port(start_server, listening_first):
    """Another process's socket that allows port sharing (SO_REUSEPORT), as another server's
    would be: once it listens, the server is refused the port; bound but not yet listening
    (the other server between its bind and its listen), it may not listen once the server
    does. Either way every connection reaches one process only."""
    other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    with other:
        port = zorvik.free_port()
        other.bind(("127.0.0.1", port))
        if listening_first:
            other.listen()
            server = start_server(env=FAST, port=port, wait_for=None)
            server.expect_end(status=1)
            assert server.wait(zorvik.START_TIMEOUT) == 1
            assert f"bind 127.0.0.1:{port}: Address already in use" in server.output()
            return
        server = start_server(env=FAST, port=port, workers=2)
        with pytest.raises(OSError):
            other.listen()
        for _ in range(20):
            assert raw_exchange(port, b"OPTIONS / HTTP/1.0\r\n\r\n").startswith(
                b"HTTP/1.1 204")


def test_test_processes_running_at_once_get_different_ports():
    # CTest runs the test files in parallel: a port this process was given is never given to
    # another one while this one runs, even before a server has bound it.
    ours = {zorvik.free_port() for _ in range(200)}
    script = ("import sys; sys.path.insert(0, sys.argv[1]); import zorvik; "
              "print(' '.join(str(zorvik.free_port()) for _ in range(3000)))")
    child = subprocess.run(["/usr/bin/python3", "-c", script, str(Path(__file__).parent)],
                           capture_output=True, text=True, timeout=zorvik.START_TIMEOUT)
    assert child.returncode == 0, child.stderr
    theirs = {int(p) for p in child.stdout.split()}
    assert len(theirs) == 3000
    assert not ours & theirs


def test_a_stop_that_runs_out_says_what_the_process_was_doing():
    # A process that ignores SIGTERM, as a server whose stop hangs would: the harness kills
    # it, and the failure names each thread's state, where it waits and its backtrace.
    stuck = zorvik.Process(["/bin/sh", "-c",
                            "trap '' TERM; echo ready; while :; do sleep 1; done"])
    stuck.wait_for("ready")
    assert stuck.stop(timeout=2) == -9
    assert "not ended 2 s after SIGTERM" in stuck.overdue
    assert re.search(rf"thread {stuck.pid} sh: state [SR], wchan", stuck.overdue), stuck.overdue
    assert "may run on" in stuck.overdue and "pressure cpu" in stuck.overdue


def all_threads_waiting(pid):
    """Whether every thread of the process sleeps: the ones it created have run up to their
    first wait (a thread made but not yet run is runnable, not sleeping)."""
    states = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            states.append((task / "stat").read_text().rsplit(")", 1)[1].split()[0])
        except (OSError, IndexError):
            return False
    return bool(states) and all(state == "S" for state in states)


def exchange_and_linger(port, data):
    """Sends a request and reads its reply to the server's end of sending, then stays connected,
    sending a byte now and then, until the server has closed (a send is refused): the server has
    lingered over the connection, read and dropped those bytes, and closed at its deadline."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(data)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk

        def refused():
            try:
                s.send(b"x")
                return False
            except OSError:
                return True
        wait_until(refused, what="the server's close after its lingering")
        return reply


def closed_by_server(sock):
    """Whether the server has closed the connection (read without waiting)."""
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def accept_failure_times(path):
    """The times (seconds) of the accept failures in an error log, in order."""
    text = path.read_text() if path.exists() else ""
    return [datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
            for m in re.finditer(r"^\[(\S+ \S+) \S+\] \[\w+\] Failed to accept connection",
                                 text, re.M)]


def test_descriptor_exhaustion_pauses_accepting(tmp_path, processes):
    """Out of descriptors: accepting pauses and retries instead of spinning; the error is
    logged at most once a second and service resumes when connections end."""
    from zorvik import BIN, Process, config_xml, free_port, write_config
    port = free_port()
    logdir = tmp_path / "logs"
    cfg = write_config(tmp_path / "z.xml", config_xml(port, logdir, workers=1))
    server = Process(["prlimit", "--nofile=64:64", BIN, "-c", cfg], env=FAST, cwd=tmp_path)
    processes.append(server)
    server.wait_for("Running with 1 worker thread.")
    # Served before the descriptors run out. This also matters to the sanitizer build: the
    # runtime's check of a class type, on first sight of it, probes memory through a pipe and
    # reports a false "invalid vptr" when no descriptor is left; a first session destroyed
    # here puts the session's types in its cache. The start-up lines come before the process
    # starts its threads, so on a busy machine the last of them (a new type to the check) could
    # start only after the descriptors ran out: they are waited for first. The exchange also
    # goes through a lingering close (the connections the server ends at their deadline below
    # close that way), which only a client still connected after the reply makes certain, and
    # only a request that does not say it is the client's last makes happen.
    assert exchange_and_linger(port, b"OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n").startswith(
        b"HTTP/1.1 204")
    wait_until(lambda: all_threads_waiting(server.pid) and all_threads_waiting(server.pid),
               timeout=60, what="every thread of the server started and waiting")
    held = []
    try:
        for _ in range(80):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        server.wait_for("Failed to accept connection")
        # Held until the server has ended one that it accepted at the request deadline.
        wait_until(lambda: any(closed_by_server(s) for s in held),
                   what="a held connection closed by the server")
    finally:
        for s in held:
            s.close()
    # The request deadline closes what was accepted and the backlog drains: service resumes.
    deadline = time.monotonic() + 60
    reply = b""
    while not reply.startswith(b"HTTP/1.1 204") and time.monotonic() < deadline:
        try:
            # A short wait per try: a connection that finds the backlog in disorder is given
            # up for a new one.
            reply = raw_exchange(port, b"OPTIONS / HTTP/1.0\r\n\r\n", timeout=5)
        except OSError:
            time.sleep(0.2)
    assert reply.startswith(b"HTTP/1.1 204"), reply
    # Accepting failed on and on while the connections were held; the server's own clock (the
    # error log's milliseconds) shows that it logged that at most once a second.
    stamps = accept_failure_times(logdir / "error.log")
    assert stamps, server.output()
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    assert all(gap >= 0.99 for gap in gaps), gaps
