"""How the server ends a connection after its reply, plain and TLS: a client that goes on
sending while its reply still waits in the socket gets all of it; a client that sends its whole
upload before it reads gets the answer to it; a crowd of lingering connections does not make
others close at once; a request body that does not come whole is given up at its deadline."""

import http.client
import os
import resource
import select
import socket
import ssl
import subprocess
import time

import pytest

import zorvik
from frontend_support import tls_client
from listener_tools import SourceClient, make_audio
from test_frontend_tls import make_cert

PASSWORD = "hackme"
ONE_MB = 1024 * 1024
# The body deadline, as the server is told.
BODY_MS = 1000
# How long a late reader waits after its reply has been written whole before it reads: longer
# than a linger of a few seconds counted from the start of the close would last.
LATE = 3.0
JUNK = b"j" * 700
JUNK_EVERY = 0.04


def site_config(base, port, cert, key, workers=2):
    return (f"<icecast><hostname>127.0.0.1</hostname>"
            f"<limits><workers>{workers}</workers></limits>"
            f"<paths><logdir>{base / 'logs'}</logdir><webroot>{base / 'web'}</webroot>"
            f"<ssl-certificate>{cert}</ssl-certificate><ssl-private-key>{key}"
            f"</ssl-private-key></paths>"
            f"<listen-socket><bind-address>127.0.0.1</bind-address><port>{port}</port>"
            f"</listen-socket>"
            f"<listen-socket><bind-address>127.0.0.1</bind-address><port>{port + 1}</port>"
            f"<tls>1</tls></listen-socket>"
            f"{zorvik.mount_xml('/live', username='source', password=PASSWORD)}</icecast>")


def start_site(base, env, workers=2):
    (base / "web").mkdir(parents=True)
    (base / "logs").mkdir()
    one = os.urandom(ONE_MB)
    (base / "web" / "one.bin").write_bytes(one)
    cert, key = make_cert(base, "linger.test")
    server = zorvik.ZorvikServer(base / "server",
                                 xml=lambda port: site_config(base, port, cert, key, workers),
                                 env=dict(os.environ, **env),
                                 wait_for=lambda port: f"Listening on 127.0.0.1:{port + 1}")
    server.one = one
    server.base = base
    return server


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    server = start_site(tmp_path_factory.mktemp("linger"), {"ZORVIK_BODY_TIMEOUT_MS": str(BODY_MS)})
    yield server
    assert server.stop() == 0


def connect(server, scheme):
    raw = socket.create_connection(("127.0.0.1", server.port + scheme), timeout=60)
    return tls_client(raw, strict_end=True) if scheme else raw


def logged(server, agent):
    log = server.base / "logs" / "access.log"
    return log.exists() and agent in log.read_text(errors="replace")


class JunkSender:
    """Sends JUNK every JUNK_EVERY seconds when ticked, until a send is refused (the server
    has ended the connection; what it sent may still be read)."""

    def __init__(self, sock):
        self.sock, self.sending, self.last = sock, True, 0.0

    def tick(self):
        if self.sending and time.monotonic() - self.last >= JUNK_EVERY:
            self.last = time.monotonic()
            try:
                self.sock.sendall(JUNK)
            except OSError:
                self.sending = False


def get_late_while_sending(server, scheme, agent, late):
    """GETs one.bin with Connection: close, then sends junk every 40 ms; reads nothing until
    the server has written the reply whole (its access-log line) and `late` seconds more, then
    reads to the end while still sending. Returns the body, or fails on a reset."""
    sock = connect(server, scheme)
    with sock:
        sock.sendall(f"GET /one.bin HTTP/1.1\r\nHost: x\r\nUser-Agent: {agent}\r\n"
                     f"Connection: close\r\n\r\n".encode())
        junk = JunkSender(sock)
        zorvik.wait_until(lambda: junk.tick() or logged(server, agent),
                          what="the reply written whole")
        read_from = time.monotonic() + late
        while time.monotonic() < read_from:
            junk.tick()
            time.sleep(0.01)
        received = bytearray()
        readable = select.poll()
        readable.register(sock, select.POLLIN)
        end = time.monotonic() + 60
        while time.monotonic() < end:
            junk.tick()
            if not (scheme and sock.pending()) and not readable.poll(10):
                continue
            try:
                chunk = sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError) as e:
                pytest.fail(f"{e!r} after {len(received)} bytes")
            if not chunk:
                break
            received += chunk
        else:
            pytest.fail(f"the reply did not end within 60 s ({len(received)} bytes)")
    head, _, body = bytes(received).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    return body


