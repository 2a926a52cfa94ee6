"""Titles end to end: the metadata update endpoint, the fan-out of a new title (ICY blocks,
server-sent events, playlist log), the midroll webhook of an ad marker, server-sent-event
streams, and forwarding an update to the mount's origin through a discovery service."""

import base64
import http.client
import json
import os
import re
import time
import urllib.parse

import pytest

from listener_tools import strip_icy
from zorvik import config_xml, free_port, mount_xml, wait_until

PASSWORD = "hackme"
AUTH = "Basic " + base64.b64encode(f"source:{PASSWORD}".encode()).decode()
UPDATED = (b'<?xml version="1.0"?>\n<iceresponse>\n'
           b"  <message>Metadata update successful</message>\n"
           b"  <return>1</return>\n</iceresponse>\n")
SSE_IDLE_S = 4
SSE_IDLE = dict(os.environ, ZORVIK_SSE_IDLE_TIMEOUT_MS=str(SSE_IDLE_S * 1000))


def query(**params):
    return urllib.parse.urlencode(params, quote_via=urllib.parse.quote)


def update(port, params, auth=AUTH, headers=None):
    """GET /admin/metadata?<params>; returns (status, header dict, body)."""
    fields = {"Authorization": auth} if auth else {}
    fields.update(headers or {})
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", "/admin/metadata?" + params, headers=fields)
        reply = conn.getresponse()
        return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read()
    finally:
        conn.close()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def sse_titles(data, complete_only=True):
    """The titles of the events in a server-sent-event body; every event must parse."""
    titles = []
    events = data.split(b"\n\n")
    if complete_only:
        events = events[:-1]  # the text after the last blank line is not a whole event
    for event in events:
        m = re.fullmatch(rb"data: (\{.*\}\n)id: ([0-9]+)", event + b"")
        assert m, f"malformed event {event!r}"
        titles.append(json.loads(m.group(1))["metadata"])
    return titles


def playlist_titles(server, mount="/live"):
    lines = (server.logdir / "playlist.log").read_text(errors="replace").splitlines() \
        if (server.logdir / "playlist.log").exists() else []
    out = []
    for line in lines:
        parts = line.split("|", 3)
        if len(parts) == 4 and parts[1] == mount:
            out.append(parts[3])
    return out


@pytest.fixture
def make_server(start_server, tmp_path):
    """make_server(mounts={"/live": {fields}}, extra="", env=None) with the log directory."""

    def make(mounts=None, extra="", env=None):
        mounts = mounts if mounts is not None else {"/live": {}}
        xml_mounts = []
        for name, fields in mounts.items():
            f = {"username": "source", "password": PASSWORD}
            f.update(fields)
            xml_mounts.append(mount_xml(name, **f))
        server = start_server(xml=lambda port: config_xml(port, tmp_path / f"logs{port}",
                                                          source_password=PASSWORD,
                                                          mounts=xml_mounts, extra=extra),
                              env=env)
        server.logdir = tmp_path / f"logs{server.port}"
        return server

    return make


def curl_sse(start_peer, server, out, mount="/live"):
    return start_peer(["curl", "-s", "-N", "-H", "Accept: text/event-stream", "-o", out,
                       server.url(mount + "/metadata")])


