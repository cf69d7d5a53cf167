#!/usr/bin/env python3
"""Loopback HTTPS stand-in for the model hub, for the download tests.

Usage: hub_server.py CERT KEY GATE_DIR
Listens on 127.0.0.1 at two free ports, HTTPS and plain HTTP, and prints them on
the first line of its standard output ("HTTPS_PORT HTTP_PORT"). Both serve the same
answers. The first path segment picks the behaviour, so one server serves every
case:

  /{scenario}/openai/whisper-large-v3-turbo/resolve/main/{file}

Weights ("model.safetensors"), by scenario:
  len-N          N bytes with a Content-Length
  nolen-N        N bytes with no length, the end marked by closing the connection
  short-N        announces N bytes, sends half, and drops the connection
  gate-NAME-N    announces N bytes, sends half, waits until GATE_DIR/NAME exists
                 (at most 30 s), then sends the rest
  stall-N        announces N bytes, sends none, and waits 30 s
  lfs-N          N bytes with a length and the SHA-256 of the body as X-Linked-Etag
  lfsbad-N       the same with the SHA-256 of other bytes
  lfscut-N       no length, the SHA-256 of N bytes, and only half of them, ended
                 cleanly
  git-N          no length, the git blob id of the body as ETag, ended cleanly
  gitcut-N       the same with the git blob id of N bytes and only half of them
  cut-N          no length, half the body, and a connection closed without TLS's
                 closing message
  anything else  404
In every scenario, for every file:
  status-NNN     status NNN, the hub's headers, and the 11-byte body "not a file!"
  downgrade      a 302 to the same file on the plain HTTP port (len-1000 for weights)
  fold           a 302 to a 403 error page whose head holds the folded line
                 " HTTP/1.1 200 OK"; foldfield: the field "HTTP/1.1 200 OK: x"
                 (the hub's commit and an etag that is no hash, so only the
                 status tells the error page from the file)
"config.json" and "tokenizer.json" come with the hub's headers in every scenario but:
  404            404
  badcommit      a commit header that is not a commit id
  badetag        an etag that is not an etag
  redirect       a 302 carrying the hub's headers, to a plain copy under /cdn/
  weaketag       the etag as a weak validator, W/"..."
  gitcut         no length, the git blob id as etag, half the file, ended cleanly
  cut            no length, an etag that is no hash, half the file, and a
                 connection closed without TLS's closing message
  trickle        the file at 2 bytes a second, the connection dropped after 20 s
  big, bignolen  a body one byte over 64 MiB, with and without its length
The body of every weights download is the byte sequence i % 251.
"""

import hashlib
import http.server
import os
import ssl
import sys
import threading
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
TRICKLE_SECONDS = 20
BIG_SIZE = (64 << 20) + 1
NOT_A_FILE = b"not a file!"
ERROR_PAGE = b'<?xml version="1.0"?><Error><Code>AccessDenied</Code></Error>\n'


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
        if len(segments) == 2 and segments[0] == "forbidden":
            return self.error_page()
        prefix = REPO.split("/") + ["resolve", "main"]
        if len(segments) != len(prefix) + 2 or segments[1:-1] != prefix:
            return self.answer(404)
        scenario, name = segments[0], segments[-1]
        if scenario.startswith("status-") and scenario[7:].isdigit():
            return self.not_a_file(int(scenario[7:]))
        if scenario == "downgrade" and name in tuple(SMALL_FILES) + ("model.safetensors",):
            target = "len-1000" if name == "model.safetensors" else "plain"
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/%s/%s/resolve/main/%s" % (PLAIN_PORT, target, REPO, name))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return self.close_cleanly()
        if scenario in ("fold", "foldfield"):
            return self.disguised_redirect(scenario, name)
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

    def not_a_file(self, status):
        self.send_response(status)
        self.send_header("X-Repo-Commit", COMMIT)
        self.send_header("ETag", '"%s"' % git_etag(NOT_A_FILE))
        self.send_header("Content-Length", str(len(NOT_A_FILE)))
        self.end_headers()
        self.wfile.write(NOT_A_FILE)
        self.close_cleanly()

    def error_page(self):
        self.send_response(403)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(ERROR_PAGE)))
        self.end_headers()
        self.wfile.write(ERROR_PAGE)
        self.close_cleanly()

    def disguised_redirect(self, scenario, name):
        self.send_response(302)
        self.send_header("Location", "/forbidden/%s" % name)
        # A line that only looks like the start of a response.
        self._headers_buffer.append(b" HTTP/1.1 200 OK\r\n" if scenario == "fold" else b"HTTP/1.1 200 OK: x\r\n")
        self.send_header("X-Repo-Commit", COMMIT)
        self.send_header("ETag", '"%s"' % ("e" * 32))
        self.end_headers()
        self.close_cleanly()

    def close_cleanly(self):
        # Ends TLS with its closing message, so a body without a length ends cleanly.
        try:
            self.wfile.flush()
            if hasattr(self.connection, "unwrap"):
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
            elif scenario == "weaketag":
                self.send_header("ETag", 'W/"%s"' % git_etag(data))
            elif scenario == "cut":
                self.send_header("ETag", '"%s"' % ("c" * 32))
            elif name == "tokenizer.json":
                self.send_header("X-Linked-Etag", '"%s"' % lfs_etag(data))
                self.send_header("ETag", '"%s"' % git_etag(data))
            else:
                self.send_header("ETag", '"%s"' % git_etag(data))
        if scenario == "trickle" and not plain:
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            for i in range(min(len(data), 2 * TRICKLE_SECONDS)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(0.5)
            return
        if scenario in ("gitcut", "cut") and not plain:
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            if scenario == "cut":
                return  # dropped without TLS's closing message
            return self.close_cleanly()
        if scenario in ("big", "bignolen") and not plain:
            if scenario == "big":
                self.send_header("Content-Length", str(BIG_SIZE))
            self.end_headers()
            self.send_bytes(0, BIG_SIZE)
            return self.close_cleanly()
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.close_cleanly()

    def weights(self, scenario):
        kind, _, arg = scenario.partition("-")
        if kind == "gate":
            gate, _, arg = arg.rpartition("-")
        kinds = ("len", "nolen", "short", "gate", "stall", "lfs", "lfsbad", "lfscut", "git", "gitcut", "cut")
        if kind not in kinds or not arg.isdigit():
            return self.answer(404)
        size = int(arg)
        self.send_response(200)
        if kind not in ("nolen", "lfscut", "git", "gitcut", "cut"):
            self.send_header("Content-Length", str(size))
        if kind.startswith("lfs") or kind.startswith("git"):
            body = bytes(i % PERIOD for i in range(size))
            if kind == "lfsbad":
                body += b"!"
            self.send_header("X-Repo-Commit", COMMIT)
            if kind.startswith("lfs"):
                self.send_header("X-Linked-Etag", '"%s"' % lfs_etag(body))
            else:
                self.send_header("ETag", '"%s"' % git_etag(body))
        self.end_headers()
        if kind == "stall":
            self.wfile.flush()
            time.sleep(GATE_WAIT_SECONDS)
            return
        if kind in ("lfscut", "gitcut"):
            self.send_bytes(0, size // 2)
            return self.close_cleanly()
        if kind in ("short", "cut"):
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
    global GATE_DIR, PLAIN_PORT
    cert, key, GATE_DIR = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Handler)
    # The handshake runs in each connection's own thread, on its first read.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    plain = Server(("127.0.0.1", 0), Handler)
    PLAIN_PORT = plain.server_address[1]
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    print(server.server_address[1], PLAIN_PORT, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
