"""The service run: refused from a shell, status datagrams and stop under a service manager."""

import os
import signal
import socket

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
        self.sock.settimeout(15)
        self.messages = []

    def wait_for(self, field):
        while not any(field in m.split("\n") for m in self.messages):
            self.messages.append(self.sock.recv(4096).decode())
        return self.messages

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


def test_service_whose_server_fails_reports_stopped_with_an_error(tmp_path):
    notify = NotifySocket(tmp_path)
    env = dict(shell_environment(), NOTIFY_SOCKET=notify.path)
    server = ZorvikServer(tmp_path / "srv", xml="<icecast><limits></icecast>", args=["-b"],
                          env=env, wait_for=None)
    server.expect_end(status=1)
    try:
        notify.wait_for("READY=1")
        notify.wait_for("STATUS=Stopped, exit code 1")
        assert server.wait(15) == 1
    finally:
        server.stop()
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
