#!/usr/bin/python3
"""Opens WebSocket sessions that subscribe and then stop reading.

Usage: ws_stalled_clients.py <url> <key> <count> <query>

Each client connects with a small receive buffer, sends "s|sub|<query>" and
never reads again, as a frozen page or a suspended laptop does: what the
server sends piles up in the socket buffers until the server's writes wait.
Prints "ready <pid>" once every client has subscribed, then waits until it
is killed (two minutes at most).
"""
import asyncio
import os
import socket
import sys
import urllib.parse

import websockets


async def stalled(url, key, query):
    u = urllib.parse.urlparse(url)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Before connecting, so that the window stays small.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    # Small segments keep the server's send buffer small too (it grows with
    # the segment size), so that a little data fills it.
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    sock.connect((u.hostname, u.port))
    sock.setblocking(False)
    # One message queued and a small read buffer: the client stops reading
    # from the socket as soon as it holds one message.
    ws = await websockets.connect(url, sock=sock, extra_headers={"Authorization": "Bearer " + key},
                                  max_queue=1, read_limit=1024, max_size=None, open_timeout=10,
                                  ping_interval=None)
    await ws.send("s|sub|" + query)
    return ws


async def main():
    url, key, count, query = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    clients = [await stalled(url, key, query) for _ in range(count)]
    print("ready %d" % os.getpid(), flush=True)
    await asyncio.sleep(120)
    del clients


if __name__ == "__main__":
    asyncio.run(main())
