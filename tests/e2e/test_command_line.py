"""The command line, the configuration test and the start and stop of a console run."""

import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from zorvik import (BIN, Process, config_xml, free_port, line_of, mount_xml, run_mode,
                    run_zorvik, wait_until, write_config, SOURCE_DIR)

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
    # -b does not daemonize: it runs under systemd and is refused from a shell.
    text = " ".join(result.stdout.split())
    assert ("Run as a systemd service (zorvik.service, Type=notify); refused when started from "
            "a shell") in text
    assert "daemonize" not in text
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


# A file that never ends (/dev/zero: 1.3 GB read after 20 s) or waits for a writer (a FIFO)
# held -t and the start for ever: only a regular file of at most 8 MB is read, and whatever
# else is named is refused at once. Not XML is refused with its line: a misspelt end tag
# passed as "syntax is OK".
@pytest.mark.parametrize("case", ["/dev/zero", "fifo", "directory", "too large",
                                  "misspelt end tag"])
@pytest.mark.parametrize("mode", ["test", "start"])
def test_what_is_not_a_configuration_file_stops_the_run(tmp_path, case, mode):
    xml = config_xml(free_port(), tmp_path / "logs")
    after_name = ": not a regular file"
    if case == "/dev/zero":
        config = Path("/dev/zero")
    elif case == "fifo":
        config = tmp_path / "fifo.xml"
        os.mkfifo(config)
    elif case == "directory":
        config = tmp_path
    elif case == "too large":
        config = write_config(tmp_path / "large.xml", xml + "<!--" + "x" * (8 << 20) + "-->\n")
        after_name = ": larger than 8388608 bytes, more than any configuration file holds"
    else:
        config = write_config(tmp_path / "typo.xml", xml.replace("</hostname>", "</hostnme>"))
        after_name = f"({line_of(config, '</hostnme>')}): invalid closing tag name"
    result = run_mode(mode, config)
    assert result.returncode == 1, result
    lines = result.stdout.splitlines()
    assert EARLY_CONSOLE.match(lines[1]) and lines[1].endswith(f"{config}{after_name}"), lines
    assert "Configuration file syntax is OK" not in result.stdout
    assert "Listening on" not in result.stdout
    assert result.stderr == ""


# A check opens no log file: run as root before the first start it left root-owned logs the
# service user could not open, and beside a running server it wrote into that server's log.
# What it has to say still goes to the console, as bare messages.
def test_the_check_writes_no_log_file(tmp_path):
    logdir = tmp_path / "logs"
    logdir.mkdir()
    (logdir / "error.log").write_text("a running server's line\n")
    config = write_config(tmp_path / "z.xml", config_xml(None, logdir, extra="<limit/>"))
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 0, result
    lines = result.stdout.splitlines()
    assert "no source password: every source will be refused" in lines, lines
    assert any(line.startswith("Unknown element <limit> at line") for line in lines), lines
    assert lines[-1] == "Configuration file syntax is OK"
    assert sorted(os.listdir(logdir)) == ["error.log"]
    assert (logdir / "error.log").read_text() == "a running server's line\n"


def test_configuration_without_root_element_fails(tmp_path):
    config = write_config(tmp_path / "noroot.xml", "<server><port>1</port></server>")
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 1
    assert "No such node (icecast)" in result.stdout


def listen_socket_config(tmp_path, port_element):
    """A configuration whose listen socket holds port_element, on line 4 of the file."""
    return write_config(tmp_path / "numbers.xml", (
        "<icecast>\n"
        f"<paths><logdir>{tmp_path}</logdir></paths>\n"
        "<listen-socket><bind-address>127.0.0.1</bind-address>\n"
        f"{port_element}</listen-socket>\n"
        "</icecast>\n"))


