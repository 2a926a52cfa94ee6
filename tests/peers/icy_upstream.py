#!/usr/bin/python3
"""An upstream stream server for relay tests: answers every request with the head of an
audio stream and then loops an audio file, with in-band ICY metadata blocks every --metaint
audio bytes, written in pieces of random size (so blocks straddle the relay's reads).

The blocks cycle through a title, a zero length byte and a long title. With --bad-length, the
fourth block's length byte is 0x80, which no stream may send. --metaint-header sends another
text as the "icy-metaint" value (the blocks still come every --metaint bytes); --head-delay
waits before the head; --status answers with that status and no stream.

Prints "PORT <n>" once it listens and "OPEN <count>" / "CLOSED <count>" per connection.
"""

import argparse
import asyncio
import random


def block(text):
    data = text.encode()
    units = (len(data) + 15) // 16
    return bytes([units]) + data + b"\0" * (units * 16 - len(data))


class Upstream:
    def __init__(self, args):
        with open(args.file, "rb") as f:
            self.audio = f.read()
        self.args = args
        self.open = 0

    def blocks(self):
        number = 0
        while True:
            number += 1
            if self.args.bad_length and number == 4:
                yield b"\x80" + b"\0" * 2048
                continue
            kind = number % 3
            if kind == 0:
                yield b"\0"
            elif kind == 1:
                yield block(f"StreamTitle='Upstream title {number}';")
            else:
                yield block(f"StreamTitle='{'Long title ' * 20}{number}';StreamUrl='';")

    def stream(self):
        """The interleaved byte stream, in pieces of any size."""
        offset = 0
        blocks = self.blocks()
        metaint = self.args.metaint
        while True:
            if metaint == 0:
                take = 4096
            else:
                take = metaint
            piece = bytearray()
            while len(piece) < take:
                part = self.audio[offset:offset + take - len(piece)]
                piece += part
                offset = (offset + len(part)) % len(self.audio)
            if metaint:
                piece += next(blocks)
            yield bytes(piece)

    async def serve(self, reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        if self.args.head_delay:
            await asyncio.sleep(self.args.head_delay)
        if self.args.status:
            writer.write(f"HTTP/1.0 {self.args.status}\r\nContent-Length: 0\r\n\r\n".encode())
            await writer.drain()
            writer.close()
            print("REFUSED", flush=True)
            return
        head = f"ICY 200 OK\r\nContent-Type: {self.args.content_type}\r\n"
        if self.args.metaint_header:
            head += f"icy-metaint: {self.args.metaint_header}\r\n"
        elif self.args.metaint:
            head += f"icy-metaint: {self.args.metaint}\r\n"
        if self.args.server:
            head += f"Server: {self.args.server}\r\n"
        if self.args.content_length:
            head += f"Content-Length: {self.args.content_length}\r\n"
        writer.write((head + "\r\n").encode())
        self.open += 1
        print("OPEN", self.open, flush=True)
        rng = random.Random(1)
        pending = bytearray()
        loop = asyncio.get_running_loop()
        begin = loop.time()
        audio_sent = 0
        try:
            for piece in self.stream():
                pending += piece
                while len(pending) > 3000:
                    n = rng.randint(1, 3000)
                    writer.write(bytes(pending[:n]))
                    del pending[:n]
                    await writer.drain()
                audio_sent += self.args.metaint or len(piece)
                ahead = audio_sent / self.args.rate - (loop.time() - begin)
                if ahead > 0:
                    await asyncio.sleep(ahead)
        except (ConnectionError, OSError):
            pass
        finally:
            self.open -= 1
            print("CLOSED", self.open, flush=True)
            writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--file", required=True)
    parser.add_argument("--metaint", type=int, default=1000)
    parser.add_argument("--rate", type=float, default=16000, help="audio bytes per second")
    parser.add_argument("--server", default="")
    parser.add_argument("--bad-length", action="store_true")
    parser.add_argument("--metaint-header", default="")
    parser.add_argument("--content-type", default="audio/mpeg")
    parser.add_argument("--head-delay", type=float, default=0)
    parser.add_argument("--status", default="", help='e.g. "404 Not Found"')
    parser.add_argument("--content-length", default="",
                        help="a length to announce, which the stream then runs past")
    args = parser.parse_args()
    upstream = Upstream(args)
    server = await asyncio.start_server(upstream.serve, "127.0.0.1", 0)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
