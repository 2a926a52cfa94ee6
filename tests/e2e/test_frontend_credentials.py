"""Basic credentials of a source (PUT), sent by curl: malformed headers, colons, the
administrator, hashed configured passwords."""

import base64
import hashlib
import os
import socket
import threading
import time

import pytest

from frontend_support import basic, put, raw_exchange
from listener_tools import read_head
from zorvik import config_xml, free_port, mount_xml, run_zorvik, wait_until, write_config

# A request deadline that a password check on a loaded machine running a sanitizer build
# still meets.
FAST = dict(os.environ, ZORVIK_REQUEST_TIMEOUT_MS="10000")


def pbkdf2_text(password, salt="abcdefghijklmnopqrstuv", iterations=1000):
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt.encode(), iterations)
    return f"pbkdf2_sha256${iterations}${salt}${base64.b64encode(key).decode()}"


@pytest.fixture
def server(start_server):
    mounts = [
        mount_xml("/live", username="a", password="b:c"),
        mount_xml("/hashed", username="enc", password=pbkdf2_text("s3cret")),
        mount_xml("/open", username="", password=""),
    ]
    s = start_server(env=FAST, admin_password="adminpw", mounts=mounts)
    if put(s, "/live", basic("a:b:c")) == "404":
        pytest.skip("source admission is not built in this tree")
    return s


@pytest.mark.parametrize("mount, authorization, expected", [
    ("/live", basic("a:b:c"), "200"),                   # the password keeps its colon
    ("/live", "basic " + basic("a:b:c")[6:], "401"),     # the scheme word is case-sensitive
    ("/live", basic("a:b"), "401"),
    ("/live", basic("a"), "401"),                        # no colon at all
    ("/live", None, "401"),
    ("/live", "Basic !!!", "401"),                       # not base64
    ("/live", basic("admin:adminpw"), "200"),            # the administrator may be a source
    ("/live", basic("admin:wrong"), "401"),
    ("/open", basic(":"), "401"),                        # an empty password never matches
    ("/hashed", basic("enc:s3cret"), "200"),
    ("/hashed", basic("enc:S3cret"), "401"),
    ("/hashed", basic("enc:" + pbkdf2_text("s3cret")), "401"),  # the hash is not a password
])
def test_source_credentials(server, mount, authorization, expected):
    assert put(server, mount, authorization) == expected
    # Whatever was sent, the server is still up.
    assert raw_exchange(server.port, b"OPTIONS / HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.1 204")


# ---- hashed passwords under a flood of wrong ones

HASHED_PASSWORD = "enc0der-pass"


def source_attempt(port, mount, user, password, forwarded, timeout=60, fields=None):
    """A source login with a raw PUT from the address forwarded (the server trusts its proxy
    at 127.0.0.1; None: from the proxy's address itself, no X-Forwarded-For); returns the
    status code as text, the connection closed. With `fields` (a dict), the reply's header
    fields are put there."""
    forwarded_field = "" if forwarded is None else f"X-Forwarded-For: {forwarded}\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall((f"PUT {mount} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   f"Authorization: {basic(f'{user}:{password}')}\r\n"
                   f"Content-Type: audio/mpeg\r\n{forwarded_field}\r\n").encode())
        status, headers, _ = read_head(s)
    if fields is not None:
        fields.update(headers)
    return status.split(" ")[1] if " " in status else status


def request_seconds(port):
    """How long an unrelated request (OPTIONS) takes to be answered."""
    begin = time.monotonic()
    reply = raw_exchange(port, b"OPTIONS / HTTP/1.0\r\n\r\n", timeout=60)
    assert reply.startswith(b"HTTP/1.1 204"), reply[:80]
    return time.monotonic() - begin