def test_update_reaches_listeners_events_log_and_ad_webhook(make_server, source_on, start_peer,
                                                             http_peer, tmp_path):
    _, hook_port, hook_records = http_peer()
    server = make_server(
        mounts={"/live": {"midroll_webhook": f"http://127.0.0.1:{hook_port}/ok/midroll"}},
        extra="<default-midroll-title>Back soon</default-midroll-title>")
    source_on(server)
    head, capture, sse = tmp_path / "head.txt", tmp_path / "listen.bin", tmp_path / "sse.txt"
    start_peer(["curl", "-s", "-N", "-H", "Icy-MetaData: 1", "-D", head, "-o", capture,
                server.url("/live")])
    curl_sse(start_peer, server, sse)
    wait_until(lambda: len(read(capture)) > 20000, what="listener audio")
    wait_until(lambda: sse_titles(read(sse)) == [""], what="the first event")

    status, headers, body = update(server.port, query(mount="/live", mode="updinfo",
                                                      song="Artist - Song"))
    assert (status, body) == (200, UPDATED)
    assert headers["content-type"] == "text/xml; charset=UTF-8"
    # The same title again: answered, but not announced or logged a second time.
    assert update(server.port, query(mount="/live", mode="updinfo", song="Artist - Song"))[0] \
        == 200

    metaint = int(re.search(rb"(?i)icy-metaint: *([0-9]+)", read(head)).group(1))
    wait_until(lambda: "Artist - Song" in strip_icy(read(capture), metaint)[1],
               what="the title in an ICY block")
    wait_until(lambda: sse_titles(read(sse)) == ["", "Artist - Song"], what="the event")
    wait_until(lambda: playlist_titles(server) == ["Artist - Song"], what="the playlist line")

    # An ad marker: the webhook gets the previous title and the number; listeners and events
    # show the default midroll title; the log shows the title as received.
    assert update(server.port, query(mount="/live", mode="updinfo",
                                     song="Ad break VMAD30000"))[0] == 200
    hook = wait_until(hook_records, what="the midroll webhook")[0]
    assert (hook["method"], hook["target"]) == ("POST", "/ok/midroll")
    form = urllib.parse.parse_qs(hook["body"])
    assert form["action"] == ["midroll_req"]
    assert form["duration_msec"] == ["30000"]
    assert form["song"] == ["Artist - Song"]
    assert form["mount"] == ["/live"]
    assert form["content-type"] == ["audio/mpeg"]
    assert "ice-bitrate" not in form
    wait_until(lambda: sse_titles(read(sse))[-1:] == ["Back soon"], what="the midroll title")
    wait_until(lambda: "Back soon" in strip_icy(read(capture), metaint)[1],
               what="the midroll title in an ICY block")
    wait_until(lambda: playlist_titles(server)[-1:] == ["Ad break VMAD30000"],
               what="the marker title in the log")

    # Control bytes and bars of a title cannot forge log lines or fields.
    assert update(server.port, query(mount="/live", mode="updinfo",
                                     song="Evil\r\n12:00|/live|9|Fake"))[0] == 200
    wait_until(lambda: playlist_titles(server)[-1:] == ["Evil\\x0d\\x0a12:00\\|/live\\|9\\|Fake"],
               what="the escaped title")
    log = (server.logdir / "playlist.log").read_text()
    assert all(line.count("|") - line.count("\\|") == 3 for line in log.splitlines())


def test_update_error_table(make_server, source_on):
    server = make_server(mounts={"/live": {}, "/quiet": {}})
    source_on(server)
    wrong = "Basic " + base64.b64encode(b"source:wrong").decode()
    cases = [
        ("no mount", query(mode="updinfo", song="x"), AUTH, 500),
        ("bad mode", query(mount="/live", mode="other", song="x"), AUTH, 401),
        ("no credentials", query(mount="/live", mode="updinfo", song="x"), None, 401),
        ("wrong password", query(mount="/live", mode="updinfo", song="x"), wrong, 401),
        ("no source", query(mount="/quiet", mode="updinfo", song="x"), AUTH, 404),
        ("already proxied", query(mount="/quiet", mode="updinfo", song="x",
                                  **{"x-vemo-proxied": "1"}), AUTH, 500),
        ("proxied flag, source here", query(mount="/live", mode="updinfo", song="y",
                                            **{"x-vemo-proxied": "1"}), AUTH, 200),
        ("empty song", query(mount="/live", mode="updinfo"), AUTH, 200),
    ]
    for name, params, auth, expected in cases:
        status, _, body = update(server.port, params, auth=auth)
        assert status == expected, name
        if expected == 500:
            assert body == b"", name
    # (The logs are flushed every few seconds.)
    wait_until(lambda: playlist_titles(server) == ["y", ""], what="two playlist lines")
    wait_until(lambda: "Metadata request already proxied to us and no source is connected, "
               "ignoring." in read(server.logdir / "error.log").decode(), what="the error line")


