"""The service run: refused from a shell, status datagrams and stop under a service manager;
the install step that puts the program, its files and the unit in place."""

import http.client
import os
import shutil
import signal
import socket
import subprocess
from pathlib import Path

import pytest

import zorvik
from listener_tools import SourceClient, make_audio
from zorvik import ZorvikServer, config_xml, free_port, run_zorvik


def shell_environment():
    env = dict(os.environ)
    env.pop("NOTIFY_SOCKET", None)
    env.pop("INVOCATION_ID", None)
    return env


def test_background_from_a_shell_fails_with_1063(tmp_path):
    result = run_zorvik(["-c", tmp_path / "unused.xml", "-b"], env=shell_environment())
    assert result.returncode == 1
    assert result.stderr == (
        "StartServiceCtrlDispatcher failed. Error: 1063.\n\n"
        "Failed because the application is being run as an application rather than a service."
        "Failed to launch service, exiting. Error: 1063\n")


def test_only_exact_background_arguments_select_the_service_run(tmp_path):
    # "-bt" and "--back" are accepted by the option parser but do not select the service run.
    config = tmp_path / "ok.xml"
    config.write_text(config_xml(None, tmp_path / "logs"))
    for flag in ["-bt", "--back"]:
        args = ["-c", config, flag] if flag == "-bt" else ["-t", "-c", config, flag]
        result = run_zorvik(args, env=shell_environment())
        assert result.returncode == 0, result
        assert "Running in background" in result.stdout
        assert "Configuration file syntax is OK" in result.stdout
        assert "1063" not in result.stderr


