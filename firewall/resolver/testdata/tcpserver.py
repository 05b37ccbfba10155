#!/usr/bin/python3
# A scripted DNS-over-TCP server for the TCP transport's tests, on
# 127.0.0.1. It prints its port, then serves until it is stopped. With
# "--tls CERT KEY" it speaks DNS over TLS with that certificate.
#
# What it does depends on the query's name:
#   *.hold.test.       held until "release.test." comes on the same connection
#   release.test.      answers the held queries (last first), then itself
#   close.test.        closes the connection without an answer
#   *late.test.        answered after 700 ms
#   unsolicited.test.  a reply with an id that was not asked first, then the answer
#   wrongq.test.       a reply with the right id for another question first
#   garbage.test.      a frame that is no DNS message
#   silent.test.       no answer, and none to anything later on the same
#                      connection, which stays open
#   anything else      A 192.0.2.N, where N is the number after a leading "q"
#                      of the first label ("q7.hold.test." -> 192.0.2.7), else 1;
#                      0.0.0.0 when the first label is "zero"
# On UDP on the same port, "stats.test." TXT answers "conns=N" and
# "ids=a,b,..." (the message ids of every query seen over TCP, in order).
import socket
import ssl
import struct
import sys
import threading

from dnslib import A, DNSRecord, QTYPE, RR, TXT

lock = threading.Lock()
conns = 0
ids = []


def answer(req):
    reply = req.reply()
    label = str(req.q.qname).split(".")[0]
    n = 1
    if label.startswith("q") and label[1:].isdigit():
        n = int(label[1:])
    ip = "0.0.0.0" if label == "zero" else "192.0.2.%d" % n
    if req.q.qtype == QTYPE.A:
        reply.add_answer(RR(req.q.qname, QTYPE.A, rdata=A(ip), ttl=300))
    return reply.pack()


def frame(b):
    return struct.pack("!H", len(b)) + b


def read_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def serve(s):
    global conns
    with lock:
        conns += 1
    wlock = threading.Lock()
    held = []
    silent = False

    def send(b):
        with wlock:
            try:
                s.sendall(frame(b))
            except OSError:
                pass

    try:
        while True:
            head = read_exact(s, 2)
            if head is None:
                return
            data = read_exact(s, struct.unpack("!H", head)[0])
            if data is None:
                return
            req = DNSRecord.parse(data)
            name = str(req.q.qname).lower()
            with lock:
                ids.append(req.header.id)
            if silent or name == "silent.test.":
                silent = True
            elif name.endswith(".hold.test."):
                held.append(req)
            elif name == "release.test.":
                for h in reversed(held):
                    send(answer(h))
                held.clear()
                send(answer(req))
            elif name == "close.test.":
                s.shutdown(socket.SHUT_RDWR)
                return
            elif name.endswith("late.test."):
                threading.Timer(0.7, lambda r=req: send(answer(r))).start()
            elif name == "unsolicited.test.":
                other = DNSRecord.parse(answer(req))
                other.header.id = req.header.id ^ 0x5555
                send(other.pack())
                send(answer(req))
            elif name == "wrongq.test.":
                other = DNSRecord.question("other.test.", "A")
                other.header.id = req.header.id
                send(answer(other))
                send(answer(req))
            elif name == "garbage.test.":
                send(b"\x00\x01\x02")
            else:
                send(answer(req))
    finally:
        s.close()


def stats(u):
    while True:
        data, addr = u.recvfrom(4096)
        try:
            req = DNSRecord.parse(data)
        except Exception:
            continue
        reply = req.reply()
        with lock:
            reply.add_answer(RR(req.q.qname, QTYPE.TXT, rdata=TXT("conns=%d" % conns), ttl=0))
            reply.add_answer(RR(req.q.qname, QTYPE.TXT,
                                rdata=TXT("ids=" + ",".join(str(i) for i in ids)), ttl=0))
        u.sendto(reply.pack(), addr)


def main():
    tls = None
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[2], sys.argv[3])
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind(("127.0.0.1", 0))
    t.listen(16)
    port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", port))
    threading.Thread(target=stats, args=(u,), daemon=True).start()
    print(port, flush=True)
    while True:
        c, _ = t.accept()
        threading.Thread(target=start, args=(c, tls), daemon=True).start()


def start(c, tls):
    if tls is not None:
        try:
            c.settimeout(5)
            c = tls.wrap_socket(c, server_side=True)
            c.settimeout(None)
        except (OSError, ssl.SSLError):
            c.close()
            return
    serve(c)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
