"""--hashpassword through a pipe and through a terminal; the hash is checked independently."""

import base64
import hashlib
import os
import pty
import re
import select
import signal
import subprocess
import termios
import time

import pytest

from zorvik import BIN, SOURCE_DIR, run_at_terminal, run_zorvik

SALT_ALPHABET = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890")


def check_hash(text, password):
    scheme, iterations, salt, key = text.split("$")
    assert scheme == "pbkdf2_sha256" and iterations == "390000"
    assert len(salt) == 22 and set(salt) <= SALT_ALPHABET
    assert len(key) == 44 and key.endswith("=")
    expected = hashlib.pbkdf2_hmac("sha256", password.encode(), salt.encode(), 390000, 32)
    assert base64.b64decode(key) == expected


def hash_from(output):
    match = re.search(r"^Hash: (\S+)\r?$", output, re.M)
    assert match, output
    return match.group(1)


def test_pipe_line_feed_and_end_of_input_both_end_the_password():
    for given, password in [("s3cret pass\n", "s3cret pass"), ("s3cret", "s3cret"),
                            ("ab\rcd\n", "ab")]:
        result = run_zorvik(["--hashpassword"], input=given, timeout=60)
        assert result.returncode == 0, result
        assert f"Enter password: {'*' * len(password)}\n" in result.stdout
        check_hash(hash_from(result.stdout), password)


# An empty password never matches: hashing one (an unset variable in a script) is refused.
def test_an_empty_password_is_not_hashed():
    for given in ["", "\n", "\r", "\ncd\n"]:
        result = run_zorvik(["--hashpassword"], input=given, timeout=60)
        assert result.returncode == 1, (given, result)
        assert "Hash:" not in result.stdout, given
        assert "An empty password never matches: nothing was hashed." in result.stderr, given