# A value that is not a number in its range stops the test and the start with a message that
# names the element, the value and the file: before, each of these started on some port
# (8000 for a word or an empty element, 4464 for 70000) and -t called the file OK.
@pytest.mark.parametrize("value", ["eighty", "8001x", "", "70000", "-5", "+8000"])
@pytest.mark.parametrize("mode", ["test", "start"])
def test_a_port_that_is_not_a_port_stops_the_run(tmp_path, value, mode):
    config = listen_socket_config(tmp_path, f"<port>{value}</port>")
    args = ["-t", "-c", config] if mode == "test" else ["-c", config]
    result = run_zorvik(args, timeout=30)
    assert result.returncode == 1, result
    assert (f'Invalid value "{value}" for <port> at line 4 of {config} '
            "(icecast.listen-socket.port): expected a whole number from 1 to 65535"
            ) in result.stdout, result
    assert "Configuration file syntax is OK" not in result.stdout
    assert "Listening on" not in result.stdout
    assert result.stderr == ""


def test_every_invalid_number_is_named(tmp_path):
    config = write_config(tmp_path / "z.xml", (
        "<icecast>\n"
        f"<paths><logdir>{tmp_path}</logdir></paths>\n"
        "<limits><workers>many</workers><max-http-header-size>-1</max-http-header-size>"
        "</limits>\n"
        "<redis><port>99999</port></redis>\n"
        "<mount><mount-name>/m</mount-name><max-listeners>ten</max-listeners>\n"
        "<hidden>yes</hidden></mount>\n"
        "</icecast>\n"))
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 1, result
    named = re.findall(r'Invalid value "([^"]*)" for <([^>]+)> at line (\d+) of ', result.stdout)
    assert named == [("many", "workers", "3"), ("-1", "max-http-header-size", "3"),
                     ("99999", "port", "4"), ("ten", "max-listeners", "5"),
                     ("yes", "hidden", "6")], result.stdout


# A file nested thousands of elements deep ran the XML parser out of stack: -t and the start
# ended with SIGSEGV. Nesting deeper than any setting could need is refused, with the line.
@pytest.mark.parametrize("mode", ["test", "start"])
def test_a_file_nested_too_deep_stops_the_run(tmp_path, mode):
    levels = 10000
    config = write_config(tmp_path / "deep.xml", config_xml(
        free_port(), tmp_path / "logs", extra="<a>" * levels + "</a>" * levels))
    result = run_mode(mode, config)
    assert result.returncode == 1, result
    assert (f"{config}({line_of(config, '<a>')}): elements nested more than 32 levels deep"
            in result.stdout), result
    assert "Configuration file syntax is OK" not in result.stdout
    assert "Listening on" not in result.stdout
    assert result.stderr == ""


# 100000 workers passed -t, and the start spent minutes loading the trusted roots for each
# worker without reaching "Listening". A count far beyond the machine is refused like any
# number out of its range; up to the limit the file is fine.
@pytest.mark.parametrize("mode", ["test", "start"])
def test_a_worker_count_far_beyond_the_machine_stops_the_run(tmp_path, mode):
    config = write_config(tmp_path / "w.xml",
                          config_xml(free_port(), tmp_path / "logs", workers=100000))
    result = run_mode(mode, config)
    assert result.returncode == 1, result
    refused = re.search(
        re.escape(f'Invalid value "100000" for <workers> at line {line_of(config, "<workers>")} '
                  f'of {config} (icecast.limits.workers): expected "auto" or a whole number '
                  "from -2147483648 to ") + r"(\d+) \(64 per processor\)$",
        result.stdout, re.M)
    assert refused, result.stdout
    assert "Listening on" not in result.stdout
    assert result.stderr == ""

    most = int(refused.group(1))
    config = write_config(tmp_path / "w.xml",
                          config_xml(free_port(), tmp_path / "logs", workers=most))
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 0, result
    assert "Configuration file syntax is OK" in result.stdout.splitlines()


