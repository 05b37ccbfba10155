#!/usr/bin/python3
"""Makes requests, each on a new connection, with Python's http.client.

Usage: fresh_requests.py <port> <path> <count> [status]

Prints one line: the number of answers by status, then every failure
(a connection cut or refused without an answer) with its count, as JSON.
Exits 0 when every request got an answer with the status (200 unless
given).
"""
import collections
import http.client
import json
import sys


def main():
    port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    want = sys.argv[4] if len(sys.argv) > 4 else "200"
    statuses = collections.Counter()
    failures = collections.Counter()
    for _ in range(count):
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
    print(json.dumps({"statuses": statuses, "failures": failures}, sort_keys=True))
    sys.exit(0 if statuses[want] == count else 1)


if __name__ == "__main__":
    main()
