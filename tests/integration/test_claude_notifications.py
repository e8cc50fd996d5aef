"""Notifications of a Claude Code chat end to end: the real binary with the fake `claude` first on
its PATH and a webhook channel pointing at the recording server. The chat's notification choices
are set through its route; the chat then waits for a tool approval and, once it is answered,
finishes its turn: each sends exactly one webhook message, with the chat's title and a link back
to it."""

import json
import os
import sys
import time
import unittest
import uuid

from chat_fixture import ChatGateway, ChatTestCase

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
sys.path.insert(0, FAKES)

import fake_claude_transcripts  # noqa: E402
from recording_http import RecordingHttp  # noqa: E402

SESSION = "6b1e4c3f-9d2a-4f70-8b8e-1c2d3e4f5a61"
POLL = 10.5  # the worker reads the desktop chats at most every 10 s


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


class ClaudeNotificationsTest(ChatTestCase):
    def gateway(self):
        config = os.path.join(self.tmp, "claude config")
        work = os.path.join(self.tmp, "shop")
        os.makedirs(work)
        fake_claude_transcripts.write(config, {"session": SESSION, "cwd": work, "title": "整理购物车代码"})
        script = os.path.join(self.tmp, "claude-script.json")
        with open(script, "w", encoding="utf-8") as f:
            json.dump({"askTool": "Bash", "askInput": {"command": "npm test"}}, f)
        env = {"PATH": os.path.join(FAKES, "claude_bin") + os.pathsep + os.environ.get("PATH", ""),
               "CLAUDE_CONFIG_DIR": config, "FAKE_CLAUDE_SCRIPT": script,
               "FAKE_CLAUDE_LOG": os.path.join(self.tmp, "claude.log")}
        g = ChatGateway(os.path.join(self.tmp, "g"), chats=1, desktop=False, env=env)
        self.settings = os.path.join(g.data_dir, "desktop-sessions", "settings.json")
        os.makedirs(os.path.dirname(self.settings))
        self.enable(True)
        self.started.append(g)
        return g.start()

    def enable(self, on):
        with open(self.settings, "w", encoding="utf-8") as f:
            json.dump({"enabled": {"claude": on}}, f)

    def messages(self, push, event):
        return [m for m in push.bodies() if m and m.get("event") == event]

    def test_an_approval_and_a_finished_turn_each_send_one_message(self):
        push = RecordingHttp().start()
        self.addCleanup(push.stop)
        g = self.gateway()
        status, listing = g.get("/api/desktop-sessions/claude/list")
        self.assertEqual(status, 200, listing)
        chat = next(row["id"] for row in listing["sessions"] if row.get("nativeId") == SESSION)
        route = "/api/desktop-sessions/claude/notifications?sessionId=" + chat

        # Without a channel the choices are still kept, and say that nothing can be sent yet.
        status, body = g.get(route)
        self.assertEqual((status, body["available"], body["requests"], body["completion"]),
                         (200, False, "inherit", "inherit"), body)
        for path, sent, error in [
                (route, {"requests": "on"}, "聊天通知设置格式不正确"),
                (route, {"requests": "on", "completion": "yes"}, "聊天通知设置格式不正确"),
                ("/api/desktop-sessions/claude/notifications?sessionId=a%01b", {"requests": "on", "completion": "on"},
                 "会话标识无效")]:
            status, body = g.post(path, sent)
            self.assertEqual((status, body.get("error")), (400, error), sent)

        status, body = g.post("/api/notifications/channels/webhook",
                              {"webhookEnabled": True, "webhookUrl": push.url + "/hook"})
        self.assertEqual(status, 200, body)
        g.post("/api/notifications/channels/common", {"includeTitle": True, "clickBase": "https://gw.example"})
        status, body = g.post(route, {"requests": "on", "completion": "on"})
        self.assertEqual(status, 200, body)
        self.assertEqual((body["available"], body["watching"], body["notifyOnRequest"], body["notifyOnCompletion"]),
                         (True, True, True, True), body)
        status, body = g.get(route)
        self.assertEqual((status, body["completion"]), (200, "on"))

        status, answer = g.post("/api/desktop-sessions/claude/resume", {"sessionId": chat, "id": str(uuid.uuid4())})
        self.assertEqual((status, answer.get("status")), (200, "ready"), answer)
        status, answer = g.post("/api/desktop-sessions/claude/send",
                                {"sessionId": chat, "id": str(uuid.uuid4()), "text": "跑一下测试"})
        self.assertEqual(status, 200, answer)

        self.assertTrue(wait_until(lambda: self.messages(push, "approval.required"), 2 * POLL), push.bodies())
        time.sleep(POLL)  # still waiting for its answer through a later pass: not sent again
        asked = self.messages(push, "approval.required")
        self.assertEqual(len(asked), 1, push.bodies())
        self.assertEqual(asked[0]["title"], "Claude 需要你的确认")
        self.assertEqual(asked[0]["body"], "整理购物车代码\n有 1 项请求等待处理，请打开聊天查看。")
        self.assertEqual(asked[0]["url"], f"https://gw.example/#{chat}~desktop%3Aclaude")
        self.assertEqual(self.messages(push, "task.completed"), [])

        status, detail = g.get("/api/desktop-sessions/claude/detail?sessionId=" + chat)
        request = detail["session"]["requests"][0]
        status, answer = g.post("/api/desktop-sessions/claude/respond", {
            "sessionId": chat, "id": str(uuid.uuid4()), "requestId": request["id"], "decision": "accept"})
        self.assertEqual(status, 200, answer)
        self.assertTrue(wait_until(lambda: self.messages(push, "task.completed"), 2 * POLL), push.bodies())
        time.sleep(POLL)
        done = self.messages(push, "task.completed")
        self.assertEqual(len(done), 1, push.bodies())
        self.assertEqual(done[0]["title"], "Claude 运行已完成")
        self.assertEqual(done[0]["body"], "整理购物车代码\n有 1 次运行已完成，请打开聊天查看。")
        self.assertEqual(len(push.bodies()), 2, push.bodies())

        # Off for this chat, and refused once the integration is switched off.
        status, body = g.post(route, {"requests": "off", "completion": "off"})
        self.assertEqual((status, body["watching"]), (200, False), body)
        self.enable(False)
        for status, body in (g.get(route), g.post(route, {"requests": "on", "completion": "on"})):
            self.assertEqual((status, body), (400, {"error": "此应用已关闭，请在应用管理中开启"}))


if __name__ == "__main__":
    unittest.main()
