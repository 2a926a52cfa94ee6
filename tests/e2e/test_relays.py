"""Relays end to end: an origin instance of the server with a source and an edge instance
relaying it (persistent and on-demand), and a scripted upstream with awkward ICY framing."""

import base64
import http.client
import os
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from datetime import datetime

import pytest

from listener_tools import (ListenerCapture, SourceClient, contiguous_segments, decode_errors,
                            listener_burst, strip_icy)
from zorvik import SOURCE_DIR, config_xml, mount_xml, wait_until

PASSWORD = "hackme"
# Checks every half second: reconnections and give-ups come within a test's patience.
ENV = dict(os.environ, ZORVIK_RELAY_CHECK_INTERVAL_MS="500")


STATUS_PAGE = "<emulation><icecast-status-page>1</icecast-status-page></emulation>"


def relay_xml(local, url, on_demand=False, auto_stop=False):
    return (f"<relay><local-mount>{local}</local-mount><url>{url}</url>"
            f"<on-demand>{int(on_demand)}</on-demand><auto-stop>{int(auto_stop)}</auto-stop>"
            "</relay>")


@pytest.fixture
def make_server(start_server, tmp_path):
    """make_server(mounts=("/live",), extra="", mount_extra="", workers=2): a server with
    those mounts (source password PASSWORD, mount_extra inside each) and the short relay
    check."""

    def make(mounts=("/live",), extra="", mount_extra="", workers=2):
        xml_mounts = [mount_xml(m, username="source", password=PASSWORD, extra=mount_extra)
                      for m in mounts]
        server = start_server(xml=lambda port: config_xml(port, tmp_path / f"logs{port}",
                                                          workers=workers,
                                                          source_password=PASSWORD,
                                                          admin_password=PASSWORD,
                                                          mounts=xml_mounts, extra=extra),
                              env=ENV)
        server.logdir = tmp_path / f"logs{server.port}"
        return server

    return make


def set_title(server, title, mount="/live"):
    auth = "Basic " + base64.b64encode(f"source:{PASSWORD}".encode()).decode()
    query = urllib.parse.urlencode({"mount": mount, "mode": "updinfo", "song": title})
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request("GET", "/admin/metadata?" + query, headers={"Authorization": auth})
        assert conn.getresponse().status == 200
    finally:
        conn.close()


def status_of(server, path):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request("GET", path)
        return conn.getresponse().status
    finally:
        conn.close()


def listen(server, mount, icy=False):
    """A started listener; retried while the relay is still between connected and active."""

    def attempt():
        capture = ListenerCapture(server.port, mount, icy=icy)
        if capture.status.split()[1] == "200":
            return capture.start()
        capture.stop()
        return None

    return wait_until(attempt, what=f"a listener on {mount}")


def start_upstream(start_peer, tmp_path, mp3, *args):
    """The scripted ICY upstream (tests/peers/icy_upstream.py) looping the test MP3; returns
    (process, port)."""
    path = tmp_path / "upstream.mp3"
    path.write_bytes(mp3)
    script = SOURCE_DIR / "tests" / "peers" / "icy_upstream.py"
    upstream = start_peer(["/usr/bin/python3", script, "--file", path, *args], wait_for="PORT")
    return upstream, int(upstream.wait_for("PORT").split()[1])


def source_times(server, mount):
    """(connected seconds, stream start) of the mount's source in /admin/stats."""
    auth = "Basic " + base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request("GET", "/admin/stats", headers={"Authorization": auth})
        reply = conn.getresponse()
        assert reply.status == 200
        document = ET.fromstring(reply.read())
    finally:
        conn.close()
    for source in document.findall("source"):
        if source.get("mount") == mount:
            started = datetime.strptime(source.findtext("stream_start_iso8601"),
                                        "%Y-%m-%dT%H:%M:%S%z")
            return int(source.findtext("connected")), started
    return None


def playlist(server):
    path = server.logdir / "playlist.log"
    return path.read_text(errors="replace") if path.exists() else ""


