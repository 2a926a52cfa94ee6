#!/usr/bin/python3
"""A stream origin for load tests: answers every request with the head of an audio stream,
then sends a byte now and then on every connection and never ends one by itself.

Prints "PORT <n>" once it listens, then "OPEN <count> <client address>" when a request has
arrived and been answered, and "CLOSED <count>" when a connection ended (count: connections
open at that moment).
"""

import argparse
import asyncio
import resource

HEAD = b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n"


class Origin:
    def __init__(self, interval):
        self.interval = interval
        self.open = 0

    async def serve(self, reader, writer):
        client = writer.get_extra_info("peername")[0]
        try:
            await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        writer.write(HEAD)
        self.open += 1
        print("OPEN", self.open, client, flush=True)
        try:
            while True:
                await writer.drain()
                await asyncio.sleep(self.interval)
                writer.write(b"\xff")
        except (ConnectionError, OSError):
            pass
        finally:
            self.open -= 1
            print("CLOSED", self.open, flush=True)
            writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interval", type=float, default=1.0,
                        help="seconds between the bytes sent on each connection")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    origin = Origin(args.interval)
    server = await asyncio.start_server(origin.serve, "127.0.0.1", 0, backlog=4096)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
