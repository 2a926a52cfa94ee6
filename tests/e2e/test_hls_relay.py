"""HLS relay end to end: an edge instance of the server passes an origin's HLS through its
proxy cache. Against a scripted origin (tests/peers/origin_peer.py, which counts the requests
of each path): one origin fetch for many players, no caching of a cut body, no paths of the
player's choosing upstream, playlists rewritten to the edge, the cache kept across a restart.
Against an origin instance of the server: ten ffmpeg players read the edge's HLS cleanly for 15
seconds while each segment is fetched once from the origin."""

import http.client
import os
import re
import socket
import subprocess
import threading
from pathlib import Path

from listener_tools import SourceClient, make_audio, read_head
from zorvik import SOURCE_DIR, ZorvikServer, config_xml, mount_xml, wait_until

PASSWORD = "hackme"
ENV = dict(os.environ, ZORVIK_RELAY_CHECK_INTERVAL_MS="500")
ORIGIN = SOURCE_DIR / "tests" / "peers" / "origin_peer.py"
# The scripted origin's segment bodies: byte i is (31 * i + 7) mod 256.
SEGMENT_SIZE = 200000


def pattern(size):
    return bytes((31 * i + 7) % 256 for i in range(size))


def relay_xml(local, url, on_demand=False):
    return (f"<relay><local-mount>{local}</local-mount><url>{url}</url>"
            f"<on-demand>{int(on_demand)}</on-demand><hls-relay>1</hls-relay></relay>")


def edge_config(logdir, relays):
    """A configuration function of the port: the relays, and the proxy cache directory under
    logdir (it must exist before the server starts)."""

    def xml(port):
        (Path(logdir) / "proxycache").mkdir(parents=True, exist_ok=True)
        return config_xml(port, logdir, source_password=PASSWORD, admin_password=PASSWORD,
                          extra="".join(relays))

    return xml


def get(port, path, headers=None, timeout=30):
    """(status, headers as a dict of lower-case names, body) of one GET on its own connection;
    a body cut short raises http.client.IncompleteRead."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def raw_status(port, path):
    """The status of a request whose path goes out exactly as written."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        return int(read_head(s)[0].split()[1])


def media_playlist(port, mount):
    status, _, body = get(port, f"{mount}/hls.m3u8")
    assert status == 200, body
    lsid = re.search(rb"lsid=(\d+)", body).group(1).decode()
    return get(port, f"{mount}/hls.m3u8?lsid={lsid}")


def segment_lines(text):
    return [line for line in text.splitlines() if line.startswith("http")]


class ScriptedOrigin:
    def __init__(self, start_peer, tmp_path):
        self.record = tmp_path / "origin-requests.txt"
        peer = start_peer(["/usr/bin/python3", ORIGIN, "--record", self.record, "--hls",
                           "--full-paths"], wait_for="PORT")
        self.port = int(peer.wait_for("PORT").split()[1])

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def requests(self):
        return self.record.read_text().splitlines() if self.record.exists() else []

    def hits(self, path):
        return self.requests().count(path)


