"""A stand-in for the update server on 127.0.0.1 (Python standard library only). It serves scripted replies per
path and records every request it receives (method, path, headers) so tests can check the exact requests.

A reply is a dict:
  status        HTTP status code (default 200)
  body          bytes or str sent as the body (default empty)
  length        "exact" (default): a correct Content-Length; "none": no Content-Length, the end of the body is the
                end of the connection
  cut_after     send only this many body bytes (with the full Content-Length announced), then close
  hang          never answer (the connection stays open until the server stops)
  chunk         body bytes per write (default 65536); pause_ms waits between writes

In-process use (integration tests):   with UpdateServer({"/api/version.json": {...}}) as server: server.url
As a program (unit tests):  update_server.py ROUTES_JSON PORT_FILE  writes "port pid" to PORT_FILE, appends each
request as one JSON line to ROUTES_JSON + ".requests", and ends when its parent process does. In ROUTES_JSON a body
may be given as "body_file": path instead of "body".
"""
import http.server
import json
import os
import sys
import threading
import time


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        record = {"method": "GET", "path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}}
        with server.lock:
            server.requests.append(record)
            if server.request_log:
                with open(server.request_log, "a", encoding="utf-8") as f:
                    f.write(json.dumps(record) + "\n")
        reply = server.routes.get(self.path, {"status": 404, "body": "no such route"})
        if reply.get("hang"):
            server.stopping.wait()
            self.close_connection = True
            return
        body = reply.get("body", b"")
        if "body_file" in reply:
            with open(reply["body_file"], "rb") as f:
                body = f.read()
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", reply.get("content_type", "application/octet-stream"))
        if reply.get("length", "exact") == "exact":
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        to_send = body[: reply["cut_after"]] if "cut_after" in reply else body
        chunk = reply.get("chunk", 65536)
        for start in range(0, len(to_send), chunk):
            self.wfile.write(to_send[start:start + chunk])
            self.wfile.flush()
            if reply.get("pause_ms"):
                time.sleep(reply["pause_ms"] / 1000.0)


class UpdateServer:
    def __init__(self, routes, request_log=None):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.daemon_threads = True
        self.httpd.routes = dict(routes)
        self.httpd.requests = []
        self.httpd.lock = threading.Lock()
        self.httpd.stopping = threading.Event()
        self.httpd.request_log = request_log
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def port(self):
        return self.httpd.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def routes(self):
        return self.httpd.routes

    def requests(self):
        with self.httpd.lock:
            return list(self.httpd.requests)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(routes_path, port_path):
    with open(routes_path, encoding="utf-8") as f:
        routes = json.load(f)
    parent = os.getppid()
    server = UpdateServer(routes, request_log=routes_path + ".requests").start()
    temporary = port_path + ".tmp"
    with open(temporary, "w") as f:
        f.write(f"{server.port} {os.getpid()}")
    os.rename(temporary, port_path)
    while os.getppid() == parent:
        time.sleep(0.1)
    server.stop()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
