"""Listening statistics against a broken or hostile Redis: a reply far beyond what the
statistics commands get is refused as it arrives, its connection is dropped and freed, and the
sources and listeners of the worker that holds that connection go on streaming."""

from listener_tools import ListenerCapture
from redis_peer import HostileRedis
from zorvik import mount_xml, wait_until

PASSWORD = "hackme"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def test_hostile_reply_is_refused_while_the_workers_streams_go_on(start_server, source_on):
    hostile = HostileRedis(meant=32 * 1024 * 1024)
    listener = None
    try:
        # One worker: the Redis connection, the source and the listener share its thread.
        server = start_server(workers=1, source_password=PASSWORD,
                              mounts=[mount_xml("/live", username="source", password=PASSWORD)],
                              extra=hostile.config_xml())
        source = source_on(server, "/live", PASSWORD)
        listener = ListenerCapture(server.port, "/live").start()
        assert " 200 " in listener.status
        assert listener.wait_bytes(32 * 1024)
        baseline = rss_kib(server.pid)

        # Each connection gets the hostile reply to its AUTH and is dropped; the server comes
        # again after its retry delay and is dropped again.
        def refused():
            return [c for c in hostile.connections() if c["cut"] is not None]
        wait_until(lambda: len(refused()) >= 3, timeout=60, what="three hostile replies refused")
        for connection in refused():
            assert connection["cut"] and connection["sent"] < hostile.meant, connection
        server.wait_for("Redis connection lost. Error code: Protocol error. Reconnecting...")

        # The source is still connected and the listener still receives.
        received = len(listener.body)
        assert listener.wait_bytes(received + 32 * 1024)
        assert not listener.closed and source.error is None
        assert rss_kib(server.pid) - baseline < 100 * 1024
        assert server.stop() == 0
    finally:
        if listener:
            listener.stop()
        hostile.close()
