"""Status documents end to end: /admin/stats, /admin/listmounts, /admin/listclients,
/status-json.xsl and the status page, read with xmllint and jq from a server with live sources
(one hidden, one with hostile names and titles) and listeners."""

import base64
import http.client
import json
import os
import re
import shutil
import subprocess
import urllib.parse
from collections import OrderedDict
from pathlib import Path
from xml.etree import ElementTree

import pytest

from frontend_support import raw_exchange
from listener_tools import ListenerCapture, SourceClient, make_audio
from zorvik import SOURCE_DIR, ZorvikServer, config_xml, mount_xml, wait_until

ADMIN_PASSWORD = "admin-pw"
HOSTILE_MOUNT = "/x&y<z>"
HOSTILE_NAME = 'A&B <script>alert("name")</script>'
HOSTILE_TITLE = 'Say "hi" <b>&amp; \'bye\' </b>'
# Valid non-ASCII text, then bytes that are not UTF-8 around an ASCII letter.
BROKEN_TITLE = b"Caf\xc3\xa9 \xff\xfeX\xc3"
MOUNTS = {
    "/open": {"password": "pw-open", "max_listeners": 7},
    "/hidden": {"password": "pw-hidden", "hidden": 1},
    HOSTILE_MOUNT: {"password": "pw-hostile"},
}
SOURCE_ELEMENTS = [
    "audio_codecid", "audio_info", "bitrate", "connected", "genre", "ice-bitrate",
    "ice-channels", "ice-samplerate", "incoming_bitrate", "listener_connections",
    "listener_peak", "listeners", "listenurl", "metadata_updated", "max_listeners",
    "mpeg_channels", "mpeg_samplerate", "outgoing_kbitrate", "public", "queue_size",
    "server_name", "server_type", "slow_listeners", "source_ip", "stream_start",
    "stream_start_iso8601", "title", "yp_currently_playing", "total_bytes_read",
    "total_bytes_sent", "total_mbytes_sent", "user_agent", "content-type",
]
SERVER_ELEMENTS = [
    "admin", "banned_IPs", "client_connections", "clients", "connections", "file_connections",
    "host", "listener_connections", "listeners", "location", "outgoing_kbitrate", "server_id",
    "server_start", "server_start_iso8601", "source_client_connections",
    "source_relay_connections", "source_total_connections", "sources", "stats",
    "stats_connections", "stream_kbytes_read", "stream_kbytes_sent",
]
JSON_SOURCE_KEYS = [
    "audio_info", "dummy", "genre", "ice-bitrate", "ice-channels", "ice-samplerate",
    "listeners", "listenurl", "m3u_url", "mount", "pls_url", "server_description",
    "server_name", "server_type", "server_url", "stream_start", "stream_start_iso8601",
    "title", "xspf_url",
]
STATUS_PATHS = ["/admin/stats", "/admin/listmounts", "/admin/listclients?mount=/open",
                "/status-json.xsl", "/status.xsl"]


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


ADMIN = basic("admin", ADMIN_PASSWORD)


def get(port, path, auth=None, headers=None):
    """GET path; returns (status, lower-case header dict, body bytes)."""
    fields = dict(headers or {})
    if auth:
        fields["Authorization"] = auth
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path, headers=fields)
        reply = conn.getresponse()
        return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read()
    finally:
        conn.close()


def xpath(document, expression):
    """xmllint --xpath on the document; the result text (empty when nothing matched)."""
    run = subprocess.run(["xmllint", "--xpath", expression, "-"], input=document,
                         capture_output=True, timeout=30)
    return run.stdout.decode().removesuffix("\n")  # xmllint ends its output with one


def well_formed(document):
    run = subprocess.run(["xmllint", "--noout", "-"], input=document, capture_output=True,
                         timeout=30)
    return run.returncode == 0 and run.stderr == b""


def jq(document, program):
    run = subprocess.run(["jq", "-c", program], input=document, capture_output=True,
                         timeout=30, check=True)
    return json.loads(run.stdout)


