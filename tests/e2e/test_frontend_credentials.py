"""Basic credentials of a source (PUT), sent by curl: malformed headers, colons, the
administrator, hashed configured passwords."""

import base64
import hashlib
import os
import subprocess

import pytest

from frontend_support import raw_exchange
from zorvik import mount_xml, wait_until

FAST = dict(os.environ, ZORVIK_REQUEST_TIMEOUT_MS="2000")


def pbkdf2_text(password, salt="abcdefghijklmnopqrstuv", iterations=1000):
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt.encode(), iterations)
    return f"pbkdf2_sha256${iterations}${salt}${base64.b64encode(key).decode()}"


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


@pytest.fixture
def server(start_server):
    mounts = [
        mount_xml("/live", username="a", password="b:c"),
        mount_xml("/hashed", username="enc", password=pbkdf2_text("s3cret")),
        mount_xml("/open", username="", password=""),
    ]
    s = start_server(env=FAST, admin_password="adminpw", mounts=mounts)
    if put(s, "/live", basic("a:b:c")) == "404":
        pytest.skip("source admission is not built in this tree")
    return s


@pytest.mark.parametrize("mount, authorization, expected", [
    ("/live", basic("a:b:c"), "200"),                   # the password keeps its colon
    ("/live", "basic " + basic("a:b:c")[6:], "401"),     # the scheme word is case-sensitive
    ("/live", basic("a:b"), "401"),
    ("/live", basic("a"), "401"),                        # no colon at all
    ("/live", None, "401"),
    ("/live", "Basic !!!", "401"),                       # not base64
    ("/live", basic("admin:adminpw"), "200"),            # the administrator may be a source
    ("/live", basic("admin:wrong"), "401"),
    ("/open", basic(":"), "401"),                        # an empty password never matches
    ("/hashed", basic("enc:s3cret"), "200"),
    ("/hashed", basic("enc:S3cret"), "401"),
    ("/hashed", basic("enc:" + pbkdf2_text("s3cret")), "401"),  # the hash is not a password
])
def test_source_credentials(server, mount, authorization, expected):
    assert put(server, mount, authorization) == expected
    # Whatever was sent, the server is still up.
    assert raw_exchange(server.port, b"OPTIONS / HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.1 204")


def test_passwords_in_query_strings_are_masked_in_the_access_log(start_server):
    server = start_server(env=FAST)
    reply = raw_exchange(server.port, (
        b"GET /nothing.mp3?user=me&pass=hunter2&x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Referer: http://ref.example/page?PassWord=swordfish\r\nConnection: close\r\n\r\n"))
    assert reply.startswith(b"HTTP/1.1 404")
    line = wait_until(lambda: next((l for l in server.log_file("access.log").splitlines()
                                    if "/nothing.mp3" in l), None), what="the access log line")
    assert '"GET /nothing.mp3?user=me&pass=***&x=1 HTTP/1.1" 404 ' in line
    assert '"http://ref.example/page?PassWord=***"' in line
    logs = server.log_file("access.log") + server.log_file() + server.output()
    assert "hunter2" not in logs and "swordfish" not in logs
