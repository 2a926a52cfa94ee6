"""Ads end to end: a preroll before the live stream and a postroll at the listening-time limit
(local files under the web root, and a downloaded postroll on plain and TLS connections), a
preroll named by the listener_add webhook's reply (fetched once over HTTP through a redirect),
midroll breaks from an administrator's ad list and from the midroll webhook's reply (ads
fetched once over HTTP, with their query), ads whose files come late, a listener joining a
running break, ads that come too slowly or are not audio, and lists that are refused.

One server serves every case, each on a mount of its own; every ad list uses ad URLs of its
own (their query differs), so the ad cache and the origin's request log tell the cases apart."""

import json
import os
import re
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse

import pytest

import zorvik
from listener_tools import (ListenerCapture, SourceClient, contiguous_segments, decode_errors,
                            frame_offsets, make_audio, read_head, strip_icy)
from zorvik import SOURCE_DIR, config_xml, mount_xml, wait_until

PASSWORD = "hackme"
METAINT = 16384
RATE = 16000  # 128 kbps


def ad_list(port, *names, durations, tag, titles=None):
    """An ad list of the origin's files; the URLs carry the query token=<tag><index>."""
    ads = []
    for i, name in enumerate(names):
        ad = {"url": f"http://127.0.0.1:{port}/{name}.mp3?token={tag}{i}",
              "duration_msec": durations[i]}
        if titles and titles[i] is not None:
            ad["title"] = titles[i]
        ads.append(ad)
    return json.dumps({"ads": ads})


