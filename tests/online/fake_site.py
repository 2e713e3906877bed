#!/usr/bin/env python3
"""A fake ZELVO website for the tests: HTTPS on 127.0.0.1, answers from a routes file.

usage: fake_site.py CERT KEY ROUTES LOG PORTFILE

ROUTES is a JSON object read on every request: path -> answer, where an answer holds
"status" (default 200), "body" (text), "body_hex" (bytes), "repeat" (send body this many
times), "headers" (object), or "mode": "silent" (never answer) / "close" (hang up) /
"drip" (send the body one byte every 0.3 s).
Every request is appended to LOG as one JSON line: method, path, headers, body.
"""
import http.server, json, os, socketserver, ssl, sys, threading, time

cert, key, routes_file, log_file, port_file = sys.argv[1:6]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(log_file, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": {k: v for k, v in self.headers.items()},
                                  "body": body.decode("latin-1")}) + "\n")
        try:
            with open(routes_file) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        answer = routes.get(self.path, {"status": 404, "body": "{\"error\": \"no such route\"}"})
        mode = answer.get("mode")
        if mode == "silent":
            time.sleep(30)
            return
        if mode == "close":
            self.close_connection = True
            return
        time.sleep(answer.get("delay", 0))  # a slow site: the caller's "in progress" state stays in view
        drip = mode == "drip"
        data = bytes.fromhex(answer["body_hex"]) if "body_hex" in answer else answer.get("body", "").encode()
        data *= answer.get("repeat", 1)
        self.send_response(answer.get("status", 200))
        for k, v in answer.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            if drip:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(0.3)
            else:
                self.wfile.write(data)
        except OSError:
            pass

    do_GET = do_POST = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def end_with_parent(parent):
    # The test program that started this server may be killed (a time-out): go with it.
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


threading.Thread(target=end_with_parent, args=(os.getppid(),), daemon=True).start()
server = Server(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
