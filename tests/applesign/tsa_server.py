#!/usr/bin/env python3
"""A local RFC 3161 time-stamp authority for the tests: POST /tsa (and /ts01,
also as a proxy for the default server's URL) is answered
by `openssl ts -reply` with the test PKI's TSA (make_pki.sh). It prints its
port on one line, appends one line per request to <pki>/tsa.log, and stops
when its standard input closes."""

import http.server
import os
import subprocess
import sys
import tempfile
import threading
import urllib.parse

PKI = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        # A proxied request names the whole URL.
        path = urllib.parse.urlsplit(self.path).path
        with open(os.path.join(PKI, "tsa.log"), "a") as log:
            log.write("%s %s %s\n" % (path, self.headers.get("Content-Type"),
                                      self.headers.get("User-Agent")))
        if path not in ("/tsa", "/ts01"):
            self.send_response(404)
            self.end_headers()
            return
        with tempfile.TemporaryDirectory() as d:
            q = os.path.join(d, "q.tsq")
            r = os.path.join(d, "r.tsr")
            open(q, "wb").write(body)
            subprocess.run(["openssl", "ts", "-reply", "-config", "ts.cnf", "-queryfile", q,
                            "-out", r], cwd=PKI, check=True, capture_output=True)
            reply = open(r, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