class World:
    """The media, the ad origin (python's http.server: its log records every request), the
    webhook peer (listener_add and midroll replies, redirects) and the server."""

    def __init__(self, work, started):
        media = work / "media"
        media.mkdir()
        self.live = make_audio(media, "mp3", seconds=20)
        # Lengths of their own, so that their bytes differ.
        self.ads = {name: make_audio(media, "mp3", seconds=s) for name, s in
                    (("pre", 2), ("post", 3), ("mid1", 4), ("mid2", 5))}
        # Another stream, which a source sends once a listener is past its limit.
        self.other = make_audio(media, "mp3", seconds=6)

        origin_root = work / "origin"
        origin_root.mkdir()
        for name, data in self.ads.items():
            (origin_root / f"{name}.mp3").write_bytes(data)
        self.origin_port = zorvik.free_port()
        self.origin = zorvik.Process(["/usr/bin/python3", "-u", "-m", "http.server", "--bind",
                                      "127.0.0.1", str(self.origin_port), "--directory",
                                      str(origin_root)])
        started.append(self.origin)
        wait_until(lambda: subprocess.run(
            ["curl", "-sf", "-o", "/dev/null",
             f"http://127.0.0.1:{self.origin_port}/pre.mp3?probe"]).returncode == 0,
            what="the ad origin")
        # The same files, each answered after a delay its URL names (/file/<ms>/<name>).
        self.slow = zorvik.Process(["/usr/bin/python3", SOURCE_DIR / "tests/peers/ad_peer.py",
                                    "--record", work / "slow.jsonl", "--root", origin_root])
        started.append(self.slow)
        self.slow_port = int(self.slow.wait_for("PORT").split()[1])
        self.slow_record = work / "slow.jsonl"
        # Ads of the same peer that drip (1 KB/s) or are not audio (see ad_peer.py).
        self.peer_url = lambda kind, name: (f"http://127.0.0.1:{self.slow_port}/ad/300000/-/"
                                            f"{kind}/{name}?token=secret-{name}")

        self.hook_record = work / "hook.jsonl"
        marker_list = ad_list(self.origin_port, "mid1", durations=[3000], tag="secret-marker-")
        self.hook = zorvik.Process(["/usr/bin/python3", SOURCE_DIR / "tests/peers/auth_peer.py",
                                    "--record", self.hook_record, "--reply-body", marker_list])
        started.append(self.hook)
        self.hook_port = int(self.hook.wait_for("PORT").split()[1])

        certs = work / "certs"
        certs.mkdir()
        cert, key = certs / "server.crt", certs / "server.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                       check=True, capture_output=True)
        self.tls_port = zorvik.free_port()
        tls_files = (f"<ssl-certificate>{cert}</ssl-certificate>"
                     f"<ssl-private-key>{key}</ssl-private-key></paths>")
        tls_socket = (f"<listen-socket><bind-address>127.0.0.1</bind-address>"
                      f"<port>{self.tls_port}</port><tls>1</tls></listen-socket></icecast>")

        webroot = work / "web"
        (webroot / "ads").mkdir(parents=True)
        for name, data in self.ads.items():
            (webroot / "ads" / f"{name}.mp3").write_bytes(data)
        (work / "outside.mp3").write_bytes(self.ads["pre"])
        logdir = work / "logs"
        (logdir / "adcache").mkdir(parents=True)  # the ad cache never makes its own directory
        own = {"username": "source", "password": PASSWORD}
        listener_add = (f'<authentication type="url"><option name="listener_add" '
                        f'value="http://127.0.0.1:{self.hook_port}/table/hook"/></authentication>')
        mounts = [
            mount_xml("/live", **own, preroll="ads/pre.mp3", postroll="ads/post.mp3",
                      max_listener_duration=4),
            mount_xml("/outside", **own, preroll="../outside.mp3"),
            mount_xml("/rooted", **own, preroll="/ads/pre.mp3"),
            mount_xml("/list", **own),
            mount_xml("/refused", **own),
            mount_xml("/refused-hook", **own, midroll_webhook=(
                f"http://127.0.0.1:{self.hook_port}/echo/midroll?body="
                + urllib.parse.quote(json.dumps({"ads": [
                    {"url": f"http://127.0.0.1:{self.origin_port}/mid1.mp3?token="
                            "secret-refused-hook0", "duration_msec": 1000},
                    {"url": "file:///etc/passwd", "duration_msec": 1000}]})))),
            mount_xml("/marker", **own,
                      midroll_webhook=f"http://127.0.0.1:{self.hook_port}/body/midroll"),
            mount_xml("/join", **own),
            mount_xml("/hooked", **own, extra=listener_add),
            mount_xml("/timed", **own, max_listener_duration=3,
                      postroll=f"http://127.0.0.1:{self.origin_port}/post.mp3?token=secret-timed"),
            mount_xml("/late-within", **own),
            mount_xml("/late-passed", **own),
            mount_xml("/final", **own),
            mount_xml("/long", **own),
            mount_xml("/drip-pre", **own, preroll=self.peer_url("drip", "drip-pre")),
            mount_xml("/drip-post", **own, max_listener_duration=2,
                      postroll=self.peer_url("drip", "drip-post")),
            mount_xml("/slow-post", **own, max_listener_duration=2,
                      postroll=f"http://127.0.0.1:{self.slow_port}/file/1000/post.mp3"
                               "?token=secret-slow-post"),
            mount_xml("/drip-mid", **own),
            mount_xml("/noise-pre", **own, preroll=self.peer_url("ok", "noise-pre")),
            mount_xml("/html-pre", **own, preroll=self.peer_url("html", "html-pre")),
            mount_xml("/not-audio", **own),
            mount_xml("/replaced", **own),
        ]
        self.server = zorvik.ZorvikServer(
            work / "server", env=dict(os.environ),
            xml=lambda port: config_xml(port, logdir, webroot=webroot, mounts=mounts)
            .replace("</paths>", tls_files, 1).replace("</icecast>", tls_socket, 1))
        started.append(self.server)
        self.server.wait_for(f"Listening on 127.0.0.1:{self.tls_port}")
        self.server.logdir = logdir
        self.sources = {}
        for mount in ("/live", "/outside", "/rooted", "/list", "/refused", "/refused-hook",
                      "/marker", "/join", "/hooked", "/timed", "/late-within", "/late-passed",
                      "/final", "/long", "/drip-pre", "/drip-post", "/slow-post", "/drip-mid",
                      "/noise-pre", "/html-pre", "/not-audio", "/replaced"):
            self.sources[mount] = SourceClient(self.server.port, mount, self.live, "audio/mpeg",
                                               rate=RATE, loop=True, burst=64000)
            started.append(self.sources[mount].connect().start())

    def origin_hits(self, name, tag):
        """Requests of the origin for the ad file with this query tag (the query shows)."""
        return self.origin.output().count(f'"GET /{name}.mp3?token={tag}')

    def hook_targets(self):
        return self.targets(self.hook_record)

    def slow_targets(self):
        return self.targets(self.slow_record)

    @staticmethod
    def targets(record):
        if not record.exists():
            return []
        return [json.loads(line)["target"] for line in record.read_text().splitlines() if line]

    def log_count(self, text):
        return self.server.log_file().count(text)

    def wait_log_count(self, text, count, timeout=30):
        wait_until(lambda: self.log_count(text) >= count, timeout=timeout,
                   what=f"{count} lines with {text!r}")

    def manage(self, mount, form):
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                              f"source:{PASSWORD}", "--data", form,
                              self.server.url(f"{mount}/manage")],
                             capture_output=True, timeout=30)
        return int(out.stdout or 0)

    def midroll(self, mount, body):
        return self.manage(mount, "action=midroll&json=" + urllib.parse.quote(body))


