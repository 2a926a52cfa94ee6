"""Ads end to end: a preroll before the live stream and a postroll at the listening-time limit
(local files under the web root), midroll breaks from an administrator's ad list and from the
midroll webhook's reply (ads fetched once over HTTP), and lists that are refused."""

import base64
import json
import subprocess
import time
import urllib.parse

import pytest

from listener_tools import (ListenerCapture, SourceClient, contiguous_segments, decode_errors,
                            make_audio, strip_icy)
from zorvik import config_xml, free_port, mount_xml, wait_until

PASSWORD = "hackme"
METAINT = 16384
RATE = 16000  # 128 kbps


@pytest.fixture
def media(tmp_path):
    """Live audio and three ads of their own lengths (so their bytes differ), all MP3."""
    work = tmp_path / "media"
    work.mkdir()
    live = make_audio(work, "mp3", seconds=20)
    ads = {name: make_audio(work, "mp3", seconds=s) for name, s in
           (("pre", 2), ("post", 3), ("mid1", 4), ("mid2", 5))}
    return live, ads


@pytest.fixture
def ad_origin(tmp_path, start_peer, media):
    """A plain HTTP server of the ad files; returns (port, its process: the request log)."""
    root = tmp_path / "origin"
    root.mkdir()
    for name, data in media[1].items():
        (root / f"{name}.mp3").write_bytes(data)
    port = free_port()
    log = start_peer(["/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                      str(port), "--directory", str(root)])
    wait_until(lambda: subprocess.run(["curl", "-sf", "-o", "/dev/null",
                                       f"http://127.0.0.1:{port}/pre.mp3"]).returncode == 0,
               what="the ad origin")
    return port, log


def origin_hits(origin, name):
    return origin.output().count(f'"GET /{name}.mp3')


def ad_server(start_server, tmp_path, media, mounts, extra=""):
    webroot = tmp_path / "web"
    (webroot / "ads").mkdir(parents=True)
    for name, data in media[1].items():
        (webroot / "ads" / f"{name}.mp3").write_bytes(data)
    (tmp_path / "outside.mp3").write_bytes(media[1]["pre"])
    logdir = tmp_path / "logs"
    (logdir / "adcache").mkdir(parents=True)  # the ad cache never makes its own directory
    server = start_server(xml=lambda port: config_xml(port, logdir, webroot=webroot,
                                                      mounts=mounts, extra=extra))
    server.logdir = logdir
    return server


def start_source(server, mount, live):
    return SourceClient(server.port, mount, live, "audio/mpeg", rate=RATE, loop=True,
                        burst=64000).connect().start()


def manage(server, mount, form):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                          f"source:{PASSWORD}", "--data", form,
                          server.url(f"{mount}/manage")], capture_output=True, timeout=30)
    return int(out.stdout or 0)


def ad_list(port, *names, durations=None, titles=None):
    ads = []
    for i, name in enumerate(names):
        ad = {"url": f"http://127.0.0.1:{port}/{name}.mp3?token=secret{i}",
              "duration_msec": (durations or [2000] * len(names))[i]}
        if titles and titles[i] is not None:
            ad["title"] = titles[i]
        ads.append(ad)
    return json.dumps({"ads": ads})


def test_preroll_then_live_then_postroll_at_the_time_limit(start_server, tmp_path, media):
    live, ads = media
    server = ad_server(start_server, tmp_path, media, [
        mount_xml("/live", username="source", password=PASSWORD, preroll="ads/pre.mp3", postroll="ads/post.mp3",
                  max_listener_duration=4),
        mount_xml("/outside", username="source", password=PASSWORD, preroll="../outside.mp3"),
    ])
    source = start_source(server, "/live", live)
    other = start_source(server, "/outside", live)
    try:
        listener = ListenerCapture(server.port, "/live", icy=True).start()
        refused = ListenerCapture(server.port, "/outside").start()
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
        assert len(contiguous_segments(live, middle)) == 1
        assert decode_errors(tmp_path, "listener.mp3", audio) == ""
    finally:
        source.stop()
        other.stop()


