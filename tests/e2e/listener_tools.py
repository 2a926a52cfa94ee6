"""Helpers for the listener end-to-end tests: test audio, a paced source client, listener
captures and the ICY checker."""

import base64
import os
import resource
import selectors
import socket
import subprocess
import threading
import time

# Encoders per stream kind: (content type, file suffix, command that turns WAV into it).
FORMATS = {
    "mp3": ("audio/mpeg", "mp3", lambda wav, out: ["lame", "--quiet", "-b", "128", wav, out]),
    "aac": ("audio/aac", "aac",
            lambda wav, out: ["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "aac",
                              "-b:a", "128k", "-f", "adts", out]),
    "vorbis": ("application/ogg", "ogg",
               lambda wav, out: ["oggenc", "--quiet", "-b", "128", "-o", out, wav]),
    "opus": ("application/ogg", "opus",
             lambda wav, out: ["opusenc", "--quiet", "--bitrate", "96", wav, out]),
    "flac": ("application/ogg", "oga",
             lambda wav, out: ["flac", "--silent", "--ogg", "-f", "-o", out, wav]),
}

BITRATE_KBPS = {"mp3": 128, "aac": 128, "vorbis": 128, "opus": 96, "flac": 900}


def make_audio(tmpdir, kind, seconds=20, comment=None):
    """Encodes `seconds` of a tone sweep with noise into the format `kind`; returns its bytes.
    `comment` (Vorbis only) adds a comment tag of that text to the header pages."""
    wav = os.path.join(str(tmpdir), f"tone-{seconds}.wav")
    if not os.path.exists(wav):
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav,
                        "synth", str(seconds), "sine", "200-2000", "whitenoise",
                        "vol", "0.3"], check=True)
    suffix = FORMATS[kind][1]
    out = os.path.join(str(tmpdir), f"tone-{seconds}{'-c' if comment else ''}.{suffix}")
    cmd = FORMATS[kind][2](wav, out)
    if comment:
        cmd[1:1] = ["-c", f"COMMENT={comment}"]
    subprocess.run(cmd, check=True)
    with open(out, "rb") as f:
        return f.read()


