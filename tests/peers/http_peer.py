#!/usr/bin/python3
"""A small HTTP(S) peer for tests of the server's outgoing requests.

Every request it receives is appended to a JSON-lines record file (method, target, version,
headers in order, body, the client's port) before it is answered. The answer is picked by the first path
segment from the scenario table below; the rest of the path is free, so each test can use
its own path and find its own record. Prints "PORT <n>" once it listens.
"""

import argparse
import json
import os
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


def head(status_line, fields):
    return (status_line + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields) + "\r\n").encode()


def fixed(status_line, body, extra=()):
    body = body.encode()
    fields = list(extra) + [("Content-Length", str(len(body)))]
    return head(status_line, fields) + body


def chunked(status_line, chunks):
    out = head(status_line, [("Content-Type", "text/plain"), ("Transfer-Encoding", "chunked")])
    for chunk in chunks:
        data = chunk.encode()
        out += b"%x\r\n" % len(data) + data + b"\r\n"
    return out + b"0\r\n\r\n"


SCENARIOS = {
    "ok": fixed("HTTP/1.0 200 OK", "hello", [("Content-Type", "text/plain"), ("X-Peer", "yes")]),
    "blank": fixed("HTTP/1.0 200 OK", "first\r\n\r\nsecond\r\n\r\n"),
    "chunked": chunked("HTTP/1.1 200 OK", ["alpha\r\n\r\n", "beta", "-gamma"]),
    "missing": fixed("HTTP/1.0 404 Not Found", "not here", [("Content-Type", "text/plain")]),
    "unavailable": fixed("HTTP/1.0 503 Service Unavailable", "busy"),
    "notmodified": head("HTTP/1.0 304 Not Modified", []),
    "empty": fixed("HTTP/1.0 204 No Content", ""),
    "eof": head("HTTP/1.0 200 OK", [("Content-Type", "text/plain")]) + b"until close",
    "huge": fixed("HTTP/1.0 200 OK", "x" * (9 * 1024 * 1024)),
    "silent": None,
    "icy": head("ICY 200 OK", [("icy-name", "Peer Radio"), ("icy-metaint", "0")]) + b"audio",
    "bighead": head("HTTP/1.0 200 OK", [("X-Big", "x" * 20000)]) + b"audio",
    "garbage": head("SPAM 200 OK", [("Content-Type", "audio/mpeg")]) + b"audio",
    # Lines whose name is no token, between fields that are.
    "oddnames": head("HTTP/1.0 200 OK", [("X-Peer", "yes"), ("X Odd", "1"), ("X\"Q", "2"),
                                         ("Bj\u00f6rk", "3"), ("", "4"), ("X-Also", "yes")])
    + b"audio",
}

def own_url(handler, path):
    """An absolute URL of this peer (the request's Host field carries no port)."""
    scheme = "https" if isinstance(handler.request, ssl.SSLSocket) else "http"
    return f"{scheme}://127.0.0.1:{handler.server.server_address[1]}{path}"


def redirect(location):
    return fixed("HTTP/1.0 302 Found", "", [("Location", location)])


def chain(handler):
    """/chain/N/rest: N redirects down to /chain/0/rest, which answers 200."""
    parts = handler.path.split("?")[0].split("/")
    hops = int(parts[2])
    if hops == 0:
        return fixed("HTTP/1.0 200 OK", "end of chain")
    parts[2] = str(hops - 1)
    return redirect(own_url(handler, "/".join(parts)))


def goto(handler):
    """/goto/...?to=URL: a redirect to URL."""
    query = parse_qs(urlsplit(handler.path).query)
    return redirect(query["to"][0])


def segment(handler):
    """The head and the first body bytes in one segment, more body bytes a moment later."""
    handler.wfile.write(head("HTTP/1.0 200 OK", [("Content-Type", "audio/mpeg")]) + b"abc")
    handler.wfile.flush()
    time.sleep(0.3)
    handler.wfile.write(b"def")
    handler.wfile.flush()


def echo(handler):
    """/echo/...?body=TEXT: 200 with TEXT as a JSON body (a webhook whose reply the URL names)."""
    query = parse_qs(urlsplit(handler.path).query)
    return fixed("HTTP/1.0 200 OK", query["body"][0], [("Content-Type", "application/json")])


def temporary(handler):
    """A 307 to this peer's /ok, a redirect the client does not follow."""
    return fixed("HTTP/1.0 307 Temporary Redirect", "", [("Location", own_url(handler, "/ok"))])


def flag(handler):
    """/flag/...?file=PATH: 200 while PATH exists, 503 otherwise."""
    query = parse_qs(urlsplit(handler.path).query)
    if os.path.exists(query["file"][0]):
        return fixed("HTTP/1.0 200 OK", "up")
    return fixed("HTTP/1.0 503 Service Unavailable", "down")


def endless(handler):
    """The head of a stream, then body bytes until the client goes away."""
    try:
        handler.wfile.write(head("HTTP/1.0 200 OK", [("Content-Type", "audio/mpeg")]))
        while True:
            handler.wfile.write(b"x" * 4096)
            handler.wfile.flush()
            time.sleep(0.02)
    except OSError:
        pass


