"""hls.js in headless Chromium plays an MP3 and an AAC mount for 30 seconds without a fatal
error. The page and hls.js are served by the server itself from its web root; the page
reports with a request the test reads from the access log."""

import os
import shutil
import subprocess
import time

import pytest

import zorvik
from listener_tools import FORMATS, SourceClient, make_audio

PASSWORD = "hls-br0wser"
SECONDS = 30
HLS_JS = zorvik.SOURCE_DIR / "build-npm" / "node_modules" / "hls.js" / "dist" / "hls.min.js"
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--mute-audio",
                  "--autoplay-policy=no-user-gesture-required"]


def chromium_starts(tmp_path):
    """Why headless Chromium cannot run here, or None when it can."""
    chromium = shutil.which("chromium")
    if not chromium:
        return "chromium is not installed"
    profile = tmp_path / "probe-profile"
    try:
        p = subprocess.run([chromium, *CHROMIUM_FLAGS, f"--user-data-dir={profile}",
                            "--dump-dom", "about:blank"], capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return "chromium did not load a blank page within 60 s"
    if p.returncode != 0 or b"<html" not in p.stdout:
        return f"chromium cannot start: {p.stderr.decode(errors='replace')[-300:]}"
    return None


def test_hls_js_plays_mp3_and_aac_mounts(start_server, start_peer, tmp_path):
    reason = chromium_starts(tmp_path)
    if reason:
        pytest.skip(reason)
    assert HLS_JS.exists(), "hls.js is missing: run scripts/install-test-npm.sh"
    web = tmp_path / "web"
    web.mkdir()
    shutil.copy(zorvik.SOURCE_DIR / "tests" / "e2e" / "browser" / "hls_player.html", web)
    shutil.copy(HLS_JS, web)
    hls = "<hls><enabled>1</enabled><segment-size>32768</segment-size></hls>"
    server = start_server(webroot=web, mounts=[
        zorvik.mount_xml(m, username="source", password=PASSWORD, extra=hls)
        for m in ("/mp3", "/aac")])
    sources = []
    try:
        for kind in ("mp3", "aac"):
            data = make_audio(tmp_path, kind, seconds=40)
            sources.append(SourceClient(server.port, f"/{kind}", data, FORMATS[kind][0],
                                        rate=16000, password=PASSWORD, loop=True,
                                        burst=64000).connect().start())
        for kind in ("mp3", "aac"):
            url = server.url(f"/hls_player.html?seconds={SECONDS}&src=/{kind}/hls.m3u8")
            start_peer(["chromium", *CHROMIUM_FLAGS,
                        f"--user-data-dir={tmp_path / ('profile-' + kind)}", url])

        def reports():
            lines = [line for line in server.log_file("access.log").splitlines()
                     if "/hls-report?" in line]
            return lines if len(lines) >= 2 else None

        lines = zorvik.wait_until(reports, timeout=SECONDS + 90, what="both players' reports")
        for kind in ("mp3", "aac"):
            mine = [line for line in lines if f"src=/{kind}/" in line]
            assert len(mine) == 1 and "/hls-report?ok=1" in mine[0], (kind, lines)
    finally:
        for source in sources:
            source.stop()
    assert server.stop() == 0
