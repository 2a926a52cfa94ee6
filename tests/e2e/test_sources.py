"""Sources end to end: real encoders connect, their audio reaches listeners, a source takes
over a busy mount, and the manage actions act on a mount's source."""

import base64
import os
import socket
import subprocess
import threading
import time

import pytest

import zorvik

PASSWORD = "s0urce-pw"
ADMIN_PASSWORD = "adm1n-pw"
INACTIVITY_MS = 2000


def run(args):
    subprocess.run([str(a) for a in args], check=True, capture_output=True, timeout=120)


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    """Thirty seconds of noise in every format a source may send."""
    d = tmp_path_factory.mktemp("media")
    wav = d / "noise.wav"
    run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "30", "pinknoise",
         "vol", "0.5"])
    files = {"wav": wav}
    files["mp3"] = d / "noise.mp3"
    run(["lame", "--quiet", "-b", "128", wav, files["mp3"]])
    files["ogg"] = d / "noise.ogg"
    run(["oggenc", "-Q", wav, "-o", files["ogg"]])
    files["opus"] = d / "noise.opus"
    run(["opusenc", "--quiet", wav, files["opus"]])
    files["oga"] = d / "noise.oga"
    run(["flac", "--ogg", "-s", "-o", files["oga"], wav])
    files["aac"] = d / "noise.aac"
    run(["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "aac", "-b:a", "128k", "-f", "adts",
         files["aac"]])
    return files


def start_with_mounts(start_server, env=None):
    return start_server(
        admin_password=ADMIN_PASSWORD,
        env=env,
        mounts=[zorvik.mount_xml("/live", username="source", password=PASSWORD),
                zorvik.mount_xml("/other", username="source", password=PASSWORD)])


@pytest.fixture
def server(start_server):
    return start_with_mounts(start_server)


@pytest.fixture
def impatient_server(start_server):
    """A server whose sessions end after INACTIVITY_MS without data."""
    env = dict(os.environ, ZORVIK_INACTIVITY_TIMEOUT_MS=str(INACTIVITY_MS))
    return start_with_mounts(start_server, env)


def count_lines(server, text):
    return sum(1 for line in server.output().splitlines() if text in line)


def wait_count(server, text, n=1, timeout=60.0):
    """Waits until at least n output lines of the server contain text."""
    deadline = time.monotonic() + timeout
    while count_lines(server, text) < n:
        if time.monotonic() > deadline:
            raise AssertionError(f"{text!r} seen {count_lines(server, text)} times, not {n}:\n"
                                 + server.output())
        time.sleep(0.1)


def source_url(server, mount, scheme="http", user="source", password=PASSWORD):
    return f"{scheme}://{user}:{password}@127.0.0.1:{server.port}{mount}"


# Every way an encoder may connect: (peer, file, content type, ffmpeg muxer).
def icecast_peer(server, path, content_type, muxer, mount="/live"):
    """ffmpeg over icecast:// (PUT with "Expect: 100-continue")."""
    return ["ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", path, "-c", "copy",
            "-content_type", content_type, "-f", muxer,
            source_url(server, mount, "icecast")]


def put_peer(server, path, content_type, muxer, mount="/live"):
    """ffmpeg -method PUT over http:// (body sent with Transfer-Encoding: chunked)."""
    return ["ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", path, "-c", "copy",
            "-f", muxer, "-method", "PUT", "-auth_type", "basic",
            "-content_type", content_type, source_url(server, mount)]


def shout_peer(server, path, content_type, muxer, mount="/live"):
    """libshout's shout: the SOURCE method (after a first try without credentials)."""
    return ["shout", "--format", "ogg", "--proto", "http", "--tls-mode", "disabled",
            "-H", "127.0.0.1", "-P", str(server.port), "--mount", mount,
            "--user", "source", "--pass", PASSWORD]


