#!/usr/bin/python3
"""Writes small seed corpora for the fuzz targets: make_seeds.py SOURCE_DIR OUT_DIR.

One folder per target under OUT_DIR. Audio seeds are cut from a fraction of a second of tone
made with the test encoders (sox, lame, ffmpeg, oggenc, opusenc, flac); an encoder that is
missing only leaves its seed out.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile


def write(out, target, name, data):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def encoded(work, wav, command, name):
    path = os.path.join(work, name)
    try:
        subprocess.run(command.format(i=wav, o=path), shell=True, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(path, "rb") as f:
            return f.read()
    except (subprocess.CalledProcessError, OSError):
        return None


def audio_seeds(out):
    work = tempfile.mkdtemp(prefix="zorvik-seeds-")
    try:
        wav = os.path.join(work, "tone.wav")
        if subprocess.run(["sox", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", wav,
                           "synth", "0.3", "sine", "440"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            return
        frames = {
            "mp3": encoded(work, wav, "lame --quiet -b 128 {i} {o}", "a.mp3"),
            "adts": encoded(work, wav, "ffmpeg -nostdin -v error -y -i {i} -c:a aac -b:a 96k "
                                       "-f adts {o}", "a.aac"),
            "mp2": encoded(work, wav, "ffmpeg -nostdin -v error -y -i {i} -c:a mp2 -f mp2 {o}",
                           "a.mp2"),
        }
        oggs = {
            "vorbis": encoded(work, wav, "oggenc -Q {i} -o {o}", "a.ogg"),
            "opus": encoded(work, wav, "opusenc --quiet {i} {o}", "a.opus"),
            "flac": encoded(work, wav, "flac --ogg -s -o {o} {i}", "a.oga"),
        }
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for name, data in frames.items():
        if data:
            # The parameters are read from the end of the input: kbps and start offset.
            write(out, "audio_frames", name, data[:3000] + bytes([0, 0, 128, 0]))
    for name, data in oggs.items():
        if data:
            write(out, "ogg_headers", name, data[:24000])
            write(out, "ogg_headers", name + "-steps", data[:24000] + bytes([200, 7, 3]))


def main():
    source, out = sys.argv[1], sys.argv[2]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)

    heads = [
        "GET /live HTTP/1.1\r\nHost: radio.example\r\nIcy-MetaData: 1\r\n"
        "Connection: keep-alive\r\n\r\n",
        "SOURCE /live HTTP/1.0\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\n"
        "Content-Type: audio/mpeg\r\nice-name: Test\r\n\r\n",
        "PUT /live.ogg HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
        "GET /admin/metadata?mount=%2Flive&mode=updinfo&song=A+%26+B HTTP/1.1\r\n\r\n",
        "POST /a/b/manage HTTP/1.1\r\nContent-Length: 12\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nOrigin: http://x\r\n\r\n",
        "GET //live//metadata?x=1&&y==2 HTTP/1.1\r\nX-Forwarded-For: 1.2.3.4, 5.6.7.8\r\n\r\n",
        # Framings that two readers could take differently, and the ones they agree on.
        "GET /a/listen.m3u HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST /a/manage HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 05\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length : 7\r\nX: a\r\n\tb\r\n\r\n",
        "GET / HTTP/1.1\r\nX: a\rContent-Length: 3\r\n\r\n",
        "PUT /live HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 5, 5\r\n\r\n",
        "GET / HTTP/1.0\n Host: x\nContent-Length: 007\nContent-Length: 7\n\nGET /next HTTP/1.1\n\n",
        # Control bytes that readers take differently, and codings the server does not
        # implement.
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: \v5\r\nX-Note: a\0b\x7f\r\n\r\nhello",
        "PUT /live HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \fchunked\r\nUser-Agent: a\tb\r\n\r\n",
        "PUT /live HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip;q=1, chunked\r\n"
        "Transfer-Encoding: identity\r\n\r\n",
        # Request lines and hosts: absolute targets, other versions, hosts with ports and
        # brackets, repeated hosts, Connection lists.
        "GET http://radio.example:8443/live?x=1 HTTP/1.1\r\nHost: other\r\n\r\n",
        "GET HTTPS://[::1]:8000?q HTTP/1.1\r\nHost: [::1]:8000\r\n\r\n",
        "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
        "GET /live HTTP/01.1\r\nHost: x\r\n\r\nGET /live HTTP/1\r\n\r\nGET / HTTP/1.10\r\n\r\n",
        "DELETE /live HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: TE, keep-alive\r\n\r\n",
        "BREW /pot HTTP/1.1\r\nHost: a%2Db:80\r\nConnection: TE\r\nConnection: close\r\n\r\n",
        # Empty lines before the request line: those passed over, and one too many.
        "\r\n\nGET /live HTTP/1.1\r\nHost: radio.example\r\n\r\n",
        "\r\n\r\n\n\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
    ]
    for i, head in enumerate(heads):
        write(out, "request_head", f"head{i}", head)

    bodies = [b"5\r\nhello\r\n0\r\n\r\n", b"A;ext=1\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n",
              b"1\n!\n0\n\n", b"fffffffffffffffff\r\n", b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nXYZ",
              b"5;a\r0\r\nhello\r\n0\r\nX: a\rb\x00\r\n\r\n"]
    for i, body in enumerate(bodies):
        write(out, "chunked_body", f"body{i}", body + bytes([i * 7 + 1, 3, 5, 2]))

    titles = ["Artist - Song", "x';StreamUrl='http://evil.example/';", "Don't Stop",
              "Bj\u00f6rk \u2013 J\u00f3ga", "one\r\ntwo\0three", "';';';" * 30]
    for i, title in enumerate(titles):
        write(out, "icy_metadata", f"title{i}", title)
    write(out, "icy_metadata", "latin1", b"Bj\xf6rk \xff\xfe cut \xc3")

    templates = os.path.join(source, "templates")
    for name in sorted(os.listdir(templates)):
        with open(os.path.join(templates, name), "rb") as f:
            write(out, "template", name, f.read())
    write(out, "template", "expressions",
          '{% for x in xs %}{{ loop.index }}{{ x }}{% if loop.is_last %}.{% endif %}{% endfor %}'
          '{{ default(at(o, "zz"), "fb") }}{{ o["ice-x"] }}{{ html_encode(name) | upper }}'
          '{% if n > 2 and not t %}a{% else if "b" in o %}b{% endif %}')
    write(out, "template", "with-data",
          b'{{ a.b[0] }}{{ length(s) }}\0{"a": {"b": [1]}, "s": "\xc3\xa9"}')

    with open(os.path.join(source, "conf", "zorvik.xml"), "rb") as f:
        write(out, "config", "demo.xml", f.read())
    write(out, "config", "mounts.xml",
          "<icecast><limits><workers>2</workers><clients>10</clients></limits>"
          "<mount type=\"default\"><max-listeners>5</max-listeners></mount>"
          "<mount><mount-name>/live</mount-name><fallback-mount>/fb</fallback-mount>"
          "<password>pw</password><hls><enabled>1</enabled></hls></mount>"
          "<relay><server>example.org</server><port>80</port><mount>/up</mount>"
          "<local-mount>/down</local-mount><on-demand>1</on-demand></relay>"
          "<logging><error><maxsize>10MB</maxsize></error></logging></icecast>")
    # A mount with URL authentication and a credential, the options the reader checks one by one.
    write(out, "config", "urlauth.xml",
          "<icecast><mount>\n  <mount-name>\n    /live\n  </mount-name>"
          "<health-password>h</health-password><authentication type=\"url\">"
          "<option name=\"listener_add\" value=\"http://127.0.0.1:9/add\"/>"
          "<option name=\"headers\" value=\"user-agent\"/></authentication></mount>"
          "<paths><alias source=\"/a\" dest=\"/b\"/></paths></icecast>")
    # Nested far deeper than any setting: the parser below the reader must not recurse into it.
    write(out, "config", "deep.xml",
          "<icecast>" + "<a>" * 10000 + "</a>" * 10000 + "</icecast>")

    rng = random.Random(7)
    for i, n in enumerate([16, 64, 256, 1024, 4096]):
        write(out, "ring", f"ops{i}", bytes(rng.randrange(256) for _ in range(n)))

    audio_seeds(out)


if __name__ == "__main__":
    main()
