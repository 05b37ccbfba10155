#!/usr/bin/python3
"""Selects the security level "Danger" and switches the network rating system
off back to back, round after round, through the WebSocket database API, and
checks that every round ends with both levels at "Trusted".

Usage: rating_rounds.py <url> <api key> <rounds>

A round: switch the rating system on and wait for the answer; then write the
level 4 and the switch off without waiting between them; once both are
answered, read "runtime:system/status" until both levels are 1 (at most
5 seconds). Prints "OK" and exits 0 when every round ended so; otherwise
prints the round and the last status read, and exits 1.
"""
import asyncio
import json
import sys

import websockets

TIMEOUT = 10
SETTLE = 5


class Failed(Exception):
    pass


class Client:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.replies = {}

    async def send(self, op, key, body=None):
        self.next_id += 1
        msg = "%d|%s|%s" % (self.next_id, op, key)
        if body is not None:
            msg += "|J" + json.dumps(body)
        await self.ws.send(msg)
        return str(self.next_id)

    async def reply(self, rid):
        while rid not in self.replies:
            try:
                frame = await asyncio.wait_for(self.ws.recv(), TIMEOUT)
            except asyncio.TimeoutError:
                raise Failed("no answer to request %s within %ds" % (rid, TIMEOUT))
            if isinstance(frame, bytes):
                frame = frame.decode("utf-8", "surrogateescape")
            got_id, _, rest = frame.partition("|")
            self.replies[got_id] = rest
        return self.replies.pop(rid)

    async def write(self, *rids):
        for rid in rids:
            got = await self.reply(rid)
            if got != "success":
                raise Failed("write %s answered %r" % (rid, got))

    async def status(self):
        got = await self.reply(await self.send("get", "runtime:system/status"))
        parts = got.split("|", 2)
        if len(parts) != 3 or parts[0] != "ok" or not parts[2].startswith("J"):
            raise Failed("status read answered %r" % got)
        return json.loads(parts[2][1:])


async def run(url, key, rounds):
    async with websockets.connect(url, extra_headers={"Authorization": "Bearer " + key},
                                  max_size=None, open_timeout=TIMEOUT) as ws:
        c = Client(ws)
        rating = "config:core/enableNetworkRating"
        level = "runtime:system/security-level"
        for n in range(1, rounds + 1):
            await c.write(await c.send("update", rating, {"Value": True}))
            danger = await c.send("update", level, {"SelectedSecurityLevel": 4})
            off = await c.send("update", rating, {"Value": False})
            await c.write(danger, off)
            loop = asyncio.get_running_loop()
            deadline = loop.time() + SETTLE
            while True:
                st = await c.status()
                if st["ActiveSecurityLevel"] == 1 and st["SelectedSecurityLevel"] == 1:
                    break
                if loop.time() > deadline:
                    raise Failed("round %d ended at %r" % (n, st))
                await asyncio.sleep(0.005)


def main():
    url, key, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    try:
        asyncio.run(run(url, key, rounds))
    except Failed as e:
        print(e)
        sys.exit(1)
    print("OK")


if __name__ == "__main__":
    main()
