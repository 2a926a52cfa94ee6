"""End-to-end harness: run the real server binary and real peers on 127.0.0.1.

Environment (CTest sets both):
    ZORVIK_BIN         the server binary
    ZORVIK_SOURCE_DIR  the repository root (templates/, web/, conf/)

Typical use in a test (the fixtures of conftest.py stop everything a test started):

    def test_listen(start_server, start_peer):
        server = start_server(mounts=[mount_xml("/live", password="pw")])
        curl = start_peer(["curl", "-s", server.url("/live")])
        ...

Everything here starts processes with subprocess.Popen and stops them by their own pid.
"""

import fcntl
import os
import random
import re
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from xml.sax.saxutils import escape

import pytest

BIN = os.path.abspath(os.environ["ZORVIK_BIN"]) if os.environ.get("ZORVIK_BIN") else ""
SOURCE_DIR = Path(os.environ.get("ZORVIK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
# Waits for a state (a start-up line, a condition) end with it, or fail after these generous
# limits: long enough for a sanitizer build on a machine that other work loads fully.
START_TIMEOUT = 60.0
# A server takes this long at most to stop after SIGTERM (a sanitizer build checks its heap
# for leaks at exit, which takes a moment).
STOP_TIMEOUT = 30.0


def _ephemeral_low():
    try:
        return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# The ports this process has handed out, each with the descriptor of its reservation file.
_handed_out = {}
# Test processes that CTest runs at once reserve their ports here, one file a port.
_RESERVATIONS = Path(tempfile.gettempdir()) / f"zorvik-test-ports-{os.getuid()}"


def _reserve(port):
    """Takes the port for this process: an exclusive lock on its file, which no other test
    process can take until this one has ended (the system drops the lock then)."""
    _RESERVATIONS.mkdir(mode=0o700, exist_ok=True)
    fd = os.open(_RESERVATIONS / str(port), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _handed_out[port] = fd
    return True


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now and that no other test
    process has been given.

    The port is taken from just below the kernel's ephemeral range: a port the kernel picks
    for bind(0) lies inside that range, so any outgoing connection of a test running in
    parallel could take it before the server binds it. Ports below the range are never handed
    out automatically. Test processes running at once (CTest runs the files in parallel)
    reserve their ports (see _reserve): without it two of them could pick the same port in
    the moments before either server has bound it. No port is returned twice by one test
    process; a program outside the tests that takes the port first makes the server fail to
    bind, which ZorvikServer's retry covers.
    """
    high = _ephemeral_low()
    low = max(1024, high - 16384)
    for _ in range(1000):
        port = random.randrange(low, high)
        if port in _handed_out:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        if _reserve(port):
            return port
    raise RuntimeError("no free port below the ephemeral range")


def wait_until(check, timeout=60.0, what="condition"):
    """Polls check() until it returns a true value, which is returned; fails after timeout."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def element(name, value):
    """<name>value</name> with the value XML-escaped (None gives an empty string)."""
    return f"<{name}>{escape('' if value is None else str(value))}</{name}>"


def mount_xml(name, *, extra="", **fields):
    """A <mount> element. Keyword names use "_" for "-": max_listeners=5 gives
    <max-listeners>5</max-listeners>. extra is raw XML put inside the element."""
    body = element("mount-name", name)
    body += "".join(element(k.replace("_", "-"), v) for k, v in fields.items())
    return f"<mount>{body}{extra}</mount>"


def config_xml(port, logdir, *, workers=2, hostname="127.0.0.1", source_password=None,
               admin_password=None, webroot=None, mounts=(), extra="", bind="127.0.0.1",
               make_logdir=True):
    """A complete configuration with one plain listen socket on bind:port.

    port=None leaves out the listen socket. The server does not create its log directory:
    an absolute logdir is created here unless make_logdir is false (ZorvikServer creates
    "logs" in its working directory). webroot defaults to the repository's web/
    (templates/ lies beside it). mounts is a list of raw XML strings (see mount_xml);
    extra is raw XML put inside <icecast>.
    """
    if make_logdir and Path(logdir).is_absolute():
        Path(logdir).mkdir(parents=True, exist_ok=True)
    webroot = webroot or SOURCE_DIR / "web"
    parts = [
        element("hostname", hostname),
        f"<limits>{element('workers', workers)}</limits>",
        f"<paths>{element('logdir', logdir)}{element('webroot', webroot)}"
        f"{element('adcache', Path(logdir) / 'adcache')}"
        f"{element('proxycache', Path(logdir) / 'proxycache')}</paths>",
    ]
    auth = ""
    if source_password is not None:
        auth += element("source-password", source_password)
    if admin_password is not None:
        auth += element("admin-password", admin_password)
    if auth:
        parts.append(f"<authentication>{auth}</authentication>")
    if port is not None:
        parts.append(f"<listen-socket>{element('bind-address', bind)}"
                     f"{element('port', port)}</listen-socket>")
    parts.extend(mounts)
    parts.append(extra)
    return "<icecast>\n" + "\n".join(parts) + "\n</icecast>\n"


def write_config(path, xml):
    path = Path(path)
    path.write_text(xml)
    return path


def run_zorvik(args, *, input=None, env=None, timeout=30, cwd=None):
    """Runs the binary to completion; returns subprocess.CompletedProcess (text output)."""
    return subprocess.run([BIN, *map(str, args)], input=input, env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)


def run_mode(mode, config):
    """Runs -t on the configuration (mode "test") or starts the server with it ("start")."""
    args = ["-t", "-c", config] if mode == "test" else ["-c", config]
    return run_zorvik(args, timeout=60)


def line_of(path, text):
    """The number of the first line of the file that holds text."""
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if text in line:
            return number
    raise AssertionError(f"{text!r} not in {path}")


def run_at_terminal(args, *, keys=b"", prompt=None, until=None, timeout=60):
    """Runs args with a new pseudo-terminal as their console and controlling terminal (the one
    a library that asks at the console opens). Once prompt shows (at once when None) types
    keys, then reads the terminal until `until` shows, the program ends or the timeout passes.
    Returns (what the terminal showed, exit status or None when it was still running: it is
    then killed)."""
    controller, terminal = os.openpty()
    proc = subprocess.Popen(["setsid", "--ctty", *map(str, args)], stdin=terminal,
                            stdout=terminal, stderr=terminal)
    os.close(terminal)
    out = b""
    deadline = time.monotonic() + timeout

    def read_until(marker):
        nonlocal out
        while (marker is None or marker not in out) and time.monotonic() < deadline:
            ready, _, _ = select.select([controller], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(controller, 4096)
                except OSError:  # the program ended and closed the terminal
                    return
                if not chunk:
                    return
                out += chunk

    try:
        if prompt is not None:
            read_until(prompt)
        if keys:
            os.write(controller, keys)
        read_until(until)
        try:
            status = proc.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            status = None
    finally:
        os.close(controller)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return out.decode(errors="replace"), status


def _read(path):
    try:
        return Path(path).read_text(errors="replace").strip()
    except OSError as e:
        return f"({e.strerror})"


def describe_process(pid):
    """What a process that does not end is doing, for the report of a failed stop: the
    machine's load and pressure, each thread's state, the kernel function it waits in, its
    kernel stack, the processor it last ran on and those it may run on, then a backtrace of
    every thread (gdb) when the process can still be examined."""
    lines = [f"loadavg {_read('/proc/loadavg')}"]
    for kind in ("cpu", "memory", "io"):
        lines.append(f"pressure {kind}: " + _read(f"/proc/pressure/{kind}").replace("\n", "; "))
    lines.append(f"process {pid}: " + _read(f"/proc/{pid}/stat"))
    try:
        tasks = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError as e:
        return "\n".join(lines + [f"no threads to list: {e.strerror}"])
    for tid in tasks:
        task = f"/proc/{pid}/task/{tid}"
        stat = _read(f"{task}/stat")
        name, _, rest = stat.partition(" (")[2].rpartition(") ")
        fields = rest.split()
        status = dict(line.split(":\t", 1) for line in _read(f"{task}/status").splitlines()
                      if ":\t" in line)
        lines.append(f"thread {tid} {name}: state {fields[0] if fields else '?'}, "
                     f"wchan {_read(f'{task}/wchan') or '-'}, "
                     f"last on processor {fields[36] if len(fields) > 36 else '?'}, "
                     f"may run on {status.get('Cpus_allowed_list', '?')}")
        stack = _read(f"{task}/stack")
        if stack:
            lines.extend("    " + frame for frame in stack.splitlines())
    try:
        gdb = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex",
                              "thread apply all bt"], capture_output=True, text=True,
                             timeout=120)
        lines.append(gdb.stdout.strip() or gdb.stderr.strip())
    except (OSError, subprocess.TimeoutExpired) as e:
        lines.append(f"no backtrace: {e}")
    return "\n".join(lines)


class Process:
    """A started program whose standard output and error are collected line by line."""

    def __init__(self, args, *, env=None, cwd=None, stdin=subprocess.DEVNULL):
        self.args = [str(a) for a in args]
        self.proc = subprocess.Popen(self.args, env=env, cwd=cwd, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self.overdue = ""  # what the process did when a stop's wait ran out (see stop)
        self.lines = []  # (stream name, text) in arrival order
        self._cond = threading.Condition()
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, "stdout"), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, "stderr"), daemon=True),
        ]
        for r in self._readers:
            r.start()

    def _read(self, stream, name):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self.lines.append((name, raw.decode(errors="replace").rstrip("\r\n")))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def output(self, stream=None):
        """All lines so far, joined with "\\n" (one stream, or both)."""
        with self._cond:
            return "\n".join(t for s, t in self.lines if stream in (None, s))

    def wait_for(self, text, timeout=START_TIMEOUT):
        """Waits until a line containing text appears; returns it. Fails when the process
        ends or the time runs out first."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for _, line in self.lines[seen:]:
                    if text in line:
                        return line
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None
                                 and not any(r.is_alive() for r in self._readers)):
                    raise AssertionError(f"{text!r} not seen from {self.args[0]}; output:\n"
                                         + "\n".join(t for _, t in self.lines))
                self._cond.wait(min(left, 0.2))

    def running(self):
        return self.proc.poll() is None

    def send_signal(self, sig):
        if self.running():
            os.kill(self.pid, sig)

    def wait(self, timeout=60):
        """Waits for the end; returns the exit status (negative: the signal that ended it)."""
        code = self.proc.wait(timeout)
        for r in self._readers:
            r.join(timeout)
        return code

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Stops the process by its pid (SIGKILL after timeout); returns its exit status. When
        it has not ended by then, what it was doing is kept in self.overdue (see
        describe_process); when not even SIGKILL ends it within timeout, that fails."""
        if self.running():
            os.kill(self.pid, sig)
            try:
                return self.wait(timeout)
            except subprocess.TimeoutExpired:
                self.overdue = (f"not ended {timeout:g} s after {signal.Signals(sig).name}:\n"
                                + describe_process(self.pid))
                os.kill(self.pid, signal.SIGKILL)
            try:
                return self.wait(timeout)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"{self.args[0]} {self.pid} {self.overdue}\n"
                                     f"not ended {timeout:g} s after SIGKILL either:\n"
                                     + describe_process(self.pid)) from None
        return self.wait(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class ZorvikServer(Process):
    """The server started with a generated configuration in directory workdir.

    Either pass xml (a whole configuration; use port=... to say where it listens, or pass a
    function of the port that returns it: the server then gets a free port, and another one
    should that be taken before it binds) or the keyword arguments of config_xml. Start-up
    waits for "Listening on" unless wait_for names another line (or None: no wait); wait_for
    may be a function of the port, for a server that listens on more than one: a start it
    fails because a later port is taken is then retried as well.
    """

    def __init__(self, workdir, *, xml=None, port=None, args=(), env=None,
                 wait_for="Listening on", **config):
        # How the run is meant to end; stop() checks it (see expect_end).
        self.expected_status = 0
        self.expected_stderr = []
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.logdir = self.workdir / "logs"
        self.logdir.mkdir(exist_ok=True)
        # A port picked here may be taken by a parallel test before the server binds it:
        # then the server exits at once, and it is started again on another port.
        pick_port = port is None and (xml is None or callable(xml))
        for attempt in range(5):
            self.port = free_port() if pick_port else port
            if callable(xml):
                config_text = xml(self.port)
            elif xml is not None:
                config_text = xml
            else:
                config_text = config_xml(self.port, self.logdir, **config)
            self.config_path = write_config(self.workdir / "zorvik.xml", config_text)
            super().__init__([BIN, "-c", self.config_path, *args], env=env, cwd=self.workdir)
            if not wait_for:
                return
            try:
                self.wait_for(wait_for(self.port) if callable(wait_for) else wait_for)
                return
            except AssertionError:
                # The start failed: what matters is why, not how it ended.
                Process.stop(self)
                if not (pick_port and attempt < 4 and "already in use" in self.output()):
                    raise

    def expect_end(self, status=0, stderr=()):
        """Declares how this run is meant to end: its exit status (negative: the signal that
        ended it) and regular expressions for the lines it may write to standard error."""
        self.expected_status = status
        self.expected_stderr = [re.compile(p) for p in stderr]

    def stop(self, sig=signal.SIGTERM, timeout=STOP_TIMEOUT):
        """Stops the server by its pid and checks how it ended: the expected exit status (0
        after SIGTERM or SIGINT unless expect_end says otherwise) and nothing on standard
        error beyond the expected lines, so that a crash, a hang at exit or a sanitizer report
        fails the test. Returns the exit status."""
        status = super().stop(sig, timeout)
        self.check_end(status)
        return status

    def check_end(self, status):
        problems = []
        if self.overdue:
            problems.append(self.overdue)
        if status != self.expected_status:
            how = f"signal {-status}" if status < 0 else f"status {status}"
            problems.append(f"ended with {how}, expected {self.expected_status}")
        unexpected = [line for line in self.output("stderr").splitlines()
                      if not any(p.search(line) for p in self.expected_stderr)]
        if unexpected:
            problems.append("wrote to standard error:\n" + "\n".join(unexpected[:200]))
        if problems:
            raise AssertionError(f"server {self.pid} ({self.workdir}) " + "; ".join(problems))

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def log_file(self, name="error.log"):
        path = self.logdir / name
        return path.read_text() if path.exists() else ""


def stop_all(started):
    """Stops every process of the list by its id, the last started first, and fails the test
    when a server did not end as expected (ZorvikServer.stop)."""
    problems = []
    for p in reversed(started):
        try:
            p.stop()
        except AssertionError as e:
            problems.append(str(e))
    if problems:
        pytest.fail("\n\n".join(problems), pytrace=False)