def count(server, text):
    return server.output().count(text)


def stops_cleanly(server):
    assert server.stop() == 0
    errors = server.output("stderr")
    for word in ("Sanitizer", "runtime error", "terminate called", "fatal signal"):
        assert word not in errors, errors


def test_persistent_relay_carries_audio_and_titles_and_reconnects(make_server, source_on, mp3,
                                                                  tmp_path):
    origin = make_server()
    source = source_on(origin)
    edge = make_server(extra=relay_xml("/live", origin.url("/live")))
    edge.wait_for("/live: Relay connected to http://127.0.0.1")

    listener = listen(edge, "/live", icy=True)
    metaint = int(listener.headers["icy-metaint"])
    assert listener.wait_bytes(40000)
    set_title(origin, "Origin Artist - Origin Song")
    wait_until(lambda: "Origin Artist - Origin Song" in strip_icy(bytes(listener.body), metaint)[1],
               what="the origin's title at the edge")
    audio, _ = strip_icy(listener.stop(), metaint)
    # The relay hands the origin's bytes on unchanged, and they decode cleanly.
    assert len(contiguous_segments(mp3, audio[:200000])) <= 2
    assert decode_errors(tmp_path, "edge.mp3", audio, "mp3") == ""

    # The origin's source goes away and comes back: the relay reconnects by itself.
    source.stop()
    edge.wait_for("/live: Relay disconnected from http://127.0.0.1")
    source_on(origin)
    wait_until(lambda: count(edge, "/live: Relay connected to") >= 2, timeout=30,
               what="the relay's reconnection")
    again = listen(edge, "/live")
    assert again.wait_bytes(20000)
    assert decode_errors(tmp_path, "again.mp3", again.stop(), "mp3") == ""
    stops_cleanly(edge)


def test_on_demand_relay_starts_with_a_listener_and_stops_after_the_last(make_server, source_on):
    origin = make_server()
    source_on(origin)
    edge = make_server(mounts=("/edge",),
                       extra=relay_xml("/edge", origin.url("/live"), on_demand=True,
                                       auto_stop=True))
    assert count(edge, "Relay connecting") == 0
    listener = ListenerCapture(edge.port, "/edge").start()
    assert listener.status.split()[1] == "200"
    assert listener.wait_bytes(20000)
    assert count(edge, "/edge: Relay connected to") == 1
    listener.stop()
    edge.wait_for("/edge: Zero listeners reached. Stopping relay.")
    edge.wait_for("/edge: Source disconnected")
    # The next listener starts it again.
    second = ListenerCapture(edge.port, "/edge").start()
    assert second.wait_bytes(10000), (second.status, edge.output())
    second.stop()
    stops_cleanly(edge)


def test_on_demand_relay_to_a_dead_upstream_answers_503_and_gives_up(make_server):
    dead = make_server()  # no source: its mount answers 404
    edge = make_server(mounts=("/edge",),
                       extra=relay_xml("/edge", dead.url("/live"), on_demand=True))
    assert status_of(edge, "/edge") == 503
    edge.wait_for("/edge: Relay stream has never connected, giving up immediately")
    edge.wait_for("/edge: Relay disconnected from http://127.0.0.1")
    stops_cleanly(edge)