class SourceClient:
    """Sends audio bytes to a mount with PUT, paced at `rate` bytes per second (None: as fast
    as the server takes them), and records what it sent."""

    def __init__(self, port, mount, data, content_type, rate=None, password="hackme",
                 user="source", loop=False, chunk=4096, headers=None, burst=0):
        self.port, self.mount, self.data = port, mount, data
        self.content_type, self.rate, self.loop, self.chunk = content_type, rate, loop, chunk
        self.auth = base64.b64encode(f"{user}:{password}".encode()).decode()
        self.headers = headers or {}
        self.burst = burst  # bytes sent at once before the pacing starts
        self.sent = 0
        self.status_line = b""
        self.error = None
        self._stop = threading.Event()
        self._thread = None
        self.sock = None

    def connect(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        extra = "".join(f"{k}: {v}\r\n" for k, v in self.headers.items())
        head = (f"PUT {self.mount} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Authorization: Basic {self.auth}\r\nContent-Type: {self.content_type}\r\n"
                f"Expect: 100-continue\r\n{extra}\r\n")
        self.sock.sendall(head.encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            part = self.sock.recv(4096)
            if not part:
                break
            reply += part
        self.status_line = reply.split(b"\r\n", 1)[0]
        if not reply.startswith(b"HTTP/1.1 100"):
            raise RuntimeError(f"source refused: {reply!r}")
        return self

    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        begin = time.monotonic()
        try:
            while not self._stop.is_set():
                offset = self.sent % len(self.data) if self.loop else self.sent
                if offset >= len(self.data) and not self.loop:
                    break
                piece = self.data[offset:offset + self.chunk]
                self.sock.sendall(piece)
                self.sent += len(piece)
                if self.sent <= self.burst:
                    begin = time.monotonic()
                elif self.rate:
                    ahead = (self.sent - self.burst) / self.rate - (time.monotonic() - begin)
                    if ahead > 0:
                        time.sleep(ahead)
                if not self.loop and self.sent >= len(self.data):
                    break
        except OSError as e:
            self.error = e

    def wait_sent(self, count, timeout=60):
        end = time.monotonic() + timeout
        while self.sent < count and time.monotonic() < end:
            time.sleep(0.02)
        return self.sent >= count

    def finished(self, timeout=60):
        if self._thread:
            self._thread.join(timeout)

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(10)
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        part = sock.recv(4096)
        if not part:
            break
        data += part
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, rest


class ListenerCapture:
    """A raw-socket listener that records everything after the head."""

    def __init__(self, port, path, icy=False, extra_headers=None, method="GET"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        hdrs = {"Host": "127.0.0.1", "User-Agent": "listener-test"}
        if icy:
            hdrs["Icy-MetaData"] = "1"
        hdrs.update(extra_headers or {})
        req = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in hdrs.items())
        self.sock.sendall((req + "\r\n").encode())
        self.status, self.headers, self.body = read_head(self.sock)
        self.body = bytearray(self.body)
        self._stop = threading.Event()
        self.closed = False
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        self.sock.settimeout(0.5)
        while not self._stop.is_set():
            try:
                part = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not part:
                break
            self.body += part
        self.closed = True

    def wait_bytes(self, count, timeout=60):
        end = time.monotonic() + timeout
        while len(self.body) < count and time.monotonic() < end and not self.closed:
            time.sleep(0.02)
        return len(self.body) >= count

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(5)
        try:
            self.sock.close()
        except OSError:
            pass
        return bytes(self.body)


class IcyError(AssertionError):
    pass


def strip_icy(data, metaint):
    """Removes the metadata blocks of an ICY stream, checking that they come every `metaint`
    bytes of audio and have the proper form; returns (audio bytes, titles seen)."""
    audio = bytearray()
    titles = []
    pos = 0
    while pos < len(data):
        take = min(metaint, len(data) - pos)
        audio += data[pos:pos + take]
        pos += take
        if take < metaint or pos >= len(data):
            break
        units = data[pos]
        pos += 1
        if units == 0:
            continue
        block = data[pos:pos + units * 16]
        if len(block) < units * 16:
            break  # the capture ended inside a block
        pos += units * 16
        text, _, padding = block.partition(b"\0")
        if padding.strip(b"\0"):
            raise IcyError(f"bytes after the text in a metadata block: {block!r}")
        if not (text.startswith(b"StreamTitle='") and text.endswith(b"';")):
            raise IcyError(f"metadata block of the wrong form: {block!r}")
        if units != (min(len(text) + 1, 4096) + 16) // 16:
            raise IcyError(f"length byte {units} does not fit a text of {len(text)} bytes")
        titles.append(text[13:-2].decode("utf-8", "replace"))
    return bytes(audio), titles


def decode_errors(tmpdir, name, payload, fmt=None, stream=False):
    """What `ffmpeg -v error` prints while decoding the payload (empty: clean).

    stream=True feeds it through a pipe, as a player receives a live stream. From a file,
    ffmpeg's Ogg reader first looks for the duration in the last 64 KiB; when a chained
    capture's later link starts before that and its first page there is an audio page,
    it reports "failed to create or replace stream" for that look ahead, although the
    stream itself decodes (the same happens with Ogg files ffmpeg wrote itself, joined)."""
    path = os.path.join(str(tmpdir), name)
    with open(path, "wb") as f:
        f.write(payload)
    cmd = ["ffmpeg", "-nostdin", "-v", "error"]
    if fmt:
        cmd += ["-f", fmt]
    cmd += ["-i", "pipe:0" if stream else path, "-f", "null", "-"]
    res = subprocess.run(cmd, input=payload if stream else None, capture_output=True,
                         timeout=120)
    return (res.stdout + res.stderr).decode("utf-8", "replace").strip()


def ogg_page_offsets(data):
    """Offsets of the Ogg pages of a well-formed Ogg file, in order."""
    offsets = []
    pos = 0
    while pos + 27 <= len(data) and data[pos:pos + 4] == b"OggS":
        offsets.append(pos)
        nseg = data[pos + 26]
        lacing = data[pos + 27:pos + 27 + nseg]
        pos += 27 + nseg + sum(lacing)
    return offsets


def is_frame_start(kind, data):
    if len(data) < 4:
        return False
    if kind == "mp3":
        return data[0] == 0xFF and (data[1] & 0xE0) == 0xE0
    if kind == "aac":
        return data[0] == 0xFF and (data[1] & 0xF6) == 0xF0
    return data[:4] == b"OggS"


def find_slice(source, payload, min_len=1):
    """Offset at which `payload` appears whole inside `source` (looped once), or -1."""
    if len(payload) < min_len:
        return -1
    return (source + source).find(payload)


_MPEG1_L3_KBPS = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0]
_MPEG2_L3_KBPS = [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0]
_MPEG_RATES = {3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000]}


