#!/usr/bin/python3
"""Drives the WebSocket database API with the websockets package.

Usage: ws_client.py <url> <scenario.json>

The scenario is a list of steps, run in order:
  {"op": "connect", "key": K}            connect with "Authorization: Bearer K" (K may be null)
  {"op": "connect_fail", "key": K, "status": N}   the handshake must fail with status N
  {"op": "send", "data": S}              send S as a text frame
  {"op": "send_size", "size": N}         send a text frame of N bytes
  {"op": "expect", "re": R}              the next frame is binary and fully matches R
  {"op": "expect_set", "re": [R, ...]}   the next frames match the patterns in any order
  {"op": "expect_close", "code": C}      the server closes the connection with code C
  {"op": "quiet", "ms": N}               no frame arrives within N milliseconds
  {"op": "close"}                        close normally (code 1000)
  {"op": "drop"}                         drop the TCP connection without a close frame
Prints "OK" and exits 0 when every step passed; otherwise prints the failed
step and what arrived, and exits 1.
"""
import asyncio
import json
import re
import sys

import websockets

TIMEOUT = 10


class Failed(Exception):
    pass


async def recv(ws):
    try:
        msg = await asyncio.wait_for(ws.recv(), TIMEOUT)
    except asyncio.TimeoutError:
        raise Failed("no frame within %ds" % TIMEOUT)
    if not isinstance(msg, bytes):
        raise Failed("text frame %r, want binary" % msg)
    return msg.decode("utf-8", "surrogateescape")


async def run(url, steps):
    ws = None
    for i, step in enumerate(steps):
        op = step["op"]
        try:
            if op in ("connect", "connect_fail"):
                headers = {}
                if step.get("key"):
                    headers["Authorization"] = "Bearer " + step["key"]
                try:
                    ws = await websockets.connect(url, extra_headers=headers, max_size=None,
                                                  open_timeout=TIMEOUT)
                    if op == "connect_fail":
                        raise Failed("connected, want status %d" % step["status"])
                except websockets.exceptions.InvalidStatusCode as e:
                    if op == "connect" or e.status_code != step["status"]:
                        raise Failed("handshake status %d" % e.status_code)
            elif op == "send":
                await ws.send(step["data"])
            elif op == "send_size":
                await ws.send("x" * step["size"])
            elif op == "expect":
                got = await recv(ws)
                if not re.fullmatch(step["re"], got, re.S):
                    raise Failed("got %r" % got)
            elif op == "expect_set":
                want = list(step["re"])
                for _ in range(len(step["re"])):
                    got = await recv(ws)
                    for j, pattern in enumerate(want):
                        if re.fullmatch(pattern, got, re.S):
                            del want[j]
                            break
                    else:
                        raise Failed("got %r, want one of %r" % (got, want))
            elif op == "expect_close":
                try:
                    got = await asyncio.wait_for(ws.recv(), TIMEOUT)
                    raise Failed("got %r, want close" % got)
                except websockets.exceptions.ConnectionClosed as e:
                    if e.rcvd is None or e.rcvd.code != step["code"]:
                        raise Failed("closed with %r, want code %d" % (e.rcvd, step["code"]))
            elif op == "quiet":
                try:
                    got = await asyncio.wait_for(ws.recv(), step["ms"] / 1000)
                    raise Failed("got %r, want nothing" % got)
                except asyncio.TimeoutError:
                    pass
            elif op == "close":
                await ws.close()
            elif op == "drop":
                ws.transport.abort()
            else:
                raise Failed("unknown step")
        except Failed as e:
            print("step %d %s: %s" % (i, json.dumps(step), e))
            return 1
        except websockets.exceptions.ConnectionClosed as e:
            print("step %d %s: connection closed: %s" % (i, json.dumps(step), e))
            return 1
    print("OK")
    return 0


def main():
    url, path = sys.argv[1], sys.argv[2]
    with open(path) as f:
        steps = json.load(f)
    sys.exit(asyncio.run(run(url, steps)))


if __name__ == "__main__":
    main()