def child_names(document, path):
    """The names of the element's children in document order; path: /icestats[/source[i]]."""
    node = ElementTree.fromstring(document)
    for step in path.strip("/").split("/")[1:]:
        name, _, index = step.partition("[")
        node = node.findall(name)[int(index.rstrip("]") or 1) - 1]
    return [child.tag for child in node]


def config(port, logdir, emulate=True, mounts=MOUNTS, hostname="127.0.0.1"):
    """A plain host name: the documents' listen URLs add the listen socket's port, so they lead
    back to this server (the browser follows them)."""
    xml_mounts = [mount_xml(name, username="source", **fields)
                  for name, fields in mounts.items()]
    emulation = f"<emulation><icecast-status-page>{int(emulate)}</icecast-status-page></emulation>"
    return config_xml(port, logdir, hostname=hostname, admin_password=ADMIN_PASSWORD,
                      mounts=xml_mounts, extra=emulation)


def set_title(port, mount, password, song):
    quoted = urllib.parse.quote_from_bytes(song if isinstance(song, bytes) else song.encode())
    status, _, _ = get(port, f"/admin/metadata?mount={urllib.parse.quote(mount)}"
                             f"&mode=updinfo&song={quoted}", basic("source", password))
    assert status == 200


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    """One server shared by the cases: three sources (one hidden, one hostile), three listeners
    on /open and one on the hostile mount, titles set; its own copy of the templates."""
    work = tmp_path_factory.mktemp("status")
    templates = work / "templates"
    shutil.copytree(SOURCE_DIR / "templates", templates)
    env = dict(os.environ, ZORVIK_TEMPLATE_DIR=str(templates))
    server = ZorvikServer(work / "server", env=env,
                          xml=lambda port: config(port, work / "server" / "logs"))
    server.templates = templates
    audio = make_audio(work, "mp3", seconds=4)
    sources, listeners = [], []
    try:
        headers = {
            "/open": {"ice-name": "Open radio", "ice-genre": "Jazz", "ice-url": "https://open.example/",
                      "ice-description": "Open all day", "ice-audio-info": "bitrate=128",
                      "User-Agent": "test-encoder/1.0"},
            "/hidden": {"ice-public": "0"},
            HOSTILE_MOUNT: {"ice-name": HOSTILE_NAME, "ice-url": "javascript:alert(1)",
                            "ice-description": "<i>desc</i>"},
        }
        for mount, fields in MOUNTS.items():
            sources.append(SourceClient(server.port, mount, audio, "audio/mpeg",
                                        rate=len(audio) / 4, password=fields["password"],
                                        loop=True, headers=headers[mount]).connect().start())
        for path in ["/open", "/open", "/open", HOSTILE_MOUNT]:
            capture = ListenerCapture(server.port, path).start()
            listeners.append(capture)
            assert capture.status.endswith("200 OK"), capture.status
        set_title(server.port, "/open", "pw-open", "Open title \u00e9")
        set_title(server.port, HOSTILE_MOUNT, "pw-hostile", HOSTILE_TITLE)
        wait_until(lambda: b"<sources>3</sources>" in get(server.port, "/admin/stats", ADMIN)[2]
                   and b"<clients>4</clients>" in get(server.port, "/admin/stats", ADMIN)[2],
                   what="three sources and four listeners")
        yield server
    finally:
        for capture in listeners:
            capture.stop()
        for source in sources:
            source.stop()
        assert server.stop() == 0
        assert server.output("stderr") == ""