def mpeg_frame_length(b, pos):
    """Length of the MPEG audio Layer III frame at pos, or 0."""
    if pos + 4 > len(b) or b[pos] != 0xFF or (b[pos + 1] & 0xE0) != 0xE0:
        return 0
    version = (b[pos + 1] >> 3) & 3
    layer = (b[pos + 1] >> 1) & 3
    bidx, sidx, pad = b[pos + 2] >> 4, (b[pos + 2] >> 2) & 3, (b[pos + 2] >> 1) & 1
    if version == 1 or layer != 1 or sidx == 3:
        return 0
    rate = _MPEG_RATES[version][sidx]
    if version == 3:
        kbps = _MPEG1_L3_KBPS[bidx]
        return 144000 * kbps // rate + pad if kbps else 0
    kbps = _MPEG2_L3_KBPS[bidx]
    return 72000 * kbps // rate + pad if kbps else 0


def adts_frame_length(b, pos):
    if pos + 7 > len(b) or b[pos] != 0xFF or (b[pos + 1] & 0xF6) != 0xF0:
        return 0
    return ((b[pos + 3] & 3) << 11) | (b[pos + 4] << 3) | (b[pos + 5] >> 5)


def ogg_page_length(b, pos):
    if pos + 27 > len(b) or b[pos:pos + 4] != b"OggS":
        return 0
    nseg = b[pos + 26]
    if pos + 27 + nseg > len(b):
        return 0
    return 27 + nseg + sum(b[pos + 27:pos + 27 + nseg])


def frame_length(kind, b, pos):
    if kind == "mp3":
        return mpeg_frame_length(b, pos)
    if kind == "aac":
        return adts_frame_length(b, pos)
    return ogg_page_length(b, pos)


def frame_offsets(kind, data):
    """Offsets of the frames (Ogg: pages) of a stream that starts on one, walking lengths."""
    offsets = []
    pos = 0
    while pos < len(data):
        n = frame_length(kind, data, pos)
        if n <= 0:
            break
        offsets.append(pos)
        pos += n
    return offsets


def whole_frames(kind, payload):
    """The payload cut after its last complete frame (a capture stops anywhere)."""
    pos = 0
    while True:
        n = frame_length(kind, payload, pos)
        if n <= 0 or pos + n > len(payload):
            return payload[:pos]
        pos += n


