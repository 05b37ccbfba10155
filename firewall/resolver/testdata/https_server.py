#!/usr/bin/python3
# A DNS-over-HTTPS test server (HTTP/1.1 over TLS on 127.0.0.1).
#
# Usage: https_server.py CERT KEY LOG
# Prints its port on stdout. Appends to LOG one line per connection
# ("conn sni=NAME") and per request ("get TARGET host=HOST").
# The path picks the answer:
#   /status400   400 with a text body
#   /status500   500 with a valid DNS answer
#   /big         200 with a 70000-byte body and its length announced
#   /bigchunked  200 with a 70000-byte body in chunks, no length announced
#   /max         200 with a 65535-byte body that is no DNS message
#   /slow        waits 60 s before answering
#   anything else: the answer to the message in "dns" (A 192.0.2.1)
import base64
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from dnslib import QTYPE, RR, A, DNSRecord

CERT, KEY, LOG = sys.argv[1], sys.argv[2], sys.argv[3]
log_lock = threading.Lock()


def log(line):
    with log_lock:
        with open(LOG, "a") as f:
            f.write(line + "\n")


def answer(query, ip):
    reply = query.reply()
    q = query.q
    if q.qtype == QTYPE.A:
        reply.add_answer(RR(q.qname, QTYPE.A, rdata=A(ip), ttl=300))
    return reply.pack()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        log("conn sni=%s" % getattr(self.request, "gw_sni", ""))

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="application/dns-message", length=True):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        if length:
            self.wfile.write(body)
            return
        for i in range(0, len(body), 4096):
            part = body[i:i + 4096]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
        self.wfile.write(b"0\r\n\r\n")

    def query(self):
        params = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        data = params["dns"][0]
        return DNSRecord.parse(base64.urlsafe_b64decode(data + "=" * (-len(data) % 4)))

    def do_GET(self):
        log("get %s host=%s" % (self.path, self.headers.get("Host", "")))
        path = urllib.parse.urlsplit(self.path).path
        if path == "/status400":
            self.send(400, b"Bad Request: missing or malformed dns parameter\n", "text/plain")
        elif path == "/status500":
            self.send(500, answer(self.query(), "192.0.2.5"))
        elif path == "/big":
            self.send(200, b"\0" * 70000)
        elif path == "/bigchunked":
            self.send(200, b"\0" * 70000, length=False)
        elif path == "/max":
            self.send(200, b"\xff" * 65535)
        elif path == "/slow":
            time.sleep(60)
            self.send(200, answer(self.query(), "192.0.2.1"))
        else:
            self.send(200, answer(self.query(), "192.0.2.1"))


def remember_sni(sock, name, _ctx):
    sock.gw_sni = name or ""


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early are part of the tests


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
ctx.set_alpn_protocols(["http/1.1"])
ctx.sni_callback = remember_sni
server = Server(("127.0.0.1", 0), Handler)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