def test_fifty_rapid_titles_every_event_parses_and_the_last_wins(make_server, source_on,
                                                                 start_peer, tmp_path):
    server = make_server()
    source_on(server)
    sse = tmp_path / "sse.txt"
    curl_sse(start_peer, server, sse)
    wait_until(lambda: sse_titles(read(sse)) == [""], what="the first event")
    for i in range(50):
        assert update(server.port, query(mount="/live", mode="updinfo",
                                         song=f"Title number {i} \u00e9"))[0] == 200
    titles = wait_until(lambda: (t := sse_titles(read(sse))) and t[-1] == "Title number 49 \u00e9"
                        and t, what="the last title")
    time.sleep(0.3)
    titles = sse_titles(read(sse))
    assert titles[-1] == "Title number 49 \u00e9"
    # Queued changes collapse into the newest, never reorder or repeat.
    numbers = [int(t.split()[2]) for t in titles[1:]]
    assert numbers == sorted(set(numbers))
    wait_until(lambda: len(playlist_titles(server)) == 50, what="fifty playlist lines")


def test_event_stream_closes_when_idle_and_when_the_source_leaves(make_server, source_on,
                                                                  start_peer, tmp_path):
    server = make_server(env=SSE_IDLE)
    source = source_on(server)
    idle = curl_sse(start_peer, server, tmp_path / "idle.txt")
    wait_until(lambda: sse_titles(read(tmp_path / "idle.txt")) == [""], what="the first event")
    first = time.monotonic()
    # Each event moves the deadline: the stream stays open past the first deadline (which
    # came no later than the idle time after the first event). Events a second apart leave
    # three of the 4 s deadline for a busy machine; they go on until well past the first one.
    sent = []
    while time.monotonic() - first < SSE_IDLE_S + 1:
        time.sleep(1)
        sent.append(f"keep {len(sent)}")
        update(server.port, query(mount="/live", mode="updinfo", song=sent[-1]))
    assert idle.running()
    assert idle.wait(timeout=60) == 0
    assert sse_titles(read(tmp_path / "idle.txt")) == [""] + sent

    one = curl_sse(start_peer, server, tmp_path / "one.txt")
    two = curl_sse(start_peer, server, tmp_path / "two.txt")
    wait_until(lambda: read(tmp_path / "one.txt") and read(tmp_path / "two.txt"),
               what="both streams")
    source.stop()
    assert one.wait(timeout=60) == 0
    assert two.wait(timeout=60) == 0
    assert read(tmp_path / "one.txt") == read(tmp_path / "two.txt")


def test_single_json_reply_without_event_stream_accept(make_server, source_on):
    server = make_server()
    source_on(server)
    update(server.port, query(mount="/live", mode="updinfo", song='Say "hi"/bye'))
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    conn.request("GET", "/live/metadata")
    reply = conn.getresponse()
    assert reply.status == 200
    assert reply.getheader("Content-Type") == "application/json; charset=UTF-8"
    assert reply.read() == b'{"metadata":"Say \\"hi\\"\\/bye"}\n'
    conn.close()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    conn.request("GET", "/gone/metadata", headers={"Accept": "text/event-stream"})
    assert conn.getresponse().status == 404
    conn.close()