class NotifySocket:
    """A stand-in for the service manager's notify socket."""

    def __init__(self, directory):
        self.path = str(directory / "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(60)
        self.messages = []

    def wait_for(self, field):
        while not self.has(field):
            self.messages.append(self.sock.recv(4096).decode())
        return self.messages

    def has(self, field):
        """Whether a message received so far holds the field (a line such as READY=1)."""
        return any(field in m.split("\n") for m in self.messages)

    def close(self):
        self.sock.close()


def test_service_reports_ready_and_stops_on_sigterm(tmp_path):
    notify = NotifySocket(tmp_path)
    env = dict(shell_environment(), NOTIFY_SOCKET=notify.path)
    port = free_port()
    server = ZorvikServer(tmp_path / "srv", port=port, xml=config_xml(port, tmp_path / "logs"),
                          args=["-b"], env=env)
    try:
        notify.wait_for("READY=1")
        assert "Running in background" in server.output()
        server.send_signal(signal.SIGTERM)
        notify.wait_for("STOPPING=1")
        assert server.wait(15) == 0
        notify.wait_for("STATUS=Stopped, exit code 0")
    finally:
        server.stop()
        notify.close()
    assert "Listening on" in (tmp_path / "logs" / "error.log").read_text()


# READY=1 went out before the configuration was read, so systemd called a start that then
# failed a success. A start that fails says it stopped with 1 and never that it was ready.
@pytest.mark.parametrize("case", ["malformed file", "bad port value", "busy port"])
def test_a_service_whose_start_fails_never_reports_ready(tmp_path, case):
    notify = NotifySocket(tmp_path)
    env = dict(shell_environment(), NOTIFY_SOCKET=notify.path)
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen()
    busy = blocker.getsockname()[1]
    xml = {"malformed file": "<icecast><limits></icecast>",
           "bad port value": config_xml(None, tmp_path / "logs", extra=(
               "<listen-socket><port>eighty</port></listen-socket>")),
           "busy port": config_xml(busy, tmp_path / "logs")}[case]
    server = ZorvikServer(tmp_path / "srv", xml=xml, args=["-b"], env=env, wait_for=None)
    server.expect_end(status=1)
    try:
        notify.wait_for("STATUS=Stopped, exit code 1")
        assert server.wait(60) == 1
        assert not notify.has("READY=1"), notify.messages
    finally:
        server.stop()
        notify.close()
        blocker.close()
    assert "Listening on" not in server.output()


# READY=1 comes once the server accepts: a client that connects as soon as it is told is served.
def test_a_service_reports_ready_once_it_accepts(tmp_path):
    notify = NotifySocket(tmp_path)
    env = dict(shell_environment(), NOTIFY_SOCKET=notify.path)
    port = free_port()
    server = ZorvikServer(tmp_path / "srv", port=port, xml=config_xml(port, tmp_path / "logs"),
                          args=["-b"], env=env, wait_for=None)
    try:
        notify.wait_for("READY=1")
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(b"OPTIONS / HTTP/1.0\r\n\r\n")
            assert s.recv(100).startswith(b"HTTP/1.1 204")
    finally:
        assert server.stop() == 0
        notify.close()


def test_help_under_a_service_manager_stops_with_1(tmp_path):
    # The server routine returns 1 after the help text: that is the stopped code the manager
    # sees (a console run ends with 0 instead).
    notify = NotifySocket(tmp_path)
    env = dict(shell_environment(), NOTIFY_SOCKET=notify.path)
    try:
        result = run_zorvik(["-b", "--help"], env=env)
        notify.wait_for("STATUS=Stopped, exit code 1")
    finally:
        notify.close()
    assert "Allowed options:" in result.stdout
    assert result.returncode == 1


def test_service_started_without_notify_socket_runs_and_stops(tmp_path):
    # systemd's Type=simple sets INVOCATION_ID but no notify socket.
    env = dict(shell_environment(), INVOCATION_ID="0123456789abcdef")
    port = free_port()
    server = ZorvikServer(tmp_path / "srv", port=port, xml=config_xml(port, tmp_path / "logs"),
                          args=["-b"], env=env)
    assert server.stop(signal.SIGTERM) == 0


def cmake_cache_value(build, name):
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise AssertionError(f"{name} not in the CMake cache of {build}")


def http_get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        return reply.status, reply.getheader("Content-Type"), reply.read()
    finally:
        conn.close()


def test_install_lays_out_a_service_that_runs(tmp_path, processes, monkeypatch, mp3):
    """`cmake --install` (into a staging directory) puts the program, the web root with the
    templates beside it, the example configuration and the unit where the unit and the
    configuration say; systemd accepts the unit, and the installed program serves the
    installed files with the example configuration once its passwords are set."""
    build = Path(zorvik.BIN).parent
    if not (build / "CMakeCache.txt").exists():
        pytest.skip("the server binary is not in a CMake build directory")
    prefix = cmake_cache_value(build, "CMAKE_INSTALL_PREFIX")
    stage = tmp_path / "stage"
    run = subprocess.run(["cmake", "--install", build], capture_output=True, text=True,
                         env=dict(os.environ, DESTDIR=str(stage)), timeout=120)
    assert run.returncode == 0, run
    root = Path(str(stage) + prefix)
    program = root / "bin" / "zorvik"
    assert os.access(program, os.X_OK)
    for name in ["web/index.html", "web/player.html", "templates/404.html",
                 "templates/icecast-status.html"]:
        assert (root / "share" / "zorvik" / name).is_file(), name
    unit = (root / "lib" / "systemd" / "system" / "zorvik.service").read_text()
    assert f"ExecStart={prefix}/bin/zorvik -b -c /etc/zorvik/zorvik.xml" in unit.splitlines()
    assert "User=zorvik" in unit.splitlines() and "Type=notify" in unit.splitlines()
    if shutil.which("systemd-analyze"):
        # With the program where the unit names it.
        staged = tmp_path / "zorvik.service"
        staged.write_text(unit.replace(f"{prefix}/bin/zorvik", str(program)))
        verify = subprocess.run(["systemd-analyze", "verify", staged], capture_output=True,
                                text=True, timeout=60)
        assert verify.returncode == 0 and verify.stdout + verify.stderr == "", verify

    example = (root / "share" / "zorvik" / "zorvik.xml").read_text()
    web = f"{prefix}/share/zorvik/web"
    assert f"<webroot>{web}</webroot>" in example
    # The example's directories under this test's own, its port a free one.
    port = free_port()
    config = (example.replace(web, str(root / "share" / "zorvik" / "web"))
              .replace("/var/log/zorvik", str(tmp_path / "srv" / "logs"))
              .replace("/var/cache/zorvik", str(tmp_path / "cache"))
              .replace("<port>8000</port>", f"<port>{port}</port>"))
    for directory in ["srv/logs", "cache/ads", "cache/proxy"]:
        (tmp_path / directory).mkdir(parents=True)
    check = run_zorvik(["-t", "-c", zorvik.write_config(tmp_path / "example.xml", config)])
    assert check.returncode == 0, check
    assert "Unknown element" not in check.stdout
    # Until its passwords are set, it says that no source gets in.
    assert "no source password: every source will be refused" in check.stdout.splitlines()
    config = (config.replace("<source-password></source-password>",
                             "<source-password>s0urce-pw</source-password>")
              .replace("<admin-password></admin-password>",
                       "<admin-password>adm1n-pw</admin-password>"))

    monkeypatch.setattr(zorvik, "BIN", str(program))
    server = ZorvikServer(tmp_path / "srv", port=port, xml=config)
    processes.append(server)
    assert "no source password" not in server.output()
    source = SourceClient(port, "/live", mp3, "audio/mpeg", rate=len(mp3) / 20,
                          password="s0urce-pw", loop=True).connect().start()
    try:
        status, content_type, page = http_get(port, "/")
        assert status == 200 and content_type == "text/xml; charset=UTF-8"
        assert b"Mount point /live" in page  # the installed status template
        assert f"http://127.0.0.1:{port}/live".encode() in page
        for path in ["/index.html", "/player.html"]:
            assert http_get(port, path)[0] == 200, path
        status, _, body = http_get(port, "/no-such-page")
        assert status == 404 and body  # the installed error template
    finally:
        source.stop()
    assert server.stop() == 0
