#!/usr/bin/python3
"""A fake release feed and download host over https on 127.0.0.1, for the tunnel installer and update tests.

    release_feed.py --dir DIR --cert server.pem --key server.key

Prints "port N" once listening. Everything it serves comes from DIR, which the test rewrites
between cases:
  GET /repos/cloudflare/cloudflared/releases/latest  the file feed.json (404 without it); with a
                                                     file feed.status, that status and no body
  GET /feed.json                                     the same (the update tests' release feed)
  GET /assets/NAME?mode=M                            the file NAME, sent as M says:
      full      (default) with Content-Length
      nolength  without Content-Length, the end of the body told by closing the connection
      cut       Content-Length announced, half the body sent, then the connection closed
      stall     Content-Length announced, half the body sent, then nothing until the client goes
      trickle   Content-Length announced, the body but its last byte in pieces of 64 bytes, one
                every 20 ms, then nothing until the client goes: a download that is always in
                progress
      status403 403 Forbidden, no body
Every request line is appended to DIR/requests.log; the path of a trickled download is appended
to DIR/gone.log once its client has closed the connection.
"""
import argparse
import http.server
import os
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        with open(os.path.join(self.server.dir, "requests.log"), "a") as f:
            f.write(f"{self.command} {self.path}\n")

    def send_plain(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path in ("/repos/cloudflare/cloudflared/releases/latest", "/feed.json"):
            status_file = os.path.join(self.server.dir, "feed.status")
            if os.path.exists(status_file):
                with open(status_file) as f:
                    self.send_plain(int(f.read().strip()))
                return
            feed = os.path.join(self.server.dir, "feed.json")
            if not os.path.exists(feed):
                self.send_plain(404)
                return
            with open(feed, "rb") as f:
                self.send_plain(200, f.read(), [("Content-Type", "application/json")])
            return
        if url.path.startswith("/assets/"):
            name = os.path.basename(url.path)
            path = os.path.join(self.server.dir, name)
            if not os.path.exists(path):
                self.send_plain(404)
                return
            with open(path, "rb") as f:
                body = f.read()
            mode = query.get("mode", ["full"])[0]
            if mode == "status403":
                self.send_plain(403)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if mode == "nolength":
                self.send_header("Connection", "close")
                self.end_headers()
                self.write_slowly(body)
                self.close_connection = True
                return
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if mode == "trickle":
                self.trickle(body)
                return
            if mode == "full":
                self.write_slowly(body)
                return
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            if mode == "stall":
                # Until the client goes away (or the test ends).
                self.connection.settimeout(30)
                try:
                    self.connection.recv(1)
                except Exception:
                    pass
            self.close_connection = True
            return
        self.send_plain(404)

    def trickle(self, body):
        try:
            for i in range(0, len(body) - 1, 64):
                self.wfile.write(body[i : min(i + 64, len(body) - 1)])
                self.wfile.flush()
                time.sleep(0.02)
            # Until the client goes away (or the test ends).
            self.connection.settimeout(None)
            while self.connection.recv(1):
                pass
        except Exception:
            pass
        self.close_connection = True
        with open(os.path.join(self.server.dir, "gone.log"), "a") as f:
            f.write(f"{self.path}\n")

    def write_slowly(self, body):
        # Pieces, so that the client sees a body that arrives in parts.
        for i in range(0, len(body), 16384):
            self.wfile.write(body[i : i + 16384])
            self.wfile.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    args = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.dir = args.dir
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(f"port {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
