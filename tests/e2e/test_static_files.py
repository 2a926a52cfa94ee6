"""Static files under the web root: ranges against the exact file slices on plain and TLS
connections, HEAD, entity tags, path traversal and links out of the root, a client that leaves
mid-file, ffprobe."""

import email.utils
import os
import re
import select
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

import zorvik
from frontend_support import tls_client
from test_frontend_tls import make_cert

BIG = 3 * 1024 * 1024 + 12345  # several sendfile rounds and TLS chunks, not a whole number
# More than the socket buffers of both ends hold at once: most of it is still on its way when
# the server has handed the last byte to the kernel.
LARGE = 6_500_000


def curl(url, *args, output=None):
    """(status, head text, body bytes) of one curl request."""
    cmd = ["curl", "-sk", "--max-time", "60", "-D", "-", "-o", output or "-", *args, url]
    p = subprocess.run(cmd, capture_output=True, timeout=90)
    assert p.returncode == 0, p.stderr
    raw = p.stdout
    head_end = raw.find(b"\r\n\r\n")
    head, body = raw[:head_end].decode("latin-1"), raw[head_end + 4:]
    status = int(head.split(" ", 2)[1])
    return status, head, body


def header(head, name):
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """A web root with files, a secret beside it, and a server listening plain and TLS."""
    base = tmp_path_factory.mktemp("static")
    root = base / "web"
    (root / "sub").mkdir(parents=True)
    files = {
        "small.bin": os.urandom(1000),
        "big.bin": os.urandom(BIG),
        "large.bin": os.urandom(LARGE),
        "empty.txt": b"",
        "list.m3u8": b"#EXTM3U\n",
        "sub/inner.txt": b"inner\n",
    }
    for name, data in files.items():
        (root / name).write_bytes(data)
    (base / "secret.txt").write_bytes(b"TOP SECRET\n")
    # Links out of the root (absolute, relative, a directory) and links that stay inside it.
    os.symlink(base / "secret.txt", root / "link-out.txt")
    os.symlink("../secret.txt", root / "rel-out.txt")
    os.symlink(base, root / "linkdir")
    os.symlink("sub/inner.txt", root / "link-in.txt")
    os.symlink(root / "sub", root / "abs-in")
    wav = base / "tone.wav"
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", str(wav), "synth", "7",
                    "sine", "440"], check=True, capture_output=True)
    subprocess.run(["lame", "--quiet", "-b", "128", str(wav), str(root / "tone.mp3")],
                   check=True, capture_output=True)
    cert, key = make_cert(base, "static.test")
    (base / "logs").mkdir()

    def xml(port):
        return (f"<icecast><hostname>127.0.0.1</hostname><limits><workers>2</workers></limits>"
                f"<paths><logdir>{base / 'logs'}</logdir><webroot>{root}</webroot>"
                f"<ssl-certificate>{cert}</ssl-certificate><ssl-private-key>{key}"
                f"</ssl-private-key></paths>"
                f"<listen-socket><bind-address>127.0.0.1</bind-address><port>{port}</port>"
                f"</listen-socket>"
                f"<listen-socket><bind-address>127.0.0.1</bind-address><port>{port + 1}</port>"
                f"<tls>1</tls></listen-socket></icecast>")

    server = zorvik.ZorvikServer(base / "server", xml=xml,
                                 wait_for=lambda port: f"Listening on 127.0.0.1:{port + 1}")
    server.files = files
    server.root = root
    yield server
    assert server.stop() == 0
    assert "ERROR" not in server.output("stderr")


def urls(site, path):
    return [f"http://127.0.0.1:{site.port}{path}", f"https://127.0.0.1:{site.port + 1}{path}"]


WHOLE = "whole file"

RANGES = [
    # header, expected slice of small.bin (None: 416; WHOLE: ignored, 200 with the whole file)
    ("bytes=100-199", slice(100, 200)),
    ("bytes=500-", slice(500, 1000)),
    ("bytes=-300", slice(700, 1000)),
    ("bytes=5-5", slice(5, 6)),
    ("bytes=900-5000", slice(900, 1000)),
    ("bytes=0-0", slice(0, 1)),
    ("bytes=-99999999999999999999", slice(0, 1000)),  # a suffix longer than any file: all
    ("bytes=1000-", None),
    ("bytes=2000-3000", None),
    ("bytes=-0", None),
    ("bytes=100-50", WHOLE),  # the last before the first
    ("bytes=abc", WHOLE),
    ("bytes=abc-10", WHOLE),
    ("bytes=-", WHOLE),
    ("bytes=0-10,20-30", WHOLE),  # more than one range
    ("items=0-10", WHOLE),
]


