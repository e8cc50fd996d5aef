"""A recording HTTP server on loopback, standing in for push services and webhook receivers.

Every request other than the control paths is recorded (method, path with query, headers, body)
and answered from a script: a queue of answers set by the test, then the default answer. An
answer is {"status": 200, "body": "...", "headers": {...}, "delay": seconds}.

Control paths (for tests in another process):
  GET  /__requests   the recorded requests as JSON
  POST /__script     {"answers": [...], "default": {...}} replaces the script and clears the record

In-process use:
    server = RecordingHttp(); server.start(); ... server.requests ...; server.stop()
As a program: `recording_http.py PORT_FILE` writes the port to PORT_FILE and serves until killed.
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class RecordingHttp:
    def __init__(self, default=None):
        self.requests = []
        self.answers = []
        self.default = default or {"status": 200, "body": "{}"}
        self.lock = threading.Lock()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _reply(self, status, body, headers=None):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(status)
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                if self.path == "/__requests":
                    with owner.lock:
                        return self._reply(200, json.dumps(owner.requests))
                if self.path == "/__script":
                    script = json.loads(body or b"{}")
                    with owner.lock:
                        owner.answers = list(script.get("answers", []))
                        owner.default = script.get("default", {"status": 200, "body": "{}"})
                        owner.requests = []
                    return self._reply(200, "{}")
                with owner.lock:
                    owner.requests.append({
                        "method": self.command,
                        "path": self.path,
                        "headers": {k.lower(): v for k, v in self.headers.items()},
                        "body": body.decode("utf-8", "replace"),
                    })
                    answer = owner.answers.pop(0) if owner.answers else owner.default
                if answer.get("delay"):
                    time.sleep(answer["delay"])
                self._reply(answer.get("status", 200), answer.get("body", ""), answer.get("headers"))

            do_GET = _handle
            do_POST = _handle

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def script(self, *answers, default=None):
        with self.lock:
            self.answers = list(answers)
            if default is not None:
                self.default = default

    def bodies(self):
        with self.lock:
            return [json.loads(r["body"]) if r["body"] else None for r in self.requests]

    def wait_for(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.requests) >= count:
                    return list(self.requests)
            time.sleep(0.05)
        with self.lock:
            return list(self.requests)


if __name__ == "__main__":
    server = RecordingHttp()
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.port))
    import os
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])
    server.server.serve_forever()
