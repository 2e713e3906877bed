#!/usr/bin/env python3
"""A fake outside service for the relay tests: HTTPS (or plain HTTP) on 127.0.0.1.

usage: fake_service.py CERT KEY ROUTES LOG PORTFILE     (CERT "-" for plain HTTP)

ROUTES is a JSON object read at every request: request target (with its query) or path
alone -> answer, where an answer holds "status" (default 200), "reason", "headers" (an object or
a list of [name, value] pairs), "body" (text) or "body_hex", "repeat" (body this many times),
"trickle" ({"bytes": n, "every_s": s}: the body is sent n bytes at a time), or "mode":
"silent" (never answers). LOG gets one JSON line per event: {"event": "connect"} when a
connection is accepted, {"event": "request", "raw_hex": ...} with the request's exact
bytes once it has been read.
"""
import json, os, socket, ssl, sys, threading, time

cert, key, routes_file, log_file, port_file = sys.argv[1:6]
lock = threading.Lock()


def log(entry):
    with lock, open(log_file, "a") as f:
        f.write(json.dumps(entry) + "\n")


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def answer_for(raw):
    target = raw.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
    try:
        with open(routes_file) as f:
            routes = json.load(f)
    except (OSError, ValueError):
        routes = {}
    return routes.get(target) or routes.get(target.split("?", 1)[0]) or {"status": 404, "body": "no such route"}


def serve(conn):
    try:
        if tls:
            conn = tls.wrap_socket(conn, server_side=True)
        raw = read_request(conn)
        if raw is None:
            return
        log({"event": "request", "raw_hex": raw.hex()})
        a = answer_for(raw)
        if a.get("mode") == "silent":
            time.sleep(30)
            return
        body = bytes.fromhex(a["body_hex"]) if "body_hex" in a else a.get("body", "").encode()
        body *= a.get("repeat", 1)
        status = a.get("status", 200)
        head = "HTTP/1.1 %d %s\r\n" % (status, a.get("reason", "OK" if status == 200 else "Status"))
        headers = a.get("headers", [])
        for name, value in headers.items() if isinstance(headers, dict) else headers:
            head += "%s: %s\r\n" % (name, value)
        head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
        conn.sendall(head.encode("latin-1"))
        trickle = a.get("trickle")
        if trickle:
            for i in range(0, len(body), trickle["bytes"]):
                time.sleep(trickle["every_s"])
                conn.sendall(body[i:i + trickle["bytes"]])
        else:
            conn.sendall(body)
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


tls = None
if cert != "-":
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)

server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(64)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
while True:
    conn, _ = server.accept()
    log({"event": "connect"})
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
