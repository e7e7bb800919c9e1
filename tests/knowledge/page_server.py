#!/usr/bin/python3
"""Web pages on 127.0.0.1 for the page download tests, served on two ports (a test may count the
first as "the internet" and the second as a service on this computer). Prints "port N M" once
listening.

  /page                      a small HTML page, "text/html; charset=UTF-8"
  /hop/N                     302 to /hop/N-1; /hop/0 is the page
  /away?to=URL&status=S      S (default 302) to URL (file:, ftp:, another port, ...)
  /loop                      302 to /loop
  /secret                    a page only a service on this computer would serve
  /bytes/N?type=T&length=0   N bytes of "a" as T (default text/plain); length=0 sends no
                             Content-Length and ends the body by closing the connection
  /status/N                  status N with a body
  /type?ct=VALUE             the page with that Content-Type (raw bytes: %XX-decoded), or none
                             when ct is absent
  /slow                      the head at once, then a byte of body every 100 ms for 10 s
  /silent                    nothing at all for 10 s
"""
import http.server
import socketserver
import sys
import threading
import time
import urllib.parse

PAGE = b"<html><body><p>Hello from the page.</p></body></html>"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def head(self, status, content_type, headers=()):
        """The status line and headers, written as raw bytes (a test sends bytes above 126)."""
        out = b"HTTP/1.1 %d X\r\n" % status
        if content_type is not None:
            out += b"Content-Type: " + content_type + b"\r\n"
        for k, v in headers:
            out += k + b": " + v + b"\r\n"
        self.wfile.write(out + b"\r\n")

    def send(self, status, body=b"", content_type=b"text/html; charset=UTF-8", headers=()):
        self.head(status, content_type, list(headers) + [(b"Content-Length", b"%d" % len(body))])
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.strip("/").split("/")
        if parts == ["page"]:
            self.send(200, PAGE)
        elif parts[0] == "hop":
            n = int(parts[1])
            if n == 0:
                self.send(200, PAGE)
            else:
                self.send(302, b"", headers=[(b"Location", b"/hop/%d" % (n - 1))])
        elif parts[0] == "away":
            status = int(query.get("status", ["302"])[0])
            self.send(status, b"", headers=[(b"Location", query["to"][0].encode())])
        elif parts[0] == "loop":
            self.send(302, b"", headers=[(b"Location", b"/loop")])
        elif parts[0] == "secret":
            self.send(200, b"<html><body><p>local service secret</p></body></html>")
        elif parts[0] == "bytes":
            n = int(parts[1])
            content_type = query.get("type", ["text/plain"])[0].encode()
            if query.get("length", ["1"])[0] == "0":
                self.head(200, content_type, [(b"Connection", b"close")])
                self.close_connection = True
            else:
                self.head(200, content_type, [(b"Content-Length", b"%d" % n)])
            block = b"a" * 65536
            while n > 0:
                self.wfile.write(block[:min(n, len(block))])
                n -= len(block)
        elif parts[0] == "status":
            self.send(int(parts[1]), b"<p>Not here</p>")
        elif parts[0] == "type":
            ct = query.get("ct")
            raw = urllib.parse.unquote_to_bytes(url.query.split("ct=", 1)[1]) if ct else None
            self.send(200, PAGE, content_type=raw)
        elif parts[0] == "slow":
            self.head(200, b"text/plain", [(b"Content-Length", b"100")])
            for _ in range(100):
                self.wfile.write(b"a")
                self.wfile.flush()
                time.sleep(0.1)
        elif parts[0] == "silent":
            time.sleep(10)
        else:
            self.send(404, b"")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


servers = [Server(("127.0.0.1", 0), Handler) for _ in range(2)]
threading.Thread(target=servers[1].serve_forever, daemon=True).start()
print("port %d %d" % (servers[0].server_address[1], servers[1].server_address[1]), flush=True)
servers[0].serve_forever()
