"""HLS end to end: segments and playlists of MP3 and AAC mounts read by ffmpeg, the segments
joined without their ID3 tags give back what the source sent (also across a take-over), and
HLS players are counted as listeners with their own session ids."""

import base64
import json
import os
import re
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

import zorvik
from frontend_support import raw_exchange
from listener_tools import FORMATS, SourceClient, contiguous_segments, frame_offsets, make_audio

PASSWORD = "hls-s0urce"
RATE = 16000  # bytes per second of the 128 kbit/s test streams
SEGMENT = 16384  # about one second of audio: a target duration of 1 s
# Keep-alive of HLS players in these tests: far longer than a round of requests takes on a
# loaded machine running a sanitizer build, so that only a player that stops asking lapses.
SESSION_MS = 10000
TIMESTAMP_OWNER = b"com.apple.streaming.transportStreamTimestamp\x00"


def hls_mount(name, *, segment=SEGMENT, extra="", **fields):
    hls = (f"<hls><enabled>1</enabled><segment-size>{segment}</segment-size>"
           f"<max-segments-in-playlist>4</max-segments-in-playlist></hls>")
    return zorvik.mount_xml(name, username="source", password=PASSWORD, extra=hls + extra,
                            **fields)


@pytest.fixture(scope="module")
def audio(tmp_path_factory):
    d = tmp_path_factory.mktemp("hls-audio")
    return {kind: make_audio(d, kind, seconds=30) for kind in ("mp3", "aac")}


def fetch(url, timeout=20):
    """(status, headers, body) of a GET; HTTP errors are returned, not raised."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def strip_id3(segment):
    """(audio bytes, PRIV timestamp, TIT2 text) of one segment file."""
    timestamp, title = None, None
    pos = 0
    while segment[pos:pos + 3] == b"ID3":
        size = 0
        for b in segment[pos + 6:pos + 10]:
            size = (size << 7) | b
        tag = segment[pos + 10:pos + 10 + size]
        if tag[:4] == b"PRIV" and tag[10:].startswith(TIMESTAMP_OWNER):
            timestamp = int.from_bytes(tag[10 + len(TIMESTAMP_OWNER):][:8], "big")
        elif tag[:4] == b"TIT2":
            title = tag[11:].rstrip(b"\x00").decode()
        pos += 10 + size
    return segment[pos:], timestamp, title


def media_playlist(server, mount, lsid):
    status, headers, body = fetch(server.url(f"{mount}/hls.m3u8?lsid={lsid}"))
    assert status == 200, body
    text = body.decode()
    sequence = int(re.search(r"#EXT-X-MEDIA-SEQUENCE:(\d+)", text).group(1))
    entries = re.findall(r"#EXTINF:([0-9.]+),.*\n(\S+)", text)
    return sequence, [(float(d), url) for d, url in entries], headers, text


def master(server, mount):
    status, headers, body = fetch(server.url(f"{mount}/hls.m3u8"))
    assert status == 200, body
    text = body.decode()
    lsid = int(re.search(r"hls\.m3u8\?lsid=(\d+)", text).group(1))
    return lsid, headers, text


class SegmentCollector:
    """Polls a mount's media playlist and fetches every new segment once, in order."""

    def __init__(self, server, mount, lsid):
        self.server, self.mount, self.lsid = server, mount, lsid
        self.segments = {}  # sequence -> (duration, bytes)

    def poll(self):
        sequence, entries, _, _ = media_playlist(self.server, self.mount, self.lsid)
        for i, (duration, url) in enumerate(entries):
            if sequence + i not in self.segments:
                status, _, body = fetch(url)
                assert status == 200, url
                self.segments[sequence + i] = (duration, body)

    def collect(self, count, timeout=60):
        end = time.monotonic() + timeout
        while len(self.segments) < count:
            assert time.monotonic() < end, f"only {len(self.segments)} segments"
            self.poll()
            time.sleep(0.3)
        numbers = sorted(self.segments)
        assert numbers == list(range(numbers[0], numbers[0] + len(numbers))), numbers
        return [self.segments[n] for n in numbers]


