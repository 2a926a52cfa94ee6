"""TLS listen sockets: SNI certificate choice, protocol floor, handshake deadline, broken
certificate files, session resumption across workers and names, handshakes that are abandoned
or fail."""

import os
import select
import socket
import ssl
import subprocess
import time

import pytest

from frontend_support import raw_exchange
from zorvik import (BIN, START_TIMEOUT, ZorvikServer, free_port, run_at_terminal, run_zorvik,
                    wait_until)

# Long enough for every handshake of these tests on a loaded machine running a sanitizer build.
HANDSHAKE_MS = 5000


def make_cert(directory, name):
    cert, key = directory / f"{name}.crt", directory / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={name}", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return cert, key


def tls_config(logdir, tls_port, *, cert, key, plain_port=None, vhosts=(), webroot=None,
               workers=1, vhost_extra=""):
    """vhosts: (host name, certificate, key) of each virtual host; vhost_extra is raw XML put
    inside each of them."""
    from zorvik import SOURCE_DIR
    sockets = (f"<listen-socket><bind-address>127.0.0.1</bind-address><port>{tls_port}</port>"
               f"<tls>1</tls></listen-socket>")
    if plain_port:
        sockets += (f"<listen-socket><bind-address>127.0.0.1</bind-address>"
                    f"<port>{plain_port}</port></listen-socket>")
    hosts = "".join(f"<vhost><hostname>{h}</hostname><ssl-certificate>{c}</ssl-certificate>"
                    f"<ssl-private-key>{k}</ssl-private-key>{vhost_extra}</vhost>"
                    for h, c, k in vhosts)
    return (f"<icecast><hostname>127.0.0.1</hostname><limits><workers>{workers}</workers></limits>"
            f"<paths><logdir>{logdir}</logdir><webroot>{webroot or SOURCE_DIR / 'web'}</webroot>"
            f"<ssl-certificate>{cert}</ssl-certificate><ssl-private-key>{key}</ssl-private-key>"
            f"</paths>{sockets}<vhosts>{hosts}</vhosts></icecast>")


def s_client(port, *args):
    """Runs openssl s_client; returns (exit status, output)."""
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *args],
                       input="", capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout + p.stderr


@pytest.fixture
def tls_server(tmp_path, processes):
    certs = tmp_path / "certs"
    certs.mkdir()
    default = make_cert(certs, "default.test")
    radio = make_cert(certs, "radio.example")
    env = dict(os.environ, ZORVIK_HANDSHAKE_TIMEOUT_MS=str(HANDSHAKE_MS))
    server = ZorvikServer(
        tmp_path / "server", env=env,
        xml=lambda port: tls_config(tmp_path / "server" / "logs", port, cert=default[0],
                                    key=default[1], vhosts=[("radio.example", *radio)]))
    processes.append(server)
    return server


@pytest.mark.parametrize("name_args, subject", [
    (["-noservername"], "CN = default.test"),
    (["-servername", "radio.example"], "CN = radio.example"),
    # DNS names compare without case.
    (["-servername", "RADIO.example"], "CN = radio.example"),
    (["-servername", "RADIO.EXAMPLE"], "CN = radio.example"),
    # The dot that ends a fully qualified name is no part of it, as in Host.
    (["-servername", "radio.example."], "CN = radio.example"),
    (["-servername", "unknown.example"], "CN = default.test"),
])
def test_certificate_chosen_by_server_name(tls_server, name_args, subject):
    code, out = s_client(tls_server.port, *name_args)
    assert code == 0, out
    assert f"subject={subject}" in out, out


def test_requests_over_tls(tls_server):
    p = subprocess.run(["curl", "-sk", "-i", "-H", "Host: radio.example:9443",
                        f"https://127.0.0.1:{tls_server.port}/live/listen.m3u"],
                       capture_output=True, timeout=20)
    assert p.stdout.endswith(b"\r\n\r\nhttps://radio.example:9443/live\r\n"), p.stdout


