"""The demo world (tests/fakes/demo_world.py) against the real gateway: the chats it builds are
listed and read as the phone sees them, and its live chats answer follower requests with changes
the gateway applies (a bad patch would disconnect the chat). Runs the world as a program, as
`make demo` and the browser tests do, at a fast speed."""

import json
import os
import socket
import struct
import subprocess
import sys
import time
import unittest
import uuid

from gateway_fixture import GatewayTestCase

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
OWNER = "desktop-window-1"


class Follower:
    """A second client on the simulated desktop's bus, sending follower requests as the gateway
    does (the gateway's own sending routes are exercised by their own tests)."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.client_id = self.request("initialize", {"clientType": "test"}, version=0)["result"]["clientId"]

    def _frame(self):
        header = self.sock.recv(4, socket.MSG_WAITALL)
        (length,) = struct.unpack("<I", header)
        body = b""
        while len(body) < length:
            body += self.sock.recv(length - len(body))
        return json.loads(body)

    def request(self, method, params, version, target=None):
        request_id = str(uuid.uuid4())
        message = {"type": "request", "requestId": request_id, "sourceClientId": getattr(self, "client_id", None),
                   "method": method, "version": version, "params": params, "timeoutMs": 10000}
        if target:
            message["targetClientId"] = target
        body = json.dumps(message).encode()
        self.sock.sendall(struct.pack("<I", len(body)) + body)
        while True:
            frame = self._frame()
            if frame.get("type") == "response" and frame.get("requestId") == request_id:
                return frame

    def close(self):
        self.sock.close()


class DemoWorldTest(GatewayTestCase):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.tmp, "codex home")
        ready = os.path.join(self.tmp, "ready.json")
        self.world = subprocess.Popen(
            [sys.executable, os.path.join(FAKES, "demo_world.py"), "--codex-home", self.home, "--ready-file", ready,
             "--parent-pid", str(os.getpid()), "--speed", "20"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.ready = json.loads(self.world.stdout.readline())
        with open(ready, encoding="utf-8") as f:
            self.assertEqual(json.load(f), self.ready)
        self.chats = self.ready["chats"]
        self.gw = self.start_gateway("--codex-home", self.home)
        self.cookie = self.login()

    def tearDown(self):
        self.control({"do": "stop"})
        self.world.wait(10)
        self.world.stdout.close()
        self.world.stderr.close()
        super().tearDown()

    def control(self, command):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.ready["control"])
            s.sendall(json.dumps(command).encode() + b"\n")
            answer = json.loads(s.makefile("rb").readline())
        self.assertTrue(answer.pop("ok"), answer)
        return answer

    def login(self):
        with open(os.path.join(self.data_dir, "首次登录.txt"), encoding="utf-8") as f:
            password = next(l for l in f.read().split("\n") if l.startswith("密码："))[len("密码："):]
        body = json.dumps({"username": "admin", "password": password}).encode()
        status, headers, _, conn = self.gw.request(
            "POST", "/api/login", [("Origin", f"http://127.0.0.1:{self.gw.port}"),
                                   ("Content-Type", "application/json")], body=body)
        conn.close()
        self.assertEqual(status, 200)
        return headers["set-cookie"].split(";")[0]

    def get(self, path):
        status, _, data, conn = self.gw.request("GET", path, [("Cookie", self.cookie)])
        conn.close()
        self.assertEqual(status, 200, data)
        return json.loads(data)

    def view_when(self, name, predicate, timeout=15):
        """The chat's view once `predicate` holds for it (reads refresh in the background)."""
        deadline = time.monotonic() + timeout
        while True:
            view = self.get("/api/sessions/" + self.chats[name])
            if predicate(view):
                return view
            if time.monotonic() > deadline:
                shown = json.dumps(view, ensure_ascii=False)[:2000]
                self.fail("%s never reached the expected view: %s" % (name, shown))
            time.sleep(0.05)

    def test_the_phone_sees_every_chat_as_built(self):
        rows = {row["id"]: row for row in self.get("/api/sessions?limit=50")["sessions"]}
        self.assertEqual(set(rows), set(self.chats.values()))
        projects = {name: rows[thread]["projectName"] for name, thread in self.chats.items()}
        self.assertEqual(projects, {"welcome": "storefront", "running": "events-pipeline", "approval": "storefront",
                                    "question": "events-pipeline", "saved": "events-pipeline", "cli": "未归类"})
        self.assertTrue(rows[self.chats["cli"]]["access"]["readOnly"])
        self.assertEqual(rows[self.chats["welcome"]]["title"], "梳理 storefront 仓库并修复购物车总价")

        connected = lambda v: v.get("connected") and v["connectionError"] is None  # noqa: E731
        welcome = self.view_when("welcome", connected)
        self.assertEqual((welcome["status"], len(welcome["turns"])), ("idle", 4))
        self.assertEqual([t["status"] for t in welcome["turns"]], ["completed", "completed", "failed", "completed"])
        rows = self.get("/api/sessions/%s/timeline?limit=100" % self.chats["welcome"])["rows"]
        roles = {row["role"] for row in rows}
        self.assertLessEqual({"user", "assistant", "activity", "error", "fileChanges"}, roles)
        summaries = [row["fileSummary"] for row in rows if row["role"] == "fileChanges"]
        self.assertEqual([s["count"] for s in summaries], [1, 2])

        approval = self.view_when("approval", lambda v: connected(v) and v["requests"])
        self.assertEqual(approval["status"], "active")
        self.assertEqual([(r["method"], r["supported"], r["params"]["command"]) for r in approval["requests"]],
                         [("item/commandExecution/requestApproval", True, "npm run migrate -- --env staging")])
        question = self.view_when("question", lambda v: connected(v) and v["requests"])
        self.assertEqual([q["id"] for q in question["requests"][0]["params"]["questions"]],
                         ["ci_provider", "python_versions"])

        # Saved only: the last turns from the rollout, the interrupted one included.
        saved = self.view_when("saved", lambda v: v.get("turns") and not v["connecting"])
        self.assertFalse(saved["connected"])
        self.assertEqual(saved["turns"][-1]["status"], "interrupted")

    def test_live_chats_answer_follower_requests(self):
        for name in ("welcome", "running", "approval", "question"):  # the gateway follows them
            self.view_when(name, lambda v: v.get("connected"))
        bus = Follower(self.ready["socket"])
        self.addCleanup(bus.close)
        welcome, running = self.chats["welcome"], self.chats["running"]
        message_id = str(uuid.uuid4())
        answer = bus.request("thread-follower-start-turn", {"conversationId": welcome, "turnStart": {
            "request": {"threadId": welcome, "clientUserMessageId": message_id,
                        "input": [{"type": "text", "text": "Add a dark mode toggle", "text_elements": []}]},
            "context": {"inheritThreadSettings": True}}}, version=2, target=OWNER)
        self.assertEqual(answer["resultType"], "success")
        view = self.view_when("welcome", lambda v: len(v["turns"]) == 5 and v["status"] == "idle")
        self.assertIsNone(view["connectionError"])
        turn = view["turns"][-1]
        self.assertEqual(turn["status"], "completed")
        self.assertEqual(turn["messages"][0]["requestId"], message_id)
        self.assertIn("```ts", turn["messages"][-1]["text"])
        self.assertEqual(self.control({"do": "received", "method": "thread-follower-start-turn"})["ids"], [message_id])
        # The turn is in the saved rollout too, with the message's id as the receipt.
        rollout = os.path.join(self.home, "sessions", "2026", "12", "01", "rollout-%s.jsonl" % welcome)
        with open(rollout, encoding="utf-8") as f:
            self.assertIn('"client_id":"%s"' % message_id, f.read())

        # Requests the desktop refuses, then a steer and an interrupt of the running turn.
        refused = bus.request("thread-follower-start-turn", {"conversationId": running, "turnStart": {
            "request": {"threadId": running, "input": []}}}, version=2, target=OWNER)
        self.assertEqual(refused["error"], "turn-already-running")
        steer_id = str(uuid.uuid4())
        bus.request("thread-follower-steer-turn", {"conversationId": running, "clientUserMessageId": steer_id,
                                                   "input": [{"type": "text", "text": "skip prune_raw"}]},
                    version=1, target=OWNER)
        view = self.view_when("running", lambda v: steer_id in [m.get("requestId") for m in v["turns"][-1]["messages"]])
        turn_id = view["turns"][-1]["id"]
        bus.request("thread-follower-interrupt-turn", {"conversationId": running, "mode": "user-stop",
                                                       "expectedTurnId": turn_id}, version=4, target=OWNER)
        view = self.view_when("running", lambda v: v["status"] == "idle")
        self.assertEqual((view["turns"][-1]["status"], view["connectionError"]), ("interrupted", None))

        # Answers to pending requests: each request goes away and its turn completes.
        cases = [
            ("approval", "thread-follower-command-approval-decision", {"decision": "accept"}, "Approved"),
            ("question", "thread-follower-submit-user-input",
             {"response": {"answers": {"ci_provider": {"answers": ["GitHub Actions"]},
                                       "python_versions": {"answers": ["3.11 only"]}}}}, "GitHub Actions"),
        ]
        for name, method, payload, said in cases:
            with self.subTest(name):
                request_id = self.get("/api/sessions/" + self.chats[name])["requests"][0]["id"]
                answer = bus.request(method, {"conversationId": self.chats[name], "requestId": request_id, **payload},
                                     version=1, target=OWNER)
                self.assertEqual(answer["resultType"], "success")
                view = self.view_when(name, lambda v: v["status"] == "idle")
                self.assertEqual((view["requests"], view["connectionError"]), ([], None))
                self.assertIn(said, view["turns"][-1]["messages"][-1]["text"])

        # Control events reach the phone; a reset brings the first world back.
        self.control({"do": "agent-say", "thread": "welcome", "text": "A message from the desktop"})
        self.view_when("welcome", lambda v: v["turns"][-1]["messages"][-1]["text"] == "A message from the desktop")
        self.control({"do": "request-approval", "thread": "welcome"})
        self.view_when("welcome", lambda v: v["status"] == "active" and len(v["requests"]) == 1)
        self.control({"do": "demo-reset"})
        view = self.view_when("welcome", lambda v: len(v["turns"]) == 4 and v["status"] == "idle")
        self.assertIsNone(view["connectionError"])
        self.assertEqual(self.control({"do": "received", "method": "thread-follower-start-turn"})["ids"], [])


if __name__ == "__main__":
    unittest.main()
