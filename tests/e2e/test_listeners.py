"""Listeners end to end: admission, the response head, ICY titles, pacing and frame alignment,
checked with real decoders (ffmpeg), curl and a raw-socket source and listener."""

import bisect
import itertools
import os
import socket
import time

import pytest

from listener_tools import (FORMATS, ListenerCapture, SlowListener, SourceClient,
                            contiguous_segments, decode_errors, find_slice, frame_offsets,
                            is_frame_start, make_audio, ogg_page_offsets, strip_icy,
                            whole_frames)
from zorvik import config_xml, mount_xml, wait_until

PASSWORD = "hackme"
SECONDS = 14


@pytest.fixture
def server_with(start_server, tmp_path):
    """server_with(mounts, clients=None, fallbacks=None, fields={mount: {...}})."""

    counter = itertools.count()

    def make(mounts=("/live",), clients=None, fallbacks=None, fields=None):
        fields = fields or {}
        fallbacks = fallbacks or {}
        xml_mounts = []
        for m in mounts:
            f = {"username": "source", "password": PASSWORD}
            f.update(fields.get(m, {}))
            if m in fallbacks:
                f["fallback_mount"] = fallbacks[m]
            xml_mounts.append(mount_xml(m, **f))
        server_logdir = tmp_path / f"logs{next(counter)}"

        # A function of the port, so that the harness can start again on another port.
        def xml(port):
            text = config_xml(port, server_logdir, source_password=PASSWORD, mounts=xml_mounts)
            if clients is not None:
                text = text.replace("<limits>", f"<limits><clients>{clients}</clients>", 1)
            return text

        server = start_server(xml=xml)
        server.logdir = server_logdir
        return server

    return make


def paced_source(server, kind, data, mount="/live", **kw):
    rate = len(data) / SECONDS
    return SourceClient(server.port, mount, data, FORMATS[kind][0], rate=rate, password=PASSWORD,
                        **kw).connect().start()


def check_payload(tmp_path, kind, source_data, payload, name):
    """The payload decodes without a single error and is one contiguous slice of what the
    source sent, starting on a frame (Ogg: the stream's header pages, then such a slice)."""
    assert len(payload) > 4096, f"{name}: only {len(payload)} bytes"
    payload = whole_frames(kind, payload)
    body = payload
    if kind in ("vorbis", "opus", "flac"):
        pages = ogg_page_offsets(source_data)
        # The longest prefix of whole pages the listener shares with the stream's start.
        prefix = 0
        for off in pages[1:]:
            if payload[:off] == source_data[:off]:
                prefix = off
            else:
                break
        assert prefix > 0 or payload[:4] == b"OggS", f"{name}: no Ogg header pages first"
        body = payload[prefix:]
        if body:
            at = find_slice(source_data, body)
            assert at >= 0, f"{name}: the audio after the header pages is not one slice"
            assert at in pages, f"{name}: the audio does not start on a page"
    else:
        at = find_slice(source_data, body)
        assert at >= 0, f"{name}: the payload is not one contiguous slice of the source"
        assert at in frame_offsets(kind, source_data), f"{name}: not started on a frame"
    assert is_frame_start(kind, payload)
    errors = decode_errors(tmp_path, f"{name}.{FORMATS[kind][1]}", payload)
    assert errors == "", f"{name}: decoder said:\n{errors}"