class ArrivalRecorder:
    """A listener that notes when each piece of the stream arrives."""

    def __init__(self, port, mount):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.sock.sendall(f"GET {mount} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
        self.arrivals = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(0.2)
        while not self.stopped.is_set():
            try:
                part = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not part:
                break
            self.arrivals.append(time.monotonic())

    def longest_gap(self, since):
        times = [since] + [t for t in self.arrivals if t >= since] + [time.monotonic()]
        return max(b - a for a, b in zip(times, times[1:]))

    def stop(self):
        self.stopped.set()
        self.thread.join(5)
        self.sock.close()


def test_wrong_hashed_passwords_hold_up_no_other_request(start_server, start_peer):
    # The real cost of the hash the server prints; one worker, so that a key derivation on
    # the network thread would hold up everything else.
    configured = pbkdf2_text(HASHED_PASSWORD, salt="floodfloodfloodflood01", iterations=390000)
    server = start_server(
        env=FAST, workers=1, admin_password="adminpw",
        extra="<trusted-proxies>127.0.0.1</trusted-proxies>",
        mounts=[mount_xml("/hashed", username="enc", password=configured),
                mount_xml("/live", username="source", password="pw")])
    start_peer(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi",
                "-i", "sine=f=440:r=44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "64k",
                "-content_type", "audio/mpeg", "-f", "mp3",
                f"icecast://source:pw@127.0.0.1:{server.port}/live"])
    server.wait_for("/live: Source connected", timeout=60)
    listener = ArrivalRecorder(server.port, "/live")
    try:
        wait_until(lambda: len(listener.arrivals) > 3, what="the stream")
        # A source that logged in once is remembered.
        assert source_attempt(server.port, "/hashed", "enc", HASHED_PASSWORD,
                              "192.0.2.7") == "200"
        server.wait_for("/hashed: Source disconnected", timeout=60)

        # Forty wrong passwords at once, from one address.
        flood_start = time.monotonic()
        statuses = []
        replies = [{} for _ in range(40)]
        attackers = [threading.Thread(target=lambda i=i: statuses.append(source_attempt(
            server.port, "/hashed", "enc", f"guess-{i}", "192.0.2.66", fields=replies[i])))
            for i in range(40)]
        for thread in attackers:
            thread.start()
        latencies = [request_seconds(server.port) for _ in range(10)]
        for thread in attackers:
            thread.join(120)
        gap = listener.longest_gap(flood_start)
    finally:
        listener.stop()

    # Two checks of one address may wait: the others are told to come back, not that their
    # password was wrong.
    assert sorted(set(statuses)) == ["401", "503"], statuses
    assert statuses.count("401") >= 2
    busy = [fields for fields in replies if fields.get("retry-after")]
    assert len(busy) == statuses.count("503")
    assert all(fields["retry-after"].isdigit() for fields in busy)
    # Generous bounds, for a loaded machine running a sanitizer build
    # (bench/password_flood.py measures the real figures): a derivation of hundreds of
    # milliseconds per wrong password on the one worker would take over ten seconds.
    assert max(latencies) < 5.0, latencies
    assert gap < 5.0, gap

    # Wrong passwords one after another: after a few the address is held back, and then
    # not even the right password is checked. The source that logged in before is not held
    # back, and does not wait for a derivation.
    held_back = "refused: too many failed attempts from this address"
    for i in range(12):
        assert source_attempt(server.port, "/hashed", "enc", f"again-{i}", "192.0.2.66") == "401"
        deadline = time.monotonic() + 0.5
        while held_back not in server.output() and time.monotonic() < deadline:
            time.sleep(0.05)
        if held_back in server.output():
            break
    server.wait_for(held_back)
    assert source_attempt(server.port, "/hashed", "enc", HASHED_PASSWORD, "192.0.2.66") == "401"
    assert source_attempt(server.port, "/hashed", "enc", HASHED_PASSWORD, "192.0.2.7") == "200"
    server.wait_for("/hashed: Source disconnected", timeout=60)
    log = server.log_file()
    for reason in ("wrong user name or password", "too many password checks waiting",
                   "too many failed attempts from this address"):
        assert f"[warning] /hashed: Source login from 192.0.2.66 refused: {reason}" in log
    assert "Source login from 192.0.2.7 refused" not in log
    assert "guess-" not in log + server.output()
    assert HASHED_PASSWORD not in log + server.output()