class Listener:
    """A plain HTTP listener that keeps reading the stream on a thread."""

    def __init__(self, server, mount="/live"):
        self.sock = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        self.sock.sendall(f"GET {mount} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
        self.data = bytearray()
        self.closed = threading.Event()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                with self.lock:
                    self.data += chunk
        except OSError:
            pass
        self.closed.set()

    def size(self):
        with self.lock:
            return len(self.data)

    def body(self):
        with self.lock:
            head, _, body = bytes(self.data).partition(b"\r\n\r\n")
        return head, body

    def wait_bytes(self, n, timeout=60.0):
        deadline = time.monotonic() + timeout
        while self.size() < n:
            assert not self.closed.is_set() or self.size() >= n, "listener closed early"
            assert time.monotonic() < deadline, f"listener got {self.size()} bytes, not {n}"
            time.sleep(0.1)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)


def decode_errors(path):
    """What ffmpeg complains about while decoding a capture (empty: it decodes cleanly)."""
    result = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "null", "-"],
                            capture_output=True, text=True, timeout=60)
    return result.stderr.strip()


@pytest.mark.parametrize("peer,kind,content_type,muxer", [
    (icecast_peer, "mp3", "audio/mpeg", "mp3"),
    (put_peer, "mp3", "audio/mpeg", "mp3"),
    (icecast_peer, "aac", "audio/aac", "adts"),
    (icecast_peer, "ogg", "application/ogg", "ogg"),
    (put_peer, "opus", "audio/ogg", "ogg"),
    (icecast_peer, "oga", "application/ogg", "ogg"),
    (shout_peer, "ogg", None, None),
])
def test_source_audio_reaches_a_listener(server, start_peer, media, tmp_path, peer, kind,
                                         content_type, muxer):
    args = peer(server, media[kind], content_type, muxer)
    stdin = open(media[kind], "rb") if peer is shout_peer else subprocess.DEVNULL
    start_peer(args, stdin=stdin)
    wait_count(server, "/live: Source connected")
    time.sleep(1.0)
    listener = Listener(server)
    try:
        listener.wait_bytes(40000)
        time.sleep(1.0)
        head, body = listener.body()
    finally:
        listener.close()
    assert head.startswith(b"HTTP/1.") and b" 200 " in head.split(b"\r\n")[0]
    capture = tmp_path / f"capture.{kind}"
    capture.write_bytes(body)
    # De-chunked, in order and without foreign bytes: the stream decodes cleanly.
    assert decode_errors(capture) == ""


def test_refused_source_logins_are_logged_with_address_mount_and_reason(server, start_peer,
                                                                       media):
    def put(*args):
        result = subprocess.run(
            ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
             "-T", str(media["mp3"]), "-H", "Content-Type: audio/mpeg", *args,
             server.url("/live")], capture_output=True, timeout=30)
        return result.stdout.decode()

    assert put("-u", "source:not-the-pw") == "401"
    assert put() == "401"
    assert put("-H", "Authorization: Basic !!!") == "401"
    start_peer(icecast_peer(server, media["mp3"], "audio/mpeg", "mp3"))
    wait_count(server, "/live: Source connected")
    assert put("-u", f"source:{PASSWORD}") == "403"
    for reason in ("wrong user name or password", "no credentials", "malformed credentials",
                   "mount in use"):
        wait_count(server, f"/live: Source login from 127.0.0.1 refused: {reason}")
    errors = server.log_file()
    assert "[warning] /live: Source login from 127.0.0.1 refused: mount in use" in errors
    assert "not-the-pw" not in errors + server.output()


def test_busy_mount_refuses_a_source_without_kick(server, start_peer, media):
    start_peer(icecast_peer(server, media["mp3"], "audio/mpeg", "mp3"))
    wait_count(server, "/live: Source connected")
    # Only the exact value "1" kicks.
    for extra in ([], ["-H", "ice-kick: true"], ["-H", "ice-kick: 01"]):
        result = subprocess.run(
            ["curl", "-s", "-i", "-T", str(media["mp3"]), "-u", f"source:{PASSWORD}",
             "-H", "Content-Type: audio/mpeg", *extra, server.url("/live")],
            capture_output=True, timeout=30)
        head = result.stdout.decode(errors="replace")
        assert "403 Mountpoint in use" in head, head[:300]
        assert "ice-caps: kick" in head
    assert count_lines(server, "/live: Source connected") == 1
    assert count_lines(server, "Source disconnected") == 0


