#!/usr/bin/python3
"""Drives a host's API on loopback with the websockets package and plain HTTP.

Usage: drive.py <port> <api key> <sessions> <requests per session> <pings> <ping connections>

Each WebSocket session stores 20 records in the databases "core" and
"cache", then writes, reads and queries them and reads through the API
bridge, with up to 8 requests in flight; beside them, pings of /api/v1/ping, each over a connection of its
own. Every request must get its answer. Prints one summary line and the
first failures; exits 0 when nothing failed.
"""
import asyncio
import re
import sys

import websockets

TIMEOUT = 60
IN_FLIGHT = 8


class Counts:
    def __init__(self):
        self.ok = 0
        self.failed = 0
        self.errors = []

    def fail(self, what):
        self.failed += 1
        if len(self.errors) < 10:
            self.errors.append(what)


async def session(url, key, sid, n, counts):
    try:
        ws = await websockets.connect(url, extra_headers={"Authorization": "Bearer " + key},
                                      max_size=None, open_timeout=TIMEOUT)
    except Exception as e:  # noqa: BLE001 - any failure is a failed session
        counts.fail("session %d: connect: %r" % (sid, e))
        return
    pending = {}
    free = asyncio.Semaphore(IN_FLIGHT)
    left = [n]  # requests not answered yet
    broken = []  # set when the session ended early

    def end(why):
        counts.fail("session %d: %d requests unanswered: %s" % (sid, left[0], why))
        counts.failed += left[0] - 1
        broken.append(why)
        for _ in range(IN_FLIGHT):
            free.release()  # the sender stops waiting

    def answered():
        left[0] -= 1
        free.release()

    async def reader():
        while left[0] > 0:
            try:
                msg = await asyncio.wait_for(ws.recv(), TIMEOUT)
            except Exception as e:  # noqa: BLE001
                end(repr(e))
                return
            text = msg.decode("utf-8", "replace") if isinstance(msg, bytes) else msg
            op, _, rest = text.partition("|")
            kind = rest.split("|", 1)[0]
            want = pending.pop(op, None)
            if want is None:
                counts.fail("session %d: unasked answer %r" % (sid, text[:200]))
                continue
            if kind == "ok" and want == "query":
                pending[op] = want  # a record; "done" ends the query
                continue
            if kind in ("ok", "success", "done"):
                counts.ok += 1
            else:
                counts.fail("session %d: %r" % (sid, text[:200]))
            answered()

    task = asyncio.ensure_future(reader())
    for i in range(n):
        if i == 20:
            # The records that the rest reads are stored first.
            for _ in range(IN_FLIGHT):
                await free.acquire()
            for _ in range(IN_FLIGHT):
                free.release()
        await free.acquire()
        if broken:
            break
        db = "core" if i % 2 else "cache"
        key = "%s:limit/%d/%d" % (db, sid, i % 20)
        kind = i % 5
        op = str(i + 1)
        if kind == 0 or i < 20:
            pending[op] = "create"
            data = '%s|update|%s|J{"Session":%d,"N":%d,"Pad":"%s"}' % (op, key, sid, i, "p" * 200)
        elif kind == 1:
            pending[op] = "query"
            data = "%s|query|query %s:limit/%d/" % (op, db, sid)
        elif kind == 2:
            pending[op] = "get"
            data = "%s|get|api:ping" % op
        else:
            pending[op] = "get"
            data = "%s|get|%s" % (op, key)
        try:
            await ws.send(data)
        except Exception as e:  # noqa: BLE001
            task.cancel()
            end("send: %r" % e)
            break
    try:
        await task
    except asyncio.CancelledError:
        pass
    try:
        await ws.close()
    except Exception:  # noqa: BLE001
        pass


async def ping(port, counts, lock):
    async with lock:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), TIMEOUT)
            writer.write(b"GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            answer = await asyncio.wait_for(reader.read(), TIMEOUT)
            writer.close()
            if re.match(rb"HTTP/1\.1 200 ", answer):
                counts.ok += 1
            else:
                counts.fail("ping: %r" % answer[:200])
        except Exception as e:  # noqa: BLE001
            counts.fail("ping: %r" % e)


async def main():
    port, key = int(sys.argv[1]), sys.argv[2]
    sessions, per_session, pings, conns = (int(a) for a in sys.argv[3:7])
    url = "ws://127.0.0.1:%d/api/database/v1" % port
    ws_counts, http_counts = Counts(), Counts()
    lock = asyncio.Semaphore(conns)
    jobs = [session(url, key, s, per_session, ws_counts) for s in range(sessions)]
    jobs += [ping(port, http_counts, lock) for _ in range(pings)]
    await asyncio.gather(*jobs)
    print("websocket ok %d failed %d; http ok %d failed %d" %
          (ws_counts.ok, ws_counts.failed, http_counts.ok, http_counts.failed))
    for e in ws_counts.errors + http_counts.errors:
        print("  " + e)
    want_ws, want_http = sessions * per_session, pings
    return 0 if (ws_counts.ok, http_counts.ok) == (want_ws, want_http) else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