def test_midroll_from_an_ad_list_plays_every_ad_then_live(start_server, tmp_path, media,
                                                          ad_origin):
    live, ads = media
    port, log = ad_origin
    server = ad_server(start_server, tmp_path, media, [mount_xml("/live", username="source", password=PASSWORD)])
    source = start_source(server, "/live", live)
    try:
        first = ListenerCapture(server.port, "/live", icy=True).start()
        second = ListenerCapture(server.port, "/live", icy=True).start()
        assert first.wait_bytes(2 * METAINT) and second.wait_bytes(2 * METAINT)
        body = ad_list(port, "mid1", "mid2", durations=[2500, 2500], titles=["Ad one", None])
        assert manage(server, "/live", "action=midroll&json=" + urllib.parse.quote(body)) == 200
        # Both ads, then at least two seconds of live audio again.
        wait_until(lambda: server.log_file().count("waking and resuming stream") >= 2,
                   timeout=30, what="the end of the break")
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
            assert len(contiguous_segments(live, after)) == 1
            assert "Ad one" in titles
            assert decode_errors(tmp_path, "midroll.mp3", audio) == ""
        # One download per ad however many listeners; the log names URLs without queries.
        assert origin_hits(log, "mid1") == 1 and origin_hits(log, "mid2") == 1
        assert "secret" not in server.log_file()
        assert "/live: Parsing ads: 2 ads: http://127.0.0.1:" in server.log_file()
    finally:
        source.stop()


def test_a_refused_list_starts_no_break(start_server, tmp_path, media, ad_origin):
    live, ads = media
    port, log = ad_origin
    server = ad_server(start_server, tmp_path, media, [mount_xml("/live", username="source", password=PASSWORD)])
    source = start_source(server, "/live", live)
    try:
        listener = ListenerCapture(server.port, "/live").start()
        assert listener.wait_bytes(METAINT)
        bad = json.dumps({"ads": [{"url": f"http://127.0.0.1:{port}/mid1.mp3",
                                   "duration_msec": 1000},
                                  {"url": f"http://127.0.0.1:{port}/mid2.mp3",
                                   "duration_msec": "1000"}]})
        assert manage(server, "/live", "action=midroll&json=" + urllib.parse.quote(bad)) == 200
        wait_until(lambda: "Midroll response parse error." in server.log_file(),
                   what="the parse error")
        start = len(listener.body)
        assert listener.wait_bytes(start + 2 * RATE)
        audio = bytes(listener.stop())
        assert ads["mid1"][:4096] not in audio
        assert len(contiguous_segments(live, audio)) == 1
        assert origin_hits(log, "mid1") == 0
    finally:
        source.stop()


def test_title_marker_asks_the_webhook_and_plays_its_ads(start_server, tmp_path, media,
                                                         ad_origin, http_peer):
    live, ads = media
    port, _ = ad_origin
    reply = ad_list(port, "mid1", durations=[3000])
    hook, hook_port, records = http_peer("--reply-body", reply)
    server = ad_server(start_server, tmp_path, media, [
        mount_xml("/live", username="source", password=PASSWORD, midroll_webhook=f"http://127.0.0.1:{hook_port}/body/midroll")])
    source = start_source(server, "/live", live)
    try:
        listener = ListenerCapture(server.port, "/live", icy=True).start()
        assert listener.wait_bytes(METAINT)
        auth = base64.b64encode(f"source:{PASSWORD}".encode()).decode()
        params = urllib.parse.urlencode({"mode": "updinfo", "mount": "/live",
                                         "song": "VMAD3000"})
        subprocess.run(["curl", "-sf", "-o", "/dev/null", "-H", f"Authorization: Basic {auth}",
                        server.url("/admin/metadata?" + params)], check=True, timeout=30)
        wait_until(lambda: "waking and resuming stream" in server.log_file(), timeout=30,
                   what="the end of the break")
        start = len(listener.body)
        assert listener.wait_bytes(start + RATE)
        audio, _ = strip_icy(bytes(listener.stop()), METAINT)
        at = audio.find(ads["mid1"])
        assert at > 0
        assert decode_errors(tmp_path, "marker.mp3", audio) == ""
    finally:
        source.stop()