def test_virtual_host_headers_follow_the_host_whatever_its_port_and_case(tmp_path, processes):
    """A client of a virtual host on a port other than the default one names the port in Host;
    the virtual host's custom headers and CORS rules apply all the same."""
    certs = tmp_path / "certs"
    certs.mkdir()
    default = make_cert(certs, "default.test")
    radio = make_cert(certs, "radio.example")
    headers = ("<custom-headers><add-header name=\"X-Station\" value=\"radio\"/>"
               "<cors><allow-origin>https://player.example</allow-origin>"
               "<expose-headers>X-Station</expose-headers></cors></custom-headers>")
    server = ZorvikServer(
        tmp_path / "server",
        xml=lambda port: tls_config(tmp_path / "server" / "logs", port, cert=default[0],
                                    key=default[1], vhosts=[("radio.example", *radio)],
                                    vhost_extra=headers))
    processes.append(server)

    def head(*args):
        p = subprocess.run(["curl", "-sk", "-i", "--max-time", "20", "-H",
                            "Origin: https://evil.example", *args], capture_output=True, timeout=30)
        assert p.returncode == 0, p.stderr
        return p.stdout.partition(b"\r\n\r\n")[0]

    # As a browser reaches it: the name by SNI and in Host, with the port.
    url = f"https://radio.example:{server.port}/live/listen.m3u"
    reached = head("--resolve", f"radio.example:{server.port}:127.0.0.1", url)
    assert b"\r\nX-Station: radio\r\n" in reached, reached
    assert b"\r\nAccess-Control-Expose-Headers: X-Station\r\n" in reached
    assert b"Access-Control-Allow-Origin" not in reached  # the host's origin list applies
    direct = f"https://127.0.0.1:{server.port}/live/listen.m3u"
    for host, applies in [("RADIO.Example", True), (f"Radio.Example:{server.port}", True),
                          ("radio.example:443", True), ("radio.example.", True),
                          (f"Radio.Example.:{server.port}", True), ("other.example", False),
                          ("www.radio.example", False)]:
        got = head("-H", f"Host: {host}", direct)
        assert (b"\r\nX-Station: radio\r\n" in got) == applies, (host, got)
        assert (b"Access-Control-Allow-Origin" not in got) == applies, (host, got)