# A second <mount> of a name is read over the first (its missing password empties the first
# one's, so the encoder that uses it is refused): -t and the start say so, with both lines.
def test_a_repeated_mount_is_named_by_the_test_and_at_the_start(tmp_path, start_server):
    mounts = [mount_xml("/live", password="first"), mount_xml("/other", password="o"),
              mount_xml("/live", max_listeners=5)]
    config = write_config(tmp_path / "z.xml",
                          config_xml(free_port(), tmp_path / "logs", mounts=mounts))
    lines = [number for number, line in enumerate(config.read_text().splitlines(), 1)
             if "<mount-name>/live</mount-name>" in line]
    warning = (f"Mount /live is configured twice, at lines {lines[0]} and {lines[1]} of {config}: "
               "the second <mount> is read over the first, and every setting it leaves out (a "
               "password too) goes back to its default")
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 0, result
    assert warning in result.stdout.splitlines(), result.stdout
    assert "configured twice" not in result.stdout.replace(warning, "")

    server = start_server(mounts=mounts)
    assert "Mount /live is configured twice, at lines" in server.output("stdout")
    assert "Mount /live is configured twice, at lines" in server.log_file()
    assert server.stop() == 0


def test_unknown_elements_are_listed_by_the_test(tmp_path):
    # A misspelt bind address listened on every interface without a word.
    config = write_config(tmp_path / "z.xml", config_xml(None, tmp_path / "logs", extra=(
        "<listen-socket>\n<bind-adress>127.0.0.1</bind-adress><port>8000</port>\n"
        "</listen-socket>\n<limit><clients>3</clients></limit>")))
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 0, result
    lines = result.stdout.splitlines()
    assert (f"Unknown element <bind-adress> at line {line_of(config, '<bind-adress>')} of "
            f"{config} (icecast.listen-socket.bind-adress) is ignored") in lines, lines
    assert (f"Unknown element <limit> at line {line_of(config, '<limit>')} of {config} "
            "(icecast.limit) is ignored") in lines, lines
    assert lines[-1] == "Configuration file syntax is OK"


def test_unknown_elements_are_logged_and_the_server_starts(start_server):
    server = start_server(mounts=[mount_xml("/m", password="pw", extra="<max-listener>3"
                                            "</max-listener>")])
    assert "(icecast.mount.max-listener) is ignored" in server.log_file()
    assert server.stop() == 0


# Without any password that admits a source every encoder is refused: said at start-up (and by
# -t) unless something admits one.
@pytest.mark.parametrize("case, warned", [
    ({}, True),
    ({"mounts": [mount_xml("/live", username="source", password="")]}, True),
    ({"source_password": "s3cret"}, False),
    ({"mounts": [mount_xml("/live", username="source", password="pw")]}, False),
    ({"admin_password": "adm1n"}, False),
    ({"mounts": [mount_xml("/live", extra='<authentication type="url"><option '
                           'name="stream_auth" value="http://127.0.0.1:9/auth"/>'
                           "</authentication>")]}, False),
])
def test_a_configuration_that_refuses_every_source_says_so(tmp_path, case, warned):
    config = write_config(tmp_path / "z.xml", config_xml(free_port(), tmp_path / "logs", **case))
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 0, result
    warning = "no source password: every source will be refused"
    assert (warning in result.stdout.splitlines()) == warned, result.stdout


def test_the_start_warns_when_every_source_is_refused(start_server):
    server = start_server()
    assert "no source password: every source will be refused" in server.output("stdout")
    assert server.stop() == 0


# A listed mount without a password of its own does not take the global source password: said
# at start-up and by -t, with the mount, unless a webhook, a relay or a file feeds it.
ONLY_ADMIN = ("{}: listed without a <password> of its own, so <source-password> does not apply "
              "to it: only the administrator may be its source")
NO_SOURCE = ("{}: listed without a <password> of its own, so <source-password> does not apply "
             "to it: every source will be refused on it")


