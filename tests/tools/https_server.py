#!/usr/bin/env python3
"""A local HTTPS server for the model download tests.

Makes its own CA and a certificate for 127.0.0.1 with openssl in --dir, listens
on a free port of 127.0.0.1 and prints "PORT <n>" once it accepts connections.
The first path segment picks the behaviour; the rest of the path is ignored,
so a catalogue whose base address is https://127.0.0.1:<n>/<behaviour> gets
that behaviour for every model:

  ok        200, Content-Length, 300000 bytes
  chunked   200, chunked, 200000 bytes in ten chunks, no length
  big       200, Content-Length, 8 MiB
  missing   404
  odd       599 (a status without a reason phrase)
  redirect  302 to the same path under /ok
  loop      302 to itself, forever
  to-http   302 to plain http
  blank-location  302 with an empty Location and no body (nothing to follow)
  break     announces 100000 bytes, sends 40000, then drops the connection
  slow      chunked, a 1000-byte chunk every second, 60 chunks
  close     200, neither a length nor chunked framing, 50000 bytes, then a close
  chunked-cut  200, chunked, two 20000-byte chunks, then a close without the last chunk
  stall     announces 100000 bytes, sends 1000, then nothing for two minutes
  endless   200, chunked, 1 MiB chunks until the client hangs up (at most 1 GiB)
  excess    announces 100000 bytes, sends 10 MiB, then closes
  hits/<behaviour>  the number of requests made to that behaviour so far

Body byte i is i % 251 for every behaviour.
"""

import argparse
import http.server
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

HITS = {}
HITS_LOCK = threading.Lock()


def pattern(start, length):
    return bytes((i % 251) for i in range(start, start + length))


# 4096 periods of the pattern: repeating it keeps byte i at i % 251.
BLOCK = pattern(0, 251 * 4096)


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=Tessaroune Test CA", "-keyout", "ca.key", "-out", "ca.pem",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n"
                "basicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # The handshake runs here, in the connection's own thread.
        self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        body = b"moved"
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_chunk(self, data):
        self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        self.wfile.flush()

    def do_GET(self):
        parts = self.path.split("?")[0].strip("/").split("/")
        behaviour, rest = parts[0], "/".join(parts[1:])
        if behaviour == "hits":
            with HITS_LOCK:
                count = HITS.get(rest, 0)
            self.send_body(200, str(count).encode(), "text/plain")
            return
        with HITS_LOCK:
            HITS[behaviour] = HITS.get(behaviour, 0) + 1

        if behaviour == "ok":
            self.send_body(200, pattern(0, 300000))
        elif behaviour == "big":
            self.send_body(200, pattern(0, 8 * 1024 * 1024))
        elif behaviour == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(10):
                self.send_chunk(pattern(i * 20000, 20000))
            self.wfile.write(b"0\r\n\r\n")
        elif behaviour == "missing":
            self.send_body(404, b"not here", "text/plain")
        elif behaviour == "odd":
            self.send_body(599, b"odd", "text/plain")
        elif behaviour == "redirect":
            self.redirect("/ok/" + rest)
        elif behaviour == "loop":
            self.redirect("/loop/" + rest)
        elif behaviour == "blank-location":
            self.send_response(302)
            self.send_header("Location", "")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif behaviour == "to-http":
            self.redirect("http://127.0.0.1:%d/ok/%s" % (self.server.server_address[1], rest))
        elif behaviour == "break":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(pattern(0, 40000))
            self.wfile.flush()
            socket.socket.shutdown(self.request, socket.SHUT_RDWR)
            self.close_connection = True
        elif behaviour == "close":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(pattern(0, 50000))
            self.wfile.flush()
            self.close_connection = True
        elif behaviour == "chunked-cut":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(2):
                self.send_chunk(pattern(i * 20000, 20000))
            self.close_connection = True
        elif behaviour == "slow":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(60):
                self.send_chunk(pattern(i * 1000, 1000))
                time.sleep(1.0)
            self.wfile.write(b"0\r\n\r\n")
        elif behaviour == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(pattern(0, 1000))
            self.wfile.flush()
            time.sleep(120)
            self.close_connection = True
        elif behaviour == "endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                for _ in range(1024):
                    self.send_chunk(BLOCK)
            except (OSError, ssl.SSLError):
                pass
            self.close_connection = True
        elif behaviour == "excess":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                for _ in range(10):
                    self.wfile.write(BLOCK)
                self.wfile.flush()
            except (OSError, ssl.SSLError):
                pass
            self.close_connection = True
        else:
            self.send_body(400, b"unknown behaviour", "text/plain")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up early (cancelled downloads) are expected.
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, help="folder for the certificates")
    args = parser.parse_args()
    make_certificates(args.dir)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.dir, "server.pem"), os.path.join(args.dir, "server.key"))
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