class TimedCapture(ListenerCapture):
    """A listener (plain or TLS, without titles) that notes when each piece arrives."""

    def __init__(self, port, path, tls=False):
        sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            sock = context.wrap_socket(sock)
        self.sock = sock
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        self.status, self.headers, body = read_head(sock)
        self.body = bytearray(body)
        self.arrivals = [(time.monotonic(), len(body))]  # (time, bytes so far)
        self._stop = threading.Event()
        self.closed = False
        self._thread = None

    def _run(self):
        self.sock.settimeout(0.5)
        while not self._stop.is_set():
            try:
                part = self.sock.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (OSError, ssl.SSLError):
                break
            if not part:
                break
            self.body += part
            self.arrivals.append((time.monotonic(), len(self.body)))
        self.closed = True

    def lead(self, at, before=True):
        """Seconds of audio a player that started at the first byte still had in hand at
        time `at`: what had arrived (before `at`) less the time played since."""
        first = self.arrivals[0][0]
        got = 0
        for t, total in self.arrivals:
            if t > at or (before and t == at):
                break
            got = total
        return got / RATE - (at - first)

    def shortest_lead(self, since, until):
        """The least lead just before every arrival between the two times, and at the end."""
        times = [t for t, _ in self.arrivals if since < t <= until] + [until]
        return min(self.lead(t) for t in times)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    work = tmp_path_factory.mktemp("ads")
    started = []
    try:
        yield World(work, started)
    finally:
        zorvik.stop_all(started)


RESUMED = "Scheduled end of ad playback reached, waking and resuming stream."


def test_preroll_then_live_then_postroll_at_the_time_limit(world, tmp_path):
    ads = world.ads
    listener = ListenerCapture(world.server.port, "/live", icy=True).start()
    refused = ListenerCapture(world.server.port, "/outside").start()
    wait_until(lambda: listener.closed, timeout=30, what="the listener's end")
    wait_until(lambda: refused.closed, what="the refused preroll's close")
    assert listener.headers["icy-metaint"] == str(METAINT)
    audio, titles = strip_icy(bytes(listener.stop()), METAINT)
    assert refused.stop() == b""  # a preroll outside the web root closes the listener
    # The preroll whole and first, the postroll whole and last, live audio between.
    assert audio.startswith(ads["pre"])
    assert audio.endswith(ads["post"])
    middle = audio[len(ads["pre"]):len(audio) - len(ads["post"])]
    assert len(middle) > RATE  # about four seconds of the live stream
    assert len(contiguous_segments(world.live, middle)) == 1
    assert decode_errors(tmp_path, "listener.mp3", audio) == ""


def test_a_preroll_path_from_the_web_root_plays(world):
    """A local ad path that begins with "/" names a file under the web root, not one under the
    file system's root."""
    listener = ListenerCapture(world.server.port, "/rooted").start()
    assert listener.wait_bytes(len(world.ads["pre"]) + RATE), "the listener was closed"
    assert listener.stop().startswith(world.ads["pre"])