@pytest.mark.parametrize("case, warnings", [
    (dict(mounts=[mount_xml("/live", max_listeners=5)]), [ONLY_ADMIN.format("/live")]),
    (dict(mounts=[mount_xml("/live", username="source", password=""),
                  mount_xml("/hls", extra="<hls><enabled>1</enabled></hls>")]),
     [ONLY_ADMIN.format("/hls"), ONLY_ADMIN.format("/live")]),
    (dict(mounts=['<mount type="default"><mount-name>/d</mount-name>'
                  "<max-listeners>5</max-listeners></mount>"]), [ONLY_ADMIN.format("/*")]),
    (dict(admin_password=None, mounts=[mount_xml("/live", max_listeners=5),
                                       mount_xml("/other", username="enc", password="pw")]),
     [NO_SOURCE.format("/live")]),
    (dict(mounts=[mount_xml("/live", username="enc", password="pw")]), []),
    (dict(mounts=[mount_xml("/live", extra='<authentication type="url"><option '
                            'name="stream_auth" value="http://127.0.0.1:9/auth"/>'
                            "</authentication>")]), []),
    (dict(extra="<relay><local-mount>/relayed</local-mount>"
                "<url>http://127.0.0.1:9/up</url><enabled>0</enabled></relay>"), []),
    (dict(mounts=[mount_xml("/loop.mp3")]), []),
])
def test_a_listed_mount_that_takes_no_source_password_is_named(tmp_path, case, warnings):
    webroot = tmp_path / "web"
    webroot.mkdir()
    (webroot / "loop.mp3").write_bytes(b"\xff\xfb\x90\x00" * 64)
    settings = dict(source_password="s3cret", admin_password="adm1n", webroot=webroot)
    settings.update(case)
    config = write_config(tmp_path / "z.xml", config_xml(free_port(), tmp_path / "logs",
                                                         **settings))
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 0, result
    named = [line for line in result.stdout.splitlines() if "listed without a <password>" in line]
    assert named == warnings, result.stdout
    assert "no source password" not in result.stdout


def test_the_start_names_a_listed_mount_that_takes_no_source_password(start_server):
    server = start_server(source_password="s3cret", admin_password="adm1n",
                          mounts=[mount_xml("/live", max_listeners=5)])
    assert ONLY_ADMIN.format("/live") in server.output("stdout")
    assert server.stop() == 0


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
    # Nothing of it is unknown, and it admits sources.
    assert "Unknown element" not in result.stdout
    assert "no source password" not in result.stdout
    assert "<icecast-status-page>1</icecast-status-page>" in text
    for url in ["http://127.0.0.1:8000/index.html", "http://127.0.0.1:8000/status.xsl",
                "http://127.0.0.1:8000/player.html", "http://127.0.0.1:8000/health"]:
        assert url in printed, url
    assert (f'curl -u source:{source} "http://127.0.0.1:8000/admin/metadata?mount=/live'
            '&mode=updinfo&song=Hello"') in printed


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
    assert server.wait(60) == 0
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
        assert server.wait(60) == 1
    assert "Listening on" not in server.output()
    # The message says which address and port.
    assert f"bind 127.0.0.1:{port}: Address already in use" in server.output("stdout")


def test_a_socket_that_cannot_be_opened_names_its_address(tmp_path):
    # Out of descriptors, the listen socket cannot even be made. The limit at which that
    # happens depends on what the process opened before; the first one found will do.
    port = free_port()
    config = write_config(tmp_path / "z.xml", config_xml(port, tmp_path / "logs", workers=1))
    sanitizer_failed = False
    for limit in range(4, 40):
        with Process(["prlimit", f"--nofile={limit}:{limit}", BIN, "-c", config]) as server:
            wait_until(lambda: not server.running() or "Running with" in server.output(),
                       what="the server to end or run")
            if server.running():
                break  # it started: this limit leaves enough descriptors
            status = server.wait()
            out, err = server.output("stdout"), server.output("stderr")
        # UndefinedBehaviorSanitizer needs descriptors of its own to check a pointer; without
        # them it reports what it could not check and ends the process.
        sanitizer_failed |= "memory cannot be printed" in err
        failed = [line for line in out.splitlines() if line.startswith("open")]
        if failed:
            assert status == 1
            assert failed == [f"open 127.0.0.1:{port}: Too many open files"], out
            return
    if sanitizer_failed:
        pytest.skip("the sanitizer runtime fails before the server does, out of descriptors")
    pytest.fail("no descriptor limit made the listen socket fail to open")