def check_segments(kind, sent, segments, title=None):
    """The segments, joined without their tags, are one contiguous slice of what was sent;
    their timestamps advance by each segment's duration."""
    joined = b""
    stamps = []
    for duration, data in segments:
        body, timestamp, tit2 = strip_id3(data)
        assert timestamp is not None
        stamps.append((timestamp, duration))
        if title is not None:
            assert tit2 == title
        joined += body
    runs = contiguous_segments(sent, joined)
    assert len(runs) == 1, runs
    for (t0, d0), (t1, _) in zip(stamps, stamps[1:]):
        assert abs((t1 - t0) - d0 * 90000) <= 90, (t0, d0, t1)
    # Every segment starts on a frame.
    for _, data in segments:
        body = strip_id3(data)[0]
        assert frame_offsets(kind, body)[:1] == [0]


@pytest.fixture(scope="module")
def server(tmp_path_factory, audio):
    """One server with an MP3 and an AAC HLS mount fed at their rate, and a mount without HLS."""
    d = tmp_path_factory.mktemp("hls-server")
    web = d / "web"
    web.mkdir()
    env = dict(os.environ, ZORVIK_HLS_SESSION_TIMEOUT_MS=str(SESSION_MS))
    srv = zorvik.ZorvikServer(d / "server", env=env, webroot=web, admin_password="adm",
                              mounts=[hls_mount("/mp3"), hls_mount("/aac"),
                                      zorvik.mount_xml("/plain", username="source",
                                                       password=PASSWORD)])
    srv.sources = {}
    for mount, kind in (("/mp3", "mp3"), ("/aac", "aac"), ("/plain", "mp3")):
        src = SourceClient(srv.port, mount, audio[kind], FORMATS[kind][0], rate=RATE,
                           password=PASSWORD, loop=True, burst=48000).connect().start()
        srv.sources[mount] = src
    srv.web = web
    for mount in ("/mp3", "/aac"):
        wait_for_segments(web, mount)
    yield srv
    for src in srv.sources.values():
        src.stop()
    assert srv.stop() == 0
    assert "ERROR" not in srv.output("stderr")


