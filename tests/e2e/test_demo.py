"""The demo of `make run` works as its start page and its printout say: the pages in headless
Chromium (the start page's links, the HLS player playing /live), and the dependency installer
says what it does while it works."""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from listener_tools import SourceClient, make_audio
from zorvik import SOURCE_DIR, ZorvikServer, wait_until

HLS_JS = SOURCE_DIR / "build-npm" / "node_modules" / "hls.js" / "dist" / "hls.min.js"
E2E = Path(__file__).parent


def node(script, *args, timeout=240):
    """Runs one of the browser scripts; skips the test where Chromium cannot start."""
    env = dict(os.environ, NODE_PATH=str(SOURCE_DIR / "build-npm" / "node_modules"))
    run = subprocess.run(["node", str(E2E / script), *map(str, args)], capture_output=True,
                         text=True, timeout=timeout, env=env)
    if run.returncode == 3:
        pytest.skip("Chromium cannot start here: " + json.loads(run.stdout)["launch_error"])
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def demo_site(workdir):
    """What `make run` serves, laid out in workdir as in the repository: the demo configuration
    with new passwords (as demo-config.sh writes it), the web root with the player page and
    hls.js, the templates beside it and the directories the server writes. Returns the
    configuration text (listening on port 8000) and the source password."""
    config = workdir / "conf" / "zorvik.local.xml"
    subprocess.run(["bash", SOURCE_DIR / "scripts" / "demo-config.sh", config], check=True,
                   capture_output=True)
    web = workdir / "web"
    web.mkdir()
    for name in ["index.html", "player.html", "hls.min.js", "demo.mp3"]:
        shutil.copy(SOURCE_DIR / "web" / name, web)
    shutil.copytree(SOURCE_DIR / "templates", workdir / "templates")
    for directory in ["logs", "cache/ads", "cache/proxy"]:
        (workdir / directory).mkdir(parents=True, exist_ok=True)
    text = config.read_text()
    password = re.search(r"<source-password>(\w+)</source-password>", text).group(1)
    return text, password


def test_demo_pages_in_a_browser(tmp_path, processes):
    assert HLS_JS.exists(), "hls.js is missing: run scripts/install-test-npm.sh"
    workdir = tmp_path / "demo"
    workdir.mkdir()
    text, password = demo_site(workdir)
    assert (workdir / "web" / "hls.min.js").read_bytes() == HLS_JS.read_bytes()
    server = ZorvikServer(workdir, xml=lambda port: text.replace("<port>8000</port>",
                                                                  f"<port>{port}</port>"))
    processes.append(server)
    audio = make_audio(tmp_path, "mp3", seconds=40)
    source = SourceClient(server.port, "/live", audio, "audio/mpeg", rate=16000,
                          password=password, loop=True, burst=64000).connect().start()
    try:
        segments = workdir / "web" / "hls" / "live"
        wait_until(lambda: segments.is_dir() and len(list(segments.glob("segment_*"))) >= 2,
                   timeout=60, what="two HLS segments of /live")

        # The status page is the server's root; the start page links every demo page.
        page = node("browser_page.js", server.url("/index.html"))
        assert page["status"] == 200
        links = {link["href"]: link for link in page["links"]}
        expected = {
            "/status.xsl": "text/xml; charset=UTF-8",
            "/status-json.xsl": "application/json; charset=UTF-8",
            "/player.html": "text/html",
            "/health": "application/json; charset=UTF-8",
            "/live": "audio/mpeg",
            "/demo.mp3": "audio/mpeg",
        }
        for href, content_type in expected.items():
            assert href in links, (href, page["links"])
            assert links[href].get("status") == 200, links[href]
            assert links[href]["contentType"].startswith(content_type), links[href]
            assert links[href]["bytes"] > 0, links[href]

        # The player page plays the mount's HLS with the hls.js of the web root.
        played = node("browser_playback.js", server.url("/player.html"), 8, 150)
        assert played["status"] == 200
        assert played["error"] is None and played["state"] == "Playing.", played
        assert played["played"] >= 8, played
    finally:
        source.stop()
    assert server.stop() == 0
    access = (workdir / "logs" / "access.log").read_text()
    assert re.search(r'"GET /hls\.min\.js HTTP/1\.1" 200', access), access


def test_install_deps_says_what_it_does(tmp_path):
    """apt's work is shown, with a line of the script's own before each step; two packages
    are missing here (stand-ins for dpkg-query and apt-get on the PATH)."""
    stubs = tmp_path / "bin"
    stubs.mkdir()
    scripts = {
        "dpkg-query": 'case "$*" in *" ffmpeg"|*" jq") exit 1;; esac\nprintf installed\n',
        "apt-get": 'echo "apt-get $*"\necho "Get:1 http://deb.example bookworm/main tool 1.0"\n',
        "id": "echo 0\n",
    }
    for name, body in scripts.items():
        path = stubs / name
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(0o755)
    env = dict(os.environ, PATH=f"{stubs}:/usr/bin:/bin")
    run = subprocess.run(["bash", SOURCE_DIR / "scripts" / "install-deps.sh"], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run
    lines = run.stdout.splitlines()
    assert re.fullmatch(r"install-deps: checking \d+ packages", lines[0]), lines
    assert lines[1:] == [
        "install-deps: 2 to install: ffmpeg jq",
        "install-deps: updating the package lists (apt-get update)",
        "apt-get update",
        "Get:1 http://deb.example bookworm/main tool 1.0",
        "install-deps: installing (apt-get install); this may take several minutes",
        "apt-get install -y --no-install-recommends ffmpeg jq",
        "Get:1 http://deb.example bookworm/main tool 1.0",
        "install-deps: done",
    ], lines

    # With nothing missing it says so and asks apt nothing.
    (stubs / "dpkg-query").write_text("#!/bin/sh\nprintf installed\n")
    run = subprocess.run(["bash", SOURCE_DIR / "scripts" / "install-deps.sh"], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run
    assert run.stdout.splitlines()[1:] == ["install-deps: all installed"]