def test_missing_log_directory_is_reported_and_not_created(start_server, tmp_path):
    logdir = tmp_path / "no-such" / "logs"
    server = start_server(xml=lambda port: config_xml(port, logdir, make_logdir=False))
    assert (f"Log initialization failed: Failed opening file {logdir}/error.log for writing: "
            "No such file or directory") in server.output("stdout").splitlines()
    assert not (tmp_path / "no-such").exists()
    # The server runs on with its messages on the console.
    with socket.create_connection(("127.0.0.1", server.port), timeout=60) as s:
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
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        lists = thread_affinities(server.pid)
        if {"0", "1", "2"} <= set(lists):
            break
        time.sleep(0.1)
    assert {"0", "1", "2"} <= set(lists), lists


# Under taskset (or systemd's CPUAffinity=) the workers went to processors 0 to N-1 all the
# same, and "auto" made one per processor of the machine: worker i goes to the i-th processor
# the process may run on, and "auto" (or 0 or less) is one per such processor.
@pytest.mark.skipif(not {2, 5} <= os.sched_getaffinity(0),
                    reason="processors 2 and 5 are not available here")
@pytest.mark.parametrize("workers, count, pinned", [
    ("auto", 2, ["2", "5"]),
    ("-2", 2, ["2", "5"]),
    ("3", 3, ["2", "2", "5"]),
])
def test_workers_run_on_the_processors_the_process_may_use(tmp_path, start_peer, workers,
                                                           count, pinned):
    config = write_config(tmp_path / "z.xml",
                          config_xml(free_port(), tmp_path / "logs", workers=workers))
    server = start_peer(["taskset", "-c", "2,5", BIN, "-c", config], wait_for="Listening on")
    server.wait_for(f"Running with {count} worker threads.")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        lists = thread_affinities(server.pid)
        if sorted(cpus for cpus in lists if cpus != "2,5") == pinned:
            break
        time.sleep(0.1)
    assert sorted(cpus for cpus in lists if cpus != "2,5") == pinned, lists
    assert server.stop() == 0
    assert server.output("stderr") == ""


def test_fatal_signal_writes_a_backtrace_and_ends_the_process(start_server):
    server = start_server()
    server.expect_end(status=-signal.SIGSEGV, stderr=[".*"])
    server.send_signal(signal.SIGSEGV)
    assert server.wait(60) == -signal.SIGSEGV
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


GOOD_HASH = ("pbkdf2_sha256$1000$abcdefghijklmnopqrstuv$"
             + __import__("base64").b64encode(__import__("hashlib").pbkdf2_hmac(
                 "sha256", b"abc", b"abcdefghijklmnopqrstuv", 1000, 32)).decode())
HASH_FAULT = ('Invalid password hash for <{name}> at line {line} of {config} ({path}): {fault}; '
              'expected the text --hashpassword prints, or a plain password that does not hold '
              '"pbkdf2_sha256$"')
TEXT_BEFORE = ('there is text before "pbkdf2_sha256$" (the "Hash: " of the prompt, or a quote, '
               'copied with it?)')
EMPTY_HASH = ("pbkdf2_sha256$1000$abcdefghijklmnopqrstuv$"
              + __import__("base64").b64encode(__import__("hashlib").pbkdf2_hmac(
                  "sha256", b"", b"abcdefghijklmnopqrstuv", 1000, 32)).decode())


# A password written as a hash that can never match passed -t and then locked everybody out:
# refused like any invalid value, at the check and at the start, wherever a password is
# checked against it.
@pytest.mark.parametrize("mode", ["test", "start"])
@pytest.mark.parametrize("value, fault", [
    ("Hash: " + GOOD_HASH, TEXT_BEFORE),
    ('"' + GOOD_HASH + '"', TEXT_BEFORE),
    (GOOD_HASH[:20] + "\n" + GOOD_HASH[20:], "it holds white space or a control character (a "
                                             "line break copied with it?)"),
    (GOOD_HASH.replace("$1000$", "$0$"), "its iteration count is not a whole number from 1 to "
                                         "10000000"),
    (GOOD_HASH + "$", 'it has 5 fields separated by "$" where a hash has 4'),
    (GOOD_HASH[:-1] + "*", "its last field is not the base64 text of a 32-byte key"),
    ("\n  " + EMPTY_HASH + "\n", "it is the hash of an empty password, which never matches"),
], ids=["prompt-copied", "quoted", "line-break", "no-iterations", "five-fields",
        "key-not-base64", "empty-password"])