def test_edge_fetches_a_segment_once_for_many_players_and_keeps_it_across_a_restart(
        start_server, start_peer, tmp_path):
    origin = ScriptedOrigin(start_peer, tmp_path)
    # The origin answers slowly, so that the players arrive while the segment downloads.
    live = f"/live;size={SEGMENT_SIZE};delay=300;cc=max-age=300"
    logdir = tmp_path / "edge-logs"
    config = edge_config(logdir, [relay_xml("/relay", origin.url(live)),
                                  relay_xml("/short", origin.url("/short;send=600;length=1000"))])
    edge = start_server(xml=config, env=ENV)

    # 20 players ask for one new segment at once: one origin fetch, one miss streamed to its
    # player with the origin's length and type, 19 hits, every body the origin's.
    results = [None] * 20

    def play(i):
        results[i] = get(edge.port, "/hls/relay/segment_100_1.aac")

    threads = [threading.Thread(target=play, args=(i,)) for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert all(r and r[0] == 200 for r in results), [r and r[0] for r in results]
    assert all(r[2] == pattern(SEGMENT_SIZE) for r in results)
    statuses = sorted(r[1].get("cache-status") for r in results)
    assert statuses == ["hit"] * 19 + ["miss"]
    miss = next(r[1] for r in results if r[1]["cache-status"] == "miss")
    assert miss["content-length"] == str(SEGMENT_SIZE) and miss["content-type"] == "audio/aac"
    segment_path = f"/hls{live}/segment_100_1.aac"
    assert origin.hits(segment_path) == 1

    # A streamed miss marks its end: the kept-alive connection serves the next request.
    conn = http.client.HTTPConnection("127.0.0.1", edge.port, timeout=30)
    try:
        for expected in ("miss", "hit"):
            conn.request("GET", "/hls/relay/segment_100_2.aac")
            r = conn.getresponse()
            assert r.status == 200 and r.getheader("Cache-Status") == expected
            if expected == "miss":
                # The origin's lifetime reaches the player as the origin said it, alone.
                assert r.getheader("Cache-Control") == "max-age=300"
                assert r.getheader("Pragma") is None and r.getheader("Expires") is None
            assert r.read() == pattern(SEGMENT_SIZE)
    finally:
        conn.close()

    # A body cut short is neither passed off as whole nor cached: the player's connection
    # closes early (one that waited for that download gets 404), and a later player makes the
    # origin send it again.
    short_path = "/hls/short;send=600;length=1000/segment_100_1.aac"

    def cut_short():
        try:
            status, _, _ = get(edge.port, "/hls/short/segment_100_1.aac")
            assert status == 404, status
        except http.client.IncompleteRead as e:
            assert len(e.partial) < 1000
        return origin.hits(short_path) >= 2

    cut_short()
    wait_until(cut_short, what="a second fetch of the cut segment")
    # The two segments of /relay are the only ones on disk.
    assert len([f for f in (logdir / "proxycache").iterdir() if f.name.endswith(".aac")]) == 2

    # Only names of segments reach the origin; anything else under the mount's directory is
    # 404 here, whatever it names.
    # (Meanwhile the origin may still record a fetch of the cut segment started by the loop
    # above, and the relays' own stream connections, which reconnect whenever they drop.)
    before = len(origin.requests())
    for path in ("/hls/relay/../x", "/hls/relay/..%2fx", "/hls/relay/x.aac",
                 "/hls/relay/segment_1_2.ts", "/hls/relay/segment_1_2.aac.temp",
                 "/hls/relay/%2e%2e/admin/stats"):
        assert raw_status(edge.port, path) == 404, path
    expected = {short_path, live, "/short;send=600;length=1000"}
    assert set(origin.requests()[before:]) <= expected, origin.requests()[before:]

    # The media playlist comes from the origin under this mount's own lsid and names the edge
    # only: its host and port, the relaying mount's directory, no origin query.
    status, headers, body = media_playlist(edge.port, "/relay")
    assert status == 200 and headers["cache-status"] == "miss"
    lines = segment_lines(body.decode())
    assert lines == [f"http://127.0.0.1:{edge.port}/hls/relay/segment_100_{n}.aac"
                     for n in (1, 2, 3)]
    asked = [p for p in origin.requests() if p.startswith(f"{live}/hls.m3u8")]
    assert len(asked) == 1
    origin_lsid = re.fullmatch(rf"{re.escape(live)}/hls\.m3u8\?lsid=(\d+)", asked[0]).group(1)
    assert origin_lsid != "0"
    assert media_playlist(edge.port, "/relay")[1]["cache-status"] == "hit"

    # After a restart the cached segment is served without the origin; the playlist is
    # fetched again.
    assert edge.stop() == 0
    edge = start_server(xml=config, env=ENV)
    status, headers, body = get(edge.port, "/hls/relay/segment_100_1.aac")
    assert status == 200 and headers["cache-status"] == "hit"
    assert body == pattern(SEGMENT_SIZE) and origin.hits(segment_path) == 1
    status, headers, _ = media_playlist(edge.port, "/relay")
    assert status == 200 and headers["cache-status"] == "miss"
    assert len([p for p in origin.requests() if p.startswith(f"{live}/hls.m3u8")]) == 2
    assert edge.stop() == 0


def test_players_read_an_origin_instance_through_the_edge(start_server, start_peer, tmp_path):
    web = tmp_path / "origin-web"
    web.mkdir()
    hls = ("<hls><enabled>1</enabled><segment-size>16384</segment-size>"
           "<max-segments-in-playlist>4</max-segments-in-playlist></hls>")
    origin = start_server(webroot=web, source_password=PASSWORD,
                          mounts=[mount_xml("/live", username="source", password=PASSWORD,
                                            extra=hls)])
    audio = make_audio(tmp_path, "mp3", seconds=30)
    source = SourceClient(origin.port, "/live", audio, "audio/mpeg", rate=16000,
                          password=PASSWORD, loop=True, burst=48000).connect().start()
    try:
        edge = start_server(xml=edge_config(tmp_path / "edge-logs",
                                            [relay_xml("/relay", origin.url("/live")),
                                             relay_xml("/ondemand", origin.url("/live"),
                                                       on_demand=True)]),
                            env=ENV)
        # Players start once the origin lists a few segments.
        wait_until(lambda: len(list((web / "hls" / "live").glob("segment_*"))) >= 4,
                   timeout=60, what="the origin's first segments")
        status, _, body = media_playlist(edge.port, "/relay")
        assert status == 200
        lines = segment_lines(body.decode())
        assert lines and all(l.startswith(f"http://127.0.0.1:{edge.port}/hls/relay/segment_")
                             for l in lines), lines
        # The first player of a segment gets the origin's head without the fields of the
        # origin's own connection and those this server writes itself, so none comes twice.
        conn = http.client.HTTPConnection("127.0.0.1", edge.port, timeout=30)
        try:
            conn.request("GET", lines[-1].split(str(edge.port), 1)[1])
            r = conn.getresponse()
            body = r.read()
            assert r.status == 200 and r.getheader("Cache-Status") == "miss"
            assert int(r.getheader("Content-Length")) == len(body) > 0
            assert r.getheader("Content-Type") == "audio/mpeg"
            for name in ("Connection", "Server", "Date", "Cache-Control", "Content-Length",
                         "Content-Type"):
                assert len(r.headers.get_all(name)) == 1, (name, r.headers.get_all(name))
        finally:
            conn.close()
        # A playlist request starts an on-demand relay that is not running.
        status, _, body = media_playlist(edge.port, "/ondemand")
        assert status == 200
        assert segment_lines(body.decode())[0].startswith(
            f"http://127.0.0.1:{edge.port}/hls/ondemand/segment_")

        # Ten players for 15 seconds of audio each (a live playlist: about that long).
        results = []

        def play():
            results.append(subprocess.run(
                ["ffmpeg", "-nostdin", "-v", "warning", "-i", edge.url("/relay/hls.m3u8"),
                 "-t", "15", "-f", "null", "-"], capture_output=True, text=True, timeout=120))

        players = [threading.Thread(target=play) for _ in range(10)]
        for p in players:
            p.start()
        for p in players:
            p.join(130)
        for p in results:
            # ffmpeg's HLS reader times MPEG audio from the ID3 tag of the segment it reads
            # while its MP3 reader still holds the end of the segment before (see test_hls).
            lines = [l for l in p.stderr.splitlines()
                     if "non monotonically increasing dts" not in l]
            assert p.returncode == 0 and lines == [], p.stderr
        assert len(results) == 10

        # The edge asked the origin for each segment once, and never for a path of its own.
        raw_status(edge.port, "/hls/relay/../x")
        log = origin.log_file("access.log")
        fetched = re.findall(r'"GET (/hls/live/segment_\d+_\d+\.mp3) HTTP', log)
        assert fetched and len(fetched) == len(set(fetched)), fetched
        assert "/x " not in log and "/hls/x" not in log
        assert edge.stop() == 0
    finally:
        source.stop()
    assert origin.stop() == 0