def test_access_follows_the_switch_credentials_and_the_mount(live, tmp_path):
    port = live.port
    # No credentials or wrong ones: 401 without a challenge line.
    for path in ["/admin/stats", "/admin/listmounts"]:
        for auth in [None, basic("admin", "wrong"), basic("source", "pw-open")]:
            status, headers, _ = get(port, path, auth)
            assert status == 401, (path, auth)
            assert "www-authenticate" not in headers
        assert get(port, path, ADMIN)[0] == 200
    # listclients: the administrator or this mount's source credentials.
    for auth, expected in [(ADMIN, 200), (basic("source", "pw-open"), 200),
                           (basic("source", "pw-hidden"), 401), (None, 401),
                           (basic("admin", "pw-open"), 401)]:
        assert get(port, "/admin/listclients?mount=/open", auth)[0] == expected, auth
    assert get(port, "/admin/listclients", ADMIN)[0] == 404
    # Public documents.
    for path in ["/status-json.xsl", "/status.xsl", "/"]:
        assert get(port, path)[0] == 200, path

    # With the switch off every status path is 404 whatever the credentials.
    off = ZorvikServer(tmp_path / "off", xml=lambda p: config(p, tmp_path / "off" / "logs",
                                                                 emulate=False))
    try:
        for path in STATUS_PATHS:
            assert get(off.port, path, ADMIN)[0] == 404, path
    finally:
        assert off.stop() == 0


def test_documents_of_a_server_without_sources(tmp_path):
    server = ZorvikServer(tmp_path / "empty",
                          xml=lambda p: config(p, tmp_path / "empty" / "logs"))
    try:
        status, headers, body = get(server.port, "/admin/listmounts", ADMIN)
        assert (status, body) == (200, b'<?xml version="1.0" encoding="utf-8"?>\n')
        assert headers["content-type"] == "text/xml; charset=UTF-8"
        _, _, stats = get(server.port, "/admin/stats", ADMIN)
        assert child_names(stats, "/icestats") == SERVER_ELEMENTS
        assert xpath(stats, "string(/icestats/sources)") == "0"
        assert xpath(stats, "string(/icestats/source_total_connections)") == "0"
        _, headers, body = get(server.port, "/status-json.xsl")
        assert headers["content-type"] == "application/json; charset=UTF-8"
        assert jq(body, ".icestats.source") == []
        assert jq(body, ".icestats | keys_unsorted") == [
            "admin", "host", "location", "server_id", "server_start", "server_start_iso8601",
            "source"]
        _, _, clients = get(server.port, "/admin/listclients?mount=/open", ADMIN)
        assert xpath(clients, "string(/icestats/source/@mount)") == "/open"
        assert xpath(clients, "string(/icestats/source/listeners)") == "0"
        assert xpath(clients, "count(//listener)") == "0"
        _, _, page = get(server.port, "/status.xsl")
        assert well_formed(page)
        assert b"No mount point is streaming" in page
    finally:
        assert server.stop() == 0
        assert server.output("stderr") == ""


FIRST_LISTEN_URL = '.icestats.source | if type == "array" then .[0] else . end | .listenurl'


def test_links_without_a_configured_host_name_name_the_host_asked_for(tmp_path):
    """Without a host name in the configuration, the links name the host the request named,
    else the address the client reached: never an empty host."""
    server = ZorvikServer(tmp_path / "nameless",
                          xml=lambda p: config(p, tmp_path / "nameless" / "logs", hostname=""))
    source = SourceClient(server.port, "/open", make_audio(tmp_path, "mp3", seconds=4),
                          "audio/mpeg", rate=16000, password="pw-open", loop=True)
    source.connect().start()
    try:
        wait_until(lambda: b"<sources>1</sources>" in get(server.port, "/admin/stats", ADMIN)[2],
                   what="the source in the statistics")
        _, _, body = get(server.port, "/status-json.xsl", headers={"Host": "radio.example:80"})
        assert jq(body, FIRST_LISTEN_URL) == f"http://radio.example:{server.port}/open"
        _, _, stats = get(server.port, "/admin/stats", ADMIN, headers={"Host": "[::1]"})
        assert xpath(stats, "string(/icestats/source/listenurl)") == \
            f"http://[::1]:{server.port}/open"
        # No host at all (HTTP/1.0), or an empty one.
        for head in (b"GET /status-json.xsl HTTP/1.0\r\n\r\n",
                     b"GET /status-json.xsl HTTP/1.1\r\nHost:\r\n\r\n"):
            reply = raw_exchange(server.port, head)
            body = reply[reply.index(b"\r\n\r\n") + 4:]
            assert jq(body, FIRST_LISTEN_URL) == \
                f"http://127.0.0.1:{server.port}/open", head
    finally:
        source.stop()
        assert server.stop() == 0