def test_a_password_hash_that_can_never_match_stops_the_run(tmp_path, mode, value, fault):
    for name, path, settings in [
            ("admin-password", "icecast.authentication.admin-password",
             dict(admin_password=value)),
            ("password", "icecast.mount.password",
             dict(mounts=[mount_xml("/live", username="source", password=value)]))]:
        config = write_config(tmp_path / "z.xml",
                              config_xml(free_port(), tmp_path / "logs", **settings))
        result = run_mode(mode, config)
        assert result.returncode == 1, result
        expected = HASH_FAULT.format(name=name, line=line_of(config, f"<{name}>"), config=config,
                                     path=path, fault=fault)
        assert expected in result.stdout, result.stdout
        assert GOOD_HASH[-20:] not in result.stdout and EMPTY_HASH[-20:] not in result.stdout
        assert "Listening on" not in result.stdout
        assert "Configuration file syntax is OK" not in result.stdout


# A hash on a line of its own in a pretty-printed file (or with a space before it) passed -t as
# a plain password: the real password got 401 and the element's own text logged in. The white
# space around it is dropped, and the hash is what the password is checked against.
@pytest.mark.parametrize("written", ["\n        " + GOOD_HASH + "\n    ", " " + GOOD_HASH],
                         ids=["own-line", "leading-space"])
def test_a_hash_with_white_space_around_it_is_that_hash(tmp_path, start_server, written):
    emulation = "<emulation><icecast-status-page>1</icecast-status-page></emulation>"
    config = write_config(tmp_path / "z.xml", config_xml(free_port(), tmp_path / "logs",
                                                         admin_password=written, extra=emulation))
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 0, result
    assert "Invalid" not in result.stdout

    server = start_server(admin_password=written, extra=emulation)
    for password, status in [("abc", 200), (written, 401), (GOOD_HASH, 401)]:
        auth = __import__("base64").b64encode(f"admin:{password}".encode()).decode()
        p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                            "30", "-H", f"Authorization: Basic {auth}",
                            server.url("/admin/stats")],
                           capture_output=True, text=True, timeout=60)
        assert p.stdout == str(status), (repr(password), p)
    assert server.stop() == 0


def test_a_well_formed_hash_and_a_plain_password_pass_the_check(tmp_path):
    config = write_config(tmp_path / "z.xml", config_xml(
        free_port(), tmp_path / "logs", admin_password=GOOD_HASH,
        mounts=[mount_xml("/live", username="source", password="pbkdf2_sha256 plain")]))
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 0, result
    assert "Invalid" not in result.stdout


# A required element that is missing named neither the file nor the line ("No such node
# (mount-name)"): it is named like any other fault of the file.
@pytest.mark.parametrize("mode", ["test", "start"])
@pytest.mark.parametrize("extra, missing, element, path", [
    ('<mount type="default">\n<max-listeners>5</max-listeners></mount>', "mount-name", "mount",
     "icecast.mount"),
    ("<relay>\n<url>http://127.0.0.1:9/up</url></relay>", "local-mount", "relay",
     "icecast.relay"),
], ids=["default-mount", "relay"])
def test_a_missing_required_element_names_its_line(tmp_path, mode, extra, missing, element,
                                                   path):
    config = write_config(tmp_path / "z.xml",
                          config_xml(free_port(), tmp_path / "logs", extra=extra))
    result = run_mode(mode, config)
    assert result.returncode == 1, result
    line = line_of(config, f"<{element}")
    assert (f"] Missing <{missing}> in <{element}> at line {line} of {config} ({path})\n"
            in result.stdout), result.stdout
    assert "No such node" not in result.stdout
    assert "Listening on" not in result.stdout