def test_preroll_from_the_listener_add_reply_plays_before_live_audio(world, tmp_path):
    ads = world.ads
    # The reply names a URL of the webhook peer that redirects to the origin; the ad is
    # fetched once for both listeners, with its query.
    origin_url = f"http://127.0.0.1:{world.origin_port}/pre.mp3?token=secret-hooked"
    ad_url = (f"http://127.0.0.1:{world.hook_port}/goto/preroll?to="
              + urllib.parse.quote(origin_url, safe=""))
    path = "/hooked?answer=preroll&ad=" + urllib.parse.quote(ad_url, safe="")
    listeners = [ListenerCapture(world.server.port, path + f"&n={n}", icy=True).start()
                 for n in range(2)]
    for listener in listeners:
        assert " 200 " in listener.status
        assert listener.wait_bytes(len(ads["pre"]) + 2 * RATE)
    for n, listener in enumerate(listeners):
        audio, _ = strip_icy(bytes(listener.stop()), METAINT)
        assert audio.startswith(ads["pre"])
        rest = audio[len(ads["pre"]):]
        assert len(rest) > RATE
        assert len(contiguous_segments(world.live, rest)) == 1
        assert decode_errors(tmp_path, f"hooked{n}.mp3", audio) == ""
    assert world.origin_hits("pre", "secret-hooked") == 1
    assert world.hook_targets().count("/goto/preroll?to=" + urllib.parse.quote(origin_url,
                                                                                safe="")) == 1
    # Logged without the query.
    assert (f"AdManager: New ad, downloading: http://127.0.0.1:{world.hook_port}/goto/preroll "
            "(etag ") in world.server.log_file()


def test_midroll_from_an_ad_list_plays_every_ad_then_live(world, tmp_path):
    ads = world.ads
    first = ListenerCapture(world.server.port, "/list", icy=True).start()
    second = ListenerCapture(world.server.port, "/list", icy=True).start()
    assert first.wait_bytes(2 * METAINT) and second.wait_bytes(2 * METAINT)
    resumed = world.log_count(RESUMED)
    body = ad_list(world.origin_port, "mid1", "mid2", durations=[2500, 2500],
                   titles=["Ad one", None], tag="secret-list-")
    assert world.midroll("/list", body) == 200
    # Both ads, then at least two seconds of live audio again.
    world.wait_log_count(RESUMED, resumed + 2)
    start = len(first.body)
    assert first.wait_bytes(start + 2 * RATE) and second.wait_bytes(start + 2 * RATE)
    for capture in (first, second):
        audio, titles = strip_icy(bytes(capture.stop()), METAINT)
        # Each ad whole; they play back to back in the order their files became ready
        # (here at once, so usually the list's), with no live audio between them.
        spans = sorted((audio.find(ads[n]), len(ads[n])) for n in ("mid1", "mid2"))
        assert spans[0][0] > 0
        assert spans[0][0] + spans[0][1] == spans[1][0]
        after = audio[spans[1][0] + spans[1][1]:]
        assert len(contiguous_segments(world.live, after)) == 1
        assert "Ad one" in titles
        assert decode_errors(tmp_path, "midroll.mp3", audio) == ""
    # One download per ad however many listeners, the query sent upstream; the log names
    # URLs without their queries.
    assert world.origin_hits("mid1", "secret-list-0") == 1
    assert world.origin_hits("mid2", "secret-list-1") == 1
    assert "secret" not in world.server.log_file()
    assert "/list: Parsing ads: 2 ads: http://127.0.0.1:" in world.server.log_file()


