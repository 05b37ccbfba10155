#!/usr/bin/python3
# An HTTPS server on 127.0.0.1 for the client's tests (HTTP/1.1 over TLS).
#
# Usage: tls_server.py CERT KEY HTTP_BASE
# Prints its port on stdout. Paths:
#   /to-https/REST   302 to https://127.0.0.1:PORT/REST (this server)
#   /to-http/REST    302 to HTTP_BASE + REST (plain http)
#   anything else    200 with the body "over tls"
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, HTTP_BASE = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        port = self.server.server_address[1]
        if self.path.startswith("/to-https/"):
            return self.redirect("https://127.0.0.1:%d/%s" % (port, self.path[len("/to-https/"):]))
        if self.path.startswith("/to-http/"):
            return self.redirect(HTTP_BASE + self.path[len("/to-http/"):])
        body = b"over tls"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
