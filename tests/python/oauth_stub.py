"""A stub identity provider for tests/python/test_oauth.py, run in its own process (zolk keeps
the interpreter lock while it waits for a provider, so a server in the test process could never
answer). It prints its port, records every request and answers from a script the test posts:

    POST /_script  {"/token": {"status": 200, "body": "...", "headers": {...}, "delay": 0}}
    GET  /_log     the requests since the last read: [{"method", "path", "headers", "body"}]

A path without a script is answered 404 with an empty body.
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

script = {}
log = []
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        n = int(self.headers.get("content-length") or 0)
        return self.rfile.read(n).decode("latin-1") if n else ""

    def reply(self, status, body=b"", headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def answer(self):
        body = self.read_body()
        if self.path == "/_script":
            with lock:
                script.clear()
                script.update(json.loads(body))
            return self.reply(204)
        if self.path == "/_log":
            with lock:
                out = json.dumps(log).encode()
                log.clear()
            return self.reply(200, out)
        with lock:
            log.append({"method": self.command, "path": self.path,
                        "headers": [[k.lower(), v] for k, v in self.headers.items()], "body": body})
            step = script.get(self.path)
        if step is None:
            return self.reply(404)
        time.sleep(step.get("delay", 0))
        self.reply(step.get("status", 200), step.get("body", "").encode(), step.get("headers"))

    do_GET = answer
    do_POST = answer


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
