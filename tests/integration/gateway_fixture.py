"""Starts the real pelorin-gateway binary in a temporary data directory on a free loopback port,
and speaks raw HTTP to it. Shared by the integration tests."""

import contextlib
import http.client
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

GATEWAY = os.environ.get("PELORIN_GATEWAY") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "pelorin-gateway")
BANNER_FIRST = "Rezoz Ora vaze已启动"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


class Gateway:
    """One gateway process. `install_dir` makes it run as an installed copy whose resources
    (web/) lie beside the binary, so a test can choose the web files it serves."""

    def __init__(self, data_dir, port=None, args=(), install_dir=None):
        self.data_dir = data_dir
        self.config = os.path.join(data_dir, "config.json")
        self.port = port or free_port()
        self.binary = GATEWAY
        if install_dir:
            self.binary = os.path.join(install_dir, "pelorin-gateway")
            if not os.path.exists(self.binary):
                shutil.copy2(GATEWAY, self.binary)
        self.args = [self.binary, "--config", self.config, "--port", str(self.port), *args]
        self.proc = None
        self.banner = []

    def start(self, env=None):
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True, encoding="utf-8")
        # The banner ends with the login line, or the first-login line after it.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                err = self.proc.stderr.read()
                raise AssertionError(f"gateway exited early ({self.proc.wait()}): {err}")
            self.banner.append(line.rstrip("\n"))
            if line.startswith("登录方式："):
                break
        if os.path.exists(os.path.join(self.data_dir, "首次登录.txt")):
            self.banner.append(self.proc.stdout.readline().rstrip("\n"))
        self.wait_listening()
        return self

    def wait_listening(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", self.port), 0.2):
                return
            time.sleep(0.02)
        raise AssertionError("gateway does not listen")

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("gateway did not stop on " + signal.Signals(sig).name)
        if self.proc:
            self.stderr = self.proc.stderr.read()
            self.proc.stdout.close()
            self.proc.stderr.close()
        return self.proc.returncode

    def connect(self, timeout=10):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, target, headers=None, body=None, conn=None, host=True):
        """One request with exactly the headers given (plus Host unless host=False).
        Returns (status, header dict with lower-case names, body bytes, connection)."""
        conn = conn or self.connect()
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        items = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        if host and not any(k.lower() == "host" for k, _ in items):
            items.insert(0, ("Host", f"127.0.0.1:{self.port}"))
        if body is not None:
            if not any(k.lower() == "content-length" for k, _ in items):
                items.append(("Content-Length", str(len(body))))
        for k, v in items:
            conn.putheader(k, v)
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data, conn


def raw_exchange(port, payload, timeout=5):
    """Sends raw bytes and reads until the server closes; returns everything it sent back."""
    with socket.create_connection(("127.0.0.1", port), timeout) as s:
        s.sendall(payload)
        chunks = []
        with contextlib.suppress(ConnectionResetError, socket.timeout):
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        return b"".join(chunks)


class GatewayTestCase(unittest.TestCase):
    """A temporary data directory per test; gateways started through start_gateway() are
    stopped at the end."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pelorin gw #")
        self.data_dir = os.path.join(self.tmp, "data dir")
        self.gateways = []

    def tearDown(self):
        for gw in self.gateways:
            with contextlib.suppress(Exception):
                gw.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_gateway(self, *args, **kwargs):
        gw = Gateway(self.data_dir, args=args, **kwargs)
        self.gateways.append(gw)
        return gw.start()

    def run_gateway(self, *args, stdin="", port=None, timeout=60):
        """Runs a start-up that is expected to end by itself (usage errors, --set-password)."""
        port = port or free_port()
        cmd = [GATEWAY, "--config", os.path.join(self.data_dir, "config.json"), "--port", str(port), *args]
        return subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=timeout)
