#!/usr/bin/env python3
"""Smart HTTP git server for tests: git http-backend behind a small HTTP/1.1 server.

Routes:
  /git/<repo>...        the repository through git http-backend (Basic auth when --user is set)
  /status/<code>/...    answers <code> with a short text body
  /sized/<code>/<n>/... answers <code> with a body of <n> bytes (SizedBody below)
  /failpost/<code>/<repo>...
                        the repository as under /git/, but every POST answered <code> with a
                        short text body
  /redirect/<host:port>/<path>...
                        answers 302 to /<path> with the same query at http://<host:port>, or
                        on this server for "0" (behind Basic auth when --user is set)
Requests in absolute form (as sent to a proxy) are served the same way and logged as PROXY;
CONNECT opens a tunnel to a loopback port and is logged as "CONNECT <host:port>". With
--proxy-user, both need that Basic proxy authentication and are answered 407 without it.
Every request is appended to --log as "<METHOD> <target> auth=<Authorization or ->", with
" proxy_auth=<Proxy-Authorization or ->" for proxied ones.
"""
import argparse
import base64
import http.server
import os
import select
import socket
import ssl
import subprocess
import urllib.parse

BACKEND = "/usr/lib/git-core/git-http-backend"


def sized_body(size):
    """The body of /sized/: a counter of lines, so that any cut shows where it was made."""
    lines = []
    length = 0
    while length < size:
        lines.append(b"line %06d of a long error page\n" % len(lines))
        length += len(lines[-1])
    return b"".join(lines)[:size]


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, body, headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def proxy_refused(self):
        """Answers 407 unless the request carries the proxy credentials that are required."""
        cfg = self.server.cfg
        if not cfg.proxy_user:
            return False
        if self.headers.get("Proxy-Authorization") == basic(cfg.proxy_user, cfg.proxy_password):
            return False
        self.reply(407, "proxy credentials required",
                   [("Proxy-Authenticate", 'Basic realm="proxy"')])
        return True

    def handle_any(self):
        cfg = self.server.cfg
        target = self.path
        kind = self.command
        proxied = target.startswith("http://") or target.startswith("https://")
        if proxied:
            kind = "PROXY " + self.command
            parsed = urllib.parse.urlsplit(target)
            target = parsed.path + ("?" + parsed.query if parsed.query else "")
        with open(cfg.log, "a") as log:
            line = "%s %s auth=%s" % (kind, self.path, self.headers.get("Authorization", "-"))
            if proxied:
                line += " proxy_auth=%s" % self.headers.get("Proxy-Authorization", "-")
            log.write(line + "\n")
        body = self.read_body()
        if proxied and self.proxy_refused():
            return
        path, _, query = target.partition("?")
        if path.startswith("/status/"):
            code = int(path.split("/")[2])
            headers = [("WWW-Authenticate", 'Basic realm="test"')] if code == 401 else []
            self.reply(code, "denied by test server", headers)
            return
        if path.startswith("/sized/"):
            _, _, code, size = path.split("/")[:4]
            self.reply(int(code), sized_body(int(size)))
            return
        if not path.startswith(("/git/", "/redirect/", "/failpost/")):
            self.reply(404, "no such route")
            return
        if cfg.user:
            if self.headers.get("Authorization") != basic(cfg.user, cfg.password):
                self.reply(401, "credentials required", [("WWW-Authenticate", 'Basic realm="test"')])
                return
        if path.startswith("/failpost/"):
            _, _, code, rest = path.split("/", 3)
            if self.command == "POST":
                self.reply(int(code), "upload refused by test server")
                return
            path = "/git/" + rest
        if path.startswith("/redirect/"):
            _, _, authority, rest = path.split("/", 3)
            location = "/" + rest + ("?" + query if query else "")
            if authority != "0":
                location = "http://%s%s" % (authority, location)
            self.reply(302, "moved", [("Location", location)])
            return
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "GIT_PROJECT_ROOT": cfg.root,
            "GIT_HTTP_EXPORT_ALL": "1",
            "PATH_INFO": urllib.parse.unquote(path[len("/git"):]),
            "QUERY_STRING": query,
            "REQUEST_METHOD": self.command,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_ADDR": "127.0.0.1",
            "REMOTE_USER": cfg.user or "",
            "GIT_CONFIG_NOSYSTEM": "1",
            "HOME": cfg.root,
        }
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        if self.headers.get("Git-Protocol"):
            env["HTTP_GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        out = subprocess.run([BACKEND], input=body, env=env, capture_output=True).stdout
        head, _, payload = out.partition(b"\r\n\r\n")
        if not _:
            head, _, payload = out.partition(b"\n\n")
        status = 200
        headers = []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def do_CONNECT(self):
        with open(self.server.cfg.log, "a") as log:
            log.write("CONNECT %s proxy_auth=%s\n" %
                      (self.path, self.headers.get("Proxy-Authorization", "-")))
        if self.proxy_refused():
            return
        host, _, port = self.path.rpartition(":")
        if host not in ("localhost", "127.0.0.1"):
            self.reply(403, "only loopback tunnels")
            return
        upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        self.send_response(200, "Connection established")
        self.end_headers()
        self.close_connection = True
        peers = {self.connection: upstream, upstream: self.connection}
        try:
            while True:
                readable, _, _ = select.select(list(peers), [], [], 30)
                if not readable:
                    return
                for sock in readable:
                    data = sock.recv(65536)
                    if not data:
                        return
                    peers[sock].sendall(data)
        finally:
            upstream.close()

    do_GET = handle_any
    do_POST = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--proxy-user")
    parser.add_argument("--proxy-password")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    cfg = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", cfg.port), Handler)
    server.cfg = cfg
    if cfg.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cfg.cert, cfg.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