@pytest.mark.parametrize("scheme", [0, 1], ids=["plain", "tls"])
def test_a_client_that_reads_late_and_sends_meanwhile_gets_the_whole_reply(site, scheme):
    """The reply waits in the socket for longer than the linger lasts, while the client
    sends: the close waits for the reply to leave before its linger starts, and drops what the
    client sends meanwhile. The whole file arrives and, on TLS, the close_notify."""
    body = get_late_while_sending(site, scheme, f"late-reader-{scheme}", LATE)
    assert len(body) == ONE_MB
    assert body == site.one


UPLOAD = os.urandom(10 * ONE_MB)


def http_connection(server, scheme):
    if scheme:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        return http.client.HTTPSConnection("127.0.0.1", server.port + 1, timeout=60,
                                           context=context)
    return http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)


@pytest.mark.parametrize("scheme", [0, 1], ids=["plain", "tls"])
@pytest.mark.parametrize("method, status", [("POST", 405), ("GET", 200)])
def test_a_client_that_sends_its_whole_body_before_reading_gets_the_answer(site, scheme, method,
                                                                           status):
    """Python's client sends the whole 10 MB body before it reads: the server, which answered
    without reading the body (a method the file does not take, or a file that needs no body)
    and closes after the reply, drops the body as it comes instead of cutting the connection."""
    connection = http_connection(site, scheme)
    try:
        connection.request(method, "/one.bin", body=UPLOAD)
        reply = connection.getresponse()
        assert reply.status == status
        body = reply.read()
    finally:
        connection.close()
    if status == 200:
        assert body == site.one


@pytest.fixture(scope="module")
def long_mp3(tmp_path_factory):
    path = tmp_path_factory.mktemp("mp3") / "noise.mp3"
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                    "anoisesrc=d=150:a=0.3", "-b:a", "320k", "-ac", "2", str(path)],
                   check=True, capture_output=True, timeout=120)
    return path


@pytest.mark.parametrize("scheme", [0, 1], ids=["plain", "tls"])
def test_an_encoder_with_a_wrong_password_is_not_cut_off(site, scheme, long_mp3):
    """ffmpeg, told not to wait for a 100 Continue (as older versions never do), sends a file of
    several megabytes as a source as fast as it can, refused at its head: its upload ends
    normally instead of failing on a broken connection (this ffmpeg does not read the reply
    then; the access log has the 401)."""
    agent = f"refused-encoder-{scheme}"
    url = f"{'https' if scheme else 'http'}://source:wrong@127.0.0.1:{site.port + scheme}/live"
    p = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", str(long_mp3), "-c", "copy",
                        "-f", "mp3", "-content_type", "audio/mpeg", "-send_expect_100", "0",
                        "-user_agent", agent, "-method", "PUT", url],
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""

    def refusal_logged():
        log = (site.base / "logs" / "access.log").read_text(errors="replace")
        return any(agent in line and '"PUT /live HTTP/1.1" 401 ' in line
                   for line in log.splitlines())
    zorvik.wait_until(refusal_logged, what="the refusal in the access log")


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        pytest.skip(f"the descriptor limit ({hard}) is below {wanted}")
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


CROWD = 1500


def linger_crowd(server, count, crowd):
    """Opens `count` connections (appended to crowd) that each send a request and something
    after it, read the reply to the end of the server's sending and stay connected, silent:
    the server lingers over each."""
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        # The empty line after the request is something more: the close lingers.
        s.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n\r\n")
        crowd.append(s)
    for s in crowd:
        while s.recv(65536):  # the reply, up to the end of the server's sending
            pass


