"""Audio-file sources end to end: a mount named after an MP3 file under the web root plays
that file in a loop at the stream rate; files that cannot be looped are refused."""

import collections
import os
import subprocess
import time

import pytest

from listener_tools import ListenerCapture, decode_errors, listener_burst, make_audio, strip_icy
from zorvik import SOURCE_DIR, config_xml, mount_xml, wait_until

SECONDS = 3
RATE = 128000 // 8  # the test file's bytes per second


@pytest.fixture
def file_server(start_server, tmp_path):
    """A server whose web root holds loop.mp3 (3 s), the same audio with ID3v2 and ID3v1
    tags, a 32 kbit/s MP3, a tiny MP3, an .m4a file and a symlink that leads out of the web
    root, each with a mount of its own."""
    web = tmp_path / "web"
    web.mkdir()
    os.symlink(SOURCE_DIR / "templates", tmp_path / "templates")
    mp3 = make_audio(tmp_path, "mp3", seconds=SECONDS)
    (web / "loop.mp3").write_bytes(mp3)
    wav = tmp_path / f"tone-{SECONDS}.wav"  # left by make_audio
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(wav), "-c:a", "libmp3lame",
                    "-b:a", "128k", "-id3v2_version", "3", "-write_id3v1", "1", "-metadata",
                    "title=Tagged Loop", str(web / "tagged.mp3")], check=True)
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", str(tmp_path / "s.wav"),
                    "synth", "30", "sine", "300-900"], check=True)
    subprocess.run(["lame", "--quiet", "-b", "32", str(tmp_path / "s.wav"),
                    str(web / "slow.mp3")], check=True)
    (web / "tiny.mp3").write_bytes(mp3[:100])
    (web / "song.m4a").write_bytes(mp3)
    (tmp_path / "outside.mp3").write_bytes(mp3)
    os.symlink(tmp_path / "outside.mp3", web / "escape.mp3")
    mounts = [mount_xml(m) for m in ("/loop.mp3", "/tagged.mp3", "/slow.mp3", "/tiny.mp3",
                                     "/song.m4a", "/escape.mp3")]
    server = start_server(xml=lambda port: config_xml(port, tmp_path / "logs", webroot=web,
                                                      mounts=mounts))
    server.mp3 = mp3
    server.tagged = (web / "tagged.mp3").read_bytes()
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


def test_a_tagged_file_loops_without_its_tags(file_server, tmp_path):
    # Taggers (and ffmpeg) put an ID3v2 tag before the audio and an ID3v1 tag after it; in a
    # loop they would come round into the stream, where players take them for broken frames.
    tagged = file_server.tagged
    assert tagged.startswith(b"ID3") and tagged[-128:].startswith(b"TAG")
    listener = ListenerCapture(file_server.port, "/tagged.mp3").start()
    assert listener.wait_bytes(int(3.5 * len(tagged)), timeout=60)
    audio = listener.stop()
    assert b"ID3\x03\x00" not in audio and b"Tagged Loop" not in audio
    assert decode_errors(tmp_path, "tagged.mp3", audio, "mp3") == ""


def test_a_file_mount_starts_with_a_live_mounts_burst(file_server):
    # A listener of a live mount finds some 85 KB ahead of it in the ring and gets them at
    # once; a listener of a looping file gets as much, whatever the bitrate (at 32 kbit/s that
    # is some 20 seconds of audio), so that players start as soon.
    listener = ListenerCapture(file_server.port, "/slow.mp3").start()
    try:
        assert listener.wait_bytes(80000), len(listener.body)
    finally:
        listener.stop()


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


def test_a_crowd_arriving_at_once_on_a_starting_file_loop_all_hear_it(start_server, tmp_path):
    # Players all reconnecting at once (after a restart, say) reach every worker together
    # while the mount's file is not loaded yet. Each mount below is such a fresh start: before,
    # several workers each started the mount, and the listeners of every start but the last
    # got their response head and then not one byte until the inactivity timeout closed them.
    web = tmp_path / "web"
    web.mkdir()
    os.symlink(SOURCE_DIR / "templates", tmp_path / "templates")
    mp3 = make_audio(tmp_path, "mp3", seconds=SECONDS)
    crowds = ["/first.mp3", "/second.mp3", "/third.mp3", "/fourth.mp3"]
    for mount in crowds + ["/capped.mp3"]:
        (web / mount[1:]).write_bytes(mp3)
    mounts = [mount_xml(m) for m in crowds] + [mount_xml("/capped.mp3", max_listeners=100)]
    server = start_server(xml=lambda port: config_xml(port, tmp_path / "logs", workers=4,
                                                      webroot=web, mounts=mounts))
    # A listener gets the stream, which has no length; the file itself, sent whole by the web
    # root's route (to one that came just as the file started), was a listener too many.
    def streamed(status, body, head):
        return (status == "HTTP/1.1 200 OK" and body >= 4096
                and "\r\ncontent-length:" not in head.lower())

    for mount in crowds:
        heard = listener_burst(server.port, mount, 1500)
        silent = [i for i, (status, body, _, head) in enumerate(heard)
                  if not streamed(status, body, head)]
        assert not silent, (f"{mount}: {len(silent)} of {len(heard)} listeners heard nothing "
                            f"(first: {silent[:10]}, {heard[silent[0]]})")

    # Those who waited for the file are held to the mount's limit like any arrival, however
    # many workers admit them at once.
    heard = listener_burst(server.port, "/capped.mp3", 400)
    assert collections.Counter(status for status, *_ in heard) == {
        "HTTP/1.1 200 OK": 100, "HTTP/1.1 403 Max listeners reached": 300}
    assert all(streamed(status, body, head) for status, body, _, head in heard
               if status == "HTTP/1.1 200 OK")
    assert server.stop() == 0