def test_a_listener_joining_mid_break_starts_inside_the_playing_ad_on_a_frame(world, tmp_path):
    ads = world.ads
    slots = [("mid1", 0, 1000), ("mid2", 1000, 4000)]  # name, offset, duration (ms)
    first = ListenerCapture(world.server.port, "/join").start()
    assert first.wait_bytes(METAINT)
    resumed = world.log_count(RESUMED)
    joined = world.log_count("Current playback offset: ")
    ready = world.log_count("insertAd - duration: 4000 msec, offset: 1000 msec")
    body = ad_list(world.origin_port, *(s[0] for s in slots),
                   durations=[s[2] for s in slots], tag="secret-join-")
    assert world.midroll("/join", body) == 200
    # The break began before the answer came; the second slot starts a second later.
    # Waiting for the server's own schedule (its slots are times), not for an event.
    second_slot = time.monotonic() + slots[1][1] / 1000 + 0.1
    world.wait_log_count("insertAd - duration: 4000 msec, offset: 1000 msec", ready + 1)
    wait_until(lambda: time.monotonic() >= second_slot, what="the second ad's slot")
    joiner = ListenerCapture(world.server.port, "/join").start()
    world.wait_log_count("Current playback offset: ", joined + 1)
    world.wait_log_count(RESUMED, resumed + 2)
    start = len(joiner.body)
    assert joiner.wait_bytes(start + RATE)
    audio = joiner.stop()
    first.stop()

    log = world.server.log_file()
    elapsed = int(re.findall(r"Current playback offset: (\d+) \(msec\)", log)[joined])
    playing = [s for s in slots if s[1] <= elapsed < s[1] + s[2]]
    assert playing, f"joined at {elapsed} ms, after the break"
    ad = ads[playing[0][0]]
    seek = int(re.findall(r"New listener during ad break - seeking ad to file offset (\d+)",
                          log)[-1])
    # From the frame at (or after) the proportional point of the ad, to its end.
    assert seek in frame_offsets("mp3", ad)
    proportional = (elapsed - playing[0][1]) / playing[0][2] * len(ad)
    assert proportional - 1 <= seek < proportional + 2048
    assert audio.startswith(ad[seek:])
    rest = audio[len(ad) - seek:]
    later = [ads[s[0]] for s in slots if s[1] > playing[0][1]]
    for following in later:
        assert rest.startswith(following)
        rest = rest[len(following):]
    for earlier in (s[0] for s in slots if s[1] < playing[0][1]):
        assert ads[earlier][:4096] not in audio
    assert len(contiguous_segments(world.live, rest)) == 1
    assert decode_errors(tmp_path, "joiner.mp3", audio) == ""


FILE_URL = '"url" is not an http or https URL: file:///etc/passwd'
BAD_PORT = '"url" has no port from 1 to 65535: Http://127.0.0.1:99999/ad.mp3'


@pytest.mark.parametrize("mount, second, error", [
    ("/refused", {"duration_msec": "1000"}, '"duration_msec" missing or not a usable number'),
    ("/refused", {"url": "file:///etc/passwd"}, FILE_URL),
    ("/refused", {"url": "Http://127.0.0.1:99999/ad.mp3"}, BAD_PORT),
    ("/refused-hook", None, FILE_URL),  # the midroll webhook answers with such a list
], ids=["duration-as-text", "file-url", "port-out-of-range", "file-url-from-the-webhook"])
def test_a_refused_list_starts_no_break(world, mount, second, error):
    """One bad element refuses the whole list: the manage action answers 400, the log says
    why, and not even the good first ad is fetched."""
    ads = world.ads
    listener = ListenerCapture(world.server.port, mount).start()
    assert listener.wait_bytes(METAINT)
    refused = f"{mount}: Midroll response parse error. ad 2: {error}"
    errors = world.log_count(refused)
    if second is None:
        tag = "secret-refused-hook"
        params = urllib.parse.urlencode({"mode": "updinfo", "mount": mount, "song": "VMAD1000"})
        subprocess.run(["curl", "-sf", "-o", "/dev/null", "-u", f"source:{PASSWORD}",
                        world.server.url("/admin/metadata?" + params)], check=True, timeout=30)
    else:
        tag = "secret-refused-" + second.get("url", "text")[:4]
        bad = json.dumps({"ads": [
            {"url": f"http://127.0.0.1:{world.origin_port}/mid1.mp3?token={tag}0",
             "duration_msec": 1000},
            {"url": f"http://127.0.0.1:{world.origin_port}/mid2.mp3?token={tag}1",
             "duration_msec": 1000} | second]})
        assert world.midroll(mount, bad) == 400
    world.wait_log_count(refused, errors + 1)
    start = len(listener.body)
    assert listener.wait_bytes(start + 2 * RATE)
    audio = bytes(listener.stop())
    assert ads["mid1"][:4096] not in audio
    assert len(contiguous_segments(world.live, audio)) == 1
    assert world.origin_hits("mid1", tag) == 0


