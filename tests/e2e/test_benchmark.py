"""Benchmark mode (--bench) against a python origin that holds every connection open."""

import re
import signal
import time

from zorvik import BIN, SOURCE_DIR

TRICKLE_PEER = str(SOURCE_DIR / "tests" / "peers" / "trickle_peer.py")
RAMP_LINE = re.compile(r"(\d+) clients connected, starting next batch in 1 seconds\.$")


def test_ramps_in_batches_from_the_bind_address_and_holds_every_connection(start_peer):
    origin = start_peer(["/usr/bin/python3", TRICKLE_PEER], wait_for="PORT ")
    port = int(origin.wait_for("PORT ").split()[1])
    bench = start_peer([BIN, "--bench", f"http://127.0.0.1:{port}/live?key=secret",
                        "--benchconc", "2500", "--benchbind", "127.0.0.2"])

    origin.wait_for("OPEN 2500 ", timeout=180)
    # The last batch (500) logs no ramp line; a held connection would close within a few
    # trickle intervals if it were dropped.
    time.sleep(3)

    out = bench.output("stdout")
    assert bench.running()
    assert [int(m.group(1)) for line in out.splitlines()
            if (m := RAMP_LINE.search(line))] == [1000, 2000]
    assert f"Starting benchmark of http://127.0.0.1:{port}/live" in out
    assert "secret" not in out
    assert out.count("Binding to client IP 127.0.0.2") == 1
    assert "HTTP client disconnected" not in out

    origin_lines = origin.output("stdout").splitlines()
    opened = [line.split() for line in origin_lines if line.startswith("OPEN ")]
    assert len(opened) == 2500
    assert {fields[2] for fields in opened} == {"127.0.0.2"}
    assert not any(line.startswith("CLOSED") for line in origin_lines)

    # A benchmark has no stop of its own: the signal ends it.
    assert bench.stop() == -signal.SIGTERM
    assert bench.output("stderr") == ""


def test_a_url_that_answers_without_a_stream_is_named_with_its_status(start_peer, http_peer):
    _, port, _ = http_peer()
    bench = start_peer([BIN, "--bench", f"http://127.0.0.1:{port}/missing/bench?key=secret",
                        "--benchconc", "3"])
    bench.wait_for(f"HTTP client disconnected: http://127.0.0.1:{port}/missing/bench answered "
                   "with status 404", timeout=60)
    assert "secret" not in bench.output()
    assert bench.stop() == -signal.SIGTERM
    assert bench.output("stderr") == ""