def run_in_terminal(keys):
    """Runs --hashpassword on a pseudo-terminal, types keys after the prompt; returns the
    terminal output and the wait status."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(BIN, [BIN, "--hashpassword"])
    out = b""
    try:
        def read_until(marker, timeout=60):
            nonlocal out
            deadline = time.monotonic() + timeout
            while marker not in out and time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], 0.5)
                if ready:
                    try:
                        chunk = os.read(fd, 4096)
                    except OSError:
                        break
                    if not chunk:
                        break
                    out += chunk

        read_until(b"Enter password: ")
        os.write(fd, keys)
        read_until(b"=\r\n")
        _, status = os.waitpid(pid, 0)
    finally:
        os.close(fd)
    return out.decode(), status


def test_terminal_without_echo():
    text, status = run_in_terminal(b"pa$$w0rd\r")
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    # Stars in place of the keys; the password itself never shows on the terminal.
    assert "Enter password: ********\r\n" in text
    assert "pa$$w0rd" not in text
    check_hash(hash_from(text), "pa$$w0rd")


def test_interrupt_key_ends_the_prompt():
    text, status = run_in_terminal(b"ab\x03")
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT, (text, status)
    assert "Hash:" not in text


def type_at_terminal(keys):
    """Runs --hashpassword with a pseudo-terminal as its console, types keys once the prompt
    shows; returns the terminal output and the exit status."""
    return run_at_terminal([BIN, "--hashpassword"], keys=keys, prompt=b"Enter password: ",
                           until=b"=\r\n")


# Backspace (DEL or BS) and the Delete key take back the last character typed and its star:
# the erase key went into the hash, a password nobody could type at a login. A character of
# several bytes goes whole ("caf\xc3" was hashed for café and Backspace), with its one star.
@pytest.mark.parametrize("keys, password, erased", [
    (b"abx\x7fc\r", "abc", 1),
    (b"abx\x08c\r", "abc", 1),
    (b"abx\x1b[3~c\r", "abc", 1),
    (b"\x7fab\x7f\x7f\x7fabc\r", "abc", 2),  # nothing left to erase: nothing happens
    ("café\x7fe\r".encode(), "cafe", 1),
    ("a€\x1b[3~b\r".encode(), "ab", 1),
    ("x😀\x08y\r".encode(), "xy", 1),
    ("ñ€😀\r".encode(), "ñ€😀", 0),
])
def test_terminal_erase_keys_take_back_the_last_character(keys, password, erased):
    text, status = type_at_terminal(keys)
    assert status == 0, text
    assert text.count("\b \b") == erased, text
    # What the terminal shows: each "\b \b" wipes the star before it.
    shown = text.split("Enter password: ", 1)[1].split("\r\n", 1)[0]
    while "*\b \b" in shown:
        shown = shown.replace("*\b \b", "", 1)
    assert shown == "*" * len(password), text
    check_hash(hash_from(text), password)


# Ctrl-U, Ctrl-W, an arrow key... edit the line in a shell but were hashed here as bytes, a
# password nobody would type again. They are refused, the rest of the line is read all the same
# (it does not reach the shell), and nothing is hashed.
@pytest.mark.parametrize("keys, named", [
    (b"secret\x15other\r", "a control key (Ctrl-U)"),
    (b"one two\x17three\r", "a control key (Ctrl-W)"),
    (b"ab\tc\r", "a control key (Ctrl-I)"),
    (b"abc\x1b[Dd\r", "an escape sequence (an arrow, Home, End or function key, or Escape)"),
    (b"a\x1b[2~\r", "an escape sequence (an arrow, Home, End or function key, or Escape)"),
    (b"ab\x1b\x1b[3~c\r", "an escape sequence (an arrow, Home, End or function key, or Escape)"),
    (b"ab\x1b\r", "the Escape key"),
    (b"ab\x04", "a control key (Ctrl-D)"),
])
def test_terminal_control_keys_are_refused(keys, named):
    text, status = type_at_terminal(keys)
    assert status == 1, text
    assert "Hash:" not in text
    assert (f"Nothing was hashed: {named} was typed, and the prompt takes characters, Backspace "
            "and Delete only.") in text, text


def test_a_password_erased_to_nothing_at_a_terminal_is_not_hashed():
    text, status = type_at_terminal("é\x7f\r".encode())
    assert status == 1, text
    assert "Hash:" not in text
    assert "An empty password never matches: nothing was hashed." in text, text


def test_a_pipe_is_taken_byte_for_byte():
    # A script's input has no keys to erase: every byte is part of the password.
    result = run_zorvik(["--hashpassword"], input="ab\x7fc\bd\n", timeout=60)
    assert result.returncode == 0, result
    assert "\b \b" not in result.stdout
    check_hash(hash_from(result.stdout), "ab\x7fc\bd")


class TerminalJob:
    """--hashpassword as the foreground job of a job-control shell (tests/peers/job_shell.py) on
    a new pseudo-terminal, as it runs when typed at a shell: the terminal's keys send their
    signals to it, Ctrl-Z stops it. The shell reports the job's stops and end with the
    terminal's modes at that moment, and continues it as told."""

    def __init__(self):
        self.controller, terminal = os.openpty()
        commands, self.commands = os.pipe()
        self.shell = subprocess.Popen(
            ["setsid", "--ctty", "/usr/bin/python3", SOURCE_DIR / "tests/peers/job_shell.py",
             "--commands", str(commands), BIN, "--hashpassword"],
            stdin=terminal, stdout=subprocess.PIPE, stderr=terminal, pass_fds=[commands])
        os.close(terminal)
        os.close(commands)
        self.shown = b""
        self.reports = b""
        self.pid = int(self.report("pid")[1])

    def _read(self, done, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not done():
            left = deadline - time.monotonic()
            assert left > 0, f"{what} not seen; terminal: {self.shown!r}; shell: {self.reports!r}"
            ready, _, _ = select.select([self.controller, self.shell.stdout], [], [], min(left, 1))
            for fd in ready:
                try:
                    chunk = os.read(fd if fd == self.controller else fd.fileno(), 4096)
                except OSError:  # the terminal has no other end left
                    chunk = b""
                if fd == self.controller:
                    self.shown += chunk
                else:
                    self.reports += chunk

    def shows(self, text):
        self._read(lambda: text.encode() in self.shown, repr(text))

    def report(self, kind):
        """The next report of that kind ("pid", "stopped", "exited") that has not been taken."""
        def line():
            for row in self.reports.decode().splitlines(keepends=True):
                if row.startswith(kind + " ") and row.endswith("\n"):
                    return row
            return None
        self._read(lambda: line() is not None, kind + " report")
        row = line()
        self.reports = self.reports.replace(row.encode(), b"", 1)
        return row.split()  # kind, then its values

    def type(self, keys):
        os.write(self.controller, keys)

    def continue_job(self, where):
        os.write(self.commands, where.encode() + b"\n")

    def modes(self):
        """The terminal's echo and line modes now: ("on" or "off", "on" or "off")."""
        lflag = termios.tcgetattr(self.controller)[3]
        return tuple("on" if lflag & f else "off" for f in (termios.ECHO, termios.ICANON))

    def close(self):
        os.close(self.commands)
        if self.shell.poll() is None:
            # The job is stopped by its own pid (the shell ends once it has).
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.shell.wait(60)
        self.shell.stdout.close()
        os.close(self.controller)


@pytest.fixture
def job():
    job = TerminalJob()
    yield job
    job.close()


# Whatever signal ends the prompt (a key of the terminal, or one sent by another process),
# the terminal gets its echo and line editing back: it was left without, and the shell showed
# nothing of what was typed until "stty sane". The signal still ends the program as it would.
@pytest.mark.parametrize("keys, sent, ended_by", [
    (b"\x03", None, signal.SIGINT),   # Ctrl-C
    (b"\x1c", None, signal.SIGQUIT),  # Ctrl-\ (backslash)
    (b"", signal.SIGTERM, signal.SIGTERM),
    (b"", signal.SIGHUP, signal.SIGHUP),
    (b"", signal.SIGQUIT, signal.SIGQUIT),
    (b"", signal.SIGALRM, signal.SIGALRM),
    (b"", signal.SIGUSR1, signal.SIGUSR1),
], ids=["ctrl-c", "ctrl-backslash", "sigterm", "sighup", "sigquit", "sigalrm", "sigusr1"])
def test_a_signal_that_ends_the_prompt_gives_the_terminal_back(job, keys, sent, ended_by):
    job.shows("Enter password: ")
    job.type(b"ab")
    job.shows("**")
    assert job.modes() == ("off", "off")
    job.type(keys)
    if sent is not None:
        os.kill(job.pid, sent)
    assert job.report("exited")[1:] == [str(-ended_by), "on", "on"], job.shown
    assert b"Hash:" not in job.shown


# Ctrl-Z stops the prompt with the terminal given back to the shell, as it was; continued in
# the foreground the prompt takes it again, without echo, and goes on with what was typed.
# Continued in the background it leaves the terminal to the shell until it is brought back.
@pytest.mark.parametrize("resumed", [["fg"], ["bg", "fg"]], ids=["fg", "bg-then-fg"])
def test_a_prompt_stopped_at_the_terminal_gives_it_back_until_continued(job, resumed):
    job.shows("Enter password: ")
    job.type(b"ab")
    job.shows("**")
    job.type(b"\x1a")  # Ctrl-Z
    assert job.report("stopped")[1:] == ["SIGTSTP", "on", "on"], job.shown
    for where in resumed:
        job.continue_job(where)
        if where == "bg":
            # Its read of the terminal stops it again, and it has not touched the terminal.
            assert job.report("stopped")[1:] == ["SIGTTIN", "on", "on"], job.shown
    deadline = time.monotonic() + 60
    while job.modes() != ("off", "off"):
        assert time.monotonic() < deadline, "echo not taken off again"
        time.sleep(0.05)
    job.type(b"cd\r")
    assert job.report("exited")[1:] == ["0", "on", "on"], job.shown
    job.shows("=\r\n")
    assert "abcd" not in job.shown.decode()
    check_hash(hash_from(job.shown.decode(errors="replace")), "abcd")