def test_kick_with_same_format_keeps_listeners_on_the_ring(server, start_peer, media):
    first = start_peer(icecast_peer(server, media["mp3"], "audio/mpeg", "mp3"))
    wait_count(server, "/live: Source connected")
    time.sleep(1.0)
    listener = Listener(server)
    try:
        listener.wait_bytes(20000)
        start_peer(["curl", "-s", "-T", str(media["mp3"]), "--limit-rate", "32k",
                    "-u", f"source:{PASSWORD}", "-H", "Content-Type: audio/mpeg",
                    "-H", "ice-kick: 1", server.url("/live")])
        wait_count(server, '/live: User "source" is kicking existing source.')
        wait_count(server, "/live: Source reconnected - keeping 1 listeners")
        wait_count(server, "/live: Source disconnected")
        first.wait(60)
        # The listener goes on receiving from the new source.
        before = listener.size()
        listener.wait_bytes(before + 20000)
        assert not listener.closed.is_set()
    finally:
        listener.close()
    assert count_lines(server, "Audio format changed") == 0


def test_listeners_left_behind_are_taken_over_by_the_next_source(server, start_peer, media):
    first = start_peer(icecast_peer(server, media["mp3"], "audio/mpeg", "mp3"))
    wait_count(server, "/live: Source connected")
    time.sleep(1.0)
    listener = Listener(server)
    try:
        listener.wait_bytes(20000)
        first.stop()
        wait_count(server, "/live: Source disconnected")
        # Without a fallback mount the listener waits on the departed source.
        time.sleep(0.5)
        assert not listener.closed.is_set()
        start_peer(put_peer(server, media["mp3"], "audio/mpeg", "mp3"))
        wait_count(server, "/live: Source connected", 2)
        wait_count(server, "/live: Source reconnected - keeping 1 listeners")
        before = listener.size()
        listener.wait_bytes(before + 20000)
    finally:
        listener.close()


def test_kick_with_another_format_drops_listeners(server, start_peer, media):
    start_peer(icecast_peer(server, media["mp3"], "audio/mpeg", "mp3"))
    wait_count(server, "/live: Source connected")
    time.sleep(1.0)
    listener = Listener(server)
    try:
        listener.wait_bytes(20000)
        start_peer(["curl", "-s", "-T", str(media["ogg"]), "--limit-rate", "32k",
                    "-u", f"source:{PASSWORD}", "-H", "Content-Type: application/ogg",
                    "-H", "ice-kick: 1", server.url("/live")])
        wait_count(server, "/live: Audio format changed, dropping listeners.")
        assert listener.closed.wait(60), "the listener of the old format was not dropped"
    finally:
        listener.close()
    # The new source's line may follow the drop's in the log: waited for, then counted.
    wait_count(server, "/live: Source connected", 2)
    assert count_lines(server, "/live: Source connected") == 2


def manage(server, mount, form, user="source", password=PASSWORD, late_body=False):
    """POSTs the form to the mount's manage path; returns the status. late_body makes curl
    send the head alone and the form about a second later (it waits for a 100 Continue that
    does not come), so the form is read after the request was dispatched."""
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
            "-u", f"{user}:{password}", server.url(f"{mount}/manage")]
    if late_body:
        args[1:1] = ["-H", "Expect: 100-continue", "--expect100-timeout", "1"]
    if form is not None:
        args[1:1] = ["--data", form]
    result = subprocess.run(args, capture_output=True, text=True, timeout=30)
    return int(result.stdout)