def test_ffmpeg_plays_the_mounts_without_a_word(server):
    # A player that comes before the first segment is complete meets an empty playlist, which
    # ffmpeg reports: the test starts once each mount has a finished segment (and the next
    # one begun) on disk.
    for mount in ("/mp3", "/aac"):
        folder = server.web / "hls" / mount.strip("/")
        zorvik.wait_until(lambda: len(list(folder.glob("segment_*"))) >= 2, timeout=60,
                          what=f"the first segment of {mount}")
    results = {}

    def play(mount):
        p = subprocess.run(["ffmpeg", "-nostdin", "-v", "warning", "-i",
                            server.url(f"{mount}/hls.m3u8"), "-t", "6", "-f", "null", "-"],
                           capture_output=True, text=True, timeout=120)
        results[mount] = p

    threads = [threading.Thread(target=play, args=(m,)) for m in ("/mp3", "/aac")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(130)
    for mount, p in results.items():
        lines = p.stderr.splitlines()
        if mount == "/mp3":
            # ffmpeg's HLS reader times MPEG audio from the ID3 tag of the segment it is
            # reading, while its MP3 reader still holds the last bytes of the segment before
            # in a 1024-byte read: a frame there gets the next segment's time, and the null
            # muxer says so. The segments' timestamps are exact (see the test below).
            lines = [l for l in lines if "non monotonically increasing dts" not in l]
        assert p.returncode == 0 and lines == [], (mount, p.stderr)


def test_playlists_without_a_configured_host_name_name_the_host_asked_for(tmp_path, audio):
    """Without a host name in the configuration, the playlists' URLs name the host the player
    asked for, else the address it reached: never an empty host."""
    web = tmp_path / "web"
    web.mkdir()
    srv = zorvik.ZorvikServer(tmp_path / "server", webroot=web, hostname="",
                              mounts=[hls_mount("/mp3")])
    src = SourceClient(srv.port, "/mp3", audio["mp3"], FORMATS["mp3"][0], rate=RATE,
                       password=PASSWORD, loop=True, burst=48000).connect().start()
    try:
        def master_text(head):
            reply = raw_exchange(srv.port, head)
            return reply.decode("latin-1") if reply.startswith(b"HTTP/1.1 200") else None

        for head, host in [
                (b"GET /mp3/hls.m3u8 HTTP/1.1\r\nHost: radio.example:8000\r\n\r\n",
                 "radio.example"),
                (b"GET /mp3/hls.m3u8 HTTP/1.0\r\n\r\n", "127.0.0.1"),
                (b"GET /mp3/hls.m3u8 HTTP/1.1\r\nHost:\r\n\r\n", "127.0.0.1")]:
            text = zorvik.wait_until(lambda: master_text(head), what="the master playlist")
            assert f"http://{host}:{srv.port}/mp3/hls.m3u8?lsid=" in text, (head, text)
    finally:
        src.stop()
        assert srv.stop() == 0


@pytest.mark.parametrize("kind", ["mp3", "aac"])
def test_segments_are_the_stream_with_timestamps_and_titles(server, audio, kind):
    mount = f"/{kind}"
    lsid, headers, text = master(server, mount)
    assert headers["Cache-Control"] == "max-age=6"
    assert headers["Content-Type"].startswith("audio/mpegurl")
    variant = f"http://127.0.0.1:{server.port}{mount}/hls.m3u8?lsid={lsid}"
    assert variant in text
    assert ('CODECS="mp4a.40.2"' in text) == (kind == "aac")
    title = f"Song for {kind}"
    query = urllib.parse.urlencode({"mount": mount, "mode": "updinfo", "song": title})
    req = urllib.request.Request(server.url(f"/admin/metadata?{query}"))
    req.add_header("Authorization",
                   "Basic " + base64.b64encode(f"source:{PASSWORD}".encode()).decode())
    urllib.request.urlopen(req, timeout=10).read()
    collector = SegmentCollector(server, mount, lsid)
    collector.poll()
    # The segment being written during the change may still carry the old title.
    titled_from = max(collector.segments, default=0) + 2
    segments = collector.collect(len(collector.segments) + 4)
    check_segments(kind, audio[kind], segments)
    titled = [collector.segments[n] for n in collector.segments if n >= titled_from]
    assert titled
    for _, data in titled:
        assert strip_id3(data)[2] == title
    _, _, playlist_headers, text = media_playlist(server, mount, lsid)
    target = int(re.search(r"#EXT-X-TARGETDURATION:(\d+)", text).group(1))
    # Half the target duration; 0 gives the no-cache lines.
    assert playlist_headers["Cache-Control"].startswith(f"max-age={target // 2}")
    # Rotation keeps a few files beyond those listed, never all of them.
    files = list((server.web / "hls" / kind).iterdir())
    assert 0 < len(files) <= 4 + 5 + 1


def wait_for_segments(web, mount):
    """Waits until the mount's segmenter has written a segment: before that its media
    playlist is 404, and a loaded machine may take a while to get there."""
    folder = web / "hls" / mount.strip("/")
    zorvik.wait_until(lambda: list(folder.glob("segment_*")), what=f"a segment of {mount}")


def held_by(pid, path):
    """Whether a descriptor of the process names the file (deleted or not)."""
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(f"{fds}/{fd}").startswith(str(path)):
                return True
        except OSError:
            pass
    return False


def test_deleted_segments_are_not_held_open(server):
    """A segment that players fetched is kept open by the workers for a while, but not past
    its deletion by the segmenter (well before that while would be over)."""
    folder = server.web / "hls" / "mp3"
    number = lambda p: int(p.stem.rsplit("_", 1)[1])
    zorvik.wait_until(lambda: len(list(folder.glob("segment_*"))) >= 10, timeout=60,
                      what="segments beyond those listed")
    target = None
    for _ in range(20):
        files = sorted(folder.glob("segment_*"), key=number)
        # The oldest file goes next; fetched over a few connections it is held open.
        candidate = files[0]
        fetched = time.monotonic()
        for _ in range(4):
            fetch(server.url(f"/hls/mp3/{candidate.name}"))
        if held_by(server.pid, candidate):
            target = candidate
            break
    assert target is not None, "no fetched segment is held open"
    zorvik.wait_until(lambda: not target.exists(), timeout=30, what=f"{target.name} deleted")
    # The workers would let go of it 10 s after opening it anyway: the deletion closes it
    # before that, however long the machine took to get here.
    zorvik.wait_until(lambda: not held_by(server.pid, target),
                      timeout=max(0.5, fetched + 9.5 - time.monotonic()),
                      what=f"{target.name} closed")


def test_playlist_requests_that_go_wrong(server):
    lsid, _, _ = master(server, "/mp3")
    media_playlist(server, "/mp3", lsid)
    cases = [
        ("/mp3/hls.m3u8?lsid=abc", 400),
        ("/mp3/hls.m3u8?lsid=", 400),
        (f"/aac/hls.m3u8?lsid={lsid}", 400),  # a player of another mount
        ("/nothing/hls.m3u8", 404),
        ("/plain/hls.m3u8?lsid=77", 404),  # no segmenter
        ("/../hls.m3u8", 404),
    ]
    for path, status in cases:
        assert fetch(server.url(path))[0] == status, path
    # Only the form the master playlist hands out names a player: no sign, no leading zeros,
    # nothing that wraps around to another player's number.
    for other_spelling in (f"0{lsid}", f"00{lsid}", f"+{lsid}", f"-{2**64 - lsid}", f"{lsid} ",
                           "-1", "0005"):
        path = f"/mp3/hls.m3u8?lsid={urllib.parse.quote(other_spelling)}"
        assert fetch(server.url(path))[0] == 400, other_spelling
    # One longer than the request buffer gets the answer of any overlong request target.
    assert fetch(server.url("/mp3/hls.m3u8?lsid=" + "7" * 10240))[0] == 414
    assert fetch(server.url(f"/mp3/hls.m3u8?lsid={lsid}"))[0] == 200
    # A mount without HLS still gets its master playlist.
    assert fetch(server.url("/plain/hls.m3u8"))[0] == 200
    # Hostile names never leave the hls folder of the web root.
    assert sorted(p.name for p in (server.web / "hls").iterdir()) == ["aac", "mp3"]


def test_players_are_listeners_with_one_add_and_one_removal(start_server, start_peer, audio,
                                                            tmp_path):
    record = tmp_path / "hooks.jsonl"
    peer = start_peer(["/usr/bin/python3", zorvik.SOURCE_DIR / "tests/peers/auth_peer.py",
                       "--record", record], wait_for="PORT")
    port = int(peer.wait_for("PORT").split()[1])

    def forms(action):
        lines = record.read_text().splitlines() if record.exists() else []
        found = [dict(urllib.parse.parse_qsl(json.loads(line)["body"])) for line in lines]
        return [f for f in found if f.get("action") == action]

    hook = (f'<authentication type="url">'
            f'<option name="listener_add" value="http://127.0.0.1:{port}/table/add"/>'
            f'<option name="listener_remove" value="http://127.0.0.1:{port}/ok/remove"/>'
            f'</authentication>')
    web = tmp_path / "web"
    web.mkdir()
    env = dict(os.environ, ZORVIK_HLS_SESSION_TIMEOUT_MS=str(SESSION_MS))
    server = start_server(env=env, webroot=web,
                          mounts=[hls_mount("/live", extra=hook, max_listeners=1)])
    src = SourceClient(server.port, "/live", audio["mp3"], "audio/mpeg", rate=RATE,
                       password=PASSWORD, loop=True, burst=48000).connect().start()
    try:
        wait_for_segments(web, "/live")
        # The webhook service lets in players whose query says answer=allow; the master
        # playlist passes the query on to the variant.
        status, _, body = fetch(server.url("/live/hls.m3u8?answer=allow"))
        assert status == 200 and b"&answer=allow" in body
        lsid = int(re.search(rb"lsid=(\d+)", body).group(1))
        # Requests within the keep-alive keep one listener, admitted once.
        for _ in range(6):
            status, _, _ = fetch(server.url(f"/live/hls.m3u8?lsid={lsid}&answer=allow"))
            assert status == 200
            time.sleep(0.5)
        adds = forms("listener_add")
        assert len(adds) == 1
        assert adds[0]["protocol"] == "hls" and adds[0]["client"] == str(lsid)
        # The one place of the mount is taken.
        other, _, _ = master(server, "/live")
        assert fetch(server.url(f"/live/hls.m3u8?lsid={other}&answer=allow"))[0] == 403
        # A player the service refuses.
        assert fetch(server.url(f"/live/hls.m3u8?lsid={other}"))[0] in (401, 403)
        assert forms("listener_remove") == []
        zorvik.wait_until(lambda: forms("listener_remove"), timeout=SESSION_MS / 1000 + 60,
                          what="listener_remove")
        time.sleep(2 * 3)  # no second removal follows
        removals = forms("listener_remove")
        assert len(removals) == 1
        form = removals[0]
        assert form["client"] == str(lsid)
        # The player's query travels with the mount, as for every listener.
        assert form["mount"] == f"/live?lsid={lsid}&answer=allow"
        assert form["port"] == str(server.port) and int(form["duration"]) >= 3
        log = server.log_file("access.log")
        assert f'"GET /live?lsid={lsid}&answer=allow HTTP/1.1" 200' in log
        # The lsid is free again: the next request is a new player, admitted anew.
        assert fetch(server.url(f"/live/hls.m3u8?lsid={lsid}&answer=allow"))[0] == 200
        assert len(forms("listener_add")) == 2
    finally:
        src.stop()
    assert server.stop() == 0


def test_a_player_asking_many_times_at_once_is_admitted_once(start_server, start_peer, audio,
                                                             tmp_path):
    """Players that retry while a slow listener_add webhook runs, or ask several times at
    once, are one listener each: one webhook, one entry that their later requests keep alive,
    and one removal when they stop asking."""
    record = tmp_path / "hooks.jsonl"
    peer = start_peer(["/usr/bin/python3", zorvik.SOURCE_DIR / "tests/peers/auth_peer.py",
                       "--record", record], wait_for="PORT")
    port = int(peer.wait_for("PORT").split()[1])

    def forms(action):
        lines = record.read_text().splitlines() if record.exists() else []
        found = [dict(urllib.parse.parse_qsl(json.loads(line)["body"])) for line in lines]
        return [f for f in found if f.get("action") == action]

    hook = (f'<authentication type="url">'
            f'<option name="listener_add" value="http://127.0.0.1:{port}/table/add"/>'
            f'<option name="listener_remove" value="http://127.0.0.1:{port}/ok/remove"/>'
            f'</authentication>')
    web = tmp_path / "web"
    web.mkdir()
    env = dict(os.environ, ZORVIK_HLS_SESSION_TIMEOUT_MS=str(SESSION_MS))
    server = start_server(env=env, webroot=web, mounts=[hls_mount("/live", extra=hook)])
    src = SourceClient(server.port, "/live", audio["mp3"], "audio/mpeg", rate=RATE,
                       password=PASSWORD, loop=True, burst=48000).connect().start()
    try:
        wait_for_segments(web, "/live")
        players = [master(server, "/live")[0] for _ in range(6)]
        # The webhook takes 4 seconds to answer ("late"); each player asks 4 times at once.
        results = []
        lock = threading.Lock()

        def ask(lsid):
            status, _, body = fetch(server.url(f"/live/hls.m3u8?lsid={lsid}&answer=late"))
            with lock:
                results.append((lsid, status, body))

        threads = [threading.Thread(target=ask, args=(lsid,)) for lsid in players
                   for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert len(results) == 4 * len(players)
        for lsid, status, body in results:
            assert status == 200 and body.startswith(b"#EXTM3U\n#EXT-X-TARGETDURATION"), lsid
        adds = sorted(int(f["client"]) for f in forms("listener_add"))
        assert adds == sorted(players)
        # Asking on for longer than a keep-alive time keeps each player, and nothing else: no
        # entry of its own lapses and takes the player with it.
        end = time.monotonic() + 1.5 * SESSION_MS / 1000
        while time.monotonic() < end:
            for lsid in players:
                assert fetch(server.url(f"/live/hls.m3u8?lsid={lsid}&answer=late"))[0] == 200
            time.sleep(0.5)
        assert forms("listener_remove") == []
        assert len(forms("listener_add")) == len(players)
        # Once they stop asking, each is removed once.
        zorvik.wait_until(lambda: len(forms("listener_remove")) >= len(players),
                          timeout=SESSION_MS / 1000 + 60, what="the players' removals")
        time.sleep(2 * 3)
        removed = sorted(int(f["client"]) for f in forms("listener_remove"))
        assert removed == sorted(players)
    finally:
        src.stop()
    assert server.stop() == 0


def test_players_get_their_playlist_throughout_take_overs(start_server, audio, tmp_path):
    """A player polling its media playlist while encoders take the mount over, one after the
    other, gets the playlist at every request: the mount's segmenter goes from source to
    source, and no request finds a source without it."""
    web = tmp_path / "web"
    web.mkdir()
    server = start_server(webroot=web, mounts=[hls_mount("/live")])
    data = audio["mp3"]
    source = SourceClient(server.port, "/live", data, "audio/mpeg", rate=RATE, password=PASSWORD,
                          loop=True).connect().start()
    lsid, _, _ = master(server, "/live")
    url = server.url(f"/live/hls.m3u8?lsid={lsid}")
    assert fetch(url)[0] == 200
    statuses = []
    done = threading.Event()

    def poll():
        while not done.is_set():
            statuses.append(fetch(url)[0])

    pollers = [threading.Thread(target=poll, daemon=True) for _ in range(3)]
    for p in pollers:
        p.start()
    try:
        for _ in range(20):
            before = len(statuses)
            successor = SourceClient(server.port, "/live", data, "audio/mpeg", rate=RATE,
                                     password=PASSWORD, loop=True,
                                     headers={"ice-kick": "1"}).connect().start()
            source.stop()
            source = successor
            # Some requests run against each new source before the next take-over.
            zorvik.wait_until(lambda: len(statuses) >= before + 6, what="playlist requests")
    finally:
        done.set()
        for p in pollers:
            p.join(zorvik.START_TIMEOUT)
        source.stop()
    assert statuses and set(statuses) == {200}, [s for s in statuses if s != 200]
    assert server.stop() == 0


def test_segments_run_on_across_a_take_over(start_server, audio, tmp_path):
    web = tmp_path / "web"
    web.mkdir()
    server = start_server(webroot=web, mounts=[hls_mount("/live")])
    data = audio["mp3"]
    frames = frame_offsets("mp3", data)
    cut = next(o for o in frames if o >= 6 * SEGMENT)
    first = SourceClient(server.port, "/live", data[:cut], "audio/mpeg", rate=RATE,
                         password=PASSWORD, burst=48000).connect().start()
    lsid, _, _ = master(server, "/live")
    collector = SegmentCollector(server, "/live", lsid)
    while first.sent < cut:
        collector.poll()
        time.sleep(0.3)
    second = SourceClient(server.port, "/live", data[cut:], "audio/mpeg", rate=RATE,
                          password=PASSWORD, headers={"ice-kick": "1"}).connect().start()
    try:
        segments = collector.collect(9)
        check_segments("mp3", data, segments)
    finally:
        first.stop()
        second.stop()
    assert server.stop() == 0