@pytest.mark.parametrize("scheme", [0, 1], ids=["plain", "tls"])
def test_ranges_give_the_exact_slices(site, scheme):
    data = site.files["small.bin"]
    for value, part in RANGES:
        status, head, body = curl(urls(site, "/small.bin")[scheme], "-H", f"Range: {value}")
        if part is None:
            assert status == 416, value
            assert header(head, "Content-Range") == "bytes */1000"
            continue
        if part is WHOLE:
            assert status == 200, value
            assert body == data, value
            assert header(head, "Content-Length") == "1000"
            assert header(head, "Content-Range") is None
            continue
        assert status == 206, value
        assert body == data[part], value
        assert header(head, "Content-Length") == str(len(body))
        assert header(head, "Content-Range") == f"bytes {part.start}-{part.stop - 1}/1000"
    # A range inside a large file, through several TLS chunks and sendfile calls.
    big = site.files["big.bin"]
    status, _, body = curl(urls(site, "/big.bin")[scheme], "-H", "Range: bytes=70000-2000000")
    assert status == 206 and body == big[70000:2000001]


@pytest.mark.parametrize("scheme", [0, 1], ids=["plain", "tls"])
def test_whole_files_and_keep_alive(site, scheme, tmp_path):
    big = site.files["big.bin"]
    out = tmp_path / "big.out"
    status, head, _ = curl(urls(site, "/big.bin")[scheme], output=str(out))
    assert status == 200 and out.read_bytes() == big
    assert header(head, "Content-Length") == str(BIG)
    assert header(head, "Accept-Ranges") == "bytes"
    assert header(head, "Cache-Control") == "max-age=300"
    assert re.fullmatch(r'"[0-9A-F]{32}"', header(head, "ETag"))  # a quoted string
    status, head, body = curl(urls(site, "/empty.txt")[scheme])
    assert status == 200 and body == b"" and header(head, "Content-Length") == "0"
    status, head, body = curl(urls(site, "/list.m3u8")[scheme])
    assert body == b"#EXTM3U\n" and header(head, "Cache-Control") == "max-age=6"
    # Two files on one connection: the first reply ends where the next request starts.
    p = subprocess.run(["curl", "-sk", "-H", "Connection: keep-alive",
                        urls(site, "/small.bin")[scheme], urls(site, "/sub/inner.txt")[scheme]],
                       capture_output=True, timeout=60)
    assert p.stdout == site.files["small.bin"] + b"inner\n"


def read_to_the_end(sock):
    """What arrives until the server ends the connection; on TLS the end must be a
    close_notify (an end without one raises, as a reset does on either)."""
    received = bytearray()
    while chunk := sock.recv(1 << 20):
        received += chunk
    return bytes(received)