def test_title_marker_asks_the_webhook_and_plays_its_ads(world, tmp_path):
    ads = world.ads
    listener = ListenerCapture(world.server.port, "/marker", icy=True).start()
    assert listener.wait_bytes(METAINT)
    resumed = world.log_count(RESUMED)
    params = urllib.parse.urlencode({"mode": "updinfo", "mount": "/marker",
                                     "song": "VMAD3000"})
    subprocess.run(["curl", "-sf", "-o", "/dev/null", "-u", f"source:{PASSWORD}",
                    world.server.url("/admin/metadata?" + params)], check=True, timeout=30)
    world.wait_log_count(RESUMED, resumed + 1)
    start = len(listener.body)
    assert listener.wait_bytes(start + RATE)
    audio, _ = strip_icy(bytes(listener.stop()), METAINT)
    assert audio.find(ads["mid1"]) > 0
    assert decode_errors(tmp_path, "marker.mp3", audio) == ""
    assert world.origin_hits("mid1", "secret-marker-0") == 1


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_downloaded_postroll_plays_at_the_time_limit_then_the_listener_is_closed(world, tls):
    # The postroll is armed while a write of live audio is in flight (TLS writes always
    # complete later): its start waits for that write, then the file plays and the
    # listener is closed.
    port = world.tls_port if tls else world.server.port
    listener = TimedCapture(port, "/timed", tls=tls).start()
    assert " 200 " in listener.status
    wait_until(lambda: listener.closed, timeout=30, what="the listener's end at its limit")
    audio = listener.stop()
    post = world.ads["post"]
    assert audio.endswith(post)
    live = audio[:len(audio) - len(post)]
    assert len(live) > 2 * RATE
    assert len(contiguous_segments(world.live, live)) == 1


SKIPPED = "ended before the ad was ready, skipping it"


@pytest.mark.parametrize("mount, slots, played", [
    # name, download delay, slot length (ms): the first ad's file comes 3 s late.
    ("/late-within", [("mid1", 3000, 5000), ("mid2", 0, 5000)], ["mid1", "mid2"]),
    ("/late-passed", [("mid1", 3000, 2000), ("mid2", 0, 5000)], ["mid2"]),
])
def test_an_ad_whose_file_comes_late_waits_on_live_audio_and_keeps_slot_order(
        world, tmp_path, mount, slots, played):
    ads = world.ads
    listener = TimedCapture(world.server.port, mount).start()
    assert listener.wait_bytes(4 * METAINT)
    resumed = world.log_count(RESUMED)
    skipped = world.log_count(SKIPPED)
    body = json.dumps({"ads": [
        {"url": f"http://127.0.0.1:{world.slow_port}/file/{delay}/{name}.mp3?token={mount}{i}",
         "duration_msec": length} for i, (name, delay, length) in enumerate(slots)]})
    posted = time.monotonic()
    assert world.midroll(mount, body) == 200
    world.wait_log_count(RESUMED, resumed + 1)
    start = len(listener.body)
    assert listener.wait_bytes(start + 2 * RATE)
    ended = time.monotonic()
    audio = listener.stop()

    # Live audio goes on until a ready ad's slot starts: a player never runs dry for more
    # than a second (the late ad's slot is not spent in silence).
    assert listener.shortest_lead(posted, ended) >= listener.lead(posted, before=False) - 1.0
    # The ads in the order of their slots, back to back, live audio before and after; an
    # ad whose slot passed before its file came is not played.
    at = audio.find(ads[played[0]])
    assert at > 0
    assert len(contiguous_segments(world.live, audio[:at])) == 1
    for name in played:
        assert audio[at:at + len(ads[name])] == ads[name], f"{name} at {at}"
        at += len(ads[name])
    assert len(contiguous_segments(world.live, audio[at:])) == 1
    for name, _, _ in slots:
        if name not in played:
            assert ads[name][:4096] not in audio
    assert world.log_count(SKIPPED) - skipped == len(slots) - len(played)
    assert decode_errors(tmp_path, "late.mp3", audio) == ""


