#!/usr/bin/python3
"""Makes requests, each on a new connection, with Python's http.client.

Usage: fresh_requests.py <port> <path> <count> [statuses]

count is a number of requests, or a duration ("15s") to make requests
for. statuses is the status every answer must have (200 unless given), or
a comma-separated list of the statuses allowed.

Prints one line: the number of answers by status, every failure (a
connection cut or refused without an answer) with its count, and the
longest time a request took (seconds), as JSON.
Exits 0 when every request got an answer with an allowed status.
"""
import collections
import http.client
import json
import sys
import time


def main():
    port, path, count = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    want = set((sys.argv[4] if len(sys.argv) > 4 else "200").split(","))
    if count.endswith("s"):
        until, count = time.monotonic() + float(count[:-1]), None
    else:
        until, count = None, int(count)
    statuses = collections.Counter()
    failures = collections.Counter()
    made = 0
    slowest = 0.0

    def more():
        return made < count if until is None else time.monotonic() < until

    while more():
        made += 1
        start = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            resp.read()
            statuses[str(resp.status)] += 1
        except (OSError, http.client.HTTPException) as e:
            failures["%s: %s" % (type(e).__name__, e)] += 1
        finally:
            conn.close()
        slowest = max(slowest, time.monotonic() - start)
    print(json.dumps({"statuses": statuses, "failures": failures,
                      "slowest": round(slowest, 3)}, sort_keys=True))
    allowed = sum(n for status, n in statuses.items() if status in want)
    sys.exit(0 if made > 0 and allowed == made else 1)


if __name__ == "__main__":
    main()