@pytest.mark.parametrize("server_header", ["", "Nimble/3.7"])
def test_awkward_icy_framing_keeps_audio_byte_identical(make_server, start_peer, mp3, tmp_path,
                                                        server_header):
    path = tmp_path / "upstream.mp3"
    path.write_bytes(mp3)
    script = SOURCE_DIR / "tests" / "peers" / "icy_upstream.py"
    upstream = start_peer(["/usr/bin/python3", script, "--file", path, "--metaint", "1000",
                           "--server", server_header], wait_for="PORT")
    port = int(upstream.wait_for("PORT").split()[1])
    edge = make_server(extra=relay_xml("/live", f"http://127.0.0.1:{port}/stream"))
    edge.wait_for("/live: Relay connected to")
    listener = listen(edge, "/live", icy=True)
    metaint = int(listener.headers["icy-metaint"])
    # Every title change is in the playlist log: each block, wherever the reads cut it.
    wait_until(lambda: "|Upstream title 7" in playlist(edge), what="upstream titles at the edge")
    assert "|Long title Long title" in playlist(edge)
    # On a slow build the titles may all be logged before the listener joined: its capture
    # must still hold a few metadata intervals to carry any title.
    assert listener.wait_bytes(3 * metaint + 3 * 4081)
    audio, titles = strip_icy(listener.stop(), metaint)
    assert titles and all(t.startswith(("Upstream title", "Long title")) for t in titles)
    segments = contiguous_segments(mp3, audio)
    # One run, or two where the listener's start was aligned to a frame.
    assert len(segments) <= 2, segments[:5]
    stops_cleanly(edge)


@pytest.mark.parametrize("fault, message", [
    (["--bad-length"], "/live: Invalid metadata packet length -2048"),
    (["--metaint-header", "1000x"], "/live: Invalid icy-metaint from http://127.0.0.1:"),
])
def test_framing_fault_drops_the_upstream_and_reconnects(make_server, start_peer, mp3, tmp_path,
                                                         fault, message):
    upstream, port = start_upstream(start_peer, tmp_path, mp3, "--metaint", "1000", *fault)
    edge = make_server(extra=relay_xml("/live", f"http://127.0.0.1:{port}/stream"))
    edge.wait_for(message)
    edge.wait_for("/live: Relay disconnected from http://127.0.0.1")
    # Handled like an upstream that went away: the persistent relay connects again, and
    # meets the same fault on its next connection.
    edge.wait_for("/live: Relay reconnecting to http://127.0.0.1")
    wait_until(lambda: count(edge, message) >= 2, timeout=30, what="a second connection")
    # The upstream says it opened a connection just after it wrote the head, which the edge
    # may have read and refused first.
    wait_until(lambda: sum(line.startswith("OPEN")
                           for line in upstream.output("stdout").splitlines()) >= 2,
               timeout=30, what="the upstream's second connection")
    assert "/live: Source disconnected" not in edge.output()
    stops_cleanly(edge)


@pytest.mark.parametrize("length", [
    "9223372036854775807",  # more than the stream will ever send
    "0000000000000000000000000009223372036854775807",
    "123456789012345678901234567890",  # too large to count: the body runs until the close
])
def test_upstream_announcing_a_long_length_is_relayed(make_server, start_peer, mp3, tmp_path,
                                                      length):
    _, port = start_upstream(start_peer, tmp_path, mp3, "--metaint", "1000",
                             "--content-length", length)
    edge = make_server(extra=relay_xml("/live", f"http://127.0.0.1:{port}/stream"))
    edge.wait_for("/live: Relay connected to")
    listener = listen(edge, "/live", icy=True)
    assert listener.wait_bytes(4 * 16384)
    listener.stop()
    assert "HTTP response refused" not in edge.output()
    stops_cleanly(edge)


def test_relay_with_bad_ogg_headers_says_that_the_relay_closes(make_server, start_peer, mp3,
                                                              tmp_path):
    # MP3 bytes announced as Ogg: no Ogg page can be found in them.
    _, port = start_upstream(start_peer, tmp_path, mp3, "--metaint", "0",
                             "--content-type", "application/ogg")
    edge = make_server(extra=relay_xml("/live", f"http://127.0.0.1:{port}/stream"))
    edge.wait_for("/live: Closing relay due to bad Ogg header sync.")
    edge.wait_for("/live: Source disconnected")
    assert "Aborting source session" not in edge.output()
    stops_cleanly(edge)


