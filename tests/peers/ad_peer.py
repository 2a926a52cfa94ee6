#!/usr/bin/python3
"""Ad files for tests of the ad cache, served by the recording peer of http_peer.py (same
options, same record file, "PORT <n>" once it listens).

GET /ad/<size>/<etag>/<mode>/<name> answers an ad file of <size> bytes whose byte i is
(31 * i + 7) mod 256:
  <etag>  "-" for no ETag field; "per-request" for '"v<n>"', n the number of earlier requests
          of the same path; anything else is percent-decoded and sent as it is.
  <mode>  "ok": Content-Length and the whole body; "nolength": the body until the connection
          closes; "short": the Content-Length of <size> bytes but half the body, then close;
          "stall": the Content-Length of <size> bytes and half the body, then nothing while
          the connection stays open (30 s); "slow": as "ok", after a second; "drip": the
          Content-Length of <size> bytes, then the body 1024 bytes a second for as long as the
          connection stays open; "html": an HTML page of <size> bytes (text/html) with its
          Content-Length; "open": as "ok", then the connection stays open until the client
          closes it; "extra": as "open", with 20 MB more after the body.
<name> is free, so that each test has paths (and records) of its own.

GET /moved/<path> answers 302 with the Location of this peer's <path> (query kept).

GET /file/<delay>/<name> answers, after <delay> milliseconds, the file <name> of the directory
given with --root (its Content-Length, no ETag), or 404.
"""

import os
import sys
import threading
import time
import urllib.parse

import http_peer

root = None

requests_per_path = {}
requests_lock = threading.Lock()


def ad_bytes(size):
    pattern = bytes((31 * i + 7) % 256 for i in range(256))
    return (pattern * (size // 256 + 1))[:size]


def html_bytes(size):
    page = b"<html><head><title>Not an ad</title></head><body><p>Hello</p></body></html>\n"
    return (page * (size // len(page) + 1))[:size]


def ad_reply(path, earlier):
    _, _, size, etag, mode = path.split("?")[0].split("/")[:5]
    size = int(size)
    fields = [("Content-Type", "text/html" if mode == "html" else "audio/mpeg")]
    if etag == "per-request":
        fields.append(("ETag", f'"v{earlier}"'))
    elif etag != "-":
        fields.append(("ETag", urllib.parse.unquote(etag)))
    body = html_bytes(size) if mode == "html" else ad_bytes(size)
    if mode != "nolength":
        fields.append(("Content-Length", str(size)))
    if mode in ("short", "stall"):
        body = body[: size // 2]
    if mode == "drip":
        body = b""
    if mode == "slow":
        time.sleep(1)
    return http_peer.head("HTTP/1.0 200 OK", fields) + body


def file_reply(path):
    _, _, delay, name = path.split("?")[0].split("/")[:4]
    time.sleep(int(delay) / 1000)
    try:
        with open(os.path.join(root, os.path.basename(name)), "rb") as f:
            body = f.read()
    except (OSError, TypeError):
        return http_peer.fixed("HTTP/1.0 404 Not Found", "")
    return http_peer.head("HTTP/1.0 200 OK", [("Content-Type", "audio/mpeg"),
                                              ("Content-Length", str(len(body)))]) + body


class AdHandler(http_peer.Handler):
    def do_GET(self):
        self.record(b"")
        with requests_lock:
            earlier = requests_per_path.get(self.path, 0)
            requests_per_path[self.path] = earlier + 1
        if self.path.startswith("/moved/"):
            reply = http_peer.redirect(http_peer.own_url(self, self.path[len("/moved"):]))
        elif self.path.startswith("/file/"):
            reply = file_reply(self.path)
        else:
            reply = ad_reply(self.path, earlier)
        self.wfile.write(reply)
        self.wfile.flush()
        mode = self.path.split("?")[0].split("/")[4:5]
        if mode == ["stall"]:
            time.sleep(30)
        elif mode == ["drip"]:
            self.drip(ad_bytes(int(self.path.split("/")[2])))
        elif mode in (["open"], ["extra"]):
            http_peer.then_hold(b"", more=20 * 1024 * 1024 if mode == ["extra"] else 0)(self)
        self.close_connection = True

    def drip(self, body):
        """1024 bytes a second until the body is out or the client has gone."""
        try:
            for at in range(0, len(body), 1024):
                self.wfile.write(body[at:at + 1024])
                self.wfile.flush()
                time.sleep(1)
        except OSError:
            pass


if __name__ == "__main__":
    if "--root" in sys.argv:
        at = sys.argv.index("--root")
        root = sys.argv[at + 1]
        del sys.argv[at:at + 2]
    # Many downloads may start at once; a short backlog would refuse some of them.
    http_peer.ThreadingHTTPServer.request_queue_size = 1024
    http_peer.main(AdHandler)
