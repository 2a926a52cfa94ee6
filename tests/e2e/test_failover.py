"""Listener failover and removal end to end: listeners that lose their source move to the
fallback mount's source (and back with fallback-override), keep a decodable stream across
the moves, and the listener_remove webhook tells a recorder when they leave.

Real peers: ffmpeg encoders as sources (generated tones over icecast://), curl and raw-socket
listeners, ffmpeg as the decoder, and tests/peers/http_peer.py as the webhook recorder."""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.parse
from array import array
from pathlib import Path

import pytest

from listener_tools import decode_errors, ogg_page_offsets, read_head
from zorvik import SOURCE_DIR, config_xml, free_port, mount_xml

PASSWORD = "pw"
PRIMARY_HZ, FALLBACK_HZ = 440, 880


def count_lines(server, text):
    return sum(1 for line in server.output().split("\n") if text in line)


def wait_lines(server, text, count=1, timeout=60):
    """Waits until `count` lines of the server's output contain text."""
    end = time.monotonic() + timeout
    while count_lines(server, text) < count:
        if time.monotonic() > end:
            raise AssertionError(f"{count} x {text!r} not seen; output:\n{server.output()}")
        time.sleep(0.05)


def wait_size(path, size, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.exists(path) and os.path.getsize(path) >= size:
            return
        time.sleep(0.05)
    have = os.path.getsize(path) if os.path.exists(path) else 0
    raise AssertionError(f"{path}: {have} bytes, expected {size}")


CODECS = {
    "mp3": ["-c:a", "libmp3lame", "-b:a", "128k", "-content_type", "audio/mpeg", "-f", "mp3"],
    "vorbis": ["-c:a", "libvorbis", "-b:a", "128k", "-content_type", "application/ogg",
               "-f", "ogg"],
}


BYTES_PER_SECOND = 16000  # of the 128 kbit/s test streams


def wait_growth(path, seconds=3, timeout=60):
    """Waits until bytes have kept arriving for `seconds` (a new Ogg source's listeners
    wait for its header pages first)."""
    size = os.path.getsize(path)
    end = time.monotonic() + timeout
    while os.path.getsize(path) == size:
        assert time.monotonic() < end, f"{path}: nothing arrived"
        time.sleep(0.05)
    time.sleep(seconds)


def ffmpeg_source(start_peer, server, mount, hz, id3=True, codec="mp3"):
    """An ffmpeg encoder sending a sine tone in real time to the mount. id3=False leaves out
    the ID3 tag that ffmpeg puts before the first MP3 frame."""
    url = f"icecast://source:{PASSWORD}@127.0.0.1:{server.port}{mount}"
    tag = [] if id3 else ["-id3v2_version", "0"]
    return start_peer(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi",
                       "-i", f"sine=f={hz}:r=44100", "-ac", "2", *tag, *CODECS[codec], url])


def ogg_links(data):
    """The serial numbers of the Ogg streams of a capture, in order, checking that it is a
    chain of whole pages (the last one may be cut where the capture stopped) in which every
    stream starts with its Vorbis header pages and none comes back after another one."""
    offsets = ogg_page_offsets(data)
    last = offsets[-1]
    whole = last + 27 + data[last + 26] + sum(data[last + 27:last + 27 + data[last + 26]])
    # What follows the last whole page can only be the start of a page.
    tail = data[whole:]
    assert len(tail) < 27 and b"OggS".startswith(tail[:4]), "bytes that are no Ogg page"
    ends = offsets[1:] + [len(data)]
    serials = []
    for number, (start, end) in enumerate(zip(offsets, ends)):
        flags, serial, sequence = struct.unpack_from("<5xB8xII", data, start)
        body = data[start + 27 + data[start + 26]:end]
        if serials and serials[-1] == serial:
            assert not flags & 2, f"page {number}: a second first page of {serial:08x}"
            if sequence == 1:
                assert body.startswith(b"\x03vorbis"), f"page {number}: no comment header"
            continue
        assert serial not in serials, f"page {number}: {serial:08x} comes back"
        assert flags & 2 and sequence == 0 and body.startswith(b"\x01vorbis"), \
            f"page {number}: {serial:08x} starts without its identification header"
        serials.append(serial)
    return serials