def listeners_while_the_relay_connects(edge, count):
    """count listeners of /edge, each connecting on a thread of its own: the first kicks the
    on-demand relay, the others arrive while it connects. Returns the list their captures fill
    in and the threads to join."""
    listeners = [None] * count

    def connect(i):
        listeners[i] = ListenerCapture(edge.port, "/edge")

    threads = [threading.Thread(target=connect, args=(i,)) for i in range(count)]
    threads[0].start()
    edge.wait_for("/edge: Relay connecting to")
    for thread in threads[1:]:
        thread.start()
    return listeners, threads


@pytest.mark.parametrize("upstream_status, listener_status", [("", "200"),
                                                               ("404 Not Found", "503")])
def test_listeners_arriving_while_an_on_demand_relay_connects_wait_for_it(
        make_server, start_peer, mp3, tmp_path, upstream_status, listener_status):
    # The upstream answers after a while (long enough for a loaded machine), so that all three
    # requests come while it connects.
    args = ["--metaint", "1000", "--head-delay", "8"]
    if upstream_status:
        args += ["--status", upstream_status]
    _, port = start_upstream(start_peer, tmp_path, mp3, *args)
    edge = make_server(mounts=("/edge",),
                       extra=relay_xml("/edge", f"http://127.0.0.1:{port}/stream",
                                       on_demand=True))
    listeners, threads = listeners_while_the_relay_connects(edge, 3)
    for thread in threads:
        thread.join(30)
    assert [capture.status.split()[1] for capture in listeners] == [listener_status] * 3
    assert count(edge, "/edge: Relay connecting to") == 1
    for capture in listeners:
        if listener_status == "200":
            capture.start()
            assert capture.wait_bytes(5000)
        capture.stop()
    stops_cleanly(edge)


def test_listeners_waiting_for_a_relay_that_an_encoder_replaces_go_to_the_encoder(
        make_server, start_peer, mp3, tmp_path):
    # The upstream holds its answer back (long enough for a loaded machine); meanwhile an
    # encoder takes the mount over.
    _, port = start_upstream(start_peer, tmp_path, mp3, "--metaint", "1000", "--head-delay", "8")
    edge = make_server(mounts=("/edge",),
                       extra=relay_xml("/edge", f"http://127.0.0.1:{port}/stream",
                                       on_demand=True))
    listeners, threads = listeners_while_the_relay_connects(edge, 2)
    time.sleep(0.5)
    encoder = SourceClient(edge.port, "/edge", mp3, "audio/mpeg", rate=16000, password=PASSWORD,
                           loop=True, headers={"ice-kick": "1"}, burst=64000).connect().start()
    try:
        for thread in threads:
            thread.join(30)
        # Before: the waiting requests were dropped without an answer.
        assert [capture.status for capture in listeners] == ["HTTP/1.1 200 OK"] * 2
        for capture in listeners:
            capture.start()
            assert capture.wait_bytes(5000)
            capture.stop()
    finally:
        encoder.stop()
    stops_cleanly(edge)