@pytest.mark.parametrize("kind", list(FORMATS))
def test_early_and_late_listeners_decode_cleanly(server_with, tmp_path, kind):
    server = server_with()
    data = make_audio(tmp_path, kind, SECONDS)
    source = paced_source(server, kind, data)
    early = ListenerCapture(server.port, "/live").start()
    try:
        assert early.status == "HTTP/1.1 200 OK"
        assert early.headers["content-type"] == FORMATS[kind][0]
        assert "icy-metaint" not in early.headers
        # The late listener joins well after the first 16 KB, with in-band titles.
        assert source.wait_sent(16384 + len(data) // SECONDS * 3)
        late = ListenerCapture(server.port, "/live", icy=True).start()
        assert late.status == "HTTP/1.1 200 OK"
        metaint = int(late.headers["icy-metaint"])
        assert metaint == (524288 if kind == "flac" else 16384)
        # Five seconds of the stream each, however long the machine takes to pass them on.
        assert early.wait_bytes(5 * len(data) // SECONDS)
        assert late.wait_bytes(5 * len(data) // SECONDS)
    finally:
        early_bytes = early.stop()
        late_bytes = late.stop() if "late" in locals() else b""
        source.stop()
    check_payload(tmp_path, kind, data, early_bytes, f"{kind}-early")
    late_audio, titles = strip_icy(late_bytes, metaint)
    if len(late_bytes) > metaint:
        # The title is empty until one is set; the first block carries it, later ones are
        # the single zero byte of an unchanged title.
        assert titles[:1] == [""]
    check_payload(tmp_path, kind, data, late_audio, f"{kind}-late")


def test_ogg_header_pages_longer_than_the_metadata_interval_keep_icy_aligned(server_with,
                                                                             tmp_path):
    server = server_with()
    # A 40 KB comment makes the stream's header pages span more than two metadata intervals.
    data = make_audio(tmp_path, "vorbis", SECONDS, comment="x" * 40000)
    source = paced_source(server, "vorbis", data, burst=60000)
    try:
        assert source.wait_sent(80000)
        listener = ListenerCapture(server.port, "/live", icy=True).start()
        # The header pages (40 KB) and well over three metadata intervals of audio.
        assert listener.wait_bytes(120000)
        raw = listener.stop()
    finally:
        source.stop()
    assert int(listener.headers["icy-metaint"]) == 16384
    audio, titles = strip_icy(raw, 16384)
    assert len(titles) == 1 and len(audio) > 3 * 16384
    check_payload(tmp_path, "vorbis", data, audio, "vorbis-long-headers")


def test_icy_through_curl(server_with, tmp_path, start_peer):
    server = server_with()
    data = make_audio(tmp_path, "mp3", SECONDS)
    source = paced_source(server, "mp3", data, burst=60000)
    try:
        out, head = tmp_path / "curl.out", tmp_path / "curl.head"
        curl = start_peer(["curl", "-s", "-N", "-H", "Icy-MetaData: 1", "-D", head, "-o", out,
                           "--max-time", "6", server.url("/live")])
        curl.wait(20)
    finally:
        source.stop()
    lines = head.read_bytes().decode("latin-1").split("\r\n")
    assert lines[0] == "HTTP/1.1 200 OK"
    fields = {k.lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:] if l)}
    assert fields["icy-metaint"] == "16384"
    assert fields["icy-br"] == "128"
    assert fields["accept-ranges"] == "none"
    assert fields["content-type"] == "audio/mpeg"
    # One Connection field, which says that the connection ends with the stream.
    assert [l for l in lines if l.lower().startswith("connection:")] == ["Connection: Close"]
    raw = out.read_bytes()
    audio, titles = strip_icy(raw, 16384)
    assert len(raw) > 3 * 16384
    # A block after every 16384 bytes of audio: the first carries the (still empty) title,
    # the later ones are the single zero byte of an unchanged title.
    points = (len(raw) - 33) // (16384 + 1)
    assert titles == [""]
    assert len(raw) - len(audio) in (33 + points - 1, 33 + points)
    check_payload(tmp_path, "mp3", data, audio, "curl-icy")


def check_frame_segments(name, data, payload):
    """Splits a payload into the runs of the source it carries: each run must start on a frame
    and end on one (except the last), so no frame was ever spliced. Frames start with much the
    same header bytes, so a run that seems to end just past a frame boundary is taken to end
    at that boundary, and the next run must then start there."""
    # The source loops the file, so a run may go on past its end: frame starts are taken over
    # the file twice over.
    once = frame_offsets("mp3", data)
    starts = once + [f + len(data) for f in once] + [2 * len(data)]
    frames = set(starts)
    payload = whole_frames("mp3", payload)
    segments = []
    pos = 0
    while pos < len(payload):
        _, at, length = contiguous_segments(data, payload[pos:])[0]
        assert at in frames, f"{name}: run {len(segments)} at {pos} does not start on a frame"
        end = at + length
        if pos + length < len(payload) and end not in frames:
            boundary = starts[bisect.bisect_right(starts, end) - 1]
            assert boundary > at, f"{name}: a frame at source offset {at} was cut short"
            length = boundary - at
        segments.append((pos, at, length))
        pos += length
    return payload, segments


def test_slow_listener_is_resynced_on_frames_and_others_keep_up(server_with, tmp_path,
                                                               start_peer):
    server = server_with()
    data = make_audio(tmp_path, "mp3", 120)
    rate = len(data) / 120
    # The source bursts: it sends the file looped at 32 times the stream rate, so every
    # listener is lapped, and the slow ones are also stalled on their socket.
    source = SourceClient(server.port, "/live", data, "audio/mpeg", rate=512000,
                          password=PASSWORD, loop=True).connect()
    fast = ListenerCapture(server.port, "/live").start()
    # It stops reading long enough for the source to lap it many times over.
    slow = SlowListener(server.port, "/live", pause=6).start()
    curl_out = tmp_path / "curl.mp3"
    curl = start_peer(["curl", "-s", "-N", "--limit-rate", "6k", "-o", curl_out, "--max-time",
                       "9", server.url("/live")])
    time.sleep(0.5)
    source.start()
    began = time.monotonic()
    try:
        curl.wait(30)
        fast_bytes = fast.stop()
        elapsed = time.monotonic() - began
        slow_bytes = slow.stop()
    finally:
        source.stop()
    (tmp_path / "slow.raw").write_bytes(slow_bytes)
    (tmp_path / "fast.raw").write_bytes(fast_bytes)
    payload, segments = check_frame_segments("slow", data, slow_bytes)
    assert len(segments) >= 2, "the slow listener was never lapped"
    assert decode_errors(tmp_path, "slow.mp3", payload) == ""
    payload, _ = check_frame_segments("curl", data, curl_out.read_bytes())
    assert decode_errors(tmp_path, "curl.mp3", payload) == ""
    payload, segments = check_frame_segments("fast", data, fast_bytes)
    assert decode_errors(tmp_path, "fast.mp3", payload) == ""
    # The fast listener is not held back by the slow ones: lapped too at this rate, it still
    # gets at least the stream's own rate over the whole run.
    assert len(fast_bytes) >= rate * (elapsed - 1), (len(fast_bytes), rate, elapsed)
    assert "fell" in server.output() and "behind" in server.output()


def test_fallback_mount_serves_a_mount_without_source(server_with, tmp_path):
    server = server_with(mounts=("/a", "/b"), fallbacks={"/a": "/b"})
    data = make_audio(tmp_path, "mp3", SECONDS)
    source = paced_source(server, "mp3", data, mount="/b", burst=40000)
    try:
        listener = ListenerCapture(server.port, "/a").start()
        assert listener.status == "HTTP/1.1 200 OK"
        assert listener.wait_bytes(20000)
        payload = listener.stop()
    finally:
        source.stop()
    check_payload(tmp_path, "mp3", data, payload, "fallback")


def test_fallback_loop_ends_in_503(server_with):
    server = server_with(mounts=("/x", "/y"), fallbacks={"/x": "/y", "/y": "/x"})
    listener = ListenerCapture(server.port, "/x")
    listener.stop()
    assert listener.status == "HTTP/1.1 503 Service Unavailable"
    server.wait_for("Maximum fallback recursion limit reached")


def head_of(port, path, headers=None, method="GET", enough=16384, timeout=30):
    """Status, header fields and the body bytes read until there are `enough` of them or the
    server closes (a refusal, a HEAD): a count of bytes, not a window of time, so that a
    loaded machine gets the same answer, only later."""
    c = ListenerCapture(port, path, extra_headers=headers, method=method)
    c.sock.settimeout(0.2)
    body = bytes(c.body)
    end = time.monotonic() + timeout
    while len(body) < enough and time.monotonic() < end:
        try:
            part = c.sock.recv(65536)
        except socket.timeout:
            continue
        if not part:
            break
        body += part
    c.stop()
    return c.status, c.headers, body


def admitted(port, path):
    """Polls until a listener of path is let in (a place freed by one that left is counted
    free once the server has seen it leave); returns the capture, started."""

    def attempt():
        c = ListenerCapture(port, path)
        if c.status == "HTTP/1.1 200 OK":
            return c.start()
        c.stop()
        return None

    return wait_until(attempt, timeout=30, what=f"a place for a listener of {path}")


@pytest.fixture
def live_server(server_with, tmp_path):
    def make(**kw):
        server = server_with(**kw)
        data = make_audio(tmp_path, "mp3", SECONDS)
        sources = [paced_source(server, "mp3", data, mount=m, burst=48000, loop=True)
                   for m in kw.get("mounts", ("/live",))]
        for s in sources:
            s.wait_sent(48000)
        time.sleep(0.3)
        return server, data, sources

    return make


def test_listener_limits(live_server):
    server, _, sources = live_server(mounts=("/m", "/n"), fields={"/m": {"max_listeners": 2}})
    try:
        held = [ListenerCapture(server.port, "/m").start() for _ in range(2)]
        assert [h.status for h in held] == ["HTTP/1.1 200 OK"] * 2
        status, _, _ = head_of(server.port, "/m")
        assert status == "HTTP/1.1 403 Max listeners reached"
        # Another mount is not limited by /m's setting.
        others = [ListenerCapture(server.port, "/n").start() for _ in range(3)]
        assert all(o.status == "HTTP/1.1 200 OK" for o in others)
        # A place frees up when a listener leaves.
        held.pop().stop()
        again = admitted(server.port, "/m")
        for c in held + others + [again]:
            c.stop()
    finally:
        for s in sources:
            s.stop()


def test_global_client_limit_applies_per_mount(live_server):
    server, _, sources = live_server(mounts=("/p", "/q"), clients=2)
    try:
        held = [ListenerCapture(server.port, m).start() for m in ("/p", "/p", "/q", "/q")]
        assert all(h.status == "HTTP/1.1 200 OK" for h in held)
        for m in ("/p", "/q"):
            assert head_of(server.port, m)[0] == "HTTP/1.1 403 Max listeners reached"
        for h in held:
            h.stop()
    finally:
        for s in sources:
            s.stop()


@pytest.mark.parametrize("query, headers, expect", [
    ("?range=0-100", {}, "416"),
    ("", {"Range": "bytes=0-100"}, "stream"),
    ("?latency=low", {}, "stream"),
    ("?latency=faststart", {}, "stream"),
    ("", {"Icy-MetaData": "1"}, "icy"),
    ("?no-icy-metadata=1", {"Icy-MetaData": "1"}, "no-icy"),
    ("", {"Icy-MetaData": "1", "User-Agent": "Mozilla/5.0 GSA/1.2"}, "no-icy"),
    ("", {"Icy-MetaData": "yes"}, "no-icy"),
    ("", {"Icy-MetaData": "0"}, "no-icy"),
])
def test_request_variants(live_server, query, headers, expect):
    server, data, sources = live_server()
    try:
        status, fields, body = head_of(server.port, "/live" + query, headers)
    finally:
        for s in sources:
            s.stop()
    if expect == "416":
        assert status == "HTTP/1.1 416 Range Not Satisfiable"
        assert fields["content-length"] == "0"
        assert body == b""
        return
    assert status == "HTTP/1.1 200 OK"
    assert len(body) > 8000
    assert ("icy-metaint" in fields) == (expect == "icy")
    if expect != "icy":
        at = find_slice(data, whole_frames("mp3", body))
        assert at in frame_offsets("mp3", data)
    if headers.get("Icy-MetaData") == "yes":
        server.wait_for("Invalid icy-metadata")


def test_latency_modes_choose_the_start(live_server):
    server, data, sources = live_server()
    try:
        sources[0].wait_sent(110000)
        starts = {}
        for mode in ("low", "high", "medium"):
            _, _, body = head_of(server.port, f"/live?latency={mode}")
            starts[mode] = find_slice(data, whole_frames("mp3", body)[:4096])
        written = sources[0].sent
    finally:
        for s in sources:
            s.stop()
    assert all(v >= 0 for v in starts.values()), starts
    # Further back from the live edge the higher the latency.
    assert starts["high"] < starts["medium"] < starts["low"] <= written


def test_head_request_gets_the_head_only(live_server):
    server, _, sources = live_server()
    try:
        status, fields, body = head_of(server.port, "/live", {"Icy-MetaData": "1"},
                                       method="HEAD")
        # The listener count goes back down: the HEAD listener was closed.
        admitted(server.port, "/live").stop()
    finally:
        for s in sources:
            s.stop()
    assert status == "HTTP/1.1 200 OK"
    assert body == b""
    assert fields["icy-metaint"] == "16384"
    assert fields["content-type"] == "audio/mpeg"
    assert "content-length" not in fields


def test_stalled_listener_is_closed_at_the_inactivity_deadline_readers_stay(start_server,
                                                                           tmp_path):
    # The kernel's queue for a listener is bounded (four deadlines of the stream), so a
    # listener that stops reading stalls the server's writes within seconds; with no write
    # completing for the deadline, its session ends. A listener that reads, and one that
    # reads at half the stream's rate, stay connected.
    inactivity_ms = 2000
    server = start_server(env=dict(os.environ, ZORVIK_INACTIVITY_TIMEOUT_MS=str(inactivity_ms)),
                          mounts=[mount_xml("/live", username="source", password=PASSWORD)])
    data = make_audio(tmp_path, "mp3", 30)
    rate = len(data) / 30
    source = SourceClient(server.port, "/live", data, "audio/mpeg", rate=rate,
                          password=PASSWORD).connect().start()
    reader = ListenerCapture(server.port, "/live").start()
    half = SlowListener(server.port, "/live", rate=rate / 2).start()
    # Stops reading long enough for its writes to stall and the deadline to pass, then
    # reads what is left: the end of the stream if the server closed it.
    stalled = SlowListener(server.port, "/live", pause=16).start()
    try:
        wait_until(lambda: stalled.closed, timeout=60, what="the stalled listener's end")
        assert not reader.closed and not half.closed
        before = len(reader.body), len(half.body)
        assert reader.wait_bytes(before[0] + 4 * int(rate))
        wait_until(lambda: len(half.body) > before[1] + int(rate),
                   what="more bytes for the half-rate listener")
    finally:
        reader.stop()
        half.stop()
        stalled.stop()
        source.stop()


def test_listener_input_is_dropped_and_its_half_close_ends_the_session(live_server):
    # What a listener sends after its request is read and dropped while the stream goes on
    # unchanged; the end of its input (a half-close) ends the session. The fields the rest of
    # the session reads (user agent, referer) survive, whatever else the request carried.
    server, data, sources = live_server()
    try:
        sock = socket.create_connection(("127.0.0.1", server.port))
        sock.sendall(b"GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
                     b"User-Agent: junk-sender/2.0\r\nReferer: http://ref.example/page\r\n"
                     b"X-Extra-Field: " + b"x" * 200 + b"\r\nConnection: keep-alive\r\n\r\n")
        sock.settimeout(60)
        received = b""
        while b"\r\n\r\n" not in received:
            received += sock.recv(65536)
        head, body = received.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 200 OK")
        # 256 kB of input in pieces, while the audio keeps coming.
        junk = bytes(range(256)) * 16
        sock.settimeout(0.02)
        for _ in range(64):
            sock.sendall(junk)
            try:
                body += sock.recv(65536)
            except socket.timeout:
                pass
        sock.settimeout(60)
        target = len(body) + 3 * 16000
        while len(body) < target:
            part = sock.recv(65536)
            assert part, "the server closed a listener that only sent input"
            body += part
        sock.shutdown(socket.SHUT_WR)
        # The session ends: the server closes its end within a write interval or two (the
        # test's limit is far longer, for a loaded machine).
        end = time.monotonic() + 60
        closed = False
        while time.monotonic() < end:
            part = sock.recv(65536)
            if not part:
                closed = True
                break
            body += part
        sock.close()
    finally:
        for s in sources:
            s.stop()
    assert closed, "a listener's half-close did not end its session"
    frames = whole_frames("mp3", body)
    assert len(frames) > 3 * 16000
    assert find_slice(data, frames) >= 0, "the audio was changed by the listener's input"
    # The access log is flushed every 5 seconds: wait for more than one flush.
    wait_until(lambda: '"GET /live HTTP/1.1" 200' in server.log_file("access.log"),
               what="the listener's access-log line")
    line = next(l for l in server.log_file("access.log").splitlines()
                if '"GET /live HTTP/1.1" 200' in l)
    assert '"http://ref.example/page" "junk-sender/2.0"' in line