def test_admin_stats_lists_every_source_in_order(live):
    status, headers, body = get(live.port, "/admin/stats", ADMIN,
                                headers={"Connection": "keep-alive"})
    assert status == 200
    assert headers["content-type"] == "text/xml; charset=UTF-8"
    assert "no-cache" in headers.get("cache-control", "")
    assert well_formed(body)
    mounts = sorted(MOUNTS)
    assert xpath(body, "count(/icestats/source)") == "3"
    assert [xpath(body, f"string(/icestats/source[{i + 1}]/@mount)") for i in range(3)] == mounts
    for i in range(3):
        assert child_names(body, f"/icestats/source[{i + 1}]") == SOURCE_ELEMENTS
    assert child_names(body, "/icestats")[3:] == SERVER_ELEMENTS  # after the three sources

    def value(mount, name):
        return xpath(body, f"string(/icestats/source[@mount='{mount}']/{name})")

    assert value("/open", "listeners") == "3"
    assert value("/open", "max_listeners") == "7"
    assert value("/open", "genre") == "Jazz"
    assert value("/open", "audio_info") == "bitrate=128"
    assert value("/open", "user_agent") == "test-encoder/1.0"
    assert value("/open", "title") == value("/open", "yp_currently_playing") == "Open title \u00e9"
    assert value("/open", "listenurl") == f"http://127.0.0.1:{live.port}/open"
    assert value("/open", "source_ip") == "127.0.0.1"
    assert value("/open", "public") == "1"
    assert value("/hidden", "public") == "0"
    assert value("/hidden", "listeners") == "0"
    assert b"<server_name/>" in body  # /hidden has no ice-name
    for mount in mounts:
        bitrate, connected = int(value(mount, "bitrate")), int(value(mount, "connected"))
        assert int(value(mount, "incoming_bitrate")) == bitrate * 1024
        assert int(value(mount, "total_bytes_read")) == bitrate * connected * 1024
        assert value(mount, "content-type") == value(mount, "server_type") == "audio/mpeg"
        assert int(value(mount, "queue_size")) > 0
    # Until a title is set, the title time is the stream's start.
    start_iso = value("/hidden", "stream_start_iso8601")
    updated = value("/hidden", "metadata_updated")  # 14/Dec/2026:17:30:00 +0000
    m = re.fullmatch(r"(\d\d)/(\w{3})/(\d{4}):(\d\d:\d\d:\d\d) ([+-]\d{4})", updated)
    assert m, updated
    months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
    as_iso = (f"{m[3]}-{months.index(m[2]) + 1:02d}-{m[1]}T{m[4]}{m[5]}")
    assert as_iso == start_iso
    assert value(HOSTILE_MOUNT, "server_name") == HOSTILE_NAME
    assert value(HOSTILE_MOUNT, "title") == HOSTILE_TITLE
    # Totals.
    for name, expected in [("sources", "3"), ("source_total_connections", "3"),
                           ("clients", "4"), ("client_connections", "4"), ("listeners", "4"),
                           ("host", "127.0.0.1"), ("server_id", "VEMO"), ("location", "Earth")]:
        assert xpath(body, f"string(/icestats/{name})") == expected, name


