#!/usr/bin/python3
"""An origin for tests of the proxy cache. Every GET is answered from knobs in its query, and
its path (without the query, unless --full-paths) is appended as one line to the record file
before the answer goes out, so a test counts the requests a path received. Prints "PORT <n>"
once it listens.

Knobs may also be given as parameters of a path segment ("/live;size=5000;cc=max-age=30/..."),
so that they survive when a relaying server builds the path itself; the query wins.

With --hls it stands for an HLS origin: a path ending in "hls.m3u8" answers (unless a body is
given) a media playlist of three segments "segment_100_<n>.aac" in the HLS directory of the
mount (/hls/<mount>/) on this origin, typed audio/mpegurl; paths outside /hls/ that are not
playlists (a relay's stream request) answer 404.

Knobs, all optional:
  size=N     body of N bytes, byte i being (31 * i + 7) mod 256 (default 1000)
  body=TEXT  this text as the body instead
  type=T     the Content-Type field (default audio/aac); "-" for none
  length=L   the Content-Length field: "-" for none, else sent as given (default: the body size)
  send=M     only the first M bytes of the body, then the connection closes
  hold=N     N bytes more after the body, then the connection stays open until the client
             closes it
  cc=V       a Cache-Control field
  delay=MS   wait this long before answering
  status=S   the status code (default 200)
"""

import argparse
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import http_peer


def pattern(size):
    return bytes((31 * i + 7) % 256 for i in range(size))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urlsplit(self.path)
        knobs = {}
        for segment in url.path.split("/"):
            for param in segment.split(";")[1:]:
                name, _, value = param.partition("=")
                knobs[name] = value
        knobs.update({k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()})
        with self.server.record_lock:
            with open(self.server.record_path, "a") as f:
                f.write((self.path if self.server.full_paths else url.path) + "\n")
        time.sleep(int(knobs.get("delay", "0")) / 1000)
        body = knobs["body"].encode() if "body" in knobs else pattern(int(knobs.get("size", "1000")))
        if self.server.hls and "body" not in knobs:
            if url.path.endswith("hls.m3u8"):
                knobs.setdefault("type", "audio/mpegurl; charset=UTF-8")
                body = self.playlist(url.path[: -len("/hls.m3u8")]).encode()
            elif not url.path.startswith("/hls/"):
                knobs.setdefault("status", "404")
        status = int(knobs.get("status", "200"))
        head = f"HTTP/1.0 {status} {'OK' if status == 200 else 'Not Found'}\r\n"
        if knobs.get("type", "audio/aac") != "-":
            head += f"Content-Type: {knobs.get('type', 'audio/aac')}\r\n"
        length = knobs.get("length", str(len(body)))
        if length != "-":
            head += f"Content-Length: {length}\r\n"
        if "cc" in knobs:
            head += f"Cache-Control: {knobs['cc']}\r\n"
        if "send" in knobs:
            body = body[: int(knobs["send"])]
        reply = head.encode() + b"\r\n" + body
        if "hold" in knobs:
            http_peer.then_hold(reply, more=int(knobs["hold"]))(self)
        else:
            self.wfile.write(reply)
            self.wfile.flush()
        self.close_connection = True

    def playlist(self, mount):
        base = f"http://127.0.0.1:{self.server.server_address[1]}/hls{mount}"
        lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:2",
                 "#EXT-X-MEDIA-SEQUENCE:1"]
        for n in (1, 2, 3):
            lines += ["#EXTINF:2.0,", f"{base}/segment_100_{n}.aac?from=origin"]
        return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--full-paths", action="store_true")
    parser.add_argument("--hls", action="store_true")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.record_path = args.record
    server.full_paths = args.full_paths
    server.hls = args.hls
    server.record_lock = threading.Lock()
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