def hls_get(server, path):
    """(status, body) of one GET."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


@pytest.mark.parametrize("upstream_status, playlist_status", [("", 200), ("404 Not Found", 404)])
def test_hls_requests_arriving_while_an_on_demand_relay_connects_wait_for_it(
        make_server, start_peer, mp3, tmp_path, upstream_status, playlist_status):
    # The first request is a returning player's media playlist (its relay stopped meanwhile):
    # it starts the relay. A new player's master playlist and another player's media playlist
    # come while the upstream holds its answer back.
    args = ["--metaint", "1000", "--head-delay", "3"]
    if upstream_status:
        args += ["--status", upstream_status]
    _, port = start_upstream(start_peer, tmp_path, mp3, *args)
    edge = make_server(mounts=("/edge",), mount_extra="<hls><enabled>1</enabled></hls>",
                       extra=relay_xml("/edge", f"http://127.0.0.1:{port}/stream",
                                       on_demand=True))
    paths = ["/edge/hls.m3u8?lsid=1001", "/edge/hls.m3u8", "/edge/hls.m3u8?lsid=1002"]
    answers = [None] * len(paths)

    def fetch(i):
        answers[i] = hls_get(edge, paths[i])

    threads = [threading.Thread(target=fetch, args=(i,)) for i in range(len(paths))]
    threads[0].start()
    edge.wait_for("/edge: Relay connecting to")
    for thread in threads[1:]:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert [status for status, _ in answers] == [playlist_status] * len(paths)
    if playlist_status == 200:
        assert b"#EXT-X-TARGETDURATION" in answers[0][1]
        assert b"#EXT-X-STREAM-INF" in answers[1][1]
        assert b"#EXT-X-TARGETDURATION" in answers[2][1]
    assert count(edge, "/edge: Relay connecting to") == 1
    stops_cleanly(edge)


@pytest.mark.parametrize("path, want", [("", 4096), ("/hls.m3u8", 1)])
def test_a_crowd_arriving_at_once_on_an_on_demand_relay_starts_one_relay(
        make_server, start_peer, mp3, tmp_path, path, want):
    # Players all reconnecting at once reach every worker together while the mount has no
    # source; the upstream holds its answer back a moment, so they all come while the relay
    # connects. Before, several workers each started a relay of their own: as many upstream
    # connections, and all but the last relay ran on for good without being the mount's. Each
    # mount is a fresh start.
    upstream, port = start_upstream(start_peer, tmp_path, mp3, "--metaint", "1000",
                                    "--head-delay", "2")
    mounts = ("/one", "/two", "/three")
    edge = make_server(mounts=mounts, mount_extra="<hls><enabled>1</enabled></hls>",
                       extra="".join(relay_xml(mount, f"http://127.0.0.1:{port}/stream",
                                               on_demand=True) for mount in mounts),
                       workers=4)
    for mount in mounts:
        heard = listener_burst(edge.port, mount + path, 300, want=want)
        missing = [i for i, (status, body, *_) in enumerate(heard)
                   if status != "HTTP/1.1 200 OK" or body < want]
        assert not missing, f"{mount}: {len(missing)} of 300, first {heard[missing[0]]}"
        assert count(edge, f"{mount}: Relay connecting to") == 1
    assert upstream.output().count("OPEN") == len(mounts)
    stops_cleanly(edge)


def test_relay_counts_connected_time_from_its_latest_connection(make_server, source_on):
    origin = make_server()
    source = source_on(origin)
    edge = make_server(extra=relay_xml("/live", origin.url("/live")) + STATUS_PAGE)
    edge.wait_for("/live: Relay connected to")
    first_connected, first_start = wait_until(
        lambda: (times := source_times(edge, "/live")) and times[0] >= 4 and times,
        timeout=30, what="four seconds of the first connection")

    source.stop()
    edge.wait_for("/live: Relay disconnected from")
    source_on(origin)
    wait_until(lambda: count(edge, "/live: Relay connected to") >= 2, timeout=30,
               what="the relay's reconnection")
    connected, start = source_times(edge, "/live")
    assert connected < first_connected
    assert start > first_start
    stops_cleanly(edge)


def test_on_demand_relay_that_ran_gives_up_after_four_checks_down(make_server, source_on):
    origin = make_server()
    source = source_on(origin)
    edge = make_server(mounts=("/edge",),
                       extra=relay_xml("/edge", origin.url("/live"), on_demand=True))
    listener = ListenerCapture(edge.port, "/edge").start()
    assert listener.wait_bytes(10000)
    source.stop()
    edge.wait_for("/edge: Relay disconnected from http://127.0.0.1")
    # It retries at each check (the origin now answers 404), then gives up.
    edge.wait_for("/edge: Relay reconnecting to")
    edge.wait_for("/edge: Relay stream dropped for more than 2 seconds. Giving up on "
                  "http://127.0.0.1")
    edge.wait_for("/edge: Source disconnected")
    listener.stop()
    stops_cleanly(edge)