def test_the_final_ad_is_logged_once_per_listener(world):
    listeners = [ListenerCapture(world.server.port, "/final").start() for _ in range(2)]
    for listener in listeners:
        assert listener.wait_bytes(METAINT)
    resumed = world.log_count(RESUMED)
    final = world.log_count("Final ad in the queue")
    # A short ad in a longer slot: the listeners wait for the slot's end over many visits.
    body = ad_list(world.origin_port, "pre", durations=[3000], tag="secret-final-")
    assert world.midroll("/final", body) == 200
    world.wait_log_count(RESUMED, resumed + 2)
    for listener in listeners:
        listener.stop()
    assert world.log_count("Final ad in the queue") - final == 2


def test_a_list_longer_than_a_break_holds_is_refused_naming_its_length(world, tmp_path):
    listener = ListenerCapture(world.server.port, "/long").start()
    assert listener.wait_bytes(METAINT)
    names = ["mid1"] * 2000
    body = ad_list(world.origin_port, *names, durations=[1000] * len(names), tag="secret-long-")
    form = tmp_path / "form"
    form.write_text("action=midroll&json=" + urllib.parse.quote(body))
    assert world.manage("/long", f"@{form}") == 400
    world.wait_log_count("/long: Midroll response parse error. the list has 2000 ads", 1)
    start = len(listener.body)
    assert listener.wait_bytes(start + RATE)
    audio = bytes(listener.stop())
    assert len(contiguous_segments(world.live, audio)) == 1
    assert world.origin_hits("mid1", "secret-long-") == 0


def test_a_list_one_ad_longer_than_a_break_holds_is_answered_as_refused(world):
    names = ["mid1"] * 101
    body = ad_list(world.origin_port, *names, durations=[1000] * len(names), tag="secret-101-")
    assert world.midroll("/long", body) == 400
    world.wait_log_count("/long: Midroll response parse error. the list has 101 ads", 1)
    assert world.origin_hits("mid1", "secret-101-") == 0


# The first bytes of the ad peer's files (ad_peer.py): not audio.
PEER_BYTES = bytes((31 * i + 7) % 256 for i in range(256)) * 4
HTML = b"<html><head><title>Not an ad</title>"


def shown(url):
    """An ad URL as the log shows it: without its query."""
    return url.split("?")[0]


def test_a_preroll_that_drips_gives_way_to_live_audio_for_every_listener(world):
    url = world.peer_url("drip", "drip-pre")
    listeners = [ListenerCapture(world.server.port, "/drip-pre").start() for _ in range(2)]
    for listener in listeners:
        assert listener.wait_bytes(2 * RATE), "the listener heard nothing but the head"
    for listener in listeners:
        audio = bytes(listener.stop())
        assert len(contiguous_segments(world.live, audio)) == 1
        assert PEER_BYTES[:64] not in audio
    world.wait_log_count(f"/drip-pre: Ad not ready within 3000 ms, going on without it: "
                         f"{shown(url)}", 2)
    assert "secret-drip-pre" not in world.server.log_file()


@pytest.mark.parametrize("mount, played", [("/drip-post", False), ("/slow-post", True)],
                         ids=["drips", "comes-within-the-wait"])
def test_a_postroll_not_ready_at_the_limit_gives_no_live_audio_past_it(world, mount, played):
    """At its limit the listener asks for the postroll, whose file is not ready. From then on
    the source sends another stream: the listener gets none of it, however long the wait.
    It then hears the postroll when it comes within the wait, or is closed without it."""
    source = world.sources[mount]
    token = "secret" + mount.replace("/", "-")
    listener = ListenerCapture(world.server.port, mount).start()
    try:
        wait_until(lambda: any(token in target for target in world.slow_targets()),
                   what="the postroll's request at the limit")
        source.data = world.other
        wait_until(lambda: listener.closed, timeout=30, what="the listener's close")
    finally:
        source.data = world.live
    audio = bytes(listener.stop())
    post = world.ads["post"]
    assert audio.endswith(post) == played
    live = audio[:len(audio) - len(post)] if played else audio
    assert len(live) > RATE
    # Only the stream before the limit: not a byte of the other one.
    assert len(contiguous_segments(world.live, live)) == 1
    if not played:
        assert world.log_count(f"{mount}: Ad not ready within 3000 ms, going on without it: "
                               f"{shown(world.peer_url('drip', 'drip-post'))}") >= 1


