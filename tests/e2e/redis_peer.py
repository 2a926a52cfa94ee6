"""A real redis-server for end-to-end tests, and the listening-time keys the server writes.

    def test_stats(start_server, start_redis):
        redis = start_redis()                      # free port, requirepass, stopped by pid
        server = start_server(extra=redis.config_xml())
        redis.command("SET", listen_key("/live", "127.0.0.1", "curl/7.88.1", 0), "10")
        ...
        redis.pause()   # SIGSTOP: connections stay open, nothing answers
        redis.kill()    # SIGKILL: its connections are closed by the kernel

and HostileRedis, a fake Redis that answers with a reply no client should hold.
"""

import signal
import socket
import threading
import time

import zorvik

PASSWORD = "redis-e2e-secret"
# Longest user agent kept in a key (bytes, cut on a UTF-8 character boundary).
MAX_KEY_USER_AGENT_BYTES = 256


class RedisError(Exception):
    """An error reply ("-ERR ...", "-NOAUTH ...")."""


def encode_command(*args):
    """A command as a RESP array of bulk strings."""
    parts = [a if isinstance(a, bytes) else str(a).encode() for a in args]
    return b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(p), p) for p in parts)


def read_reply(stream):
    """One reply from a file object: str, int, bytes, None, list, or RedisError (returned)."""
    line = stream.readline()
    if not line.endswith(b"\r\n"):
        raise ConnectionError("connection closed")
    kind, body = line[:1], line[1:-2]
    if kind == b"+":
        return body.decode()
    if kind == b"-":
        return RedisError(body.decode())
    if kind == b":":
        return int(body)
    if kind == b"$":
        length = int(body)
        return None if length < 0 else stream.read(length + 2)[:-2]
    if kind == b"*":
        count = int(body)
        return None if count < 0 else [read_reply(stream) for _ in range(count)]
    raise ConnectionError(f"not a RESP reply: {line!r}")


def day_slot(days_ago, when=None):
    """Day slot of a key: local day of the year (0..365) minus days_ago, modulo 365."""
    yday = time.localtime(when).tm_yday - 1
    return (yday - days_ago + 365) % 365


def listen_key(mount, address, user_agent, days_ago=0, when=None):
    """The key holding a listener's seconds for one day: "mount^address^agent^dSLOT"."""
    agent = user_agent.encode() if isinstance(user_agent, str) else user_agent
    if len(agent) > MAX_KEY_USER_AGENT_BYTES:
        end = MAX_KEY_USER_AGENT_BYTES
        while end > 0 and agent[end] & 0xC0 == 0x80:
            end -= 1
        agent = agent[:end]
    return b"%s^%s^%s^d%d" % (mount.encode(), address.encode(), agent,
                              day_slot(days_ago, when))


class RedisServer(zorvik.Process):
    """redis-server on 127.0.0.1 with requirepass, working in workdir (no persistence).

    port=None picks a free port (and another one should it be taken before Redis binds it);
    a given port is used as it is, e.g. to start Redis again where a server expects it.
    """

    def __init__(self, workdir, *, password=PASSWORD, port=None):
        self.password = password
        for attempt in range(5):
            self.port = port or zorvik.free_port()
            super().__init__(["redis-server", "--port", self.port, "--bind", "127.0.0.1",
                              "--requirepass", password, "--save", "", "--appendonly", "no",
                              "--dir", workdir, "--daemonize", "no", "--logfile", ""],
                             cwd=workdir)
            try:
                self.wait_for("Ready to accept connections")
                return
            except AssertionError:
                self.stop()
                if port or attempt == 4 or "Address already in use" not in self.output():
                    raise

    def config_xml(self, password=None):
        """The <redis> element of a server configuration pointing at this Redis."""
        return ("<redis>" + zorvik.element("hostname", "127.0.0.1")
                + zorvik.element("port", self.port)
                + zorvik.element("auth-password", self.password if password is None
                                 else password)
                + "</redis>")

    def command(self, *args, timeout=10.0, auth=True):
        """Runs one command on a fresh connection (after AUTH) and returns its reply; an
        error reply is raised as RedisError."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            stream = s.makefile("rb")
            if auth:
                s.sendall(encode_command("AUTH", self.password))
                reply = read_reply(stream)
                if isinstance(reply, RedisError):
                    raise reply
            s.sendall(encode_command(*args))
            reply = read_reply(stream)
        if isinstance(reply, RedisError):
            raise reply
        return reply

    def pause(self):
        self.send_signal(signal.SIGSTOP)

    def resume(self):
        self.send_signal(signal.SIGCONT)

    def kill(self):
        """SIGKILL, then waits for the end; the kernel closes every connection."""
        self.send_signal(signal.SIGKILL)
        return self.wait()

    def stop(self, sig=signal.SIGTERM, timeout=10):
        self.resume()  # a stopped process would not act on SIGTERM
        return super().stop(sig, timeout)


class HostileRedis:
    """A fake Redis on 127.0.0.1 (threads of the test process) that answers the first command
    of every connection with an array announcing 2,000,000,000 elements and then streams
    integer elements as fast as the client takes them, up to `meant` bytes, holding the
    connection open afterwards. connections() records each one: the bytes sent and whether the
    client cut it off (closed it) before everything was sent. close() ends it all."""

    HEAD = b"*2000000000\r\n"

    def __init__(self, meant=32 * 1024 * 1024):
        self.meant = meant
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._records = []
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def config_xml(self, password="any"):
        return ("<redis>" + zorvik.element("hostname", "127.0.0.1")
                + zorvik.element("port", self.port)
                + zorvik.element("auth-password", password) + "</redis>")

    def connections(self):
        with self._lock:
            return [dict(r) for r in self._records]

    def close(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(10)
        self._listener.close()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            record = {"sent": 0, "cut": None}
            with self._lock:
                self._records.append(record)
            thread = threading.Thread(target=self._serve, args=(conn, record), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _update(self, record, **values):
        with self._lock:
            record.update(values)

    def _serve(self, conn, record):
        with conn:
            conn.settimeout(0.2)
            if not self._wait_for_command(conn):
                return
            block = self.HEAD + b":1\r\n" * 16384
            pending, sent = memoryview(block), 0
            while sent < self.meant and not self._stop.is_set():
                try:
                    n = conn.send(pending)
                except socket.timeout:
                    continue
                except OSError:
                    self._update(record, cut=True)
                    return
                sent += n
                self._update(record, sent=sent)
                pending = pending[n:] or memoryview(block[len(self.HEAD):])
            self._update(record, cut=False)
            # Everything went out: hold the connection until the client lets it go.
            while not self._stop.is_set():
                try:
                    if not conn.recv(65536):
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break

    def _wait_for_command(self, conn):
        while not self._stop.is_set():
            try:
                return bool(conn.recv(65536))
            except socket.timeout:
                continue
            except OSError:
                return False
        return False