def stall(handler):
    """The head of a stream, then nothing."""
    handler.wfile.write(head("HTTP/1.0 200 OK", [("Content-Type", "audio/mpeg")]))
    handler.wfile.flush()
    time.sleep(60)


def hold_open(handler):
    """Keeps the connection open, reading and dropping what comes, until the client closes it
    (a minute at most)."""
    handler.request.settimeout(60)
    try:
        while handler.request.recv(4096):
            pass
    except OSError:
        pass


def then_hold(reply, more=0):
    """An answer that sends reply, then `more` bytes past it, and keeps the connection open."""
    def answer(handler):
        try:
            handler.wfile.write(reply)
            block = b"x" * 65536
            for _ in range(more // len(block)):
                handler.wfile.write(block)
            handler.wfile.flush()
        except OSError:
            return None
        hold_open(handler)
        return None
    return answer


def chunks(fields, body):
    return head("HTTP/1.1 200 OK", [("Transfer-Encoding", "chunked")] + fields) + body


# Answers made from the request (a returned reply is written; None: the function wrote).
DYNAMIC = {
    # The body's end, as the head announces it, on a connection the peer keeps open; then the
    # same cut short by a close, and heads that announce it in two ways.
    "extra": then_hold(fixed("HTTP/1.1 200 OK", "hello"), more=20 * 1024 * 1024),
    "open": then_hold(fixed("HTTP/1.1 200 OK", "hello")),
    "emptyopen": then_hold(fixed("HTTP/1.1 200 OK", "")),
    "chunkedopen": then_hold(chunks([], b"3;ext=1\r\nhel\r\n2\r\nlo\r\n0\r\nX-Sum: 1\r\n\r\n")),
    # The coding list with empty elements, which are none: still chunked.
    "chunkedlist": then_hold(
        head("HTTP/1.1 200 OK", [("Transfer-Encoding", "chunked, ,")])
        + b"3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"),
    "cut": lambda handler: head("HTTP/1.1 200 OK", [("Content-Length", "10")]) + b"hello",
    "cutchunks": lambda handler: chunks([], b"5\r\nhello\r\n5\r\nwor"),
    "badchunks": then_hold(chunks([], b"5\r\nhello\r\nzz\r\nnot a size\r\n")),
    "ambiguous": then_hold(chunks([("Content-Length", "5")], b"5\r\nhello\r\n0\r\n\r\n")),
    "twolengths": then_hold(
        head("HTTP/1.1 200 OK", [("Content-Length", "5"), ("Content-Length", "6")]) + b"hello!"),
    "chain": chain,
    "echo": echo,
    "goto": goto,
    "loop": lambda handler: redirect(own_url(handler, handler.path)),
    "segment": segment,
    "stall": stall,
    "temporary": temporary,
    "flag": flag,
    "endless": endless,
}

# Replies to CONNECT, by the host asked for: this peer plays a misbehaving proxy.
TUNNEL_REPLIES = {
    "inject.test": b"HTTP/1.0 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
    "short.test": b"HTTP/1.0 200\r\n\r\n",
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def record(self, body):
        record = {
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            "client_port": self.client_address[1],
        }
        with self.server.record_lock:
            with open(self.server.record_path, "a") as f:
                f.write(json.dumps(record) + "\n")

    def do_CONNECT(self):
        self.record(b"")
        reply = TUNNEL_REPLIES.get(self.path.rsplit(":", 1)[0], b"HTTP/1.0 403 Forbidden\r\n\r\n")
        self.wfile.write(reply)
        self.wfile.flush()
        time.sleep(1)
        self.close_connection = True

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)
        scenario = self.path.split("?")[0].lstrip("/").split("/")[0]
        if scenario in DYNAMIC:
            reply = DYNAMIC[scenario](self)
            if reply is not None:
                self.wfile.write(reply)
                self.wfile.flush()
            self.close_connection = True
            return
        reply = SCENARIOS.get(scenario, SCENARIOS["missing"])
        if reply is None:
            time.sleep(60)
            return
        self.wfile.write(reply)
        self.wfile.flush()
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main(handler=Handler):
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--location",
                        help='answer paths under /locate (302) and /locate404 (404) with this '
                             '"Location" field, as an origin-discovery service does, and under '
                             '/xlocate (200) with it in an "X-Location" field only')
    parser.add_argument("--reply-body",
                        help="answer paths under /body with 200 and this text as the body")
    args = parser.parse_args()
    if args.reply_body is not None:
        SCENARIOS["body"] = fixed("HTTP/1.1 200 OK", args.reply_body,
                                  [("Content-Type", "application/json")])
    if args.location:
        SCENARIOS["locate"] = fixed("HTTP/1.1 302 Found", "", [("Location", args.location)])
        SCENARIOS["locate404"] = fixed("HTTP/1.0 404 Not Found", "",
                                       [("Location", args.location)])
        SCENARIOS["xlocate"] = fixed("HTTP/1.1 200 OK", "", [("X-Location", args.location)])

    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    server.record_path = args.record
    server.record_lock = threading.Lock()
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(
            server.socket, server_side=True, do_handshake_on_connect=False)
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
