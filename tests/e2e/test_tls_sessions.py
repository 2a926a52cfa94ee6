"""Long-lived sessions over TLS: listeners that read fast, slowly or not at all, listeners ended
by the peer (close_notify, a corrupt record, a half-close), a source that sends over TLS, title
events, the status document and HLS playlists and segments."""

import base64
import json
import os
import re
import socket
import ssl
import struct
import threading
import time
import urllib.parse
import urllib.request

import pytest

import zorvik
from listener_tools import (SourceClient, contiguous_segments, decode_errors, make_audio,
                            read_head, strip_icy)
from test_frontend_tls import make_cert

PASSWORD = "tls-s0urce"
RATE = 16000  # bytes per second of the 128 kbit/s test stream

CLIENT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CLIENT.check_hostname = False
CLIENT.verify_mode = ssl.CERT_NONE
# An end of the connection without a close_notify is a truncation, reported as such (Python
# would otherwise take it for an orderly end).
CLIENT.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF


@pytest.fixture(scope="module")
def audio(tmp_path_factory):
    return make_audio(tmp_path_factory.mktemp("tls-audio"), "mp3", seconds=20)


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return make_cert(tmp_path_factory.mktemp("tls-cert"), "tls.test")


@pytest.fixture
def site(tmp_path, processes, certificate):
    """start(env=None, hls=False, mounts=""): a server with a plain port (`port`) and a TLS
    port (`tls_port`), the mount /live (and `mounts`, more mount elements), the status documents
    and a web root of its own."""

    def start(env=None, hls=False, mounts=""):
        cert, key = certificate
        webroot = tmp_path / "web"
        webroot.mkdir(exist_ok=True)
        hls_xml = ("<hls><enabled>1</enabled><segment-size>16384</segment-size>"
                   "<max-segments-in-playlist>4</max-segments-in-playlist></hls>" if hls else "")
        mount = zorvik.mount_xml("/live", username="source", password=PASSWORD,
                                 extra=hls_xml) + mounts

        def xml(port):
            return (f"<icecast><hostname>127.0.0.1</hostname>"
                    f"<limits><workers>2</workers></limits>"
                    f"<paths><logdir>{tmp_path / 'server' / 'logs'}</logdir>"
                    f"<webroot>{webroot}</webroot>"
                    f"<ssl-certificate>{cert}</ssl-certificate>"
                    f"<ssl-private-key>{key}</ssl-private-key></paths>"
                    f"<listen-socket><bind-address>127.0.0.1</bind-address><port>{port}</port>"
                    f"</listen-socket>"
                    f"<listen-socket><bind-address>127.0.0.1</bind-address>"
                    f"<port>{port + 1}</port><tls>1</tls></listen-socket>"
                    f"<emulation><icecast-status-page>1</icecast-status-page></emulation>"
                    f"{mount}</icecast>")

        server = zorvik.ZorvikServer(tmp_path / "server", xml=xml,
                                     env=dict(os.environ, **(env or {})),
                                     wait_for=lambda port: f"Listening on 127.0.0.1:{port + 1}")
        server.tls_port = server.port + 1
        server.webroot = webroot
        processes.append(server)
        return server

    return start


