"""Audio-file sources end to end: a mount named after an MP3 file under the web root plays
that file in a loop at the stream rate; files that cannot be looped are refused."""

import os
import time

import pytest

from listener_tools import ListenerCapture, decode_errors, make_audio, strip_icy
from zorvik import SOURCE_DIR, config_xml, mount_xml, wait_until

SECONDS = 3
RATE = 128000 // 8  # the test file's bytes per second


@pytest.fixture
def file_server(start_server, tmp_path):
    """A server whose web root holds loop.mp3 (3 s), a tiny MP3, an .m4a file and a symlink
    that leads out of the web root, each with a mount of its own."""
    web = tmp_path / "web"
    web.mkdir()
    os.symlink(SOURCE_DIR / "templates", tmp_path / "templates")
    mp3 = make_audio(tmp_path, "mp3", seconds=SECONDS)
    (web / "loop.mp3").write_bytes(mp3)
    (web / "tiny.mp3").write_bytes(mp3[:100])
    (web / "song.m4a").write_bytes(mp3)
    (tmp_path / "outside.mp3").write_bytes(mp3)
    os.symlink(tmp_path / "outside.mp3", web / "escape.mp3")
    mounts = [mount_xml(m) for m in ("/loop.mp3", "/tiny.mp3", "/song.m4a", "/escape.mp3")]
    server = start_server(xml=lambda port: config_xml(port, tmp_path / "logs", webroot=web,
                                                      mounts=mounts))
    server.mp3 = mp3
    return server


def status(server, path):
    capture = ListenerCapture(server.port, path)
    code = capture.status.split()[1]
    capture.stop()
    return code


def test_file_mount_loops_cleanly_at_the_stream_rate(file_server, tmp_path):
    listener = ListenerCapture(file_server.port, "/loop.mp3", icy=True)
    begin = time.monotonic()
    assert listener.status.split()[1] == "200"
    assert listener.headers["content-type"] == "audio/mpeg"
    metaint = int(listener.headers["icy-metaint"])
    listener.start()
    # More than two rounds of the file: the loop point is crossed at least twice.
    loop_bytes = int(2.5 * len(file_server.mp3))
    assert listener.wait_bytes(loop_bytes, timeout=60)
    elapsed = time.monotonic() - begin
    # Paced, not downloaded: never more than the start burst plus the stream rate allows.
    assert len(listener.body) <= RATE * (elapsed + 2) + 64 * 1024, (len(listener.body), elapsed)
    audio, _ = strip_icy(listener.stop(), metaint)
    (tmp_path / "capture.bin").write_bytes(audio)
    (tmp_path / "file.bin").write_bytes(file_server.mp3)
    assert decode_errors(tmp_path, "loop.mp3", audio, "mp3") == ""

    # A second listener shares the loaded file.
    other = ListenerCapture(file_server.port, "/loop.mp3").start()
    assert other.wait_bytes(20000)
    other.stop()
    assert file_server.output().count("Memory mapping") == 0


def test_files_that_cannot_loop_are_refused(file_server):
    # A symlink out of the web root is no file source (nothing loops), nor a file of the web
    # root: paths never leave it.
    assert status(file_server, "/escape.mp3") == "404"
    assert "escape.mp3" not in file_server.output()
    # An MPEG-4 file is declined as a source with a hint; the request then goes on to the web
    # root's files like any other path, which serve it as it is.
    assert status(file_server, "/song.m4a") == "200"
    file_server.wait_for("The looping AAC audio file (/song.m4a) appears to be in the wrong "
                         "format. To work properly, it must be AAC in an ADTS container (.aac), "
                         "not in an MPEG4 container.")
    # A file too small to hold a loop fails to start: 503, and the mount has no source after.
    assert status(file_server, "/tiny.mp3") == "503"
    file_server.wait_for("Audio file")
    assert "is too small to play in a loop (100 bytes)" in file_server.output()
    wait_until(lambda: status(file_server, "/tiny.mp3") == "503", what="the same answer again")
    assert file_server.stop() == 0
