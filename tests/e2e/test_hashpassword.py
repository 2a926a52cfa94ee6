"""--hashpassword through a pipe and through a terminal; the hash is checked independently."""

import base64
import hashlib
import os
import pty
import re
import select
import signal
import time

from zorvik import BIN, run_zorvik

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