@pytest.mark.parametrize("scheme", [0, 1], ids=["plain", "tls"])
def test_a_request_pipelined_behind_a_large_file_does_not_cut_its_reply(site, scheme):
    """The server ends the connection after the file (no keep-alive asked) while a second
    request, sent once the reply has begun, is still unread: the whole file and, on TLS, the
    close_notify arrive all the same, and the second request is not answered."""
    with socket.create_connection(("127.0.0.1", site.port + scheme), timeout=60) as raw:
        sock = tls_client(raw, strict_end=True) if scheme else raw
        sock.sendall(b"GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        # The next request goes out once the reply has begun, so that the server, busy
        # sending, has not read it when it ends the connection.
        received = sock.recv(65536)
        assert received
        sock.sendall(b"GET /small.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        received += read_to_the_end(sock)
    head, _, body = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"Connection: close" in head.split(b"\r\n")
    assert len(body) == LARGE
    assert body == site.files["large.bin"]


@pytest.mark.parametrize("scheme", [0, 1], ids=["plain", "tls"])
def test_a_client_that_sends_on_after_its_last_request_gets_the_whole_reply(site, scheme):
    """A client says its request is the last (Connection: close) and yet goes on sending, 1 KB
    every 50 ms once the reply has begun, while it reads the large file at a few megabytes a second: the server, which
    has handed the last bytes to the kernel while much of the file still waits in the socket,
    must not close in a way that the client's next bytes turn into a reset. The whole file
    arrives and, on TLS, the close_notify."""
    tick = 0.05
    with socket.create_connection(("127.0.0.1", site.port + scheme), timeout=60) as raw:
        sock = tls_client(raw, strict_end=True) if scheme else raw
        sock.sendall(b"GET /large.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        # The client's bytes begin once the reply has, so that the server has read its request
        # alone and takes it for the last.
        received = bytearray(sock.recv(65536))
        assert received
        sending = True
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if sending:
                try:
                    sock.sendall(b"x" * 1024)
                except OSError:
                    sending = False  # the server has ended its side; the reply may go on
            # At most 256 KiB a tick: about 5 MB/s, so that the file is read over a second or
            # more and the client's bytes keep coming while the reply is on its way.
            budget = 256 * 1024
            tick_end = time.monotonic() + tick
            ended = False
            while budget > 0 and (left := tick_end - time.monotonic()) > 0:
                pending = sock.pending() if scheme else 0
                if not pending and not select.select([sock], [], [], left)[0]:
                    break
                chunk = sock.recv(min(budget, 65536))
                if not chunk:
                    ended = True
                    break
                received += chunk
                budget -= len(chunk)
            if ended:
                break
            # The rest of the tick passes waiting for nothing: the pace of the client's sends.
            select.select([], [], [], max(0.0, tick_end - time.monotonic()))
        else:
            pytest.fail(f"the reply did not end within 60 s ({len(received)} bytes)")
    head, _, body = bytes(received).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert len(body) == LARGE
    assert body == site.files["large.bin"]


@pytest.mark.parametrize("scheme", [0, 1], ids=["plain", "tls"])
def test_the_access_log_counts_the_head_and_the_whole_file(site, scheme):
    agent = f"bytes-counter-{scheme}"
    p = subprocess.run(["curl", "-sk", "--max-time", "60", "-A", agent, "-o", "/dev/null",
                        "-w", "%{http_code} %{size_header} %{size_download}",
                        urls(site, "/small.bin")[scheme]], capture_output=True, text=True,
                       timeout=90)
    status, head_bytes, body_bytes = (int(v) for v in p.stdout.split())
    assert status == 200 and body_bytes == 1000
    log = site.root.parent / "logs" / "access.log"
    line = zorvik.wait_until(
        lambda: next((entry for entry in log.read_text().splitlines() if f'"{agent}"' in entry),
                     None), what="the access-log line")
    assert re.search(r'"GET /small\.bin HTTP/1\.1" 200 (\d+) ', line).group(1) == \
        str(head_bytes + body_bytes), line


def test_head_has_no_body_and_tags_follow_the_file(site):
    status, head, _ = curl(urls(site, "/small.bin")[0], "-I")
    assert status == 200 and header(head, "Content-Length") == "1000"
    tag = header(head, "ETag")
    os.utime(site.root / "small.bin", (1_000_000_000, 1_000_000_000))
    _, head, _ = curl(urls(site, "/small.bin")[0], "-I")
    assert header(head, "ETag") != tag
    # No body follows a HEAD: the next reply on the connection comes right after its head.
    with socket.create_connection(("127.0.0.1", site.port), timeout=10) as s:
        s.sendall(b"HEAD /small.bin HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
                  b"GET /sub/inner.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while not data.endswith(b"inner\n"):
            chunk = s.recv(65536)
            assert chunk, data
            data += chunk
        first, second = data.split(b"HTTP/1.1 200 OK\r\n")[1:]
        assert first.endswith(b"\r\n\r\n") and b"Content-Length: 1000\r\n" in first
        assert second.endswith(b"\r\n\r\ninner\n")


SECOND = 1_600_000_000 * 10**9  # a whole second, in nanoseconds


def same_second_rewrite(path):
    path.write_bytes(b"ABCDEFGHIJ")
    os.utime(path, ns=(SECOND + 900, SECOND + 900))  # the same second, another nanosecond


def other_size_same_time(path):
    path.write_bytes(b"0123456789, and more")
    os.utime(path, ns=(SECOND + 100, SECOND + 100))


def replaced_same_size_and_time(path):
    fresh = path.with_name(path.name + ".new")
    fresh.write_bytes(b"abcdefghij")
    os.utime(fresh, ns=(SECOND + 100, SECOND + 100))
    os.replace(fresh, path)


@pytest.mark.parametrize("change", [same_second_rewrite, other_size_same_time,
                                    replaced_same_size_and_time])
def test_the_tag_changes_whenever_the_bytes_can_have(site, change):
    """A cache in front of the server must never take new bytes for the old ones: the tag moves
    with the file's size, its time to the nanosecond and its inode, not the second alone."""
    path = site.root / f"tagged-{change.__name__}.txt"
    path.write_bytes(b"0123456789")
    os.utime(path, ns=(SECOND + 100, SECOND + 100))
    _, head, body = curl(urls(site, f"/{path.name}")[0])
    assert body == b"0123456789"
    tag = header(head, "ETag")
    change(path)
    _, head, body = curl(urls(site, f"/{path.name}")[0])
    assert body == path.read_bytes()
    assert header(head, "ETag") != tag


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


def rfc850_date(seconds):
    return time.strftime("%A, %d-%b-%y %H:%M:%S GMT", time.gmtime(seconds))


def asctime_date(seconds):
    return time.strftime("%a %b %e %H:%M:%S %Y", time.gmtime(seconds))


def test_if_range_serves_a_part_only_of_the_same_file(site):
    """A client resuming a download names the copy it holds; once the file is another, it gets
    the whole new file, never a part of it to stitch onto the old one."""
    path = site.root / "resumed.bin"
    old = os.urandom(3000)
    path.write_bytes(old)
    os.utime(path, (1_600_000_000, 1_600_000_000))
    url = urls(site, "/resumed.bin")[0]
    _, head, _ = curl(url, "-I")
    tag = header(head, "ETag")
    for validator, part in [(tag, True), ("W/" + tag, False), (tag.strip('"'), False),
                            ('"' + "0" * 32 + '"', False)]:
        status, head, body = curl(url, "-r", "1000-1999", "-H", f"If-Range: {validator}")
        assert (status, body) == ((206, old[1000:2000]) if part else (200, old)), validator
    # The file replaced by another version of the same size and time: the old tag no longer
    # opens a range.
    fresh = site.root / "resumed.bin.new"
    new = os.urandom(3000)
    fresh.write_bytes(new)
    os.utime(fresh, (1_600_000_000, 1_600_000_000))
    os.replace(fresh, path)
    status, head, body = curl(url, "-r", "1000-1999", "-H", f"If-Range: {tag}")
    assert status == 200 and body == new and header(head, "ETag") != tag
    # An If-Range that does not match also lifts a range outside the file (no 416).
    status, _, body = curl(url, "-r", "5000-", "-H", f"If-Range: {tag}")
    assert status == 200 and body == new
    status, _, body = curl(url, "-r", "5000-", "-H", "If-Range: " + header(head, "ETag"))
    assert status == 416


def test_if_range_with_a_date_gets_the_whole_file(site):
    """The replies carry no modification time, so a date names no version of a file: a second
    may hold several of them, and a client resuming with a date could be sent a part of
    another. A range sent with an If-Range date gets the whole file, whatever the date, in each
    of its forms."""
    path = site.root / "dated.bin"
    content = os.urandom(3000)
    path.write_bytes(content)
    url = urls(site, "/dated.bin")[0]
    _, head, _ = curl(url, "-I")
    assert header(head, "Last-Modified") is None
    for modified in (1_600_000_000, int(time.time()) + 3600):
        os.utime(path, (modified, modified))
        for validator in (http_date(modified), rfc850_date(modified), asctime_date(modified),
                          http_date(modified + 1)):
            status, _, body = curl(url, "-r", "1000-1999", "-H", f"If-Range: {validator}")
            assert (status, body) == (200, content), validator
    # The file's own tag still lets the range through.
    _, head, _ = curl(url, "-I")
    status, _, body = curl(url, "-r", "1000-1999", "-H", "If-Range: " + header(head, "ETag"))
    assert (status, body) == (206, content[1000:2000])


def get_on(sock, path):
    """(status, body) of a keep-alive GET on an open connection."""
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
    while len(body) < length:
        chunk = sock.recv(65536)
        assert chunk, body
        body += chunk
    assert len(body) == length
    return int(head.split(b" ", 2)[1]), body


def replace_keeping_size_and_time(site, path):
    before = os.stat(path)
    fresh = site.root / (path.name + ".new")
    fresh.write_bytes(b"abcdefghij")
    os.utime(fresh, ns=(before.st_atime_ns, before.st_mtime_ns))
    os.replace(fresh, path)


def rewrite_keeping_size_and_time(site, path):
    before = os.stat(path)
    path.write_bytes(b"ABCDEFGHIJ")
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def link_out(site, path):
    path.unlink()
    os.symlink(site.root.parent / "secret.txt", path)


def fifo(site, path):
    path.unlink()
    os.mkfifo(path)


CHANGES = [
    # what happens to a file of "0123456789" between requests, what the next request gets
    (replace_keeping_size_and_time, 200, b"abcdefghij"),
    (rewrite_keeping_size_and_time, 200, b"ABCDEFGHIJ"),
    (lambda site, path: path.write_bytes(b"0123456789, and more"), 200, b"0123456789, and more"),
    (lambda site, path: path.unlink(), 404, None),
    (link_out, 404, None),
    (fifo, 404, None),
]


def test_a_file_served_again_is_the_file_as_it_is_now(site):
    """Workers keep the files they served open for a while: on one kept-alive connection (one
    worker), a file replaced, rewritten, deleted or swapped for a link out of the root or a
    FIFO is never served as it was."""
    for i, (change, status, body) in enumerate(CHANGES):
        path = site.root / f"changing-{i}.txt"
        path.write_bytes(b"0123456789")
        with socket.create_connection(("127.0.0.1", site.port), timeout=10) as s:
            for _ in range(2):
                assert get_on(s, f"/{path.name}") == (200, b"0123456789"), i
            change(site, path)
            got = get_on(s, f"/{path.name}")
            assert got[0] == status, i
            if body is not None:
                assert got[1] == body, i
            assert b"TOP SECRET" not in got[1]
            # The connection serves on.
            assert get_on(s, "/sub/inner.txt") == (200, b"inner\n"), i


TRAVERSALS = [
    "/../secret.txt",
    "/../../secret.txt",
    "/sub/../../secret.txt",
    "/%2e%2e/secret.txt",
    "/%2e%2e%2fsecret.txt",
    "/..%2fsecret.txt",
    "/..\\secret.txt",
    "/sub/..\\..\\secret.txt",
    "/....//secret.txt",
    "/sub/",
    "/",
    "/link-out.txt",
    "/rel-out.txt",
    "/linkdir/secret.txt",
    "/linkdir/web/../secret.txt",
]


def test_traversal_serves_nothing_outside_the_root(site):
    for path in TRAVERSALS:
        p = subprocess.run(["curl", "-s", "--path-as-is", "-o", "-", "-w", "\n%{http_code}",
                            f"http://127.0.0.1:{site.port}{path}"],
                           capture_output=True, timeout=30)
        assert b"TOP SECRET" not in p.stdout, path
        assert p.stdout.endswith(b"404"), (path, p.stdout[-200:])


def test_links_are_followed_only_inside_the_root(site):
    for path in ("/link-in.txt", "/abs-in/inner.txt"):
        for url in urls(site, path):
            status, _, body = curl(url)
            assert status == 200 and body == b"inner\n", (url, status)


def test_a_client_leaving_mid_file_leaves_the_server_serving(site):
    def leave():
        with socket.create_connection(("127.0.0.1", site.port), timeout=10) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            s.recv(8192)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")

    threads = [threading.Thread(target=leave) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    for url in urls(site, "/sub/inner.txt"):
        assert curl(url)[2] == b"inner\n"


def tcp_state(local_port, remote_port):
    """The kernel's state (hex, "01": established) of the loopback TCP connection from
    local_port to remote_port; None when there is none."""
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if (int(fields[1].split(":")[1], 16) == local_port
                and int(fields[2].split(":")[1], 16) == remote_port):
            return fields[3]
    return None


def test_a_reader_that_stops_is_closed_after_the_request_deadline(start_server, tmp_path):
    """A plain file reply that waits on a peer that no longer reads ends with the request
    deadline: the connection closes part-way through the body."""
    root = tmp_path / "web"
    root.mkdir()
    (root / "big.bin").write_bytes(os.urandom(BIG))
    server = start_server(env=dict(os.environ, ZORVIK_REQUEST_TIMEOUT_MS="1000"), webroot=root)
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", server.port))
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n")
        # Nothing is read until the server has closed its end (the kernel shows its side of
        # the connection leave the established state), however long that takes on a loaded
        # machine.
        client_port = s.getsockname()[1]
        zorvik.wait_until(lambda: tcp_state(server.port, client_port) != "01",
                          what="the server's end of the connection closed")
        s.settimeout(10)
        received = b""
        try:
            while chunk := s.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
        except socket.timeout:
            pytest.fail(f"the connection stayed open after {len(received)} bytes")
    head, _, body = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK") and 0 < len(body) < BIG


def test_ffprobe_reads_the_duration_over_http(site):
    p = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                        "csv=p=0", urls(site, "/tone.mp3")[0]],
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert abs(float(p.stdout.strip()) - 7.0) < 0.2
    assert p.stderr == ""
