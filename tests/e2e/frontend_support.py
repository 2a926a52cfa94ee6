"""Raw-socket helpers for the HTTP front-end tests."""

import base64
import re
import socket
import ssl
import subprocess
import time


def basic(user_pass):
    return "Basic " + base64.b64encode(user_pass.encode()).decode()


def put(server, mount, authorization):
    """PUT a short chunked body with curl; returns the final status code as text."""
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
            "-H", "Content-Type: audio/mpeg", "-T", "-", server.url(mount)]
    if authorization is not None:
        args[1:1] = ["-H", f"Authorization: {authorization}"]
    p = subprocess.run(args, input=b"\xff\xfb\x90\x00" * 64, capture_output=True, timeout=20)
    return p.stdout.decode()


def raw_exchange(port, data, timeout=30.0, until_close=True):
    """Sends bytes, returns everything received until the server closes (or timeout, a
    deadline generous enough for a sanitizer build on a loaded machine: the exchange normally
    ends with the server's close long before)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                b = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:  # a close with request bytes still unread
                break
            if not b:
                break
            chunks.append(b)
            if not until_close:
                break
        return b"".join(chunks)


def tls_client(raw, strict_end=False):
    """raw wrapped in TLS without certificate checks. strict_end: an end of the connection
    without a close_notify raises, as a truncation (Python takes it for an orderly end by
    default)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if strict_end:
        context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    return context.wrap_socket(raw)


def mask_dates(head):
    return re.sub(rb"(Date|Expires): [^\r]*", rb"\1: <date>", head)


def split_reply(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", body


def split_replies(data):
    """Cuts received bytes into whole replies [(status line, head, body)], each body as long as
    its Content-Length; a trailing partial reply is left out."""
    replies = []
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end < 0:
            return replies
        head = data[:head_end + 4]
        length = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
        end = head_end + 4 + (int(length.group(1)) if length else 0)
        if len(data) < end:
            return replies
        replies.append((head.split(b"\r\n", 1)[0], head, data[head_end + 4:end]))
        data = data[end:]
