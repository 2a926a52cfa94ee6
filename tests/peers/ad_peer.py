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
          the connection stays open (30 s); "slow": as "ok", after a second.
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


def ad_reply(path, earlier):
    _, _, size, etag, mode = path.split("?")[0].split("/")[:5]
    size = int(size)
    fields = [("Content-Type", "audio/mpeg")]
    if etag == "per-request":
        fields.append(("ETag", f'"v{earlier}"'))
    elif etag != "-":
        fields.append(("ETag", urllib.parse.unquote(etag)))
    body = ad_bytes(size)
    if mode != "nolength":
        fields.append(("Content-Length", str(size)))
    if mode in ("short", "stall"):
        body = body[: size // 2]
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
        if self.path.split("?")[0].split("/")[4:5] == ["stall"]:
            time.sleep(30)
        self.close_connection = True


if __name__ == "__main__":
    if "--root" in sys.argv:
        at = sys.argv.index("--root")
        root = sys.argv[at + 1]
        del sys.argv[at:at + 2]
    # Many downloads may start at once; a short backlog would refuse some of them.
    http_peer.ThreadingHTTPServer.request_queue_size = 1024
    http_peer.main(AdHandler)