# A web root that is not there made every page a 404 without a word: -t and the start say so,
# and the server still starts.
def test_a_web_root_that_is_not_there_is_named(tmp_path, start_server):
    for webroot in [tmp_path / "missing", tmp_path / "file.txt"]:
        (tmp_path / "file.txt").write_text("x")
        warning = (f"<webroot> {webroot} is not a directory that can be reached: no file or page "
                   "under it will be served")
        config = write_config(tmp_path / "z.xml",
                              config_xml(free_port(), tmp_path / "logs", webroot=webroot))
        result = run_zorvik(["-t", "-c", config])
        assert result.returncode == 0, result
        assert warning in result.stdout.splitlines(), result.stdout
    result = run_zorvik(["-t", "-c", write_config(tmp_path / "z.xml",
                                                  config_xml(None, tmp_path / "logs"))])
    assert "<webroot>" not in result.stdout, result.stdout

    server = start_server(webroot=tmp_path / "missing")
    assert warning.replace("file.txt", "missing") in server.output("stdout")
    assert server.stop() == 0


# A mount's <authentication> of another type than "url" passed -t with warnings, and the mount
# then served every listener: it stops -t and the start, named with its line.
@pytest.mark.parametrize("mode", ["test", "start"])
def test_an_authentication_other_than_by_url_stops_the_run(tmp_path, mode):
    auth = ('<authentication type="htpasswd"><option name="filename" value="/etc/users"/>'
            "</authentication>")
    config = write_config(tmp_path / "z.xml", config_xml(
        free_port(), tmp_path / "logs", mounts=[mount_xml("/live", extra="\n" + auth)]))
    result = run_mode(mode, config)
    assert result.returncode == 1, result
    line = line_of(config, "<authentication")
    assert (f'Unsupported type "htpasswd" of <authentication> at line {line} of {config} '
            '(icecast.mount.authentication): only type="url" is supported, and without it the '
            "mount would admit everybody") in result.stdout, result.stdout
    assert "Listening on" not in result.stdout
    assert "Configuration file syntax is OK" not in result.stdout


# A second password element was taken silently, the first one winning: a password "rotated" by
# adding a line stayed the old one. -t and the start stop, naming both lines; a repeated
# element that holds no credentials is named in a warning (with two <paths>, the certificate of
# the second was never read, and the TLS warning named the default one).
@pytest.mark.parametrize("mode", ["test", "start"])
def test_a_repeated_password_stops_the_run(tmp_path, mode):
    extra = ("<authentication><admin-password>old</admin-password>\n"
             "<admin-password>new</admin-password></authentication>")
    config = write_config(tmp_path / "z.xml",
                          config_xml(free_port(), tmp_path / "logs", extra=extra))
    result = run_mode(mode, config)
    assert result.returncode == 1, result
    first, second = line_of(config, ">old<"), line_of(config, ">new<")
    assert (f"Repeated <admin-password> at lines {first} and {second} of {config} "
            "(icecast.authentication.admin-password): only one is read, and which one was meant "
            "cannot be told; write it once") in result.stdout, result.stdout
    assert "Listening on" not in result.stdout


def test_repeated_paths_are_named_by_the_test(tmp_path):
    extra = f"<paths>\n<ssl-certificate>{tmp_path / 'mine.pem'}</ssl-certificate></paths>"
    config = write_config(tmp_path / "z.xml", config_xml(None, tmp_path / "logs", extra=extra))
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 0, result
    lines = [number for number, line in enumerate(config.read_text().splitlines(), 1)
             if "<paths>" in line]
    assert (f"Repeated <paths> at lines {lines[0]} and {lines[1]} of {config} (icecast.paths): "
            "only the first one's settings are read (the <alias> rules of every one are)"
            in result.stdout), result.stdout
    assert result.stdout.splitlines()[-1] == "Configuration file syntax is OK"
