"""The gateway under misuse from loopback: oversized request heads, floods of connections."""

import contextlib
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

from gateway_fixture import GATEWAY, GatewayTestCase


# Under AddressSanitizer (make sanitize sets ASAN_OPTIONS) freed memory sits in its quarantine and
# shadow memory doubles the rest, so resident size says nothing about the program's own use there.
SANITIZED = "ASAN_OPTIONS" in os.environ


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


class HardeningTest(GatewayTestCase):
    def health(self, gw):
        status, _, _, conn = gw.request("GET", "/api/health")
        conn.close()
        return status

    def test_huge_heads_on_every_slot_keep_memory_small(self):
        gw = self.start_gateway()
        # 100 header lines of almost 64 KiB each: every line is within its own limit.
        line = b"X-Fill-%03d: " + b"a" * 65000 + b"\r\n"
        head = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"".join(
            line.replace(b"%03d", b"%03d" % i) for i in range(100)) + b"\r\n"
        self.assertGreater(len(head), 6_400_000)
        answers = []

        def send_head():
            with socket.create_connection(("127.0.0.1", gw.port), 10) as s:
                with contextlib.suppress(OSError):
                    s.sendall(head)
                with contextlib.suppress(OSError):
                    answers.append(s.recv(100))

        threads = [threading.Thread(target=send_head) for _ in range(48)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        peak = peak_rss_mib(gw.proc.pid)
        if not SANITIZED:
            self.assertLess(peak, 100)
        self.assertTrue(any(a.startswith(b"HTTP/1.1 431 ") for a in answers), answers[:3])
        self.assertEqual(self.health(gw), 200)  # still serving

    def test_connections_turned_away_write_one_warning_per_interval(self):
        gw = self.start_gateway()
        held = []
        try:
            # Every slot busy with a request head in progress: nobody idle makes room.
            for _ in range(48):
                s = socket.create_connection(("127.0.0.1", gw.port), 5)
                s.sendall(b"GET /api/health HTTP/1.1\r\n")
                held.append(s)
            time.sleep(0.2)
            # Under the sanitizers each turned-away connection is answered several times slower,
            # and on a loaded machine 300 of them can outlast the test's time limit.
            for _ in range(60 if SANITIZED else 300):
                with socket.create_connection(("127.0.0.1", gw.port), 5) as s:
                    with contextlib.suppress(OSError):
                        self.assertEqual(s.recv(10), b"")
        finally:
            for s in held:
                s.close()
        gw.stop()
        warnings = [line for line in gw.stderr.splitlines() if "outcome=capacity_rejected" in line]
        self.assertEqual(len(warnings), 1, warnings[:3])


# Runs the program under a small Python parent and answers (peak RSS of the program in MiB,
# exit status, its standard output), feeding `chunks` to its standard input as far as it reads.
_PARENT = """
import json, resource, subprocess, sys
p = subprocess.run(sys.argv[1:], stdin=sys.stdin, capture_output=True)
print(json.dumps([resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024, p.returncode,
                  p.stdout.decode()]))
"""


def run_measured(args, chunks):
    proc = subprocess.Popen([sys.executable, "-c", _PARENT, GATEWAY, *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    with contextlib.suppress(BrokenPipeError):
        for chunk in chunks:
            proc.stdin.write(chunk)
    with contextlib.suppress(BrokenPipeError):
        proc.stdin.close()
    with proc.stdout:
        out = proc.stdout.read()
    proc.wait(60)
    return json.loads(out)


class StdioLimitsTest(GatewayTestCase):
    def test_overlong_input_is_refused_without_being_held(self):
        block = b"x" * (1 << 20)
        huge = [b'{"action": "devices", "payload": "'] + [block] * 64
        cases = [
            ("devices", huge + [b'"}'], 1, ["管理请求过长"]),
            ("management-stream", huge + [b'"}\n{"action": "logs"}\n'], 0,
             ["管理请求过长", "不支持的本机管理操作"]),
            ("snapshot-stream", huge + [b'"}\n{"action": "snapshot"}\n'], 0, ["不支持的状态查询", None]),
        ]
        for action, chunks, status, errors in cases:
            with self.subTest(action=action):
                peak, code, out = run_measured([action, "--data-dir", self.data_dir], chunks)
                self.assertEqual(code, status, out)
                answers = [json.loads(line) for line in out.splitlines()]
                self.assertEqual([a.get("error") for a in answers], errors)
                if not SANITIZED:
                    self.assertLess(peak, 40)

    def test_bytes_after_the_json_value_are_malformed(self):
        cases = [
            ("devices", '{"action": "list"}\0garbage', ["管理请求格式不正确"]),
            ("devices", "{}\0", ["管理请求格式不正确"]),
            ("management-stream", '{"action": "stop"}\0{"action": "logs"}\n{"action": "logs"}\n',
             ["不支持的本机管理操作", "不支持的本机管理操作"]),
            ("snapshot-stream", '{"action": "snapshot"}\0x\n', ["不支持的状态查询"]),
        ]
        for action, stdin, errors in cases:
            with self.subTest(action=action, stdin=stdin):
                proc = subprocess.run([GATEWAY, action, "--data-dir", self.data_dir], input=stdin.encode(),
                                      capture_output=True, timeout=60)
                answers = [json.loads(line) for line in proc.stdout.decode().splitlines()]
                self.assertEqual([a.get("error") for a in answers], errors)


if __name__ == "__main__":
    unittest.main()
