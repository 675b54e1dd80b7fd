#!/usr/bin/python3
"""Serves the camera page to a browser on 127.0.0.1 and appends what the page reports to a file.

usage: page_server.py PAGE REPORTS PORT_FILE [CONTROL]
The port (chosen by the system) is written to PORT_FILE once the server listens. Each POST to
/report is one JSON line in REPORTS, stamped with the host time (CLOCK_MONOTONIC, nanoseconds) at
which it arrived. GET /control answers what the CONTROL file holds (empty while it is missing):
how the test tells the page to go on.
"""
import http.server
import os
import sys
import time

page_path, reports_path, port_path = sys.argv[1:4]
control_path = sys.argv[4] if len(sys.argv) > 4 else None


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b""
        if self.path.startswith("/control"):
            try:
                with open(control_path, "rb") as control:
                    body = control.read()
            except (OSError, TypeError):
                pass
            kind = "text/plain"
        else:
            with open(page_path, "rb") as page:
                body = page.read()
            kind = "text/html; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = min(int(self.headers.get("Content-Length", "0")), 1 << 20)
        body = self.rfile.read(length).decode("utf-8", "replace").replace("\n", " ")
        with open(reports_path, "a") as reports:
            reports.write('{"host_ns": %d, "report": %s}\n' % (time.monotonic_ns(), body))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_path + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_path + ".tmp", port_path)
server.serve_forever()