class TLSPeer:
    """A TLS client over memory BIOs on a raw socket: the test decides what goes out (a
    close_notify with the TCP connection left open, raw bytes) and how fast it reads."""

    def __init__(self, port, rcvbuf=None):
        self.raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.raw.settimeout(60)
        self.raw.connect(("127.0.0.1", port))
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = CLIENT.wrap_bio(self.incoming, self.outgoing, server_hostname="tls.test")
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self._pull()
        self._flush()

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.raw.sendall(data)

    def _pull(self, size=65536):
        data = self.raw.recv(size)
        if not data:
            self.incoming.write_eof()
        else:
            self.incoming.write(data)

    def send(self, data):
        self.tls.write(data)
        self._flush()

    def recv(self, size=65536, raw_size=65536):
        """Some decrypted bytes; b"" once the server has closed."""
        while True:
            try:
                return self.tls.read(size)
            except ssl.SSLWantReadError:
                self._flush()
                self._pull(raw_size)
            except (ssl.SSLEOFError, ssl.SSLZeroReturnError):
                return b""

    def request(self, text):
        self.send(text.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            part = self.recv()
            assert part, data
            data += part
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        fields = {k.strip().lower(): v.strip() for k, _, v in
                  (line.partition(":") for line in lines[1:])}
        return lines[0], fields, rest

    def read_until(self, count, timeout=30):
        data = b""
        end = time.monotonic() + timeout
        while len(data) < count and time.monotonic() < end:
            part = self.recv()
            if not part:
                break
            data += part
        return data

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLError:
            pass  # it is out; what came in before it does not matter
        self._flush()

    def server_closed_within(self, seconds):
        """Reads and drops raw bytes until the server ends the TCP connection."""
        self.raw.settimeout(seconds)
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                if not self.raw.recv(65536):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        return False

    def read_to_end(self):
        """Everything until the server ends the connection, and whether it ended it with a
        close_notify (False: the TCP connection ended without one, a truncation)."""
        data = b""
        while True:
            try:
                part = self.tls.read(65536)
                if not part:
                    return data, True  # the close_notify
                data += part
            except ssl.SSLWantReadError:
                self._flush()
                try:
                    self._pull()
                except ConnectionResetError:
                    return data, False
            except ssl.SSLZeroReturnError:
                return data, True
            except ssl.SSLError:
                # SSLEOFError, or the end of the connection without a close_notify that this
                # Python reports as an error of its own.
                return data, False

    def close(self):
        self.raw.close()


def start_source(server, audio, rate=RATE, mount="/live"):
    return SourceClient(server.port, mount, audio, "audio/mpeg", rate=rate, password=PASSWORD,
                        loop=True, headers={"ice-bitrate": "128"}, burst=64 * 1024).connect().start()


def set_title(server, title):
    query = urllib.parse.urlencode({"mount": "/live", "mode": "updinfo", "song": title})
    request = urllib.request.Request(f"http://127.0.0.1:{server.port}/admin/metadata?{query}")
    auth = base64.b64encode(f"source:{PASSWORD}".encode()).decode()
    request.add_header("Authorization", f"Basic {auth}")
    with urllib.request.urlopen(request, timeout=60) as r:
        assert r.status == 200


def listener_request(icy):
    return ("GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: tls-listener\r\n"
            + ("Icy-MetaData: 1\r\n" if icy else "") + "\r\n")


def check_stream(tmp_path, audio, body, metaint):
    """The body is the source's audio cut into runs at frame boundaries, with well-formed title
    blocks every metaint bytes; returns the titles seen."""
    titles = []
    if metaint:
        body, titles = strip_icy(body, metaint)
    segments = contiguous_segments(audio, body)
    assert sum(length for _, _, length in segments) == len(body)
    assert decode_errors(tmp_path, "capture.mp3", body) == ""
    return titles


@pytest.mark.parametrize("icy", [False, True], ids=["plain-audio", "icy"])
def test_listener_over_tls_gets_the_stream(site, audio, tmp_path, icy):
    server = site()
    source = start_source(server, audio)
    peer = TLSPeer(server.tls_port)
    try:
        status, fields, rest = peer.request(listener_request(icy))
        assert status == "HTTP/1.1 200 OK"
        metaint = int(fields["icy-metaint"]) if icy else 0
        body = rest
        for n in range(3):
            set_title(server, f"Title {n} " + "x" * (40 * n))
            body += peer.read_until(len(body) + 3 * 16384)
        titles = check_stream(tmp_path, audio, body, metaint)
        assert len(body) >= 9 * 16384
        if icy:
            assert "Title 2 " + "x" * 80 in titles
    finally:
        peer.close()
        source.stop()


def test_slow_tls_listener_gets_exact_bytes(site, audio, tmp_path):
    # A listener that reads at half the stream rate through a small receive buffer: the
    # server's writes to it stall again and again and are repeated when the socket has room;
    # every byte that arrives must still be the stream's, in order, with its title blocks.
    server = site()
    source = start_source(server, audio)
    peer = TLSPeer(server.tls_port, rcvbuf=4096)
    stop = threading.Event()

    def titles():
        n = 0
        while not stop.wait(0.4):
            set_title(server, f"slow {n} " + "y" * (n % 7 * 30))
            n += 1

    changer = threading.Thread(target=titles, daemon=True)
    changer.start()
    try:
        status, fields, body = peer.request(listener_request(True))
        assert status == "HTTP/1.1 200 OK"
        # Five seconds of the stream read at half its rate: counted in bytes, with a limit in
        # time far beyond that, so that a loaded machine only takes longer.
        begin = time.monotonic()
        while len(body) < 5 * RATE / 2:
            assert time.monotonic() - begin < 60, f"only {len(body)} bytes"
            ahead = len(body) / (RATE / 2) - (time.monotonic() - begin)
            if ahead > 0:
                time.sleep(min(ahead, 0.1))
                continue
            part = peer.recv(1024, raw_size=1024)
            assert part, "the server closed a listener that was reading"
            body += part
        stop.set()
        titles_seen = check_stream(tmp_path, audio, body, int(fields["icy-metaint"]))
        assert titles_seen
        assert len(body) > 4 * RATE / 2
    finally:
        stop.set()
        changer.join(5)
        peer.close()
        source.stop()


def listeners(server):
    """Listeners of /live in the status document (asked over the plain port)."""
    with urllib.request.urlopen(f"http://127.0.0.1:{server.port}/status-json.xsl",
                                timeout=60) as r:
        sources = json.loads(r.read())["icestats"]["source"]
    live = sources[0] if isinstance(sources, list) else sources
    return live["listeners"]


def test_tls_listener_that_stops_reading_is_closed(site, audio):
    server = site(env={"ZORVIK_INACTIVITY_TIMEOUT_MS": "1500"})
    source = start_source(server, audio)
    peer = TLSPeer(server.tls_port, rcvbuf=4096)
    try:
        status, _, _ = peer.request(listener_request(False))
        assert status == "HTTP/1.1 200 OK"
        # Nothing is read from here on: once the socket buffers are full the server's writes
        # stall, and the deadline closes the listener.
        zorvik.wait_until(lambda: listeners(server) == 0, timeout=60,
                          what="the stalled listener to be closed")
        assert peer.server_closed_within(60)
        zorvik.wait_until(lambda: '"GET /live HTTP/1.1" 200' in server.log_file("access.log"),
                          what="the listener's access-log line")
    finally:
        peer.close()
        source.stop()


def listening_peer(server):
    """A TLS listener of /live that has received its first bytes."""
    peer = TLSPeer(server.tls_port)
    status, _, _ = peer.request(listener_request(False))
    assert status == "HTTP/1.1 200 OK"
    assert len(peer.read_until(8192)) >= 8192
    return peer


def send_close_notify(peer):
    peer.close_notify()


def send_corrupt_record(peer):
    peer.raw.sendall(b"\x17\x03\x03\x00\x20" + os.urandom(32))


def half_close(peer):
    peer.raw.shutdown(socket.SHUT_WR)


@pytest.mark.parametrize("end", [send_close_notify, send_corrupt_record, half_close],
                         ids=["close_notify", "corrupt-record", "half-close"])
def test_peer_ends_a_tls_listener_at_once(site, audio, end):
    # The inactivity deadline is far away: only the peer's end can close the listener in time.
    server = site(env={"ZORVIK_INACTIVITY_TIMEOUT_MS": "600000"})
    source = start_source(server, audio)
    peer = listening_peer(server)
    try:
        end(peer)
        assert peer.server_closed_within(60)
    finally:
        peer.close()
        source.stop()


class TLSSourceClient(SourceClient):
    """The source client over TLS."""

    def __init__(self, tls_port, *args, **kwargs):
        super().__init__(tls_port, *args, **kwargs)

    def connect(self):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        self.sock = CLIENT.wrap_socket(raw, server_hostname="tls.test")
        auth, extra = self.auth, "".join(f"{k}: {v}\r\n" for k, v in self.headers.items())
        self.sock.sendall((f"PUT {self.mount} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           f"Authorization: Basic {auth}\r\nContent-Type: {self.content_type}\r\n"
                           f"Expect: 100-continue\r\n{extra}\r\n").encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            part = self.sock.recv(4096)
            if not part:
                break
            reply += part
        assert reply.startswith(b"HTTP/1.1 100"), reply
        return self


def test_source_over_tls(site, audio, tmp_path):
    # Records larger than the server's reads: what a read leaves inside the TLS layer comes
    # with the next read, without waiting for more bytes from the network.
    server = site()
    source = TLSSourceClient(server.tls_port, "/live", audio, "audio/mpeg", rate=RATE,
                             password=PASSWORD, loop=True, chunk=15000,
                             headers={"ice-bitrate": "128"}, burst=64 * 1024).connect().start()
    try:
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        sock.sendall(listener_request(False).encode())
        status, _, body = read_head(sock)
        assert status == "HTTP/1.1 200 OK"
        while len(body) < 6 * 16384:
            part = sock.recv(65536)
            assert part
            body += part
        sock.close()
        check_stream(tmp_path, audio, body, 0)
    finally:
        source.stop()
    assert source.error is None


def test_title_events_over_tls(site, audio):
    server = site()
    source = start_source(server, audio)
    set_title(server, "First")
    peer = TLSPeer(server.tls_port)
    try:
        status, fields, rest = peer.request(
            "GET /live/metadata HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
        assert status == "HTTP/1.1 200 OK"
        assert fields["content-type"].startswith("text/event-stream")
        events = rest
        while b'"First"' not in events:
            events += peer.recv()
        set_title(server, "Second")
        while b'"Second"' not in events:
            part = peer.recv()
            assert part
            events += part
        assert events.count(b"data: ") == 2
    finally:
        peer.close()
        source.stop()


def fetch_tls(server, path):
    with urllib.request.urlopen(f"https://127.0.0.1:{server.tls_port}{path}", context=CLIENT,
                                timeout=60) as r:
        return r.status, r.read()


def test_status_document_over_tls(site, audio):
    server = site()
    source = start_source(server, audio)
    peer = TLSPeer(server.tls_port)
    try:
        peer.request(listener_request(False))
        status, body = fetch_tls(server, "/status-json.xsl")
        assert status == 200
        sources = json.loads(body)["icestats"]["source"]
        live = sources[0] if isinstance(sources, list) else sources
        assert live["mount"] == "/live" and live["listeners"] == 1
    finally:
        peer.close()
        source.stop()


def test_hls_over_tls(site, audio):
    server = site(hls=True)
    source = start_source(server, audio)
    try:
        status, body = fetch_tls(server, "/live/hls.m3u8")
        assert status == 200
        text = body.decode()
        media = re.search(r"^(https://\S+)$", text, re.M).group(1)
        assert media.startswith(f"https://127.0.0.1:{server.tls_port}/live/hls.m3u8?lsid=")

        def segments():
            status, body = fetch_tls(server, media[media.index("/live"):])
            assert status == 200
            return re.findall(r"^(https://\S+)$", body.decode(), re.M)

        urls = zorvik.wait_until(segments, what="a segment in the media playlist")
        # The newest segment: the oldest may be gone from the disk by the time it is read.
        path = urls[-1][urls[-1].index("/hls/"):]
        status, segment = fetch_tls(server, path)
        assert status == 200
        assert segment == (server.webroot / path.lstrip("/")).read_bytes()
    finally:
        source.stop()


# ---- how the server ends a TLS reply: always with a close_notify

def end_by_connection_close(server, audio, peer):
    status, fields, _ = peer.request(
        "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    assert status == "HTTP/1.1 204 No Content"
    return None


def end_by_listening_time_limit(server, audio, peer):
    source = start_source(server, audio, mount="/limited")
    status, _, _ = peer.request(listener_request(False).replace("/live", "/limited"))
    assert status == "HTTP/1.1 200 OK"
    return source


def end_by_postroll(server, audio, peer):
    source = start_source(server, audio, mount="/post")
    status, _, _ = peer.request(listener_request(False).replace("/live", "/post"))
    assert status == "HTTP/1.1 200 OK"
    return source


@pytest.mark.parametrize("end", [end_by_connection_close, end_by_listening_time_limit,
                                 end_by_postroll],
                         ids=["connection-close", "time-limit", "postroll"])
def test_server_ends_tls_replies_with_close_notify(site, audio, tmp_path, end):
    (tmp_path / "web" / "ads").mkdir(parents=True, exist_ok=True)
    (tmp_path / "web" / "ads" / "post.mp3").write_bytes(audio[:32768])
    own = {"username": "source", "password": PASSWORD}
    server = site(mounts=zorvik.mount_xml("/limited", **own, max_listener_duration=2)
                  + zorvik.mount_xml("/post", **own, max_listener_duration=2,
                                     postroll="ads/post.mp3"))
    peer = TLSPeer(server.tls_port)
    source = None
    try:
        source = end(server, audio, peer)
        _, clean = peer.read_to_end()
        assert clean, "the server closed without a close_notify"
    finally:
        peer.close()
        if source:
            source.stop()


@pytest.mark.parametrize("request_first", [False, True], ids=["idle", "after-a-reply"])
def test_client_close_notify_is_answered(site, request_first):
    server = site()
    peer = TLSPeer(server.tls_port)
    try:
        if request_first:
            status, _, _ = peer.request(
                "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n")
            assert status == "HTTP/1.1 204 No Content"
        peer.close_notify()
        _, clean = peer.read_to_end()
        assert clean, "the client's close_notify went unanswered"
    finally:
        peer.close()


def test_sigterm_ends_every_tls_connection_with_close_notify(site, audio):
    """A stopping server ends its connections as it ends any other: connections idle after
    their handshake, kept alive after a reply, and a listener all get a close_notify before
    the end of the TCP connection, and the server exits cleanly."""
    server = site(env={"ZORVIK_INACTIVITY_TIMEOUT_MS": "600000",
                       "ZORVIK_REQUEST_TIMEOUT_MS": "600000"})
    source = start_source(server, audio)
    peers = {}
    try:
        for i in range(3):
            peers[f"handshake only {i}"] = TLSPeer(server.tls_port)
            kept = TLSPeer(server.tls_port)
            status, _, _ = kept.request(
                "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n")
            assert status == "HTTP/1.1 204 No Content"
            peers[f"kept alive {i}"] = kept
        peers["listener"] = listening_peer(server)
        zorvik.wait_until(lambda: listeners(server) == 1, timeout=30, what="the listener")
        # Every peer reads on while the server stops (the listener's stream must not fill the
        # socket before the close_notify).
        ends = {}

        def read_to_end(name, peer):
            ends[name] = peer.read_to_end()[1]
            peer.close()

        readers = [threading.Thread(target=read_to_end, args=item) for item in peers.items()]
        for reader in readers:
            reader.start()
        server.stop()
        for reader in readers:
            reader.join(60)
        assert ends == {name: True for name in peers}
    finally:
        for peer in peers.values():
            peer.close()
        source.stop()


def test_listener_reset_by_the_peer(site, audio):
    # A reset (not an orderly TLS end): the server's next write fails, the listener goes at
    # once, without a close_notify after the failure, and the server serves on.
    server = site(env={"ZORVIK_INACTIVITY_TIMEOUT_MS": "60000"})
    source = start_source(server, audio)
    try:
        peer = listening_peer(server)
        zorvik.wait_until(lambda: listeners(server) == 1, timeout=30, what="the listener")
        peer.raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        peer.close()
        zorvik.wait_until(lambda: listeners(server) == 0, timeout=30,
                          what="the reset listener to be removed")
        listening_peer(server).close()
    finally:
        source.stop()