def test_manage_actions(server, start_peer, media):
    source = start_peer(icecast_peer(server, media["mp3"], "audio/mpeg", "mp3"))
    wait_count(server, "/live: Source connected")

    assert manage(server, "/nowhere", "action=kick") == 404  # not configured
    assert manage(server, "/other", "action=kick") == 404    # configured, no source
    assert manage(server, "/live", "action=kick", password="wrong") == 401
    assert manage(server, "/live", None) == 400               # no body
    assert manage(server, "/live", "action=dance") == 400
    assert manage(server, "/live", "action=movelisteners") == 400
    assert manage(server, "/live", "action=movelisteners&dest=%2Fother",
                  password="wrong") == 401
    assert manage(server, "/live", "action=movelisteners&dest=%2Fother") == 200
    for late in (False, True):
        assert manage(server, "/live", "action=movelisteners&dest=%2Fnowhere",
                      late_body=late) == 404
    assert manage(server, "/live", "action=dance", late_body=True) == 400
    assert manage(server, "/live", "action=midroll") == 400
    assert manage(server, "/live", "action=midroll&json=%5B%5D") == 400  # not an ad list
    assert manage(server, "/live", "action=midroll&json=%7B%7D") == 200  # a list of no ads
    assert count_lines(server, "Source disconnected") == 0

    # The administrator may act on any mount; a kick ends the source.
    assert manage(server, "/live", "action=kick", user="admin",
                  password=ADMIN_PASSWORD) == 200
    wait_count(server, '/live: User "admin" is kicking existing source.')
    wait_count(server, "/live: Source disconnected")
    source.wait(60)
    assert manage(server, "/live", "action=kick") == 404


def raw_source(server, request):
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=60)
    sock.sendall(request)
    return sock


def basic(user, password):
    return base64.b64encode(f"{user}:{password}".encode()).decode()


def test_silent_source_is_closed_at_the_inactivity_deadline(impatient_server):
    server = impatient_server
    # Taken before the request is sent: the server cannot start its deadline any earlier, so a
    # slow test process only makes the measured time longer, never shorter.
    started = time.monotonic()
    sock = raw_source(server, (f"SOURCE /live HTTP/1.0\r\nAuthorization: Basic "
                               f"{basic('source', PASSWORD)}\r\n"
                               "Content-Type: audio/mpeg\r\n\r\n").encode())
    try:
        assert sock.recv(100) == b"HTTP/1.0 200 OK\r\n\r\n"
        wait_count(server, "/live: Source disconnected", timeout=INACTIVITY_MS / 1000 + 60)
        assert sock.recv(100) == b""
        assert time.monotonic() - started >= INACTIVITY_MS / 1000 - 0.5
    finally:
        sock.close()


def test_an_encoder_refused_while_it_uploads_reads_its_refusal(server):
    """An encoder that sends its audio right behind the request head (no Expect) and reads the
    reply only after its first second of audio: the refusal comes while it is still sending,
    and neither its sends nor the refusal are cut by a reset. Tried several times, as the old
    failure depended on timing."""
    head = (f"PUT /live HTTP/1.1\r\nHost: x\r\nAuthorization: Basic "
            f"{basic('source', 'not-the-pw')}\r\nContent-Type: audio/mpeg\r\n\r\n").encode()
    piece = bytes(2048)
    for attempt in range(10):
        sock = raw_source(server, head)
        try:
            for _ in range(8):
                # At the pace of a 128 kbit/s stream, eight times as fast.
                time.sleep(2048 / 128000)
                sock.sendall(piece)
            reply = b""
            while chunk := sock.recv(65536):
                reply += chunk
        finally:
            sock.close()
        assert reply.startswith(b"HTTP/1.1 401 "), (attempt, reply[:100])


# Expect is a list (empty elements are none, several lines are one list) of tokens that have no
# case.
@pytest.mark.parametrize("expect", ["Expect: 100-continue", "Expect: 100-continue,",
                                    "Expect: , 100-Continue", "Expect:\r\nExpect: 100-continue"])
def test_continue_then_ok_for_an_http11_source_that_expects_it(server, expect):
    sock = raw_source(server, (f"PUT /live HTTP/1.1\r\nHost: x\r\nAuthorization: Basic "
                               f"{basic('source', PASSWORD)}\r\n{expect}\r\n"
                               "Content-Type: audio/mpeg\r\n\r\n").encode())
    try:
        expected = b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"
        got = b""
        while len(got) < len(expected):
            chunk = sock.recv(100)
            if not chunk:
                break
            got += chunk
        assert got == expected
    finally:
        sock.close()


