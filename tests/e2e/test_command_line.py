"""The command line, the configuration test and the start and stop of a console run."""

import os
import re
import signal
import socket
import subprocess
import time

import pytest

from zorvik import config_xml, run_zorvik, write_config, SOURCE_DIR

BANNER = "Zorvik Streaming Audio Server 1.0.4 (Build: vemo-1.0.4rc1-8-g90fd7a5)"
EARLY_CONSOLE = re.compile(r"^\[\d\d:\d\d:\d\d [+-]\d\d:\d\d\] ")


@pytest.fixture
def valid_config(tmp_path):
    return write_config(tmp_path / "ok.xml", config_xml(None, tmp_path / "logs"))


@pytest.fixture
def malformed_config(tmp_path):
    return write_config(tmp_path / "bad.xml", "<icecast>\n<limits>\n</icecast>\n")


@pytest.mark.parametrize("args, status, stdout_has, stderr_has", [
    ([], 1, [], ["No config file specified. Run with --help for more information."]),
    (["--version"], 0, [], []),
    (["--bogus"], 1, ["unrecognised option '--bogus'"], []),
    (["-c"], 1, ["the required argument for option '--icecast-config' is missing"], []),
    (["--benchconc", "many"], 1, ["the argument ('many') for option '--benchconc' is invalid"],
     []),
    # Without the concurrency no benchmark runs, and the message names the missing option.
    (["--bench", "http://127.0.0.1:9/live"], 1,
     ["--bench needs --benchconc: the number of concurrent connections to open"], []),
    # A bind address that is no address ends the run before any connection is made.
    (["--bench", "http://127.0.0.1:9/live", "--benchconc", "2", "--benchbind", "no-address"], 1,
     ["Invalid bind address: no-address"], []),
])
def test_command_line_table(args, status, stdout_has, stderr_has):
    result = run_zorvik(args)
    assert result.returncode == status, result
    lines = result.stdout.splitlines()
    assert lines[0] == BANNER
    for text in stdout_has:
        assert text in result.stdout
    for text in stderr_has:
        assert text in result.stderr
    if args == ["--version"]:
        assert lines == [BANNER] and result.stderr == ""
    if stdout_has:
        # Messages before the configuration has started logging carry the early console form.
        assert EARLY_CONSOLE.match(lines[1]), lines


def test_help_with_other_options_prints_only_the_option_list(valid_config):
    result = run_zorvik(["-t", "--help", "-c", valid_config])
    assert result.returncode == 0
    lines = result.stdout.splitlines()
    assert lines[0] == BANNER
    assert lines[1] == "Allowed options:"
    for option in ["-h [ --help ]", "-c [ --icecast-config ] arg", "-v [ --version ]",
                   "-b [ --background ]", "-t [ --test ]", "--bench arg", "--benchbind arg",
                   "--benchconc arg", "--hashpassword"]:
        assert option in result.stdout
    assert "Load Icecast2 config" in result.stdout
    assert "Configuration file syntax is OK" not in result.stdout
    assert result.stderr == ""


def test_configuration_test_with_a_valid_file(valid_config):
    result = run_zorvik(["--test", "-c", valid_config])
    assert result.returncode == 0, result
    assert "Configuration file syntax is OK" in result.stdout.splitlines()
    assert "Listening on" not in result.stdout


def test_configuration_test_with_a_malformed_file_fails(malformed_config):
    result = run_zorvik(["-t", "-c", malformed_config])
    assert result.returncode == 1
    # The XML library's text names the file and the line.
    assert re.search(re.escape(str(malformed_config)) + r"\(\d+\): ", result.stdout), result
    assert "Configuration file syntax is OK" not in result.stdout


def test_configuration_test_with_a_missing_file_fails(tmp_path):
    missing = tmp_path / "missing.xml"
    result = run_zorvik(["-t", "-c", missing])
    assert result.returncode == 1
    line = result.stdout.splitlines()[1]
    assert EARLY_CONSOLE.match(line)
    assert line.endswith(f"{missing}: cannot open file")


def test_configuration_without_root_element_fails(tmp_path):
    config = write_config(tmp_path / "noroot.xml", "<server><port>1</port></server>")
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 1
    assert "No such node (icecast)" in result.stdout