def tones(tmp_path, capture):
    """The tones heard in a capture, in order, each run of at least a second of one tone
    (440 or 880 Hz, judged by quarter seconds) folded into one entry."""
    pcm = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(capture), "-ac", "1",
                          "-ar", "8000", "-f", "s16le", "-"], capture_output=True,
                         timeout=120).stdout
    samples = array("h")
    samples.frombytes(pcm[:len(pcm) // 2 * 2])
    window = 2000
    runs = []  # [tone, quarter seconds]
    for start in range(0, len(samples) - window + 1, window):
        chunk = samples[start:start + window]
        crossings = sum(1 for a, b in zip(chunk, chunk[1:]) if (a < 0) != (b < 0))
        hz = crossings / 2 / (window / 8000)
        tone = next((t for t in (PRIMARY_HZ, FALLBACK_HZ) if abs(hz - t) < t * 0.1), None)
        if runs and runs[-1][0] == tone:
            runs[-1][1] += 1
        else:
            runs.append([tone, 1])
    heard = []
    for tone, count in runs:
        if tone is not None and count >= 4 and (not heard or heard[-1] != tone):
            heard.append(tone)
    return heard


@pytest.fixture
def failover_server(start_server, tmp_path):
    def make(override, fallback=True):
        fields = {"username": "source", "password": PASSWORD}
        primary = dict(fields)
        if fallback:
            primary.update(fallback_mount="/fallback", fallback_override=int(override))
        mounts = [mount_xml("/primary", **primary), mount_xml("/fallback", **fields)]
        return start_server(xml=lambda port: config_xml(port, tmp_path / f"logs{port}",
                                                        source_password=PASSWORD, mounts=mounts))

    return make


@pytest.mark.parametrize("codec,override,heard",
                         [("mp3", False, 8000), ("mp3", True, 8000), ("vorbis", True, 8000),
                          ("vorbis", True, 8000 + 2 * BYTES_PER_SECOND)],
                         ids=["mp3-stay-on-fallback", "mp3-fallback-override",
                              "vorbis-fallback-override", "vorbis-fallback-override-later"])
def test_listeners_move_to_fallback_and_keep_playing(failover_server, start_peer, tmp_path,
                                                     codec, override, heard):
    """`heard`: bytes of the primary the listener receives before its encoder dies. The
    Vorbis tone is far below its nominal rate, so the later case runs the primary and the
    fallback for over ten seconds more, which makes the fallback's part of the capture
    longer than the look at its end that ffmpeg does when it reads a file."""
    server = failover_server(override)
    fallback_source = ffmpeg_source(start_peer, server, "/fallback", FALLBACK_HZ, codec=codec)
    wait_lines(server, "/fallback: Source connected")
    primary = ffmpeg_source(start_peer, server, "/primary", PRIMARY_HZ, codec=codec)
    wait_lines(server, "/primary: Source connected")
    time.sleep(1.5)

    capture = tmp_path / f"listener.{'mp3' if codec == 'mp3' else 'ogg'}"
    curl = start_peer(["curl", "-s", "-N", "-o", str(capture), server.url("/primary")])
    wait_size(capture, heard)
    time.sleep(2)

    # The primary encoder dies without a word.
    primary.stop(signal.SIGKILL)
    wait_lines(server, "/primary: Moving 1 listeners from /primary to /fallback")
    wait_growth(capture)

    # The primary comes back with the same format.
    ffmpeg_source(start_peer, server, "/primary", PRIMARY_HZ, codec=codec)
    wait_lines(server, "/primary: Source connected", 2)
    if override:
        wait_lines(server, "/fallback: Moving 1 listeners from /fallback to /primary", 1)
    wait_growth(capture)

    # A new Ogg source's listeners wait for its header pages (a few seconds of audio here).
    expected = [PRIMARY_HZ, FALLBACK_HZ, PRIMARY_HZ] if override else [PRIMARY_HZ, FALLBACK_HZ]
    end = time.monotonic() + 60
    while tones(tmp_path, capture) != expected and time.monotonic() < end:
        time.sleep(1)

    assert curl.running(), "the listener was dropped"
    curl.stop()
    fallback_source.stop()

    data = capture.read_bytes()
    assert decode_errors(tmp_path, "decoded" + capture.suffix, data, stream=True) == ""
    assert tones(tmp_path, capture) == expected
    if codec == "vorbis":
        assert len(ogg_links(data)) == len(expected)
    if not override:
        assert count_lines(server, "/fallback: Moving 1 listeners") == 0


def test_listeners_wait_for_a_returning_source_without_fallback(failover_server, start_peer,
                                                                tmp_path):
    """Without a fallback the listeners stay attached to the departed source; a new source
    of the same format takes them over and they go on from the same ring.

    The new stream follows the old one on the ring. The old encoder dies without a word,
    likely in the middle of a frame, and the new one starts with ffmpeg's ID3 tag: neither
    the cut frame nor the tag may reach the listener."""
    server = failover_server(False, fallback=False)
    primary = ffmpeg_source(start_peer, server, "/primary", PRIMARY_HZ)
    wait_lines(server, "/primary: Source connected")
    time.sleep(1.5)
    capture = tmp_path / "listener.mp3"
    curl = start_peer(["curl", "-s", "-N", "-o", str(capture), server.url("/primary")])
    wait_size(capture, 64000 + BYTES_PER_SECOND)

    primary.stop(signal.SIGKILL)
    wait_lines(server, "/primary: Source disconnected")
    time.sleep(1)
    ffmpeg_source(start_peer, server, "/primary", FALLBACK_HZ)
    wait_lines(server, "/primary: Source reconnected - keeping 1 listeners")
    size = os.path.getsize(capture)
    wait_size(capture, size + 48000)

    assert curl.running()
    curl.stop()
    assert decode_errors(tmp_path, "decoded.mp3", capture.read_bytes()) == ""
    assert tones(tmp_path, capture) == [PRIMARY_HZ, FALLBACK_HZ]


@pytest.mark.parametrize("codec", ["mp3", "vorbis"])
def test_a_kicking_source_takes_over_the_listeners_mid_stream(failover_server, start_peer,
                                                              tmp_path, codec):
    """A source with "ice-kick: 1" takes the mount and its listeners over while the old
    encoder is still sending: the old stream is cut wherever its last read ended. The
    listener hears both tones, and the capture decodes without an error (for Ogg, the new
    stream's header pages reach the listener)."""
    server = failover_server(False, fallback=False)
    primary = ffmpeg_source(start_peer, server, "/primary", PRIMARY_HZ, codec=codec)
    wait_lines(server, "/primary: Source connected")
    time.sleep(1.5)
    capture = tmp_path / f"listener.{'mp3' if codec == 'mp3' else 'ogg'}"
    curl = start_peer(["curl", "-s", "-N", "-o", str(capture), server.url("/primary")])
    wait_size(capture, 48000 + BYTES_PER_SECOND)

    url = f"http://source:{PASSWORD}@127.0.0.1:{server.port}/primary"
    content_type = "audio/mpeg" if codec == "mp3" else "application/ogg"
    muxer = CODECS[codec][CODECS[codec].index("-f") + 1]
    encoder = CODECS[codec][:4]
    start_peer(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi",
                "-i", f"sine=f={FALLBACK_HZ}:r=44100", "-ac", "2", *encoder, "-f", muxer,
                "-method", "PUT", "-auth_type", "basic", "-content_type", content_type,
                "-headers", "ice-kick: 1\r\n", url])
    wait_lines(server, '/primary: User "source" is kicking existing source.')
    wait_lines(server, "/primary: Source reconnected - keeping 1 listeners")
    wait_growth(capture)
    end = time.monotonic() + 60
    while tones(tmp_path, capture) != [PRIMARY_HZ, FALLBACK_HZ] and time.monotonic() < end:
        time.sleep(1)

    assert curl.running(), "the listener was dropped"
    curl.stop()
    primary.stop()
    data = capture.read_bytes()
    assert decode_errors(tmp_path, "decoded" + capture.suffix, data, stream=True) == ""
    if codec == "vorbis":
        assert len(ogg_links(data)) == 2
    assert tones(tmp_path, capture) == [PRIMARY_HZ, FALLBACK_HZ]


# ---- listener_remove webhook


@pytest.fixture
def recorder(start_peer, tmp_path):
    record = tmp_path / "webhook.jsonl"
    peer = start_peer(["/usr/bin/python3", str(SOURCE_DIR / "tests/peers/http_peer.py"),
                       "--record", str(record)], wait_for="PORT")
    port = int(peer.wait_for("PORT").split()[1])

    def records(count, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            lines = record.read_text().splitlines() if record.exists() else []
            if len(lines) >= count:
                return [json.loads(line) for line in lines]
            time.sleep(0.05)
        raise AssertionError(f"fewer than {count} webhook requests arrived")

    records.port = port
    records.path = record
    return records


def listener(port, target, method="GET"):
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    sock.sendall(f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 f"User-Agent: webhook-test\r\n\r\n".encode())
    status, _, _ = read_head(sock)
    assert " 200 " in status
    return sock


def test_listener_remove_webhook_fields_in_order(start_server, start_peer, recorder, tmp_path):
    hook = f"http://127.0.0.1:{recorder.port}/ok/remove"
    # A second mount's webhook points at a closed port with credentials and a query in its
    # URL: the failure is logged without either.
    dead = f"http://hookuser:hooksecret@127.0.0.1:{free_port()}/gone?token=querysecret"
    auth = ('<authentication type="url"><option name="listener_remove" value="{}"/>'
            '</authentication>')
    mounts = [mount_xml("/live", username="source", password=PASSWORD, extra=auth.format(hook)),
              mount_xml("/other", username="source", password=PASSWORD,
                        extra=auth.format(dead))]
    server = start_server(xml=lambda port: config_xml(port, tmp_path / "logs",
                                                      source_password=PASSWORD, mounts=mounts))
    port = server.port
    ffmpeg_source(start_peer, server, "/live", PRIMARY_HZ)
    ffmpeg_source(start_peer, server, "/other", PRIMARY_HZ)
    wait_lines(server, "/live: Source connected")
    wait_lines(server, "/other: Source connected")

    first = listener(port, "/live?a=1")
    second = listener(port, "/live")
    time.sleep(1.2)
    first.close()
    got = recorder(1)
    second.close()
    got = recorder(2)
    head = listener(port, "/live", method="HEAD")  # a HEAD listener is reported too
    got = recorder(3)
    head.close()
    listener(port, "/other").close()

    expected_names = ["action", "client", "duration", "ip", "listener-count", "mount", "port",
                      "server", "song"]
    forms = []
    for rec in got:
        assert rec["method"] == "POST" and rec["target"] == "/ok/remove"
        headers = {k.lower(): v for k, v in rec["headers"]}
        assert headers["content-type"] == "application/x-www-form-urlencoded"
        pairs = [p.split("=", 1) for p in rec["body"].split("&")]
        assert [name for name, _ in pairs] == ["action", "client", "duration", "ip",
                                               "listener%2Dcount", "mount", "port", "server",
                                               "song"]
        form = dict(zip(expected_names, (urllib.parse.unquote_plus(v) for _, v in pairs)))
        assert form["action"] == "listener_remove"
        assert form["client"].isdigit()
        assert form["ip"] == "127.0.0.1" and form["server"] == "127.0.0.1"
        assert form["port"] == str(port)
        assert form["song"] == ""
        forms.append((form, rec["body"]))

    (first_form, first_body), (second_form, _), (head_form, _) = forms
    # The query travels with the mount, encoded; the leaver is still counted.
    assert "&mount=%2Flive%3Fa%3D1&" in first_body
    assert first_form["listener-count"] == "2" and int(first_form["duration"]) >= 1
    assert second_form["mount"] == "/live" and second_form["listener-count"] == "1"
    assert head_form["listener-count"] == "1" and head_form["duration"] == "0"
    assert len({first_form["client"], second_form["client"], head_form["client"]}) == 3

    wait_lines(server, "/gone")
    # One request per listener: a session closes once.
    assert len(recorder(3)) == 3
    out = server.output() + server.log_file()
    for secret in ("hooksecret", "hookuser", "querysecret", "listener_remove", "listener%2D"):
        assert secret not in out, f"{secret} reached the log"
