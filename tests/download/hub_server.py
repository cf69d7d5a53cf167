#!/usr/bin/env python3
"""Loopback HTTPS stand-in for the model hub, for the download tests.

Usage: hub_server.py CERT KEY GATE_DIR
Listens on 127.0.0.1 at a free port and prints the port on the first line of its
standard output. The first path segment picks the behaviour, so one server serves
every case:

  /{scenario}/openai/whisper-large-v3-turbo/resolve/main/{file}

Weights ("model.safetensors"), by scenario:
  len-N          N bytes with a Content-Length
  nolen-N        N bytes with no length, the end marked by closing the connection
  short-N        announces N bytes, sends half, and drops the connection
  gate-NAME-N    announces N bytes, sends half, waits until GATE_DIR/NAME exists
                 (at most 30 s), then sends the rest
  anything else  404
"config.json" and "tokenizer.json" come with the hub's headers in every scenario but:
  404            404
  badcommit      a commit header that is not a commit id
  badetag        an etag that is not an etag
  redirect       a 302 carrying the hub's headers, to a plain copy under /cdn/
The body of every weights download is the byte sequence i % 251.
"""

import hashlib
import http.server
import os
import ssl
import sys
import time

REPO = "openai/whisper-large-v3-turbo"
COMMIT = "0123456789abcdef0123456789abcdef01234567"
SMALL_FILES = {
    "config.json": b'{"model_type": "whisper", "num_mel_bins": 128}\n',
    "tokenizer.json": b'{"version": "1.0", "model": {"type": "BPE"}}\n',
}
PERIOD = 251
BLOCK = bytes(i % PERIOD for i in range(PERIOD * 4096))  # whole periods, about 1 MB
GATE_WAIT_SECONDS = 30


def git_etag(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def lfs_etag(data):
    return hashlib.sha256(data).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.0: every answer closes its connection, which also ends a body sent
    # without a length.
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        segments = self.path.lstrip("/").split("/")
        if len(segments) == 3 and segments[0] == "cdn":
            return self.small_file(segments[1], segments[2], plain=True)
        prefix = REPO.split("/") + ["resolve", "main"]
        if len(segments) != len(prefix) + 2 or segments[1:-1] != prefix:
            return self.answer(404)
        scenario, name = segments[0], segments[-1]
        if name in SMALL_FILES:
            return self.small_file(scenario, name)
        if name == "model.safetensors":
            return self.weights(scenario)
        return self.answer(404)

    def answer(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()
        self.close_cleanly()

    def close_cleanly(self):
        # Ends TLS with its closing message, so a body without a length ends cleanly.
        try:
            self.wfile.flush()
            self.connection.unwrap()
        except (OSError, ValueError):
            pass

    def small_file(self, scenario, name, plain=False):
        data = SMALL_FILES[name]
        if scenario == "404":
            return self.answer(404)
        if scenario == "redirect" and not plain:
            self.send_response(302)
            self.send_header("Location", "/cdn/%s/%s" % (scenario, name))
            self.send_header("X-Repo-Commit", COMMIT)
            self.send_header("X-Linked-Etag", '"%s"' % lfs_etag(data))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return self.close_cleanly()
        self.send_response(200)
        if plain:
            self.send_header("ETag", '"%s"' % ("f" * 32))
        else:
            commit = "../x" if scenario == "badcommit" else COMMIT
            self.send_header("X-Repo-Commit", commit)
            if scenario == "badetag":
                self.send_header("ETag", '"../../blobs-escape"')
            elif name == "tokenizer.json":
                self.send_header("X-Linked-Etag", '"%s"' % lfs_etag(data))
                self.send_header("ETag", '"%s"' % git_etag(data))
            else:
                self.send_header("ETag", '"%s"' % git_etag(data))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.close_cleanly()

    def weights(self, scenario):
        kind, _, arg = scenario.partition("-")
        if kind == "gate":
            gate, _, arg = arg.rpartition("-")
        if kind not in ("len", "nolen", "short", "gate") or not arg.isdigit():
            return self.answer(404)
        size = int(arg)
        self.send_response(200)
        if kind != "nolen":
            self.send_header("Content-Length", str(size))
        self.end_headers()
        if kind == "short":
            self.send_bytes(0, size // 2)
            return  # dropped without TLS's closing message
        if kind == "gate":
            self.send_bytes(0, size // 2)
            self.wfile.flush()
            deadline = time.monotonic() + GATE_WAIT_SECONDS
            while not os.path.exists(os.path.join(GATE_DIR, gate)):
                if time.monotonic() > deadline:
                    return
                time.sleep(0.02)
            self.send_bytes(size // 2, size)
        else:
            self.send_bytes(0, size)
        self.close_cleanly()

    def send_bytes(self, start, end):
        offset = start
        while offset < end:
            begin = offset % PERIOD
            count = min(end - offset, len(BLOCK) - begin)
            self.wfile.write(BLOCK[begin:begin + count])
            offset += count


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up or refuse the certificate are part of the tests


def main():
    global GATE_DIR
    cert, key, GATE_DIR = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Handler)
    # The handshake runs in each connection's own thread, on its first read.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
