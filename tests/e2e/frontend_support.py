"""Raw-socket helpers for the HTTP front-end tests."""

import re
import socket
import time


def raw_exchange(port, data, timeout=5.0, until_close=True):
    """Sends bytes, returns everything received until the server closes (or timeout)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                b = s.recv(65536)
            except socket.timeout:
                break
            if not b:
                break
            chunks.append(b)
            if not until_close:
                break
        return b"".join(chunks)


def mask_dates(head):
    return re.sub(rb"(Date|Expires): [^\r]*", rb"\1: <date>", head)


def split_reply(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", body
