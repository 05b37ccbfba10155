"""A multicast DNS responder for tests, on the interface given as argument.

Joins 224.0.0.251 and ff02::fb on port 5353, prints "ready", then for every
question it receives prints "Q4 <name> <type>" or "Q6 <name> <type>" (by the
network it came over) and answers it directly to the asking port with the
question's message id, as a one-shot responder does:
  A     169.254.77.1        AAAA  fe80::77
  PTR   host.local.         other types: no answer
Names whose first label is "late" are answered after 1.5 s, "silent" never,
and "bare" without the question (found by the message id alone).
Runs until killed.
"""
import select
import socket
import struct
import sys
import threading

from dnslib import AAAA, PTR, QTYPE, RR, A, DNSRecord

GROUP4 = "224.0.0.251"
GROUP6 = "ff02::fb"
PORT = 5353


def open4(ifname):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
    s.bind(("", PORT))
    mreq = struct.pack("4s4si", socket.inet_aton(GROUP4), socket.inet_aton("0.0.0.0"),
                       socket.if_nametoindex(ifname))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    return s


def open6(ifname):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
    s.bind(("::", PORT))
    mreq = socket.inet_pton(socket.AF_INET6, GROUP6) + struct.pack("@I", socket.if_nametoindex(ifname))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, mreq)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 0)
    return s


def reply_for(req):
    reply = req.reply()
    name = req.q.qname
    if req.q.qtype == QTYPE.A:
        reply.add_answer(RR(name, QTYPE.A, rdata=A("169.254.77.1"), ttl=120))
    elif req.q.qtype == QTYPE.AAAA:
        reply.add_answer(RR(name, QTYPE.AAAA, rdata=AAAA("fe80::77"), ttl=120))
    elif req.q.qtype == QTYPE.PTR:
        reply.add_answer(RR(name, QTYPE.PTR, rdata=PTR("host.local."), ttl=120))
    else:
        return None
    return reply


def main():
    ifname = sys.argv[1]
    socks = {open4(ifname): "Q4", open6(ifname): "Q6"}
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select(list(socks), [], [])
        for s in ready:
            data, peer = s.recvfrom(65535)
            try:
                req = DNSRecord.parse(data)
            except Exception:
                continue
            if req.header.qr or not req.questions:
                continue
            name = str(req.q.qname)
            print(socks[s], name, QTYPE[req.q.qtype], flush=True)
            label = name.split(".")[0]
            reply = reply_for(req)
            if reply is None or label == "silent":
                continue
            if label == "bare":
                reply.questions = []
            wire = reply.pack()
            if label == "late":
                threading.Timer(1.5, s.sendto, (wire, peer)).start()
            else:
                s.sendto(wire, peer)


if __name__ == "__main__":
    main()