def test_demo_configuration_passes_the_test(tmp_path):
    out = tmp_path / "demo.xml"
    printed = subprocess.run(["bash", SOURCE_DIR / "scripts" / "demo-config.sh", out],
                             capture_output=True, text=True, check=True).stdout
    assert "http://127.0.0.1:8000/live" in printed
    text = out.read_text()
    source = re.search(r"<source-password>(\w+)</source-password>", text).group(1)
    assert f"icecast://source:{source}@127.0.0.1:8000/live" in printed
    admin = re.search(r"<admin-password>(\w+)</admin-password>", text).group(1)
    assert len(source) >= 16 and len(admin) >= 16 and source != admin
    assert f"<password>{source}</password>" in text
    # A second run keeps the passwords.
    subprocess.run(["bash", SOURCE_DIR / "scripts" / "demo-config.sh", out], check=True,
                   capture_output=True)
    assert out.read_text() == text
    result = run_zorvik(["-t", "-c", out], cwd=SOURCE_DIR)
    assert result.returncode == 0, result


@pytest.mark.parametrize("stop_signal", [signal.SIGINT, signal.SIGTERM])
def test_console_run_starts_and_stops_cleanly(start_server, stop_signal):
    server = start_server(workers=3)
    server.wait_for("Running with 3 worker threads.")
    assert f"Listening on 127.0.0.1:{server.port}" in server.output()
    assert server.stop(stop_signal) == 0
    # The stop went through the normal path: queued lines reached the error log.
    log = server.log_file()
    assert "Zorvik Streaming Audio Server 1.0.4 starting." in log
    assert re.search(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d\] \[info\] "
                     r"Running with 3 worker threads\.$", log, re.M), log


def test_one_worker_is_singular(start_server):
    server = start_server(workers=1)
    server.wait_for("Running with 1 worker thread.")
    assert server.stop() == 0


def test_without_listen_socket_the_run_ends_by_itself(start_server):
    server = start_server(port=None, xml=config_xml(None, "logs"), wait_for=None)
    assert server.wait(15) == 0
    out = server.output()
    assert ("Skipping persistent relay start because no server threads running. Try definining "
            "a <listen-socket> in your config file.") in out
    assert "Running with" in out


def test_port_in_use_fails_start_up(start_server, tmp_path):
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        server = start_server(port=port, xml=config_xml(port, tmp_path / "logs"), wait_for=None)
        server.expect_end(status=1)
        assert server.wait(15) == 1
    assert "Listening on" not in server.output()


def test_missing_log_directory_is_reported_and_not_created(start_server, tmp_path):
    logdir = tmp_path / "no-such" / "logs"
    server = start_server(xml=lambda port: config_xml(port, logdir, make_logdir=False))
    assert (f"Log initialization failed: Failed opening file {logdir}/error.log for writing: "
            "No such file or directory") in server.output("stdout").splitlines()
    assert not (tmp_path / "no-such").exists()
    # The server runs on with its messages on the console.
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"OPTIONS / HTTP/1.0\r\n\r\n")
        assert s.recv(100).startswith(b"HTTP/1.1 204")
    assert server.stop() == 0
    assert not (tmp_path / "no-such").exists()


def thread_affinities(pid):
    lists = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith("Cpus_allowed_list:"):
                        lists.append(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that has just ended
    return lists


@pytest.mark.skipif(not {0, 1, 2} <= os.sched_getaffinity(0),
                    reason="processors 0 to 2 are not available here")
def test_workers_are_pinned_to_one_processor_each(start_server):
    # Worker i runs on processor (i mod P) alone.
    server = start_server(workers=3)
    server.wait_for("Running with 3 worker threads.")
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        lists = thread_affinities(server.pid)
        if {"0", "1", "2"} <= set(lists):
            break
        time.sleep(0.1)
    assert {"0", "1", "2"} <= set(lists), lists


def test_fatal_signal_writes_a_backtrace_and_ends_the_process(start_server):
    server = start_server()
    server.expect_end(status=-signal.SIGSEGV, stderr=[".*"])
    server.send_signal(signal.SIGSEGV)
    assert server.wait(15) == -signal.SIGSEGV
    assert "Zorvik Streaming Audio Server 1.0.4 crashed: fatal signal 11" in server.output("stderr")
    # backtrace_symbols_fd lines name the binary and an address.
    assert re.search(r"zorvik.*\[0x[0-9a-f]+\]", server.output("stderr")), server.output("stderr")


def test_web_root_that_cannot_be_resolved_is_reported(tmp_path):
    # A path component longer than the system allows makes resolving the web root fail.
    webroot = tmp_path / ("a" * 300) / "www"
    config = write_config(tmp_path / "z.xml",
                          config_xml(None, tmp_path / "logs", webroot=webroot))
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 1, result
    lines = result.stderr.splitlines()
    assert lines[0].startswith('Failed to open: "' + str(tmp_path)) and lines[0].endswith('" ')
    assert lines[-1] == "Check if the path exists and if permissions are correct."