def test_a_midroll_ad_that_drips_leaves_live_audio_playing(world):
    listener = ListenerCapture(world.server.port, "/drip-mid").start()
    assert listener.wait_bytes(METAINT)
    body = json.dumps({"ads": [{"url": world.peer_url("drip", "drip-mid"),
                                "duration_msec": 4000}]})
    assert world.midroll("/drip-mid", body) == 200
    start = len(listener.body)
    # Longer than the ad's slot: live audio throughout, nothing of the ad.
    assert listener.wait_bytes(start + 6 * RATE)
    audio = bytes(listener.stop())
    assert len(contiguous_segments(world.live, audio)) == 1
    assert PEER_BYTES[:64] not in audio


@pytest.mark.parametrize("mount, kind, marker", [
    ("/noise-pre", "ok", PEER_BYTES[:64]),
    ("/html-pre", "html", HTML),
], ids=["noise", "html"])
def test_a_preroll_that_is_not_audio_is_refused_naming_its_url(world, mount, kind, marker):
    url = world.peer_url(kind, mount[1:])
    listener = ListenerCapture(world.server.port, mount).start()
    assert listener.wait_bytes(2 * RATE)
    audio = bytes(listener.stop())
    assert marker not in audio
    assert len(contiguous_segments(world.live, audio)) == 1
    world.wait_log_count(f"Ad refused, its file is not audio of the mount's format: {shown(url)}",
                         1)


def test_midroll_ads_that_are_not_audio_are_refused_naming_their_urls(world):
    listener = ListenerCapture(world.server.port, "/not-audio").start()
    assert listener.wait_bytes(METAINT)
    urls = [world.peer_url("ok", "noise-mid"), world.peer_url("html", "html-mid")]
    body = json.dumps({"ads": [{"url": url, "duration_msec": 2000} for url in urls]})
    assert world.midroll("/not-audio", body) == 200
    for url in urls:
        world.wait_log_count(
            f"Ad refused, its file is not audio of the mount's format: {shown(url)}", 1)
    start = len(listener.body)
    assert listener.wait_bytes(start + 5 * RATE)
    audio = bytes(listener.stop())
    assert PEER_BYTES[:64] not in audio and HTML not in audio
    assert len(contiguous_segments(world.live, audio)) == 1


def test_a_new_break_replaces_the_one_running(world, tmp_path):
    """A listener that joins after a second list has started a new break hears that list's
    ad, not the first list's, although both slots start at the same offset."""
    ads = world.ads
    present = ListenerCapture(world.server.port, "/replaced").start()
    assert present.wait_bytes(METAINT)
    for name, duration, tag in (("mid1", 9000, "secret-first-"), ("mid2", 9500, "secret-second-")):
        inserted = world.log_count(f"insertAd - duration: {duration} msec, offset: 0 msec")
        body = ad_list(world.origin_port, name, durations=[duration], tag=tag)
        assert world.midroll("/replaced", body) == 200
        world.wait_log_count(f"insertAd - duration: {duration} msec, offset: 0 msec",
                             inserted + 1)
    joined = world.log_count("Current playback offset: ")
    resumed = world.log_count(RESUMED)
    joiner = ListenerCapture(world.server.port, "/replaced").start()
    world.wait_log_count("Current playback offset: ", joined + 1)
    world.wait_log_count(RESUMED, resumed + 2)
    start = len(joiner.body)
    assert joiner.wait_bytes(start + RATE)
    audio = bytes(joiner.stop())
    present.stop()
    assert ads["mid2"][-4096:] in audio
    assert ads["mid1"][-4096:] not in audio
    assert decode_errors(tmp_path, "replaced.mp3", audio) == ""
