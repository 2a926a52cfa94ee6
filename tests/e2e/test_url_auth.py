"""URL authentication end to end: the listener_add and stream_auth webhooks against a recording
service that answers from a table (tests/peers/auth_peer.py), and the listening totals that
the listener_add form takes from a real redis-server.

One server serves the webhook cases (the answer is picked by the listener's query or the
source's user name); the Redis cases each have a server of their own, since Redis is a
server-wide setting."""

import base64
import json
import os
import socket
import threading
import time
import urllib.parse

import pytest

import redis_peer
import zorvik
from listener_tools import read_head
from redis_peer import listen_key
from zorvik import SOURCE_DIR, config_xml, free_port, mount_xml, wait_until

PASSWORD = "pw"
# Long enough for every answer of the service on a loaded machine running a sanitizer build;
# the "tardy" answer comes well after it.
WEBHOOK_TIMEOUT_MS = 8000
ENV = {"ZORVIK_WEBHOOK_TIMEOUT_MS": str(WEBHOOK_TIMEOUT_MS)}


class AuthService:
    """The table-driven webhook service and its record of requests."""

    def __init__(self, workdir):
        self.record = workdir / "auth.jsonl"
        self.proc = zorvik.Process(["/usr/bin/python3", SOURCE_DIR / "tests/peers/auth_peer.py",
                                    "--record", self.record])
        self.port = int(self.proc.wait_for("PORT").split()[1])

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def requests(self):
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines() if line]

    def wait_form(self, **match):
        """The first recorded form (as ordered (name, value) pairs) whose fields hold match."""
        def find():
            for rec in self.requests():
                pairs = [tuple(urllib.parse.unquote_plus(x) for x in p.split("=", 1))
                         for p in rec["body"].split("&") if p]
                form = dict(pairs)
                if all(form.get(k) == v for k, v in match.items()):
                    return rec, pairs
            return None
        return wait_until(find, what=f"a webhook form with {match}")


def start_source(port, mount, user="source", password=PASSWORD):
    """An ffmpeg encoder sending a tone in real time to the mount."""
    url = f"icecast://{user}:{password}@127.0.0.1:{port}{mount}"
    return zorvik.Process(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi",
                           "-i", "sine=f=440:r=44100", "-ac", "2", "-c:a", "libmp3lame",
                           "-b:a", "64k", "-content_type", "audio/mpeg", "-f", "mp3", url])


