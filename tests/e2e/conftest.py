"""Fixtures shared by the end-to-end tests (see zorvik.py for the harness itself)."""

import json
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import redis_peer  # noqa: E402
import zorvik  # noqa: E402
from listener_tools import SourceClient, make_audio  # noqa: E402


def pytest_configure(config):
    if not zorvik.BIN or not os.access(zorvik.BIN, os.X_OK):
        raise pytest.UsageError("set ZORVIK_BIN to the server binary")


@pytest.fixture
def processes():
    """Every process started through the fixtures below; all are stopped by pid at the end.
    A server that does not end as expected (zorvik.ZorvikServer.stop) fails the test."""
    started = []
    yield started
    zorvik.stop_all(started)


@pytest.fixture
def start_server(tmp_path, processes):
    """start_server(**kwargs) -> zorvik.ZorvikServer in a fresh directory under tmp_path."""

    def start(**kwargs):
        workdir = tmp_path / f"server{len(processes)}"
        server = zorvik.ZorvikServer(workdir, **kwargs)
        processes.append(server)
        return server

    return start


@pytest.fixture
def start_peer(processes):
    """start_peer(args, wait_for=None, **popen_kwargs) -> zorvik.Process (curl, ffmpeg, ...)."""

    def start(args, wait_for=None, **kwargs):
        peer = zorvik.Process(args, **kwargs)
        processes.append(peer)
        if wait_for:
            peer.wait_for(wait_for)
        return peer

    return start


@pytest.fixture
def start_redis(tmp_path, processes):
    """start_redis(**kwargs) -> redis_peer.RedisServer (requirepass, free port) in a fresh
    directory under tmp_path."""

    def start(**kwargs):
        workdir = tmp_path / f"redis{len(processes)}"
        workdir.mkdir()
        redis = redis_peer.RedisServer(workdir, **kwargs)
        processes.append(redis)
        return redis

    return start


@pytest.fixture
def http_peer(start_peer, tmp_path):
    """http_peer(*args) -> (process, port, records()) of the recording HTTP peer
    (tests/peers/http_peer.py: answers by the first path segment, records every request)."""

    def start(*args):
        record = tmp_path / f"peer{time.monotonic_ns()}.jsonl"
        script = zorvik.SOURCE_DIR / "tests" / "peers" / "http_peer.py"
        peer = start_peer(["/usr/bin/python3", script, "--record", record, *args],
                          wait_for="PORT")
        port = int(peer.wait_for("PORT").split()[1])

        def records():
            if not record.exists():
                return []
            return [json.loads(line) for line in record.read_text().splitlines() if line]

        return peer, port, records

    return start


@pytest.fixture
def mp3(tmp_path):
    """Twenty seconds of MP3 made for the test."""
    return make_audio(tmp_path, "mp3", seconds=20)


@pytest.fixture
def source_on(mp3):
    """source_on(server, mount="/live", password="hackme"): a source looping the MP3 at its
    own pace (user "source"); every one stopped at the end."""
    started = []

    def start(server, mount="/live", password="hackme"):
        client = SourceClient(server.port, mount, mp3, "audio/mpeg", rate=len(mp3) / 20,
                              password=password, loop=True).connect().start()
        started.append(client)
        return client

    yield start
    for client in started:
        client.stop()