def test_tls_1_1_refused(tls_server):
    code, out = s_client(tls_server.port, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
    assert code != 0, out
    code, out = s_client(tls_server.port, "-tls1_2")
    assert code == 0 and "Protocol  : TLSv1.2" in out, out


def test_idle_connection_closed_at_handshake_deadline(tls_server):
    # Timed from before the connect: the server cannot start the deadline earlier, so a slow
    # test process can only lengthen what is measured. A deadline that never fires fails on
    # the socket timeout.
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", tls_server.port), timeout=60) as s:
        assert s.recv(1) == b""
        elapsed = time.monotonic() - start
    assert HANDSHAKE_MS / 1000 - 0.2 < elapsed
    tls_server.wait_for("TLS handshake timeout from 127.0.0.1:")
    # A plain HTTP request on the TLS port fails the handshake and gets no HTTP reply.
    reply = raw_exchange(tls_server.port, b"GET / HTTP/1.0\r\n\r\n")
    assert not reply.startswith(b"HTTP/")


def test_handshake_after_a_silent_pause(tls_server):
    # The TLS state is made when the first bytes arrive, not at the connect.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", tls_server.port), timeout=10) as raw:
        time.sleep(HANDSHAKE_MS / 2000)
        with context.wrap_socket(raw, server_hostname="radio.example") as s:
            assert s.getpeercert(binary_form=True)
            s.sendall(b"OPTIONS / HTTP/1.0\r\n\r\n")
            assert s.recv(100).startswith(b"HTTP/1.1 204")


def test_completed_handshake_logs_nothing(tls_server):
    code, _ = s_client(tls_server.port, "-noservername")
    assert code == 0
    time.sleep(HANDSHAKE_MS / 1000 + 0.5)
    assert "TLS handshake timeout" not in tls_server.output()


def tls_off_warning(port, fault):
    return (f"TLS is off on listen socket 127.0.0.1:{port} until its certificate is fixed (a "
            f"virtual host's own certificate still serves): {fault}")


# A certificate or key that cannot be read leaves TLS off on every TLS socket (the server still
# starts): the check passed without a word, and the start said it in the error log alone. Both
# now name the file and the listen socket on the console.
@pytest.mark.parametrize("fault", ["missing-key", "missing-certificate", "unreadable-key"])
def test_the_check_names_a_listen_socket_whose_tls_will_be_off(tmp_path, fault):
    certs = tmp_path / "certs"
    certs.mkdir()
    cert, key = make_cert(certs, "default.test")
    missing = certs / "missing.pem"
    if fault == "missing-key":
        key, message = missing, f"The SSL private key in your config could not be found. ({missing})"
    elif fault == "missing-certificate":
        cert, message = missing, (f"The SSL certificate in your config could not be found. "
                                  f"({missing})")
    else:
        key, message = certs, ("The SSL private key in your config could not be read: not a "
                               f"regular file. ({certs})")
    tls_port, plain_port = free_port(), free_port()
    logs = tmp_path / "logs"
    logs.mkdir()
    config = tmp_path / "z.xml"
    config.write_text(tls_config(logs, tls_port, cert=cert, key=key, plain_port=plain_port))
    result = run_zorvik(["-t", "-c", config], timeout=60)
    assert result.returncode == 0, result
    lines = result.stdout.splitlines()
    warning = tls_off_warning(tls_port, message)
    assert warning in lines, result.stdout
    # Only the TLS socket is named.
    assert f"127.0.0.1:{plain_port}" not in result.stdout
    assert lines[-1] == "Configuration file syntax is OK"

    # A certificate and key that load: nothing is said.
    config.write_text(tls_config(logs, tls_port, cert=make_cert(certs, "ok.test")[0],
                                 key=certs / "ok.test.key"))
    result = run_zorvik(["-t", "-c", config], timeout=60)
    assert result.returncode == 0, result
    assert "TLS is off" not in result.stdout, result.stdout


# There is no setting for a pass phrase, yet an encrypted key made -t (and a console start)
# wait at "Enter PEM pass phrase:". Such a key is named as one that cannot be read, for the
# default certificate and a virtual host's alike, and TLS is off with it.
def test_an_encrypted_key_is_named_without_asking_for_a_pass_phrase(tmp_path):
    certs = tmp_path / "certs"
    certs.mkdir()
    keys = {}
    for name in ["default.test", "radio.example"]:
        key, cert = certs / f"{name}.key", certs / f"{name}.crt"
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-aes256", "-pass", "pass:x", "-out", str(key)],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "req", "-x509", "-key", str(key), "-passin", "pass:x",
                        "-days", "2", "-subj", f"/CN={name}", "-out", str(cert)],
                       check=True, capture_output=True)
        keys[name] = (cert, key)
    logs = tmp_path / "logs"
    logs.mkdir()
    tls_port = free_port()
    config = tmp_path / "z.xml"
    config.write_text(tls_config(logs, tls_port, cert=keys["default.test"][0],
                                 key=keys["default.test"][1],
                                 vhosts=[("radio.example", *keys["radio.example"])]))
    text, status = run_at_terminal([BIN, "-t", "-c", config],
                                   until=b"Configuration file syntax is OK")
    assert "pass phrase:" not in text, text
    assert status == 0, text
    for name in ["default.test", "radio.example"]:
        assert ("The SSL private key in your config could not be read: it is encrypted, and the "
                "server has no pass phrase to give (write it without one: openssl pkey -in KEY "
                f"-out PLAIN). ({keys[name][1]})") in text, text
    assert 'SSL/TLS support is disabled for VHost "radio.example"' in text, text
    assert tls_off_warning(tls_port, "The SSL private key in your config could not be read: it "
                           "is encrypted") in text, text


def test_missing_key_logged_and_plain_socket_serves(tmp_path, processes):
    certs = tmp_path / "certs"
    certs.mkdir()
    cert, _ = make_cert(certs, "default.test")
    missing = certs / "missing.key"
    tls_port, plain_port = free_port(), free_port()
    xml = tls_config(tmp_path / "server" / "logs", tls_port, cert=cert, key=missing,
                     plain_port=plain_port)
    server = ZorvikServer(tmp_path / "server", xml=xml, port=plain_port)
    processes.append(server)
    server.wait_for(f"The SSL private key in your config could not be found. ({missing})")
    server.wait_for("SSL/TLS support is disabled until the above error(s) are fixed.")
    server.wait_for(tls_off_warning(tls_port, "The SSL private key in your config could not be "
                                    f"found. ({missing})"))
    server.wait_for(f"Listening on 127.0.0.1:{plain_port}")
    reply = raw_exchange(plain_port, b"OPTIONS / HTTP/1.0\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 204 No Content\r\n")
    # The TLS port still accepts, but has no certificate to offer.
    code, _ = s_client(tls_port, "-noservername")
    assert code != 0