def contiguous_segments(source, payload, probe=64):
    """Splits the payload into maximal runs that are contiguous slices of `source` (looped);
    returns [(payload offset, source offset, length)]. Raises when a run cannot be found."""
    doubled = source + source
    segments = []
    pos = 0
    while pos < len(payload):
        key = payload[pos:pos + probe]
        at = doubled.find(key)
        if at < 0:
            raise AssertionError(f"bytes at payload offset {pos} are not from the source")
        length = len(key)
        while True:
            n = min(4096, len(payload) - pos - length, len(doubled) - at - length)
            if n <= 0:
                break
            a = payload[pos + length:pos + length + n]
            b = doubled[at + length:at + length + n]
            if a == b:
                length += n
                continue
            length += next(i for i in range(n) if a[i] != b[i])
            break
        segments.append((pos, at % len(source), length))
        pos += length
    return segments


class SlowListener(ListenerCapture):
    """A listener that stops reading for `pause` seconds (so the server's writes to it stall
    once the socket buffers are full, and the source laps it), then reads `rate` bytes per
    second (None: as fast as it can) through a small receive buffer."""

    def __init__(self, port, path, rate=None, pause=0.0, rcvbuf=4096):
        self.rate = rate
        self.pause = pause
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.connect(("127.0.0.1", port))
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        self.sock = sock
        self.status, self.headers, self.body = read_head(sock)
        self.body = bytearray(self.body)
        self._stop = threading.Event()
        self.closed = False
        self._thread = None

    def _run(self):
        self.sock.settimeout(0.5)
        self._stop.wait(self.pause)
        begin = time.monotonic()
        while not self._stop.is_set():
            ahead = len(self.body) / self.rate - (time.monotonic() - begin) if self.rate else 0
            if ahead > 0:
                time.sleep(min(ahead, 0.2))
                continue
            try:
                part = self.sock.recv(65536 if self.rate is None else 1024)
            except socket.timeout:
                continue
            except OSError:
                break
            if not part:
                break
            self.body += part
        self.closed = True


def listener_burst(port, path, count, want=4096, timeout=120.0):
    """Opens `count` GETs of `path` at once, as players do when they all reconnect: every
    connection is started before any is read, each sends its request as soon as it is up, and
    one thread reads them all until each has `want` bytes after its head, or was closed, or
    the timeout has passed (those that have their bytes are read on meanwhile). Returns a list
    of (status line, body bytes, closed, response head), one per connection in the order they
    were opened."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 256:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1024), hard))
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: burst-test\r\n\r\n"
               .encode())
    selector = selectors.DefaultSelector()
    states = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", port))
        state = {"sock": sock, "head": b"", "status": "", "body": 0, "closed": False,
                 "done": False}
        states.append(state)
        selector.register(sock, selectors.EVENT_WRITE, state)
    pending = count
    end = time.monotonic() + timeout
    try:
        while pending and time.monotonic() < end:
            for key, events in selector.select(timeout=1.0):
                state, sock = key.data, key.fileobj
                if events & selectors.EVENT_WRITE:
                    try:
                        sock.send(request)  # far below a socket's buffer: sent whole
                        selector.modify(sock, selectors.EVENT_READ, state)
                    except OSError:
                        state["closed"] = state["done"] = True
                        selector.unregister(sock)
                        pending -= 1
                    continue
                try:
                    part = sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    part = b""
                if not part:
                    state["closed"] = True
                elif not state["status"]:
                    state["head"] += part
                    if b"\r\n\r\n" in state["head"]:
                        head, _, rest = state["head"].partition(b"\r\n\r\n")
                        state["head"] = head
                        state["status"] = head.split(b"\r\n", 1)[0].decode("latin-1")
                        state["body"] = len(rest)
                else:
                    state["body"] += len(part)
                if state["closed"]:
                    selector.unregister(sock)
                if not state["done"] and (state["closed"] or state["body"] >= want):
                    # Done. An open one is still read until the crowd is done, as a player
                    # would: one left unread would be dropped as a listener that stopped
                    # reading once its socket filled, and another would take its place.
                    state["done"] = True
                    pending -= 1
    finally:
        selector.close()
        for state in states:
            state["sock"].close()
    return [(s["status"], s["body"], s["closed"], s["head"].decode("latin-1")) for s in states]