def test_a_crowd_of_lingering_connections_leaves_room_for_others(tmp_path, processes):
    """Many clients that each send a request and something after it, then stay connected
    without a word, all linger at once (one worker): another client that reads late while it
    sends still has its close lingering, and gets its reply whole."""
    raise_descriptor_limit(CROWD + 500)
    server = start_site(tmp_path, {"ZORVIK_LINGER_MS": "600000", "ZORVIK_LINGER_GAP_MS": "600000"},
                        workers=1)
    processes.append(server)
    crowd = []
    try:
        linger_crowd(server, CROWD, crowd)
        body = get_late_while_sending(server, 0, "after-the-crowd", 0.5)
        assert body == server.one
    finally:
        for s in crowd:
            s.close()


LISTENERS_AT_STOP = 2000
LINGERING_AT_STOP = 1000
# The stop's time, as the server is told: far below the 3 s it has by default, which the test
# takes for its bound, so that the exit has seconds to spare on a loaded machine or in a
# sanitizer build, and a stop that does not keep to its time fails all the same.
STOP_MS = 100


def test_a_stop_with_thousands_of_connections_ends_cleanly_in_its_time(tmp_path, processes):
    """A server with a source, a few thousand listeners (the benchmark mode, reading the stream)
    and a crowd of connections that would linger far longer than a stop lasts is stopped: the
    process ends with status 0 and nothing on standard error, within the 3 s a stop may take
    (told to take a tenth of a second: the time is printed)."""
    raise_descriptor_limit(LISTENERS_AT_STOP + LINGERING_AT_STOP + 500)
    env = {"ZORVIK_STOP_MS": str(STOP_MS), "ZORVIK_LINGER_MS": "600000",
           "ZORVIK_LINGER_GAP_MS": "600000"}
    if "TSAN_OPTIONS" in os.environ:
        # ThreadSanitizer waits a second at exit for reports from threads still running (the
        # server's have all been joined by then): the sanitizer's time, not the stop's.
        env["TSAN_OPTIONS"] = os.environ["TSAN_OPTIONS"] + ":atexit_sleep_ms=0"
    server = start_site(tmp_path, env)
    processes.append(server)
    source = SourceClient(server.port, "/live", make_audio(tmp_path, "mp3", 4), "audio/mpeg",
                          rate=16000, loop=True).connect().start()
    crowd = []
    try:
        listeners = zorvik.Process([zorvik.BIN, "--bench", server.url("/live"), "--benchconc",
                                    str(LISTENERS_AT_STOP)])
        processes.append(listeners)
        listeners.wait_for(f"{LISTENERS_AT_STOP} clients connected", timeout=120)
        linger_crowd(server, LINGERING_AT_STOP, crowd)
        start = time.monotonic()
        assert server.stop() == 0
        took = time.monotonic() - start
        print(f"the stop took {took:.3f} s")
        assert took < 3.0, f"the stop took {took:.3f} s, told {STOP_MS} ms"
        assert listeners.running()
    finally:
        source.stop()
        for s in crowd:
            s.close()


def closed_by_server(sock):
    """Whether the server has ended the connection (asked without waiting)."""
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except (BlockingIOError, ssl.SSLWantReadError):
        return False
    except (OSError, ssl.SSLError):
        return True
    finally:
        sock.setblocking(True)


@pytest.mark.parametrize("scheme", [0, 1], ids=["plain", "tls"])
@pytest.mark.parametrize("trickle", [False, True], ids=["silent", "trickling"])
def test_a_manage_form_that_does_not_come_whole_is_given_up(site, source_on, scheme, trickle):
    """A manage request with valid credentials announces a form of 100 bytes and sends 7:
    the server gives the connection up at the body's deadline, counted from the request,
    whether the client then falls silent or sends a byte now and then."""
    source_on(site)  # connected once it has been answered: the mount has its source
    sock = connect(site, scheme)
    with sock:
        sock.sendall(b"POST /live/manage HTTP/1.1\r\nHost: x\r\n"
                     b"Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"
                     b"Content-Type: application/x-www-form-urlencoded\r\n"
                     b"Content-Length: 100\r\n\r\naction=")
        sent = 7

        def given_up():
            nonlocal sent
            if trickle and sent < 99:
                try:
                    sock.sendall(b"k")
                    sent += 1
                except OSError:
                    return True
            return closed_by_server(sock)
        zorvik.wait_until(given_up, what="the connection given up")
