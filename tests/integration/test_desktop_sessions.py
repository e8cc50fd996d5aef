"""Claude Code chats through the gateway's integration manager, from the phone's side of the HTTP
API: the real binary with the fake `claude` first on its PATH. A saved chat is listed, continued
from the phone, sent one message that asks for a tool approval, and the approval answered; a retry
of the same request id answers the recorded outcome and never reaches the CLI twice."""

import json
import os
import stat
import sys
import time
import unittest
import uuid

from chat_fixture import ChatGateway, ChatTestCase

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
sys.path.insert(0, FAKES)

import fake_claude_transcripts  # noqa: E402

SESSION = "5a0f3d2e-8c1b-4e6f-9a7d-0b1c2d3e4f50"


class DesktopSessionsTest(ChatTestCase):
    def gateway(self, enabled):
        config = os.path.join(self.tmp, "claude config")
        self.work = os.path.join(self.tmp, "shop")
        os.makedirs(self.work)
        fake_claude_transcripts.write(config, {"session": SESSION, "cwd": self.work, "title": "整理购物车代码"})
        self.log = os.path.join(self.tmp, "claude.log")
        script = os.path.join(self.tmp, "claude-script.json")
        with open(script, "w", encoding="utf-8") as f:
            json.dump({"askTool": "Bash", "askInput": {"command": "npm test"}}, f)
        env = {"PATH": os.path.join(FAKES, "claude_bin") + os.pathsep + os.environ.get("PATH", ""),
               "CLAUDE_CONFIG_DIR": config, "FAKE_CLAUDE_SCRIPT": script, "FAKE_CLAUDE_LOG": self.log}
        g = ChatGateway(os.path.join(self.tmp, "g"), chats=1, desktop=False, env=env)
        self.folder = os.path.join(g.data_dir, "desktop-sessions")
        os.makedirs(self.folder)
        with open(os.path.join(self.folder, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"enabled": enabled}, f)
        self.started.append(g)
        return g.start()

    def user_messages(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            entries = [json.loads(line) for line in f if line.strip()]
        return [e["received"] for e in entries if (e.get("received") or {}).get("type") == "user"]

    def wait_detail(self, g, ready, what):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            status, detail = g.get("/api/desktop-sessions/claude/detail?sessionId=" + self.chat)
            self.assertEqual(status, 200, detail)
            if ready(detail):
                return detail
            time.sleep(0.1)
        self.fail("no " + what + ": " + json.dumps(detail, ensure_ascii=False)[:2000])

    def test_a_saved_chat_is_continued_sent_once_and_its_approval_answered(self):
        g = self.gateway({"claude": True})
        status, boot = g.get("/api/auth")
        self.assertEqual((status, boot["enabledClients"]), (200, ["codex", "claude"]))

        status, listing = g.get("/api/desktop-sessions/claude/list")
        self.assertEqual(status, 200, listing)
        rows = [row for row in listing["sessions"] if row.get("nativeId") == SESSION]
        self.assertEqual(len(rows), 1, listing)
        self.assertEqual((rows[0]["title"], rows[0]["backend"], rows[0]["cwd"]), ("整理购物车代码", "cli", self.work))
        self.chat = rows[0]["id"]

        status, answer = g.post("/api/desktop-sessions/claude/resume", {"sessionId": self.chat, "id": str(uuid.uuid4())})
        self.assertEqual((status, answer.get("status")), (200, "ready"), answer)

        send = {"sessionId": self.chat, "id": str(uuid.uuid4()), "text": "跑一下测试"}
        status, answer = g.post("/api/desktop-sessions/claude/send", send)
        self.assertEqual((status, answer), (200, {"status": "accepted"}))
        detail = self.wait_detail(g, lambda d: d["session"].get("requests"), "approval")
        request = detail["session"]["requests"][0]
        self.assertEqual((request["tool"], request["input"]), ("Bash", {"command": "npm test"}))

        # The same request again answers what was recorded; the CLI saw one user message.
        self.assertEqual(tuple(g.post("/api/desktop-sessions/claude/send", send)), (200, {"status": "accepted"}))
        changed = dict(send, text="别的内容")
        self.assertEqual(tuple(g.post("/api/desktop-sessions/claude/send", changed)),
                         (400, {"error": "相同请求 ID 不能用于不同操作"}))

        status, answer = g.post("/api/desktop-sessions/claude/respond", {
            "sessionId": self.chat, "id": str(uuid.uuid4()), "requestId": request["id"], "decision": "accept"})
        self.assertEqual((status, answer.get("status")), (200, "accepted"), answer)
        self.wait_detail(g, lambda d: not d["session"].get("requests") and d["session"].get("status") == "idle"
                         and "跑一下测试" in json.dumps(d["messages"], ensure_ascii=False), "reply")
        sent = self.user_messages()
        self.assertEqual(len(sent), 1)
        self.assertIn("跑一下测试", json.dumps(sent[0], ensure_ascii=False))

        receipts = os.path.join(self.folder, "requests.sqlite")
        self.assertEqual(stat.S_IMODE(os.stat(receipts).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.folder).st_mode), 0o700)

    def test_a_new_chat_starts_in_a_registered_folder_once(self):
        g = self.gateway({"claude": True})
        with open(os.path.join(self.tmp, "claude-script.json"), "w", encoding="utf-8") as f:
            json.dump({}, f)  # the new chat's CLI answers at once
        status, projects = g.get("/api/desktop-sessions/claude/projects")
        self.assertEqual(status, 200, projects)
        env = projects["environments"][0]
        self.assertEqual((env["surface"], env["host"], env["hostLabel"], env["name"]),
                         ("cli", "local", "此电脑", "Claude Code · 此电脑"))
        self.assertNotIn("accountFingerprint", env)

        folder = os.path.join(self.tmp, "garden")
        status, listing = g.post("/api/desktop-sessions/claude/projects/browse", {
            "environment": env["key"], "path": self.tmp, "hidden": False, "name": "garden", "identity": None})
        self.assertEqual(status, 400, listing)  # a new folder needs the identity of the listed one
        status, listing = g.post("/api/desktop-sessions/claude/projects/browse", {
            "environment": env["key"], "path": self.tmp, "hidden": False, "name": None, "identity": None})
        status, listing = g.post("/api/desktop-sessions/claude/projects/browse", {
            "environment": env["key"], "path": self.tmp, "hidden": False, "name": "garden",
            "identity": listing["identity"]})
        self.assertEqual(status, 200, listing)
        self.assertIn(folder, [d["path"] for d in listing["directories"]])
        status, answer = g.post("/api/desktop-sessions/claude/projects/register", {
            "environment": env["key"], "path": folder, "createDirectory": False})
        self.assertEqual(status, 200, answer)
        project = answer["project"]
        self.assertEqual((project["cwd"], project["name"], project["environment"]), (folder, "garden", env["key"]))
        status, projects = g.get("/api/desktop-sessions/claude/projects")
        self.assertIn(project["key"], [p["key"] for p in projects["projects"]])
        self.assertEqual(tuple(g.post("/api/desktop-sessions/claude/projects/trust",
                                      {"projectKey": project["key"], "confirmed": True})),
                         (400, {"error": "当前客户端不支持远程确认工作区，请在原客户端确认"}))

        create = {"id": str(uuid.uuid4()), "projectKey": project["key"], "firstMessage": "给花园浇水", "title": ""}
        status, outcome = g.post("/api/desktop-sessions/claude/create", create)
        self.assertEqual((status, outcome["status"]), (200, "ready"), outcome)
        self.chat = outcome["result"]["id"]
        self.assertEqual(tuple(g.post("/api/desktop-sessions/claude/create", create)), (200, outcome))
        detail = self.wait_detail(g, lambda d: "收到：给花园浇水" in json.dumps(d["messages"], ensure_ascii=False),
                                  "reply")
        self.assertEqual(detail["session"]["cwd"], folder)
        self.assertEqual(len(self.user_messages()), 1)

        stale = dict(create, id=str(uuid.uuid4()), projectKey="no-such-project")
        status, outcome = g.post("/api/desktop-sessions/claude/create", stale)
        self.assertEqual((status, outcome["status"], outcome["message"]), (200, "blocked", "请选择桌面已有项目"))
        self.assertEqual(len(self.user_messages()), 1)

    def test_switched_off_and_unbuilt_integrations_say_so(self):
        g = self.gateway({"claude": False})
        status, boot = g.get("/api/auth")
        self.assertEqual(boot["enabledClients"], ["codex"])
        self.assertEqual(tuple(g.get("/api/desktop-sessions/claude/list")),
                         (400, {"error": "此应用已关闭，请在应用管理中开启"}))
        self.assertEqual(tuple(g.get("/api/desktop-sessions/deepseek/detail?sessionId=s1")),
                         (400, {"error": "此应用已关闭，请在应用管理中开启"}))
        self.assertEqual(tuple(g.get("/api/desktop-sessions/claude/list/extra")), (404, {"error": "接口不存在"}))


if __name__ == "__main__":
    unittest.main()