def request(port, target, method="GET", headers=None):
    """Sends a request; returns (status line, header fields, socket) once the head is in."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    fields = {"Host": "127.0.0.1", "User-Agent": "auth-test/1.0"}
    fields.update(headers or {})
    head = f"{method} {target} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in
                                                        fields.items() if v is not None)
    sock.sendall((head + "\r\n").encode())
    status, got, _ = read_head(sock)
    return status, got, sock


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def listen(port, target, **kwargs):
    status, fields, sock = request(port, target, **kwargs)
    sock.close()
    return status, fields


def wait_source(server, mount):
    server.wait_for(f"{mount}: Source connected", timeout=60)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """The webhook service, a closed port, and one server with the hooked mounts."""
    workdir = tmp_path_factory.mktemp("urlauth")
    started = []
    try:
        service = AuthService(workdir)
        started.append(service.proc)
        table = service.url("/table/hook")
        closed = f"http://127.0.0.1:{free_port()}/closed"

        def auth(**options):
            return ('<authentication type="url">' + "".join(
                f'<option name="{k}" value="{v}"/>' for k, v in options.items())
                + "</authentication>")

        own = {"username": "source", "password": PASSWORD}
        mounts = [
            mount_xml("/live", **own, extra=auth(listener_add=table, headers="x-plan,x-region",
                                                 header_prefix="fwd-")),
            mount_xml("/custom", **own, extra=auth(listener_add=table,
                                                   auth_header="X-Let-In: yes")),
            mount_xml("/dead", **own, extra=auth(listener_add=closed)),
            mount_xml("/badurl", **own, extra=auth(listener_add="http://[::1/broken")),
            mount_xml("/hooked", extra=auth(stream_auth=table, headers="x-plan",
                                            header_prefix="fwd-")),
            mount_xml("/open", **own),
            mount_xml("/songs", extra=auth(stream_auth=table)),
            mount_xml("/deadsource", extra=auth(stream_auth=closed)),
        ]
        server = zorvik.ZorvikServer(
            workdir / "server", env={**os.environ, **ENV},
            xml=lambda port: config_xml(port, workdir / f"logs{port}", mounts=mounts))
        started.append(server)
        server.logdir = workdir / f"logs{server.port}"
        for mount in ("/live", "/custom", "/dead", "/badurl", "/open"):
            started.append(start_source(server.port, mount))
        # The service admits this one by its user name.
        started.append(start_source(server.port, "/songs", user="allow", password="pw-allow"))
        for mount in ("/live", "/custom", "/dead", "/badurl", "/open", "/songs"):
            wait_source(server, mount)
        yield service, server
    finally:
        for proc in reversed(started):
            proc.stop()


LISTENER_CASES = [
    # answer, mount, expected status
    ("allow", "/live", 200),
    ("body", "/live", 200),
    ("caps", "/live", 200),
    ("capsbody", "/live", 401),
    ("error500", "/live", 200),
    ("plain", "/live", 401),
    ("custom", "/custom", 200),
    ("allow", "/custom", 401),  # the default line means nothing once another is configured
    ("tardy", "/live", 401),  # the reply comes after the webhook deadline
]


@pytest.mark.parametrize("answer,mount,expected", LISTENER_CASES,
                         ids=[f"{a}-{m[1:]}" for a, m, _ in LISTENER_CASES])
def test_listener_add_reply_decides(world, answer, mount, expected):
    service, server = world
    status, _ = listen(server.port, f"{mount}?answer={answer}")
    assert status.split()[1] == str(expected), status
    service.wait_form(mount=f"{mount}?answer={answer}")


def test_listener_refusals_carry_the_webhook_instructions(world):
    service, server = world
    status, fields = listen(server.port, "/live?answer=redirect")
    assert status.split()[1] == "302"
    assert fields["location"] == "http://subscribe.example.test/plans"

    status, fields = listen(server.port, "/live?answer=www")
    assert status.split()[1] == "401"
    assert fields["www-authenticate"] == 'Basic realm="radio"'


REDIRECT_CASES = [
    # answer, status, Location, WWW-Authenticate
    ("redirect", "302", "http://subscribe.example.test/plans", None),
    ("relredirect", "302", "/subscribe?plan=gold", None),
    # Any other scheme is the plain refusal: no Location, the WWW-Authenticate it gave.
    ("jsredirect", "401", None, None),
    ("dataredirect", "401", None, None),
    ("jswww", "401", None, 'Basic realm="radio"'),
]


@pytest.mark.parametrize("answer,expected,location,www", REDIRECT_CASES,
                         ids=[c[0] for c in REDIRECT_CASES])
def test_listener_redirect_goes_only_to_web_addresses(world, answer, expected, location, www):
    service, server = world
    status, fields = listen(server.port, f"/live?answer={answer}")
    assert status.split()[1] == expected, status
    assert fields.get("location") == location
    assert fields.get("www-authenticate") == www


def test_listener_add_form_fields_in_order(world):
    service, server = world
    target = "/live?answer=allow&x=a%20b"
    status, _ = listen(server.port, target, headers={
        "Authorization": basic("alice", "s3cret:x"), "Referer": "http://ref.example/",
        "X-Plan": "gold", "X-Other": "not forwarded"})
    assert " 200 " in status
    rec, pairs = service.wait_form(mount="/live?answer=allow&x=a%20b")
    names = [name for name, _ in pairs]
    # The client encodes its sorted map: fields in byte order of their names.
    assert names == ["action", "agent", "client", "fwd-x-plan", "ip", "listener-count", "mount",
                     "pass", "port", "protocol", "referer", "server", "user"]
    form = dict(pairs)
    assert form["action"] == "listener_add" and form["protocol"] == "http"
    assert form["user"] == "alice" and form["pass"] == "s3cret:x"
    assert form["agent"] == "auth-test/1.0" and form["referer"] == "http://ref.example/"
    assert form["ip"] == "127.0.0.1" and form["server"] == "127.0.0.1"
    assert form["port"] == str(server.port) and form["client"].isdigit()
    assert form["fwd-x-plan"] == "gold" and form["listener-count"].isdigit()
    headers = {k.lower(): v for k, v in rec["headers"]}
    assert headers["fwd-x-plan"] == "gold" and "fwd-x-region" not in headers
    assert headers["content-type"] == "application/x-www-form-urlencoded"

    # Without credentials the user and password are sent empty.
    listen(server.port, "/live?answer=allow&anonymous=1")
    _, pairs = service.wait_form(mount="/live?answer=allow&anonymous=1")
    assert dict(pairs)["user"] == "" and dict(pairs)["pass"] == ""


def test_unreachable_or_unparsable_webhook_refuses(world):
    service, server = world
    for mount in ("/dead", "/badurl"):
        status, _ = listen(server.port, mount)
        assert status.split()[1] == "401", (mount, status)


def test_head_request_and_unhooked_mount_skip_the_webhook(world):
    service, server = world
    status, _ = listen(server.port, "/live?answer=plain&head=1", method="HEAD")
    assert " 200 " in status
    status, _ = listen(server.port, "/open?answer=plain")
    assert " 200 " in status
    # The GET that follows is the first request of this query the service sees.
    listen(server.port, "/live?answer=plain&head=2")
    service.wait_form(mount="/live?answer=plain&head=2")
    mounts = [urllib.parse.unquote_plus(p.split("=", 1)[1]) for rec in service.requests()
              for p in rec["body"].split("&") if p.startswith("mount=")]
    assert "/live?answer=plain&head=1" not in mounts
    assert not any(m.startswith("/open") for m in mounts)


def test_client_instruction_headers_are_ignored(world):
    service, server = world
    # A client naming its own preroll, redirect and refusal is neither contacted nor obeyed.
    trap = socket.socket()
    trap.bind(("127.0.0.1", 0))
    trap.listen(4)
    trap.settimeout(0.1)
    port = trap.getsockname()[1]
    status, _, sock = request(server.port, "/live?answer=allow&own=1", headers={
        "preroll": f"http://127.0.0.1:{port}/ad.mp3"})
    assert " 200 " in status
    sock.settimeout(5)
    assert sock.recv(1024)  # the stream flows
    sock.close()
    status, fields = listen(server.port, "/live?answer=plain&own=2", headers={
        "icecast-auth-redirect": "http://evil.example/"})
    assert status.split()[1] == "401" and "location" not in fields
    with pytest.raises(socket.timeout):
        trap.accept()
    trap.close()


SOURCE_CASES = [
    # user name (picks the answer), expected status, reason, "ice-caps: kick" line
    ("allow", "200", None, False),
    ("resp403", "403", "Subscription expired", True),
    ("reasononly", "401", "Not today", True),
    ("badstatus", "401", "Unauthorized", False),
    ("bigstatus", "401", "Unauthorized", False),
    ("plain", "401", "Unauthorized", False),
]


@pytest.mark.parametrize("user,expected,reason,kick", SOURCE_CASES,
                         ids=[c[0] for c in SOURCE_CASES])
def test_stream_auth_decides_and_shapes_the_refusal(world, user, expected, reason, kick):
    service, server = world
    status, fields, sock = request(server.port, "/hooked?ignored=1", method="PUT", headers={
        "Authorization": basic(user, "pw-" + user), "Content-Type": "audio/mpeg",
        "ice-bitrate": "64", "X-Plan": "silver", "User-Agent": None})
    sock.close()
    parts = status.split(" ", 2)
    assert parts[1] == expected, status
    if reason:
        assert parts[2] == reason
    assert ("ice-caps" in fields) == kick
    rec, pairs = service.wait_form(action="stream_auth", mount="/hooked", user=user)
    assert [n for n, _ in pairs] == ["action", "admin", "content-type", "fwd-x-plan",
                                     "http_status", "ice-bitrate", "ip", "mount", "pass",
                                     "port", "server", "user"]
    form = dict(pairs)
    assert form["mount"] == "/hooked" and form["admin"] == "0"
    assert form["pass"] == "pw-" + user and form["ice-bitrate"] == "64"
    assert form["http_status"] == "PUT /hooked?ignored=1 HTTP/1.1"
    assert {k.lower(): v for k, v in rec["headers"]}["fwd-x-plan"] == "silver"


def test_refused_sources_are_logged_with_the_webhooks_reason(world):
    service, server = world
    for mount, user, reason in (
            ("/hooked", "plain", "refused by the authentication service"),
            ("/deadsource", "any", "authentication service unavailable")):
        status, _, sock = request(server.port, mount, method="PUT", headers={
            "Authorization": basic(user, "pw-secret-" + user), "Content-Type": "audio/mpeg"})
        sock.close()
        assert status.split()[1] == "401", status
        server.wait_for(f"{mount}: Source login from 127.0.0.1 refused: {reason}")
    wait_until(lambda: "[warning] /deadsource: Source login from 127.0.0.1 refused"
               in server.log_file(), what="the warning in the error log")
    assert "pw-secret-" not in server.output() + server.log_file()


def test_metadata_update_asks_stream_auth_with_the_title(world):
    service, server = world
    target = "/admin/metadata?mount=/songs&mode=updinfo&song=Hello+World"
    status, _ = listen(server.port, target, headers={"Authorization": basic("allow", "pw-a")})
    assert " 200 " in status
    _, pairs = service.wait_form(action="stream_auth", mount="/songs", song="Hello World")
    form = dict(pairs)
    assert form["http_status"] == f"GET {target} HTTP/1.1" and form["pass"] == "pw-a"
    status, _ = listen(server.port, target.replace("Hello", "Refused"),
                       headers={"Authorization": basic("plain", "pw-p")})
    assert status.split()[1] == "401"


def test_secrets_never_reach_the_logs(world):
    service, server = world
    # Runs after the cases above (file order): their passwords and forms were sent.
    wait_until(lambda: len(service.requests()) >= 10, what="the earlier webhooks")
    logs = server.output() + server.log_file() + server.log_file("access.log")
    for secret in ("s3cret", "pw-allow", "pw-resp403", "pw-a", "pass="):
        assert secret not in logs


def test_stop_with_a_webhook_pending_exits_cleanly(world):
    service, server = world
    # Last of the shared server's cases: the service holds this reply past the stop.
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=60)
    sock.sendall(b"GET /live?answer=tardy&stop=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    service.wait_form(mount="/live?answer=tardy&stop=1")
    assert server.stop() == 0
    assert "Sanitizer" not in server.output("stderr")
    sock.close()


# ---- listening totals from Redis


def redis_server(tmp_path, start_server, processes, redis_xml):
    """A server with one hooked mount /live and its source, Redis set by redis_xml."""
    hook = f'<authentication type="url"><option name="listener_add" value="{{}}"/></authentication>'

    def make(service):
        mounts = [mount_xml("/live", username="source", password=PASSWORD,
                            extra=hook.format(service.url("/table/hook")))]
        server = start_server(env={**os.environ, **ENV},
                              xml=lambda port: config_xml(port, tmp_path / f"logs{port}",
                                                          mounts=mounts, extra=redis_xml))
        processes.append(start_source(server.port, "/live"))
        wait_source(server, "/live")
        return server
    return make


@pytest.fixture
def service(tmp_path, processes):
    svc = AuthService(tmp_path)
    processes.append(svc.proc)
    return svc


def test_listening_time_is_recorded_and_totals_reach_the_webhook(
        tmp_path, start_server, processes, start_redis, service):
    redis = start_redis()
    server = redis_server(tmp_path, start_server, processes, redis.config_xml())(service)
    # Both workers connect before any listener needs them.
    wait_until(lambda: server.output().count("Connected to Redis.") >= 2, what="Redis")

    agent = "stats-test/2.0"
    began = time.monotonic()
    status, _, sock = request(server.port, "/live?answer=allow&visit=1",
                              headers={"User-Agent": agent})
    assert " 200 " in status
    time.sleep(4.2)  # the visit being measured
    sock.close()
    key = listen_key("/live", "127.0.0.1", agent, 0)
    seconds = int(wait_until(lambda: redis.command("GET", key), what="the listening time"))
    # No longer than from before the request to the moment the total was read.
    assert 4 <= seconds <= time.monotonic() - began
    assert 604000 <= redis.command("TTL", key) <= 604800
    _, pairs = service.wait_form(mount="/live?answer=allow&visit=1")
    assert dict(pairs)["listener-duration-1day"] == "0"
    assert dict(pairs)["listener-duration-7day"] == "0"

    # Seeded days: today 10, two days ago 20, five days ago 30.
    seeded = "seeded/1.0"
    for days_ago, value in ((0, 10), (2, 20), (5, 30)):
        redis.command("SET", listen_key("/live", "127.0.0.1", seeded, days_ago), value)
    listen(server.port, "/live?answer=allow&visit=2", headers={"User-Agent": seeded})
    _, pairs = service.wait_form(mount="/live?answer=allow&visit=2")
    form = dict(pairs)
    assert form["listener-duration-1day"] == "10" and form["listener-duration-7day"] == "60"
    names = [n for n, _ in pairs]
    assert names.index("listener-count") + 1 == names.index("listener-duration-1day")

    # A listener without a user agent is looked up under the key it is recorded with.
    redis.command("SET", listen_key("/live", "127.0.0.1", "-", 0), 7)
    listen(server.port, "/live?answer=allow&visit=3", headers={"User-Agent": None})
    _, pairs = service.wait_form(mount="/live?answer=allow&visit=3")
    assert dict(pairs)["listener-duration-1day"] == "7" and dict(pairs)["agent"] == ""

    # Paused, the query runs into its deadline; killed mid-query, the connection is lost:
    # the form goes out without the totals either way, and the listener is admitted.
    redis.pause()
    status, _ = listen(server.port, "/live?answer=allow&visit=4")
    assert " 200 " in status
    results = []
    visit = threading.Thread(target=lambda: results.append(
        listen(server.port, "/live?answer=allow&visit=5")))
    visit.start()
    redis.kill()
    visit.join(30)
    assert results and " 200 " in results[0][0]
    for visit in (4, 5):
        _, pairs = service.wait_form(mount=f"/live?answer=allow&visit={visit}")
        assert "listener-duration-1day" not in dict(pairs)
    status, _ = listen(server.port, "/live?answer=allow&visit=6")
    assert " 200 " in status
    _, pairs = service.wait_form(mount="/live?answer=allow&visit=6")
    assert "listener-duration-7day" not in dict(pairs)
    server.wait_for("Redis connection lost")
    assert server.stop() == 0
    assert "Sanitizer" not in server.output("stderr")


def test_hung_redis_counts_as_lost_and_is_connected_again(
        tmp_path, start_server, processes, start_redis, service):
    redis = start_redis()
    server = redis_server(tmp_path, start_server, processes, redis.config_xml())(service)
    wait_until(lambda: server.output().count("Connected to Redis.") >= 2, what="Redis")

    # Stopped, Redis keeps its connections and answers nothing: the listener's query is owed
    # its replies until the reply deadline gives the connection up.
    redis.pause()
    status, _ = listen(server.port, "/live?answer=allow&hung=1")
    assert " 200 " in status
    server.wait_for("Redis connection lost. Error code: Connection timed out. Reconnecting...",
                    timeout=60)
    redis.resume()

    # Connected again, the totals reach the webhook's form.
    def visit_with_totals():
        visit = f"/live?answer=allow&after={time.monotonic_ns()}"
        listen(server.port, visit)
        _, pairs = service.wait_form(mount=visit)
        return "listener-duration-7day" in dict(pairs)
    wait_until(visit_with_totals, timeout=90, what="a form with the totals")
    assert server.stop() == 0


@pytest.mark.parametrize("case", ["down", "wrong-password"])
def test_redis_trouble_never_holds_the_webhook(tmp_path, start_server, processes, start_redis,
                                                service, case):
    if case == "down":
        xml = (f"<redis>{zorvik.element('hostname', '127.0.0.1')}"
               f"{zorvik.element('port', free_port())}</redis>")
    else:
        xml = start_redis().config_xml(password="not-the-password")
    server = redis_server(tmp_path, start_server, processes, xml)(service)
    if case == "wrong-password":
        server.wait_for("Unable to authenticate with Redis:")
    else:
        server.wait_for("Redis connect failed. Retrying..")
    status, _ = listen(server.port, "/live?answer=allow&trouble=1")
    assert " 200 " in status
    _, pairs = service.wait_form(mount="/live?answer=allow&trouble=1")
    assert not any(n.startswith("listener-duration") for n, _ in pairs)
    assert "not-the-password" not in server.output()