def test_listmounts_and_listclients(live):
    _, _, mounts = get(live.port, "/admin/listmounts", ADMIN)
    assert well_formed(mounts)
    assert xpath(mounts, "count(/icestats/source)") == "3"
    assert child_names(mounts, "/icestats/source[1]") == ["listeners", "connected",
                                                          "content-type"]
    assert xpath(mounts, "string(/icestats/source[@mount='/open']/listeners)") == "3"
    assert xpath(mounts, "string(/icestats/source[3]/@mount)") == HOSTILE_MOUNT

    status, headers, clients = get(live.port, "/admin/listclients?mount=/open",
                                   basic("source", "pw-open"))
    assert status == 200 and headers["content-type"] == "text/xml; charset=UTF-8"
    assert well_formed(clients)
    assert xpath(clients, "string(/icestats/source/@mount)") == "/open"
    assert xpath(clients, "string(/icestats/source/listeners)") == "3"
    assert xpath(clients, "count(/icestats/source/listener)") == "3"
    ids = set()
    for i in range(1, 4):
        entry = f"/icestats/source/listener[{i}]"
        assert child_names(clients, entry) == ["IP", "UserAgent", "Connected", "ID"]
        assert xpath(clients, f"string({entry}/IP)") == "127.0.0.1"
        assert xpath(clients, f"string({entry}/UserAgent)") == "listener-test"
        assert int(xpath(clients, f"string({entry}/Connected)")) >= 0
        ids.add(int(xpath(clients, f"string({entry}/ID)")))
    assert len(ids) == 3
    # A hidden mount is listed like any other; a mount without listeners has none.
    _, _, hidden = get(live.port, "/admin/listclients?mount=/hidden", ADMIN)
    assert xpath(hidden, "string(/icestats/source/listeners)") == "0"
    assert xpath(hidden, "count(//listener)") == "0"
    quoted = urllib.parse.quote(HOSTILE_MOUNT)
    _, _, hostile = get(live.port, f"/admin/listclients?mount={quoted}", ADMIN)
    assert well_formed(hostile)
    assert xpath(hostile, "string(/icestats/source/@mount)") == HOSTILE_MOUNT


def test_status_json_shape_and_text(live):
    set_title(live.port, "/open", "pw-open", BROKEN_TITLE)
    try:
        status, headers, body = get(live.port, "/status-json.xsl")
    finally:
        set_title(live.port, "/open", "pw-open", "Open title \u00e9")
    assert status == 200 and headers["content-type"] == "application/json; charset=UTF-8"
    document = json.loads(body, object_pairs_hook=OrderedDict)
    assert list(document["icestats"]) == ["admin", "host", "location", "server_id",
                                          "server_start", "server_start_iso8601", "source"]
    sources = document["icestats"]["source"]
    # The hidden mount is left out; the others in mount order.
    assert [s["mount"] for s in sources] == ["/open", HOSTILE_MOUNT]
    for source in sources:
        assert list(source) == JSON_SOURCE_KEYS
        assert source["dummy"] is None
        assert source["audio_info"] == ""
    assert jq(body, "[.icestats.source[] | has(\"dummy\") and .dummy == null]") == [True, True]
    open_, hostile = sources
    assert open_["listeners"] == 3 and hostile["listeners"] == 1
    assert open_["listenurl"] == f"http://127.0.0.1:{live.port}/open"
    assert open_["m3u_url"] == f"http://127.0.0.1:{live.port}/open/listen.m3u"
    assert open_["server_url"] == "https://open.example/"
    # Invalid UTF-8 becomes U+FFFD; valid non-ASCII text is written as it is.
    assert "\ufffd" in open_["title"] and open_["title"].startswith("Caf\u00e9 ")
    assert "Caf\u00e9".encode() in body and b"\\u" not in body
    assert hostile["server_name"] == HOSTILE_NAME and hostile["title"] == HOSTILE_TITLE


