#!/usr/bin/python3
"""A URL-authentication service for tests: the recording peer of http_peer.py with one more
path, /table/..., that answers a webhook form from the ANSWERS table below.

The answer is picked by the form itself: a listener_add form by the "answer" query parameter
that its mount field carries (the listener asked for /mount?answer=NAME), a stream_auth form
by its user name. Every request is recorded as http_peer.py records it.
"""

import time
from urllib.parse import parse_qs, urlsplit

import http_peer
from http_peer import fixed

ALLOW = ("icecast-auth-user", "1")

# name: (status line, header fields, body, seconds to wait before answering)
ANSWERS = {
    "allow": ("HTTP/1.0 200 OK", [ALLOW], "", 0),
    "body": ("HTTP/1.0 200 OK", [], "welcome\nicecast-auth-user: 1\n", 0),
    "caps": ("HTTP/1.0 200 OK", [("ICECAST-AUTH-USER", "1")], "", 0),
    "capsbody": ("HTTP/1.0 200 OK", [], "ICECAST-AUTH-USER: 1", 0),
    "error500": ("HTTP/1.0 500 Internal Server Error", [ALLOW], "", 0),
    "plain": ("HTTP/1.0 200 OK", [], "no line here", 0),
    "custom": ("HTTP/1.0 200 OK", [("X-Let-In", "Yes")], "", 0),
    "redirect": ("HTTP/1.0 200 OK",
                 [("icecast-auth-redirect", "http://subscribe.example.test/plans")], "", 0),
    "relredirect": ("HTTP/1.0 200 OK", [("icecast-auth-redirect", "/subscribe?plan=gold")], "",
                    0),
    "jsredirect": ("HTTP/1.0 200 OK", [("icecast-auth-redirect", "javascript:alert(1)")], "", 0),
    "dataredirect": ("HTTP/1.0 200 OK",
                     [("icecast-auth-redirect", "data:text/html,<script>alert(1)</script>")],
                     "", 0),
    "jswww": ("HTTP/1.0 401 Unauthorized", [("icecast-auth-redirect", "javascript:alert(1)"),
                                            ("icecast-www-authenticate", 'Basic realm="radio"')],
              "", 0),
    "www": ("HTTP/1.0 401 Unauthorized", [("icecast-www-authenticate", 'Basic realm="radio"')],
            "", 0),
    "resp403": ("HTTP/1.0 200 OK", [("icecast-resp-status", "403"),
                                    ("icecast-resp-reason", "Subscription expired")], "", 0),
    "badstatus": ("HTTP/1.0 200 OK", [("icecast-resp-status", "4o3")], "", 0),
    "bigstatus": ("HTTP/1.0 200 OK", [("icecast-resp-status", "99999999999999999999")], "", 0),
    "reasononly": ("HTTP/1.0 200 OK", [("icecast-resp-reason", "Not today")], "", 0),
    "late": ("HTTP/1.0 200 OK", [ALLOW], "", 4),
    # Far past any webhook deadline that a test sets.
    "tardy": ("HTTP/1.0 200 OK", [ALLOW], "", 30),
    # Admits, with a "preroll" field naming the URL of the listener's "ad" query parameter.
    "preroll": ("HTTP/1.0 200 OK", [ALLOW], "", 0),
}


def mount_query(form):
    return parse_qs(urlsplit(form.get("mount", [""])[0]).query)


def pick(form):
    if form.get("action") == ["stream_auth"]:
        return form.get("user", ["plain"])[0]
    return mount_query(form).get("answer", ["plain"])[0]


def table(handler):
    form = parse_qs(handler.last_body.decode("latin-1"), keep_blank_values=True)
    name = pick(form)
    status, fields, body, delay = ANSWERS.get(name, ANSWERS["plain"])
    if name == "preroll":
        fields = fields + [("preroll", mount_query(form)["ad"][0])]
    if delay:
        time.sleep(delay)
    return fixed(status, body, fields)


class Handler(http_peer.Handler):
    def record(self, body):
        self.last_body = body
        super().record(body)


http_peer.DYNAMIC["table"] = table

if __name__ == "__main__":
    http_peer.main(Handler)
