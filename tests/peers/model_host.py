#!/usr/bin/python3
"""Fake peers of the local-models tests, on 127.0.0.1.

    model_host.py --dir DIR [--cert server.pem --key server.key]

Prints "port N" once listening. Serves two roles at once (https when a certificate is given):

The model file host, laid out as Hugging Face's: GET /files/NAME, or any path with "/resolve/" whose
last component is NAME, serves DIR/files/NAME with the host's digest of it in "X-Linked-Etag"
(DIR/etag_NAME replaces it); GET of the same path with "/raw/" in place of "/resolve/" answers the
file's Git LFS pointer (its SHA-256 and size; DIR/lfs_NAME replaces the pointer's text, a missing
DIR/files/NAME gives 404). Both are what the real host says about its files; the application never
relies on them, and the tests make them lie. The mode ?mode=M (or the one written in DIR/mode_NAME) and
"Range: bytes=N-" (206 with Content-Range, 416 when N is at or past the end) shape the file's answer:
    full     (default) as asked, in 16 KiB pieces
    cut      Content-Length of the whole answer, half of it sent, then the connection closed
    stall    half of it sent, then nothing until the client goes away
    norange  200 with the whole file, whatever the request asked for
    always416  416 to every request with a Range header, 200 otherwise
    slow     as full, with a pause of DIR/slow_ms (default 50) ms between 16 KiB pieces

A fake Ollama server (its published interface):
    GET /api/version            {"version": "0.9.0"}
    GET /api/tags               {"models": [...]} from DIR/tags.json (empty without it)
    POST /api/pull              NDJSON progress for {"model": NAME}: two layers, then "verifying
                                sha256 digest", "writing manifest", "success"; the model is added to
                                the tags (a name without a tag as NAME:latest). A name listed in DIR/unknown gives an error line. The pause
                                between lines is DIR/pull_ms (default 0) ms.
    DELETE /api/delete          removes {"model": NAME} from the tags; 404 when absent
    HEAD /api/blobs/DIGEST      200 when DIR/blobs/DIGEST exists, else 404
    POST /api/blobs/DIGEST      stores the body when its SHA-256 matches the digest (201), else 400
    POST /api/embed             {"embeddings": one vector per input, [len(text), i, 1.0]}; DIR/embed.json replaces the answer
    POST /v1/embeddings         OpenAI-style {"data": [...]} listed last input first; DIR/openai.json replaces the answer;
                                the Authorization header is written to DIR/auth.log
    POST /api/create            {"files": {NAME: DIGEST}, "model": M, "stream": false}: adds M:latest
                                to the tags when the blob exists, else {"error": ...}
Every request line is appended to DIR/requests.log; bodies of POST requests to DIR/bodies.log.
"""
import argparse
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def path_of(self, *parts):
        return os.path.join(self.server.dir, *parts)

    def record(self, body=None):
        with LOCK:
            with open(self.path_of("requests.log"), "a") as f:
                rng = self.headers.get("Range")
                f.write(f"{self.command} {self.path}" + (f" Range={rng}" if rng else "") + "\n")
            if body is not None:
                with open(self.path_of("bodies.log"), "ab") as f:
                    f.write(body[:4096] + b"\n")

    def send_plain(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, value):
        self.send_plain(status, json.dumps(value).encode(), [("Content-Type", "application/json")])

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def setting(self, name, default):
        try:
            with open(self.path_of(name)) as f:
                return int(f.read().strip())
        except Exception:
            return default

    def tags(self):
        try:
            with open(self.path_of("tags.json")) as f:
                return json.load(f)
        except Exception:
            return {"models": []}

    def save_tags(self, tags):
        with open(self.path_of("tags.json"), "w") as f:
            json.dump(tags, f)

    def embed_answer(self, override, make):
        try:
            with open(self.path_of(override)) as f:
                self.send_plain(200, f.read().encode(), [("Content-Type", "application/json")])
                return
        except FileNotFoundError:
            pass
        texts = json.loads(self.read_cached or b"{}").get("input", [])
        self.send_json(200, make(texts))

    # ---- the file host ----

    def hosted_file(self, name):
        """The bytes of a hosted file; None once a missing one is answered 404."""
        path = self.path_of("files", name)
        if not os.path.exists(path):
            self.send_plain(404)
            return None
        with open(path, "rb") as f:
            return f.read()

    def serve_file(self, url, query):
        name = os.path.basename(url.path)
        data = self.hosted_file(name)
        if data is None:
            return
        mode = query.get("mode", ["full"])[0]
        if os.path.exists(self.path_of("mode_" + name)):
            with open(self.path_of("mode_" + name)) as f:
                mode = f.read().strip()
        etag = hashlib.sha256(data).hexdigest()
        if os.path.exists(self.path_of("etag_" + name)):
            with open(self.path_of("etag_" + name)) as f:
                etag = f.read().strip()
        rng = self.headers.get("Range")
        start = 0
        if rng and mode == "always416":
            self.send_plain(416, headers=[("Content-Range", f"bytes */{len(data)}")])
            return
        if rng and mode != "norange" and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
            if start >= len(data):
                self.send_plain(416, headers=[("Content-Range", f"bytes */{len(data)}")])
                return
        body = data[start:]
        self.send_response(206 if start > 0 else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("X-Linked-Etag", f'"{etag}"')
        if start > 0:
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode in ("cut", "stall"):
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            if mode == "stall":
                self.connection.settimeout(30)
                try:
                    self.connection.recv(1)
                except Exception:
                    pass
            self.close_connection = True
            return
        pause = self.setting("slow_ms", 50) / 1000.0 if mode == "slow" else 0
        for i in range(0, len(body), 16384):
            self.wfile.write(body[i : i + 16384])
            self.wfile.flush()
            if pause:
                time.sleep(pause)

    def serve_pointer(self, url):
        name = os.path.basename(url.path)
        override = self.path_of("lfs_" + name)
        if os.path.exists(override):
            with open(override, "rb") as f:
                self.send_plain(200, f.read(), [("Content-Type", "text/plain")])
            return
        data = self.hosted_file(name)
        if data is None:
            return
        pointer = (f"version https://git-lfs.github.com/spec/v1\noid sha256:{hashlib.sha256(data).hexdigest()}\n"
                   f"size {len(data)}\n")
        self.send_plain(200, pointer.encode(), [("Content-Type", "text/plain")])

    # ---- the Ollama server ----

    def pull(self, model):
        unknown = []
        if os.path.exists(self.path_of("unknown")):
            with open(self.path_of("unknown")) as f:
                unknown = [l.strip() for l in f if l.strip()]
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Connection", "close")
        self.end_headers()
        pause = self.setting("pull_ms", 0) / 1000.0

        def line(value):
            self.wfile.write((json.dumps(value) + "\n").encode())
            self.wfile.flush()
            if pause:
                time.sleep(pause)

        line({"status": "pulling manifest"})
        if model in unknown:
            line({"error": "pull model manifest: file does not exist"})
            self.close_connection = True
            return
        for done in (0, 100, 200, 300):
            line({"status": "pulling aaa", "digest": "sha256:aaa", "total": 300, "completed": done})
        line({"status": "pulling bbb", "digest": "sha256:bbb", "total": 100, "completed": 100})
        line({"status": "verifying sha256 digest"})
        line({"status": "writing manifest"})
        tags = self.tags()
        name = model if ":" in model else model + ":latest"  # as Ollama lists a pulled model
        tags["models"] = [m for m in tags["models"] if m["name"] != name] + [
            {"name": name, "size": 400, "details": {"family": "llama"}}
        ]
        self.save_tags(tags)
        line({"status": "success"})
        self.close_connection = True

    def do_HEAD(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/api/blobs/"):
            digest = url.path[len("/api/blobs/"):]
            self.send_plain(200 if os.path.exists(self.path_of("blobs", digest)) else 404)
            return
        self.send_plain(404)

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path.startswith("/files/") or "/resolve/" in url.path:
            self.serve_file(url, query)
        elif "/raw/" in url.path:
            self.serve_pointer(url)
        elif url.path == "/api/version":
            self.send_json(200, {"version": "0.9.0"})
        elif url.path == "/api/tags":
            self.send_json(200, self.tags())
        elif url.path == "/v1/models":
            self.send_json(200, {"data": [{"id": m["name"]} for m in self.tags()["models"]]})
        else:
            self.send_plain(404)

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        self.read_cached = body
        self.record(body if not url.path.startswith("/api/blobs/") else b"<blob>")
        if url.path == "/api/pull":
            self.pull(json.loads(body or b"{}").get("model", ""))
        elif url.path.startswith("/api/blobs/"):
            digest = url.path[len("/api/blobs/"):]
            if digest != "sha256:" + hashlib.sha256(body).hexdigest():
                self.send_plain(400, b"digest mismatch")
                return
            os.makedirs(self.path_of("blobs"), exist_ok=True)
            with open(self.path_of("blobs", digest), "wb") as f:
                f.write(body)
            self.send_plain(201)
        elif url.path == "/api/embed":
            self.embed_answer("embed.json", lambda texts: {
                "model": "x", "embeddings": [[float(len(t)), float(i), 1.0] for i, t in enumerate(texts)]})
        elif url.path == "/v1/embeddings":
            with open(self.path_of("auth.log"), "a") as f:
                f.write((self.headers.get("Authorization") or "") + "\n")
            self.embed_answer("openai.json", lambda texts: {"object": "list", "data": [
                {"object": "embedding", "index": i, "embedding": [float(len(t)), float(i), 2.0]}
                for i, t in reversed(list(enumerate(texts)))]})
        elif url.path == "/api/create":
            req = json.loads(body or b"{}")
            files = req.get("files", {})
            if not files or not all(os.path.exists(self.path_of("blobs", d)) for d in files.values()):
                self.send_json(200, {"error": "blob not found"})
                return
            name = req.get("model", "") + ":latest"
            size = sum(os.path.getsize(self.path_of("blobs", d)) for d in files.values())
            tags = self.tags()
            tags["models"] = [m for m in tags["models"] if m["name"] != name] + [
                {"name": name, "size": size, "details": {"family": "llama"}}
            ]
            self.save_tags(tags)
            self.send_json(200, {"status": "success"})
        else:
            self.send_plain(404)

    def do_DELETE(self):
        body = self.read_body()
        self.record(body)
        if urllib.parse.urlsplit(self.path).path != "/api/delete":
            self.send_plain(404)
            return
        name = json.loads(body or b"{}").get("model", "")
        tags = self.tags()
        kept = [m for m in tags["models"] if m["name"] != name]
        if len(kept) == len(tags["models"]):
            self.send_json(404, {"error": f"model '{name}' not found"})
            return
        tags["models"] = kept
        self.save_tags(tags)
        self.send_plain(200)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()
    os.makedirs(os.path.join(args.dir, "files"), exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.dir = args.dir
    if args.cert:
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
