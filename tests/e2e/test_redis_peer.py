"""The Redis peer that the statistics tests run against: password, binary-safe keys, pause and
kill, and a start on a given port."""

import socket

import pytest

from redis_peer import RedisError, encode_command, listen_key, read_reply


def test_redis_peer_requires_its_password_and_keeps_keys_byte_for_byte(start_redis):
    redis = start_redis()
    with pytest.raises(RedisError, match="NOAUTH"):
        redis.command("GET", "x", auth=False)

    key = listen_key("/live", "10.0.0.5", "VLC\r\nFLUSHALL\r\n", 0)
    assert redis.command("INCRBY", key, 4) == 4
    assert redis.command("EXPIRE", key, 604800) == 1
    assert 604000 < redis.command("TTL", key) <= 604800
    assert redis.command("GET", key) == b"4"
    assert redis.command("DBSIZE") == 1
    assert redis.command("GET", "missing") is None

    # A long user agent is cut before a character that would not fit whole.
    agent = "x" * 255 + "\u00e9" + "tail"
    assert listen_key("/m", "a", agent, 0).split(b"^")[2] == b"x" * 255


def test_redis_peer_pauses_dies_and_starts_again_on_its_port(start_redis, tmp_path):
    redis = start_redis()
    with socket.create_connection(("127.0.0.1", redis.port), timeout=10) as s:
        redis.pause()
        s.sendall(encode_command("AUTH", redis.password))
        s.settimeout(0.3)
        with pytest.raises(socket.timeout):
            s.recv(1)
        redis.resume()
        s.settimeout(10)
        assert read_reply(s.makefile("rb")) == "OK"

    assert redis.kill() == -9
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", redis.port), timeout=10).close()

    again = start_redis(port=redis.port)
    assert again.command("PING") == "PONG"
    assert again.stop() == 0
