"""A scripted DNS server for fault cases, on 127.0.0.1 (UDP).

Prints the port it listens on, then answers by the first label of the
question:
  ok        one A record 192.0.2.1
  trunc     the TC flag set, with one A record 192.0.2.2
  wrongid   first a reply with another ID (A 198.51.100.66), then the right one
  wrongq    first a reply for another question, then the right one
  onlywrong only a reply with another ID
  garbage   first bytes that are no DNS message, then the right one
  silent    no reply at all
  servfail  response code 2 (server failure)
Anything else gets a name error. Runs until killed.
"""
import socket
import sys

from dnslib import A, QTYPE, RCODE, RR, DNSQuestion, DNSRecord


def answer(req, ip):
    reply = req.reply()
    reply.add_answer(RR(req.q.qname, QTYPE.A, rdata=A(ip), ttl=300))
    return reply


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    while True:
        data, peer = sock.recvfrom(65535)
        try:
            req = DNSRecord.parse(data)
        except Exception:
            continue
        label = str(req.q.qname).split(".")[0]
        if label == "silent":
            continue
        if label == "ok":
            sock.sendto(answer(req, "192.0.2.1").pack(), peer)
        elif label == "trunc":
            reply = answer(req, "192.0.2.2")
            reply.header.tc = 1
            sock.sendto(reply.pack(), peer)
        elif label in ("wrongid", "onlywrong"):
            wrong = answer(req, "198.51.100.66")
            wrong.header.id = (req.header.id + 1) % 65536
            sock.sendto(wrong.pack(), peer)
            if label == "wrongid":
                sock.sendto(answer(req, "192.0.2.3").pack(), peer)
        elif label == "wrongq":
            other = DNSRecord(header=req.header, q=DNSQuestion("other.test", QTYPE.A))
            wrong = other.reply()
            wrong.add_answer(RR("other.test", QTYPE.A, rdata=A("198.51.100.66"), ttl=300))
            sock.sendto(wrong.pack(), peer)
            sock.sendto(answer(req, "192.0.2.4").pack(), peer)
        elif label == "garbage":
            sock.sendto(b"\x00\x01garbage", peer)
            sock.sendto(answer(req, "192.0.2.5").pack(), peer)
        elif label == "servfail":
            reply = req.reply()
            reply.header.rcode = RCODE.SERVFAIL
            sock.sendto(reply.pack(), peer)
        else:
            reply = req.reply()
            reply.header.rcode = RCODE.NXDOMAIN
            sock.sendto(reply.pack(), peer)


if __name__ == "__main__":
    sys.exit(main())