# Empty elements of the coding list are none: the body is chunked, and reaches the listeners
# de-chunked, as a plain "chunked" one does (the chunk sizes once went into the stream).
@pytest.mark.parametrize("codings", ["chunked", "chunked,", ", Chunked", "chunked , ,"])
def test_a_chunked_source_body_is_de_chunked_whatever_empty_elements_the_coding_has(
        server, media, codings):
    data = media["mp3"].read_bytes()
    sock = raw_source(server, (f"PUT /live HTTP/1.1\r\nHost: x\r\nAuthorization: Basic "
                               f"{basic('source', PASSWORD)}\r\nContent-Type: audio/mpeg\r\n"
                               f"Transfer-Encoding: {codings}\r\n\r\n").encode())
    stop = threading.Event()

    def send_chunks():
        # Four times the stream's rate, one chunk of 4096 bytes at a time.
        for offset in range(0, len(data), 4096):
            if stop.wait(4096 / 64000):
                return
            piece = data[offset:offset + 4096]
            try:
                sock.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            except OSError:
                return

    sender = threading.Thread(target=send_chunks, daemon=True)
    listener = None
    try:
        assert sock.recv(100) == b"HTTP/1.0 200 OK\r\n\r\n"
        sender.start()
        wait_count(server, "/live: Source connected")
        listener = Listener(server)
        listener.wait_bytes(40000)
        _, body = listener.body()
    finally:
        stop.set()
        sender.join(10)
        if listener:
            listener.close()
        sock.close()
    # The source's own bytes, in order, and nothing else.
    assert len(body) > 30000 and body[:30000] in data
    assert b"1000\r\n" not in body


@pytest.mark.parametrize("mount", ["/a/../live", "/live/", "/a//b", "/./x"])
def test_source_with_an_unsafe_mount_name_is_refused(server, mount):
    sock = raw_source(server, (f"SOURCE {mount} HTTP/1.0\r\nAuthorization: Basic "
                               f"{basic('admin', ADMIN_PASSWORD)}\r\n\r\n").encode())
    try:
        assert sock.recv(100).startswith(b"HTTP/1.1 400 ")
    finally:
        sock.close()
    assert count_lines(server, "Source connected") == 0


def test_fallback_takes_listeners_and_gives_them_back(start_server, start_peer, media):
    # The listener goes without audio while encoders start on a busy machine: a long
    # inactivity deadline keeps it from being closed meanwhile.
    server = start_server(
        env=dict(os.environ, ZORVIK_INACTIVITY_TIMEOUT_MS="120000"),
        mounts=[zorvik.mount_xml("/live", username="source", password=PASSWORD,
                                 fallback_mount="/other", fallback_override=1),
                zorvik.mount_xml("/other", username="source", password=PASSWORD)])
    live = start_peer(icecast_peer(server, media["mp3"], "audio/mpeg", "mp3"))
    wait_count(server, "/live: Source connected")
    time.sleep(1.0)
    listener = Listener(server)
    try:
        listener.wait_bytes(20000)
        # No source on the fallback mount: the listener stays where it is.
        live.stop()
        wait_count(server, "No source connected to fallback mount /other. Dropping listeners "
                           "instead.")
        assert not listener.closed.is_set()

        start_peer(icecast_peer(server, media["mp3"], "audio/mpeg", "mp3", mount="/other"))
        wait_count(server, "/other: Source connected")
        live = start_peer(icecast_peer(server, media["mp3"], "audio/mpeg", "mp3"))
        wait_count(server, "/live: Source connected", 2)
        wait_count(server, "/live: Source reconnected - keeping 1 listeners")

        # The mount's source leaves while the fallback has one: the listener moves there...
        live.stop()
        wait_count(server, "/live: Moving 1 listeners from /live to /other")
        before = listener.size()
        listener.wait_bytes(before + 20000)
        # ... and comes back when the mount's source returns (fallback override).
        start_peer(icecast_peer(server, media["mp3"], "audio/mpeg", "mp3"))
        wait_count(server, "/live: Source connected", 3)
        wait_count(server, "/other: Moving 1 listeners from /other to /live")
        before = listener.size()
        listener.wait_bytes(before + 20000)
    finally:
        listener.close()
