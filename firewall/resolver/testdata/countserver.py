"""A DNS server that writes down every question it gets, on UDP.

  countserver.py ADDRESS LOGFILE [--nxdomain]

Listens on ADDRESS, port 0, prints the port, and appends "name type" to
LOGFILE for each question before answering it on a thread of its own:
  slow.*    A 192.0.2.50 after half a second
  nx.*      a name error
  anything else: A 192.0.2.1 (a name error for everything with --nxdomain)
Every answer has a TTL of 300 seconds. Runs until killed.
"""
import socket
import sys
import threading
import time

from dnslib import A, QTYPE, RCODE, RR, DNSRecord


def main():
    addr, logfile = sys.argv[1], sys.argv[2]
    nx_all = "--nxdomain" in sys.argv[3:]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((addr, 0))
    log = open(logfile, "a", buffering=1)
    lock = threading.Lock()
    print(sock.getsockname()[1], flush=True)

    def answer(req, peer):
        name = str(req.q.qname)
        label = name.split(".")[0]
        reply = req.reply()
        if nx_all or label == "nx":
            reply.header.rcode = RCODE.NXDOMAIN
        else:
            if label == "slow":
                time.sleep(0.5)
            ip = "192.0.2.50" if label == "slow" else "192.0.2.1"
            if req.q.qtype == QTYPE.A:
                reply.add_answer(RR(req.q.qname, QTYPE.A, rdata=A(ip), ttl=300))
        with lock:
            sock.sendto(reply.pack(), peer)

    while True:
        data, peer = sock.recvfrom(65535)
        try:
            req = DNSRecord.parse(data)
        except Exception:
            continue
        with lock:
            log.write("%s %s\n" % (str(req.q.qname), QTYPE.get(req.q.qtype)))
        threading.Thread(target=answer, args=(req, peer), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
