#!/usr/bin/env python3
"""A loopback HTTPS server for the updater's tests.

Usage: https_server.py <folder> <lifetime seconds>

Serves on two ephemeral ports of 127.0.0.1 with <folder>/cert.pem and key.pem, prints the two
port numbers on one line, and ends after its lifetime or when its standard input closes. Every
request re-reads <folder>/routes.json, which maps a path to its answer:
  status (200), body (text) or file (a file in the folder), location (a Location header),
  chunk and delay_ms (send in pieces of that size with that pause before each), content_length
  (claimed length), stall_ms (pause after the headers), stop_after (send only that many bytes
  of the body, then keep the connection open and silent until the server ends), hold_file (after
  the first piece, wait until that file is in the folder: the test's sign that it has seen what
  the first piece does).
A path without a route is answered 404. Each request is appended to <folder>/requests.log; each
stop of a stop_after route appends "<path> <time.monotonic()>" to <folder>/stops.log once its
last byte is sent.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

folder = sys.argv[1]
lifetime = float(sys.argv[2])


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(folder, "requests.log"), "a") as log:
            log.write("%d %s %s\n" % (self.server.server_address[1], self.path,
                                      self.headers.get("User-Agent", "")))
        try:
            with open(os.path.join(folder, "routes.json")) as f:
                routes = json.load(f)
        except OSError:
            routes = {}
        route = routes.get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "file" in route:
            with open(os.path.join(folder, route["file"]), "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        if "location" in route:
            self.send_header("Location", route["location"])
        self.send_header("Content-Length", str(route.get("content_length", len(body))))
        self.end_headers()
        self.wfile.flush()
        time.sleep(route.get("stall_ms", 0) / 1000.0)
        stop_after = route.get("stop_after")
        sent = body if stop_after is None else body[:stop_after]
        chunk = route.get("chunk", len(sent) or 1)
        delay = route.get("delay_ms", 0) / 1000.0
        try:
            for i in range(0, len(sent), chunk):
                time.sleep(delay)
                self.wfile.write(sent[i:i + chunk])
                self.wfile.flush()
                while i == 0 and "hold_file" in route and not os.path.exists(os.path.join(folder, route["hold_file"])):
                    time.sleep(0.02)
        except OSError:
            return
        if stop_after is not None:
            with open(os.path.join(folder, "stops.log"), "a") as log:
                log.write("%s %.6f\n" % (self.path, time.monotonic()))
            time.sleep(lifetime)


def serve():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
    servers = []
    for _ in range(2):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
    print(" ".join(str(s.server_address[1]) for s in servers), flush=True)
    watcher = threading.Thread(target=lambda: sys.stdin.read(), daemon=True)
    watcher.start()
    watcher.join(lifetime)


serve()