def test_update_without_source_reaches_the_origin(make_server, source_on, http_peer):
    origin = make_server()
    source_on(origin)
    _, discovery_port, discovery = http_peer("--location",
                                              f"http://127.0.0.1:{origin.port}/live?x=1")
    edge = make_server(extra="<stream-origin-discovery-url>"
                             f"http://127.0.0.1:{discovery_port}/locate"
                             "</stream-origin-discovery-url>")

    status, _, body = update(edge.port, query(mount="/live", mode="updinfo", song="From edge"))
    assert (status, body) == (200, UPDATED)
    assert [r["target"] for r in discovery()] == ["/locate/live"]
    wait_until(lambda: playlist_titles(origin) == ["From edge"], what="the title at the origin")
    assert playlist_titles(edge) == []

    # The origin's refusal reaches the client unchanged (this edge checks no credentials).
    wrong = "Basic " + base64.b64encode(b"source:wrong").decode()
    status, _, body = update(edge.port, query(mount="/live", mode="updinfo", song="x"),
                             auth=wrong)
    assert status == 401

    # The mount cannot step out of the discovery path or add a query to it.
    # (The origin has no such mount and refuses the proxied update.)
    assert update(edge.port, query(mount="/li?ve=1#x", mode="updinfo", song="q"))[0] == 500
    assert discovery()[-1]["target"] == "/locate/li%3Fve%3D1%23x"
    before = len(discovery())
    assert update(edge.port, query(mount="/../admin", mode="updinfo", song="q"))[0] == 404
    assert len(discovery()) == before


def test_forwarded_update_that_goes_nowhere_is_answered(make_server, http_peer):
    # The discovery service is asked at its root: the mount picks its reply. Its Location
    # names a port where nothing listens.
    _, discovery_port, discovery = http_peer("--location", f"http://127.0.0.1:{free_port()}/x")
    edge = make_server(extra="<stream-origin-discovery-url>"
                             f"http://127.0.0.1:{discovery_port}"
                             "</stream-origin-discovery-url>")
    cases = [
        # No other mode is known: nothing is asked.
        ("bad mode", "/locate", "other", 400, 0),
        # The origin does not answer.
        ("origin down", "/locate", "updinfo", 502, 1),
        # The discovery reply names no origin on a line of its own, or none at all.
        ("location inside a field", "/xlocate", "updinfo", 404, 1),
        ("no location", "/ok", "updinfo", 404, 1),
    ]
    for name, mount, mode, expected, asked in cases:
        before = len(discovery())
        status, _, _ = update(edge.port, query(mount=mount, mode=mode, song="S"))
        assert (name, status, len(discovery()) - before) == (name, expected, asked)
    # (The logs are flushed every few seconds.)
    wait_until(lambda: all(line in read(edge.logdir / "error.log").decode() for line in (
        "/locate: Metadata proxying failed",
        "/xlocate: Origin finding request failed during req to /admin/metadata. Malformed")),
        what="the error lines")


def test_forwarded_request_carries_credentials_but_no_connection_fields(make_server, http_peer):
    # A recording peer plays the origin: it answers /admin/metadata with 404 "not here",
    # which must reach the client as it is.
    _, port, records = http_peer()
    _, discovery_port, _ = http_peer("--location", f"http://127.0.0.1:{port}/ignored?q=1")
    edge = make_server(extra="<stream-origin-discovery-url>"
                             f"http://127.0.0.1:{discovery_port}/locate"
                             "</stream-origin-discovery-url>")
    status, headers, body = update(
        edge.port, query(mount="/live", mode="updinfo", song="S", extra="e"),
        headers={"Connection": "close, X-Private", "X-Private": "hop", "X-Custom": "kept",
                 "Host": "edge.example"})
    assert (status, body) == (404, b"not here")
    origin_request = records()[-1]
    assert origin_request["method"] == "GET"
    target = urllib.parse.urlsplit(origin_request["target"])
    assert target.path == "/admin/metadata"
    assert urllib.parse.parse_qs(target.query) == {
        "mount": ["/live"], "mode": ["updinfo"], "song": ["S"], "extra": ["e"],
        "x-vemo-proxied": ["1"]}
    fields = {k.lower(): v for k, v in origin_request["headers"]}
    assert fields["authorization"] == AUTH
    assert fields["x-custom"] == "kept"
    assert fields["host"].startswith("127.0.0.1")  # the origin's, not the client's
    assert "x-private" not in fields
    assert fields.get("connection", "close").lower() != "close, x-private"