def test_status_page_escapes_text_and_links_only_web_urls(live):
    status, headers, page = get(live.port, "/status.xsl")
    assert status == 200 and headers["content-type"] == "text/xml; charset=UTF-8"
    assert well_formed(page)
    ns = "*[local-name()='{}']"
    # Every visible mount with its listeners and title; the hidden one is left out.
    headings = xpath(page, f"//{ns.format('h2')}/text()")
    assert "/open" in headings and HOSTILE_MOUNT.replace("&", "&amp;").replace("<", "&lt;") \
        .replace(">", "&gt;") in headings
    assert "/hidden" not in page.decode()
    assert xpath(page, f"count(//{ns.format('script')})") == "0"
    assert xpath(page, f"count(//{ns.format('b')})") == "0"
    text = xpath(page, "string(/)")
    assert HOSTILE_NAME in text and HOSTILE_TITLE in text and "Open title \u00e9" in text
    links = re.findall(r'href="([^"]*)"', xpath(page, f"//{ns.format('a')}/@href"))
    assert f"http://127.0.0.1:{live.port}/open" in links and "https://open.example/" in links
    assert not any(link.lower().startswith("javascript") for link in links)
    assert "javascript:alert(1)" in text  # shown, not linked


def test_status_page_template_changes_show_and_a_missing_or_broken_one_answers_500(live):
    template = live.templates / "icecast-status.html"
    original = template.read_text()
    error = "Error rendering icecast-status.html template"
    try:
        template.write_text(original.replace("<h1>", "<h1>Edited: "))
        wait_until(lambda: b"Edited: " in get(live.port, "/status.xsl")[2],
                   what="the edited template")
        # The page cannot be made: the client hears so (on "/" too), the log says why. A FIFO
        # in the template's place held the worker until a writer came, a device was read
        # without end.
        damages = (lambda: None, lambda: template.write_text("{% if %}"),
                   lambda: os.mkfifo(template), lambda: template.symlink_to("/dev/zero"))
        for damage in damages:
            errors = live.log_file().count(error)
            template.unlink(missing_ok=True)  # the first damage leaves it missing
            damage()
            for path in ("/status.xsl", "/"):
                status, _, body = get(live.port, path)
                assert (path, status, body) == (path, 500, b"")
            wait_until(lambda: live.log_file().count(error) >= errors + 2, what="the error lines")
    finally:
        template.unlink(missing_ok=True)
        template.write_text(original)
    assert get(live.port, "/status.xsl")[0] == 200


def test_status_page_in_a_browser(live, tmp_path):
    """The page as headless Chromium renders it: every visible mount with its listeners and
    title, hostile text shown as text, and listen links that play."""
    shot = tmp_path / "status.png"
    env = dict(os.environ, NODE_PATH=str(SOURCE_DIR / "build-npm" / "node_modules"))
    run = subprocess.run(["node", str(Path(__file__).with_name("browser_page.js")),
                          live.url("/status.xsl"), str(shot)],
                         capture_output=True, text=True, timeout=180, env=env)
    if run.returncode == 3:
        pytest.skip("Chromium cannot start here: " + json.loads(run.stdout)["launch_error"])
    assert run.returncode == 0, run.stderr
    page = json.loads(run.stdout)
    assert page["status"] == 200 and page["parseErrors"] == 0 and page["scripts"] == 0
    assert page["contentType"] == "text/xml"
    assert page["headings"] == ["Mount point /open", f"Mount point {HOSTILE_MOUNT}"]
    text = page["text"]
    for shown in [HOSTILE_NAME, HOSTILE_TITLE, "Open title \u00e9", "Open radio", "Jazz",
                  "javascript:alert(1)", "<i>desc</i>"]:
        assert shown in text, shown
    assert "/hidden" not in text
    assert re.search(r"Listeners\s+3", text) and re.search(r"Listeners\s+1", text)
    listen = [link for link in page["links"] if link["text"].endswith("/open")]
    assert listen and listen[0]["href"] == f"http://127.0.0.1:{live.port}/open"
    assert listen[0]["status"] == 200 and listen[0]["contentType"] == "audio/mpeg"
    assert listen[0]["bytes"] > 0
    assert not any(link["href"].lower().startswith("javascript") for link in page["links"])
    assert shot.read_bytes().startswith(b"\x89PNG")
