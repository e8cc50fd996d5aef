"""The chat's terminal against the real gateway: command jobs over HTTP, and a shell driven over the
terminal WebSocket by an independent client (the websockets library)."""

import asyncio
import json
import os
import socket
import sys
import time
import unittest
import uuid

try:
    import websockets
except ImportError:  # Debian's python3-websockets, when another Python runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets

from chat_fixture import ChatTestCase, home_spec


class TerminalTests(ChatTestCase):
    def start_terminal_chats(self, **kwargs):
        self.project = os.path.join(self.tmp, "project")
        os.makedirs(self.project, exist_ok=True)
        spec = home_spec(1)
        spec["states"][0]["threads"][0]["cwd"] = self.project
        # Login shells get a home of their own: the profile of the machine running the tests never
        # runs (and a shell stopped mid-profile leaves nothing behind in the real home).
        home = os.path.join(self.tmp, "home")
        os.makedirs(home, exist_ok=True)
        env = dict(kwargs.pop("env", None) or {}, HOME=home)
        g = self.start_chats(chats=1, spec=spec, env=env, **kwargs)
        return g, "/api/sessions/%s/terminal" % g.ids[0]

    def socket_uri(self, g, path, terminal_id, after=0):
        return "ws://127.0.0.1:%d%s?id=%s&after=%d" % (g.port, path, terminal_id, after)

    def connect(self, g, path, terminal_id, csrf=None, after=0):
        return websockets.connect(
            self.socket_uri(g, path, terminal_id, after), subprotocols=["terminal.v1", csrf or g.csrf],
            origin=g.origin, extra_headers=[("Cookie", g.cookie)], ping_interval=None)

    def test_command_job_runs_once_and_reads_back(self):
        g, path = self.start_terminal_chats()
        job = str(uuid.uuid4())
        status, started = g.post(path, {"action": "start", "id": job, "command": "echo hi >> runs; cat runs"})
        self.assertEqual(status, 200, started)
        deadline = time.time() + 10
        while True:
            status, read = g.get(path + "?id=%s&after=0" % job)
            if not read["running"] or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual((read["output"], read["exitCode"]), ("hi\n", 0))
        status, again = g.post(path, {"action": "start", "id": job, "command": "echo hi >> runs; cat runs"})
        self.assertEqual(status, 200)
        with open(os.path.join(self.project, "runs")) as f:
            self.assertEqual(f.read(), "hi\n")
        status, body = g.post(path, {"action": "start", "id": job, "command": "x", "extra": 1})
        self.assertEqual((status, body["error"]), (400, "无效终端操作"))
        status, body = g.get(path + "?id=%s&mode=pty" % str(uuid.uuid4()))
        self.assertEqual((status, body.get("code")), (404, "terminal_missing"))

    def test_socket_types_reads_pings_and_closes(self):
        g, path = self.start_terminal_chats()
        terminal = str(uuid.uuid4())
        status, opened = g.post(path, {"action": "open", "id": terminal, "cols": 80, "rows": 24})
        self.assertEqual(status, 200, opened)

        async def session():
            async with self.connect(g, path, terminal) as ws:
                self.assertEqual(ws.subprotocol, "terminal.v1")
                input_id = str(uuid.uuid4())
                for _ in range(2):  # the same input twice types once
                    await ws.send(json.dumps({"action": "input", "inputId": input_id,
                                              "data": "echo out-$((6*7))\n"}))
                await ws.send(json.dumps({"action": "resize", "requestId": "r1", "cols": 100, "rows": 30}))
                seen, acks = "", []
                while seen.count("out-42") < 1 or len(acks) < 3:
                    message = json.loads(await asyncio.wait_for(ws.recv(), 10))
                    if message["type"] == "ack":
                        acks.append((message["action"], message["id"]))
                    elif message["type"] == "state":
                        seen += message["value"]["output"]
                        await ws.send(json.dumps({"action": "rendered", "seq": message["seq"]}))
                self.assertEqual(acks, [("input", input_id), ("input", input_id), ("resize", "r1")])
                pong = await ws.ping(b"x")
                await asyncio.wait_for(pong, 10)
                # The shell's exit ends the socket with a final state and a normal close.
                await ws.send(json.dumps({"action": "input", "inputId": str(uuid.uuid4()), "data": "exit\n"}))
                last = None
                try:
                    while True:
                        message = json.loads(await asyncio.wait_for(ws.recv(), 10))
                        if message["type"] == "state":
                            last = message["value"]
                            seen += last["output"]
                except websockets.ConnectionClosed as closed:
                    self.assertEqual(closed.code, 1000)
                self.assertFalse(last["running"])
                self.assertEqual(seen.count("out-42"), 1, seen)

        asyncio.run(session())

    def test_handshake_and_slot_refusals(self):
        g, path = self.start_terminal_chats()
        terminal = str(uuid.uuid4())
        g.post(path, {"action": "open", "id": terminal, "cols": 80, "rows": 24})

        def raw(headers):
            sock = socket.create_connection(("127.0.0.1", g.port), 10)
            lines = ["GET %s?id=%s&after=0 HTTP/1.1" % (path, terminal), "Host: 127.0.0.1:%d" % g.port,
                     "Origin: " + g.origin, "Cookie: " + g.cookie] + headers
            sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            data = sock.recv(65536)
            return sock, data.decode("utf-8", "replace")

        good = ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Protocol: terminal.v1, " + g.csrf]
        cases = [
            ("no csrf", good[:4] + ["Sec-WebSocket-Protocol: terminal.v1"]),
            ("wrong csrf", good[:4] + ["Sec-WebSocket-Protocol: terminal.v1, nope"]),
            ("two keys", good + ["Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]),
            ("version 12", [h if "Version" not in h else "Sec-WebSocket-Version: 12" for h in good]),
        ]
        for name, headers in cases:
            with self.subTest(name):
                sock, answer = raw(headers)
                sock.close()
                self.assertTrue(answer.startswith("HTTP/1.1 403"), answer)
                self.assertIn("终端连接验证失败", answer)
        held = []
        for _ in range(8):
            sock, answer = raw(good)
            self.assertTrue(answer.startswith("HTTP/1.1 101"), answer)
            held.append(sock)
        sock, answer = raw(good)
        self.assertTrue(answer.startswith("HTTP/1.1 503"), answer)
        self.assertIn("终端连接数已满", answer)
        for s in held + [sock]:
            s.close()

    def test_frame_violations_end_the_socket_without_a_close_frame(self):
        g, path = self.start_terminal_chats()
        terminal = str(uuid.uuid4())
        g.post(path, {"action": "open", "id": terminal, "cols": 80, "rows": 24})
        mask = b"\x01\x02\x03\x04"

        def masked(payload):
            return bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

        def frame(first, payload, length=None, masked_bit=True):
            n = len(payload)
            if length == "16":
                head = bytes([first, (0x80 if masked_bit else 0) | 126]) + n.to_bytes(2, "big")
            elif n < 126:
                head = bytes([first, (0x80 if masked_bit else 0) | n])
            elif n < 65536:
                head = bytes([first, (0x80 if masked_bit else 0) | 126]) + n.to_bytes(2, "big")
            else:
                head = bytes([first, (0x80 if masked_bit else 0) | 127]) + n.to_bytes(8, "big")
            return head + (mask + masked(payload) if masked_bit else payload)

        rendered = json.dumps({"action": "rendered", "seq": 0}).encode()
        cases = {
            "unmasked": frame(0x81, rendered, masked_bit=False),
            "binary": frame(0x82, rendered),
            "fragmented": frame(0x01, rendered),
            "reserved bit": frame(0xC1, rendered),
            "non-minimal length": frame(0x81, rendered, length="16"),
            "32,769 bytes": frame(0x81, b" " * 32769),
            "126-byte ping": frame(0x89, b"p" * 126),
        }
        handshake = ("GET %s?id=%s&after=0 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\nCookie: %s\r\n"
                     "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: terminal.v1, %s\r\n\r\n"
                     % (path, terminal, g.port, g.origin, g.cookie, g.csrf)).encode()
        for name, bad in cases.items():
            with self.subTest(name):
                sock = socket.create_connection(("127.0.0.1", g.port), 10)
                sock.sendall(handshake)
                data = b""
                while b"\r\n\r\n" not in data:
                    data += sock.recv(65536)
                head, _, rest = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 101"))
                try:
                    sock.sendall(bad)
                except OSError:
                    pass
                received = rest
                sock.settimeout(5)  # the connection must end: a time-out fails the case
                try:
                    while True:
                        chunk = sock.recv(65536)
                        if not chunk:
                            break
                        received += chunk
                except ConnectionResetError:
                    pass
                sock.close()
                # Walk the server's frames: state messages may come first, never a close.
                opcodes, at = [], 0
                while at + 2 <= len(received):
                    n = received[at + 1] & 0x7F
                    at2 = at + 2
                    if n == 126:
                        n, at2 = int.from_bytes(received[at2:at2 + 2], "big"), at2 + 2
                    elif n == 127:
                        n, at2 = int.from_bytes(received[at2:at2 + 8], "big"), at2 + 8
                    opcodes.append(received[at] & 0x0F)
                    at = at2 + n
                self.assertNotIn(8, opcodes)

    def test_rendered_beyond_the_last_message_is_an_error(self):
        g, path = self.start_terminal_chats()
        terminal = str(uuid.uuid4())
        g.post(path, {"action": "open", "id": terminal, "cols": 80, "rows": 24})

        async def session():
            async with self.connect(g, path, terminal) as ws:
                first = json.loads(await asyncio.wait_for(ws.recv(), 10))
                await ws.send(json.dumps({"action": "rendered", "seq": first["seq"] + 5}))
                messages = []
                with self.assertRaises(websockets.ConnectionClosed):
                    while True:
                        messages.append(json.loads(await asyncio.wait_for(ws.recv(), 10)))
                self.assertEqual(messages[-1]["type"], "error")

        asyncio.run(session())

    def test_a_phone_that_stops_acknowledging_is_dropped_after_30_s(self):
        g, path = self.start_terminal_chats()
        terminal = str(uuid.uuid4())
        g.post(path, {"action": "open", "id": terminal, "cols": 80, "rows": 24})
        g.post(path, {"action": "input", "id": terminal, "inputId": str(uuid.uuid4()), "data": "yes\n"})

        async def session():
            async with self.connect(g, path, terminal) as ws:
                started, states = time.monotonic(), 0
                with self.assertRaises(websockets.ConnectionClosed):
                    while True:
                        message = json.loads(await asyncio.wait_for(ws.recv(), 40))
                        states += message["type"] == "state"
                # Never more than 32 messages ahead of the (absent) acknowledgements.
                self.assertLessEqual(states, 32)
                self.assertGreaterEqual(time.monotonic() - started, 29)

        asyncio.run(session())

    def test_logout_ends_the_socket(self):
        g, path = self.start_terminal_chats()
        terminal = str(uuid.uuid4())
        g.post(path, {"action": "open", "id": terminal, "cols": 80, "rows": 24})

        async def session():
            async with self.connect(g, path, terminal) as ws:
                await asyncio.wait_for(ws.recv(), 10)
                status, _ = g.post("/api/logout", {})
                self.assertEqual(status, 200)
                with self.assertRaises(websockets.ConnectionClosed):
                    while True:
                        await asyncio.wait_for(ws.recv(), 10)

        asyncio.run(session())

    def desktop_session_answers(self, g):
        """The desktop-session terminal in its three forms: plain GET, POST, WebSocket upgrade."""
        answers = {}
        for provider in ("claude", "deepseek"):
            path = "/api/desktop-sessions/%s/terminal?sessionId=s1" % provider
            answers[provider, "GET"] = tuple(g.get(path))
            answers[provider, "POST"] = tuple(g.post(path, {"action": "open", "id": str(uuid.uuid4()),
                                                            "cols": 80, "rows": 24}))
            upgrade = [("Upgrade", "websocket"), ("Connection", "Upgrade"), ("Sec-WebSocket-Version", "13"),
                       ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="),
                       ("Sec-WebSocket-Protocol", "terminal.v1, %s" % g.csrf)]
            answers[provider, "socket"] = tuple(g.get(path + "&id=%s&after=0" % uuid.uuid4(), extra=upgrade))
        return {key: (status, body.get("error")) for key, (status, body) in answers.items()}

    def test_desktop_session_terminals_go_through_the_integration_manager(self):
        # Both integrations start switched off, so every form refuses before a terminal exists.
        g, _ = self.start_terminal_chats()
        for key, answer in self.desktop_session_answers(g).items():
            self.assertEqual(answer, (400, "此应用已关闭，请在应用管理中开启"), key)

    def test_passwordless_gateway_refuses_terminals(self):
        g, path = self.start_terminal_chats(args=("--no-auth",))
        status, body = g.post(path, {"action": "open", "id": str(uuid.uuid4()), "cols": 80, "rows": 24})
        self.assertEqual((status, body["error"]), (403, "终端需要启用网关密码保护"))
        for key, answer in self.desktop_session_answers(g).items():
            self.assertEqual(answer, (403, "终端需要启用网关密码保护"), key)


if __name__ == "__main__":
    unittest.main()