def test_vhost_served_when_default_certificate_failed(tmp_path, processes):
    certs = tmp_path / "certs"
    certs.mkdir()
    radio = make_cert(certs, "radio.example")
    port = free_port()
    xml = tls_config(tmp_path / "server" / "logs", port, cert=certs / "none.crt",
                     key=certs / "none.key", vhosts=[("radio.example", *radio)])
    server = ZorvikServer(tmp_path / "server", xml=xml, port=port)
    processes.append(server)
    server.wait_for("The SSL certificate in your config could not be found.")
    code, out = s_client(port, "-servername", "radio.example")
    assert code == 0 and "subject=CN = radio.example" in out, out


def exchange_over_tls(port, *records):
    """Writes each record (one TLS record each) at once and returns all the server sends until
    it ends the connection."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="default.test") as s:
            for record in records:
                s.sendall(record)
            reply = b""
            while True:
                part = s.recv(4096)
                if not part:
                    return reply
                reply += part


def test_pipelined_requests_in_one_record(tls_server):
    # The first request's head is longer than one read of the request reader: the rest of the
    # record waits inside the TLS layer, and the second request is answered without any further
    # bytes from the client.
    padding = "".join(f"X-Padding-{i}: {'p' * 60}\r\n" for i in range(40))
    requests = (f"OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
                f"{padding}\r\n"
                "OPTIONS / HTTP/1.0\r\n\r\n").encode()
    reply = exchange_over_tls(tls_server.port, requests)
    assert reply.count(b"HTTP/1.1 204 No Content\r\n") == 2, reply


def test_pipelined_requests_in_records_of_their_own(tls_server):
    # Both records are written at once, so they usually arrive together and the first read
    # takes both: the second request waits inside the TLS layer, not in the socket, and is
    # still answered.
    reply = exchange_over_tls(
        tls_server.port, b"OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n",
        b"OPTIONS / HTTP/1.0\r\n\r\n")
    assert reply.count(b"HTTP/1.1 204 No Content\r\n") == 2, reply


def read_until(process, text, timeout=60):
    """What the process writes to its output until text appears, it ends, or the time runs
    out."""
    out = b""
    end = time.monotonic() + timeout
    while text not in out and time.monotonic() < end:
        if select.select([process.stdout], [], [], 0.5)[0]:
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            out += chunk
    return out


def test_renegotiation_refused(tls_server):
    p = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{tls_server.port}",
                          "-tls1_2", "-noservername"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out = read_until(p, b"Verify return code")  # printed once the handshake is done
        p.stdin.write(b"R\n")
        p.stdin.flush()
        out = (out + read_until(p, b"no renegotiation")).decode(errors="replace")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert "RENEGOTIATING" in out and "no renegotiation" in out, out
    # The server goes on with other connections.
    code, out = s_client(tls_server.port, "-tls1_2")
    assert code == 0 and "Protocol  : TLSv1.2" in out, out


# ---- session resumption

CLIENT_VERSIONS = {
    "TLSv1.2": ssl.TLSVersion.TLSv1_2,
    "TLSv1.3": ssl.TLSVersion.TLSv1_3,
}


def client_context(version, tickets=True):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = context.maximum_version = CLIENT_VERSIONS[version]
    if not tickets:
        context.options |= ssl.OP_NO_TICKET
    return context


def exchange(port, context, name, session=None):
    """One request over a new TLS connection; returns (session, reused, certificate subject).
    The reply is read whole, so a TLS 1.3 ticket sent after the handshake is in."""
    # Each step waits as long as the harness waits for a state: the handshake's key exchange
    # and signature take a while on a loaded machine running a sanitizer build.
    with socket.create_connection(("127.0.0.1", port), timeout=START_TIMEOUT) as raw:
        with context.wrap_socket(raw, server_hostname=name, session=session) as s:
            s.sendall(b"OPTIONS / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n")
            reply = b""
            while b"\r\n\r\n" not in reply:
                part = s.recv(4096)
                assert part, reply
                reply += part
            assert reply.startswith(b"HTTP/1.1 204"), reply
            der = s.getpeercert(binary_form=True)
            session, reused = s.session, s.session_reused
            # An orderly end: OpenSSL forgets a session whose connection was cut off.
            s.unwrap()
    subject = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject"],
                             input=der, capture_output=True, check=True).stdout
    return session, reused, subject.decode().strip()


@pytest.fixture
def four_workers(tmp_path, processes):
    certs = tmp_path / "certs"
    certs.mkdir()
    default = make_cert(certs, "default.test")
    hosts = [("radio.example", *make_cert(certs, "radio.example")),
             ("jazz.example", *make_cert(certs, "jazz.example"))]
    # No test here waits for the handshake deadline: it is as long as the clients' waits.
    server = ZorvikServer(
        tmp_path / "server",
        env=dict(os.environ, ZORVIK_HANDSHAKE_TIMEOUT_MS=str(int(START_TIMEOUT * 1000))),
        xml=lambda port: tls_config(tmp_path / "server" / "logs", port, cert=default[0],
                                    key=default[1], vhosts=hosts, workers=4))
    processes.append(server)
    return server


@pytest.mark.parametrize("version, tickets", [
    ("TLSv1.2", True), ("TLSv1.2", False), ("TLSv1.3", True),
], ids=["tls1.2-ticket", "tls1.2-session-id", "tls1.3"])
def test_session_resumes_on_every_worker(four_workers, version, tickets):
    # The kernel spreads the connections over the four acceptors: every one of them must know
    # the session (ticket keys and session cache shared by the workers).
    context = client_context(version, tickets)
    session, reused, _ = exchange(four_workers.port, context, "radio.example")
    assert not reused
    outcomes = [exchange(four_workers.port, context, "radio.example", session)[1]
                for _ in range(16)]
    assert outcomes == [True] * 16


@pytest.mark.parametrize("version", ["TLSv1.2", "TLSv1.3"])
def test_session_of_one_name_does_not_resume_under_another(four_workers, version):
    context = client_context(version)
    session, _, subject = exchange(four_workers.port, context, "radio.example")
    assert "radio.example" in subject
    for _ in range(8):
        _, reused, subject = exchange(four_workers.port, context, "jazz.example", session)
        # A full handshake, with the certificate of the name asked for.
        assert not reused
        assert "jazz.example" in subject
        _, reused, subject = exchange(four_workers.port, context, "default.test", session)
        assert not reused
        assert "default.test" in subject


def test_session_resumes_under_the_same_name_in_other_case(four_workers):
    sessions = four_workers.workdir / "session.pem"
    code, out = s_client(four_workers.port, "-tls1_2", "-servername", "radio.example",
                         "-sess_out", str(sessions))
    assert code == 0, out
    for _ in range(8):
        code, out = s_client(four_workers.port, "-tls1_2", "-servername", "RADIO.Example",
                             "-sess_in", str(sessions))
        assert code == 0 and "Reused, TLSv1.2" in out, out


# ---- handshakes that end early

def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def client_hello():
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_context("TLSv1.3").wrap_bio(incoming, outgoing, server_hostname="radio.example")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def test_abandoned_and_failed_handshakes_are_let_go_at_once(tmp_path, processes):
    # The handshake deadline is a minute: only closing at once brings the descriptors back
    # within the test's wait.
    certs = tmp_path / "certs"
    certs.mkdir()
    default = make_cert(certs, "default.test")
    server = ZorvikServer(
        tmp_path / "server", env=dict(os.environ, ZORVIK_HANDSHAKE_TIMEOUT_MS="60000"),
        xml=lambda port: tls_config(tmp_path / "server" / "logs", port, cert=default[0],
                                    key=default[1]))
    processes.append(server)
    code, out = s_client(server.port, "-noservername")
    assert code == 0, out
    base = wait_until(lambda: open_descriptors(server.pid), what="the server's descriptors")
    hello = client_hello()
    clients = []
    for i in range(60):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
        if i % 3 == 1:
            s.sendall(hello[:len(hello) // 2])  # half a ClientHello, then the client leaves
        clients.append(s)
    wait_until(lambda: open_descriptors(server.pid) >= base + 60, timeout=30,
                what="the server to hold the pending handshakes")
    for s in clients:
        s.close()
    wait_until(lambda: open_descriptors(server.pid) <= base, timeout=30,
                what="the abandoned handshakes' descriptors to be closed")
    # A failed handshake (an HTTP request on the TLS port) is closed at once, not at the
    # deadline.
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        # An alert at most, then the end (a socket timeout fails the test).
        try:
            reply = b"".join(iter(lambda: s.recv(4096), b""))
        except ConnectionResetError:
            reply = b""
        assert not reply.startswith(b"HTTP/")
    wait_until(lambda: open_descriptors(server.pid) <= base, timeout=30,
                what="the failed handshake's descriptor to be closed")
    assert "TLS handshake timeout" not in server.output()
