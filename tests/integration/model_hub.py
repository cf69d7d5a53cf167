#!/usr/bin/env python3
"""Loopback HTTPS model hub for the end-to-end tests: serves the files of one folder
as the three files of openai/whisper-large-v3-turbo.

Usage: model_hub.py CERT KEY FOLDER
Prints its port on the first line of standard output, and writes the status and
path of every answer it sends as a line of requests.log in the folder of CERT
(a client that cannot reach it sends no request at all). Paths:

  /{scenario}/openai/whisper-large-v3-turbo/resolve/main/{file}

Scenarios:
  slow   the weights come in 20 pieces over about 4 seconds, so the progress shows
  fast   every file at once
  404    every file is missing
"""

import hashlib
import http.server
import os
import ssl
import sys
import time

REPO = "openai/whisper-large-v3-turbo"
COMMIT = "fedcba9876543210fedcba9876543210fedcba98"
FILES = ("model.safetensors", "config.json", "tokenizer.json")
SLOW_PIECES = 20
SLOW_SECONDS = 4.0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def log_request(self, code="-", size="-"):
        with open(REQUEST_LOG, "a") as log:
            log.write("%s %s\n" % (getattr(code, "value", code), self.path))

    def do_GET(self):
        segments = self.path.lstrip("/").split("/")
        prefix = REPO.split("/") + ["resolve", "main"]
        if len(segments) != len(prefix) + 2 or segments[1:-1] != prefix:
            return self.answer(404)
        scenario, name = segments[0], segments[-1]
        if scenario == "404" or name not in FILES:
            return self.answer(404)
        with open(os.path.join(FOLDER, name), "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("X-Repo-Commit", COMMIT)
        self.send_header("ETag", '"%s"' % hashlib.sha256(data).hexdigest())
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if scenario == "slow" and name == "model.safetensors":
            piece = (len(data) + SLOW_PIECES - 1) // SLOW_PIECES
            for start in range(0, len(data), piece):
                self.wfile.write(data[start:start + piece])
                self.wfile.flush()
                time.sleep(SLOW_SECONDS / SLOW_PIECES)
        else:
            self.wfile.write(data)
        self.close_cleanly()

    def answer(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()
        self.close_cleanly()

    def close_cleanly(self):
        try:
            self.wfile.flush()
            self.connection.unwrap()
        except (OSError, ValueError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def main():
    global FOLDER, REQUEST_LOG
    cert, key, FOLDER = sys.argv[1:4]
    REQUEST_LOG = os.path.join(os.path.dirname(os.path.abspath(cert)), "requests.log")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