# Every form of a password parameter that the query reader takes is masked: a "#" does not end
# the query, white space around a name is trimmed (the log escapes the tab as \x09). A tab in
# the target makes the line no request line (400): its password is masked all the same.
@pytest.mark.parametrize("query, referer, status, logged_query, logged_referer", [
    (b"user=me&pass=hunter2&x=1", b"http://ref.example/page?PassWord=swordfish", "404",
     "user=me&pass=***&x=1", "http://ref.example/page?PassWord=***"),
    (b"x=1#&pass=hunter2", b"http://ref.example/page?x=1#&password=swordfish", "404",
     "x=1#&pass=***", "http://ref.example/page?x=1#&password=***"),
    (b"pass\t=hunter2&x=1", b"http://ref.example/?Pass\t=swordfish", "400",
     "pass\\x09=***&x=1", "http://ref.example/?Pass\\x09=***"),
])
def test_passwords_in_query_strings_are_masked_in_the_access_log(
        start_server, query, referer, status, logged_query, logged_referer):
    server = start_server(env=FAST)
    reply = raw_exchange(server.port, (
        b"GET /nothing.mp3?" + query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Referer: " + referer + b"\r\nConnection: close\r\n\r\n"))
    assert reply.startswith(b"HTTP/1.1 " + status.encode())
    line = wait_until(lambda: next((l for l in server.log_file("access.log").splitlines()
                                    if "/nothing.mp3" in l), None), what="the access log line")
    assert f'"GET /nothing.mp3?{logged_query} HTTP/1.1" {status} ' in line
    assert f'"{logged_referer}"' in line
    logs = server.log_file("access.log") + server.log_file() + server.output()
    assert "hunter2" not in logs and "swordfish" not in logs


# ---- the address a trusted proxy forwards

def hold_back(server, forwarded_of, address):
    """Wrong source passwords, each sent with the X-Forwarded-For value forwarded_of(i), until
    the server holds the address back; returns how many it took."""
    held_back = f"Source login from {address} refused: too many failed attempts"
    for i in range(40):
        assert source_attempt(server.port, "/hashed", "enc", f"guess-{i}",
                              forwarded_of(i)) == "401"
        if held_back in server.log_file():
            return i + 1
    raise AssertionError(f"{address} was never held back")


@pytest.fixture
def proxied(start_server):
    configured = pbkdf2_text(HASHED_PASSWORD, salt="forwardedforwardedfo01")
    return start_server(env=FAST, admin_password="adminpw",
                        extra="<trusted-proxies>127.0.0.1</trusted-proxies>",
                        mounts=[mount_xml("/hashed", username="enc", password=configured)])


def test_the_address_the_proxy_saw_is_held_back_not_the_one_the_client_wrote(proxied):
    # The client wrote 10.9.9.9; the proxy appended the address it took the request from.
    hold_back(proxied, lambda i: "10.9.9.9, 198.51.100.7", "198.51.100.7")
    assert source_attempt(proxied.port, "/hashed", "enc", HASHED_PASSWORD,
                          "10.9.9.9, 198.51.100.7") == "401"
    assert source_attempt(proxied.port, "/hashed", "enc", HASHED_PASSWORD, "10.9.9.9") == "200"
    proxied.wait_for("/hashed: Source disconnected", timeout=30)
    log = proxied.log_file()
    assert "Source login from 10.9.9.9 refused" not in log
    # The refusals' access log lines name the same address.
    wait_until(lambda: "\n198.51.100.7 - " in "\n" + proxied.log_file("access.log"),
               what="the access log line of 198.51.100.7")
    assert "\n10.9.9.9 - " not in "\n" + proxied.log_file("access.log")


def logs_in(server, forwarded):
    """The right password from the address forwarded is accepted (the source is let go)."""
    before = server.output().count("/hashed: Source disconnected")
    assert source_attempt(server.port, "/hashed", "enc", HASHED_PASSWORD, forwarded) == "200"
    wait_until(lambda: server.output().count("/hashed: Source disconnected") > before,
               what="the source's disconnection")


# A proxy that writes the client's port, or brackets, names the client's address; one that
# writes no address ("unknown") names the client by that text. Either way the failures count
# against the client alone: neither another client of the proxy nor the proxy's own address
# is held back by them.
@pytest.mark.parametrize("entry, counted_as, access_logged", [
    ("1.2.3.4:5678", "1.2.3.4", "1.2.3.4"),
    ("[2001:db8::5]:5678", "2001:db8::5", "2001:db8::5"),
    ("[2001:db8::6]", "2001:db8::6", "2001:db8::6"),
    ("unknown", '127.0.0.1 (forwarded for "unknown")', "127.0.0.1"),
])
def test_failures_forwarded_with_a_port_or_no_address_count_against_that_client(
        proxied, entry, counted_as, access_logged):
    hold_back(proxied, lambda i: entry, counted_as)
    assert source_attempt(proxied.port, "/hashed", "enc", HASHED_PASSWORD, entry) == "401"
    logs_in(proxied, "9.9.9.9:1234")
    logs_in(proxied, None)
    log = proxied.log_file()
    assert "Source login from 9.9.9.9 refused" not in log
    assert "Source login from 127.0.0.1 refused" not in log
    # The refusals' access log lines name the client's address, and the proxy's for a client
    # without one.
    wait_until(lambda: f"\n{access_logged} - " in "\n" + proxied.log_file("access.log"),
               what=f"the access log line of {access_logged}")


# A proxy written as an IPv4-mapped address is the same proxy, and a client written so is the
# same client: the access log and the refusal name the client, not the proxy.
def test_a_proxy_written_as_a_mapped_address_is_trusted(start_server):
    configured = pbkdf2_text(HASHED_PASSWORD, salt="mappedmappedmappedmap1")
    server = start_server(env=FAST, extra="<trusted-proxies>::ffff:127.0.0.1</trusted-proxies>",
                          mounts=[mount_xml("/hashed", username="enc", password=configured)])
    assert source_attempt(server.port, "/hashed", "enc", "wrong", "::ffff:198.51.100.9") == "401"
    wait_until(lambda: "\n198.51.100.9 - " in "\n" + server.log_file("access.log"),
               what="the access log line of 198.51.100.9")
    server.wait_for("Source login from 198.51.100.9 refused")
    assert "\n127.0.0.1 - " not in "\n" + server.log_file("access.log")


# An entry that is no address (a range, a host name) would never match: the check refuses it
# like any other invalid value.
@pytest.mark.parametrize("entry", ["127.0.0.0/8", "proxy.example"])
def test_a_trusted_proxy_that_is_no_address_fails_the_check(tmp_path, entry):
    config = write_config(tmp_path / "z.xml", config_xml(
        free_port(), tmp_path / "logs", extra=f"<trusted-proxies>::1, {entry}</trusted-proxies>"))
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 1, result
    assert f'Invalid value "{entry}" for <trusted-proxies> at line ' in result.stdout, result
    assert "(icecast.trusted-proxies): expected IP addresses separated by commas" in result.stdout
    assert "Configuration file syntax is OK" not in result.stdout
