"""Phone notifications end to end: channels set up through the routes, a watched chat of the fake
desktop finishing a run, and the recording push server receiving the message."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from chat_fixture import ChatTestCase, live_turn  # noqa: E402
from recording_http import RecordingHttp  # noqa: E402


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8") as f:
        return f.read()


def wait_until(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


class NotificationsTest(ChatTestCase):
    def setUp(self):
        super().setUp()
        self.push = RecordingHttp().start()
        self.addCleanup(self.push.stop)

    def test_a_watched_chat_that_finishes_sends_one_message(self):
        g = self.start_chats(chats=2, live=[0])
        chat = g.ids[0]
        running = [live_turn("t0"), live_turn("t1"), live_turn("t2", "inProgress")]
        g.desktop.send_patches(chat, [{"op": "replace", "path": "/turns", "value": running},
                                      {"op": "replace", "path": "/threadRuntimeStatus", "value": {"type": "active"}}])
        status, body = g.post("/api/notifications/channels/ntfy",
                              {"enabled": True, "server": self.push.url, "topic": "phone", "token": "tok-1"})
        self.assertEqual(status, 200, body)
        self.assertNotIn("token", body)
        self.assertTrue(body["hasToken"])
        status, body = g.post("/api/notifications/channels/common",
                              {"includeTitle": True, "clickBase": "https://gw.example"})
        self.assertEqual(status, 200, body)
        self.assertEqual(sorted(body), ["addressEnabled", "addressName", "clickBase", "includeTitle", "securityEnabled"])

        status, body = g.post(f"/api/sessions/{chat}/notifications", {"requests": "on", "completion": "on"})
        self.assertEqual(status, 200, body)
        self.assertEqual((body["watching"], body["notifyOnCompletion"], body["completion"]), (True, True, "on"))
        status, body = g.get(f"/api/sessions/{chat}/notifications")
        self.assertEqual(body["requests"], "on")

        # The service follows the running chat and takes its turns as the baseline.
        baselines = os.path.join(g.data_dir, "notification-completions.json")
        self.assertTrue(wait_until(lambda: chat in read_text(baselines)))
        g.wait_connected(chat, timeout=20)
        done = [live_turn("t0"), live_turn("t1"), live_turn("t2")]
        g.desktop.send_patches(chat, [{"op": "replace", "path": "/turns", "value": done},
                                      {"op": "replace", "path": "/threadRuntimeStatus", "value": {"type": "idle"}}])
        self.assertTrue(wait_until(lambda: len(self.push.requests) >= 1, timeout=30))
        time.sleep(4)  # a later pass must not send it again
        self.assertEqual(len(self.push.requests), 1)
        sent = self.push.bodies()[0]
        self.assertEqual(self.push.requests[0]["headers"]["authorization"], "Bearer tok-1")
        self.assertEqual(sent["topic"], "phone")
        self.assertEqual(sent["title"], "Codex 运行已完成")
        self.assertEqual(sent["message"], "Live chat\n有 1 次运行已完成，请打开聊天查看。")
        self.assertEqual(sent["click"], f"https://gw.example/#{chat}~local")
        # The settings screen's status: when the channel last delivered, no error, no targets.
        status, body = g.get("/api/notifications/status")
        self.assertEqual(status, 200, body)
        self.assertEqual(set(body["channels"]), {"ntfy"})
        self.assertIsInstance(body["channels"]["ntfy"]["lastSent"], (int, float))
        self.assertEqual(body["channels"]["ntfy"]["error"], "")
        self.assertNotIn("target", json.dumps(body))

    def test_channel_test_and_refusals(self):
        g = self.start_chats(chats=1)
        status, body = g.post("/api/notifications/channels/ntfy/test", {})
        self.assertEqual((status, body["error"]), (400, "ntfy 测试失败，请检查服务地址、认证和网络"))
        g.post("/api/notifications/channels/ntfy", {"server": self.push.url, "topic": "t"})
        status, body = g.post("/api/notifications/channels/ntfy/test", {})
        self.assertEqual((status, body), (200, {"ok": True, "message": "ntfy 已接受测试通知"}))
        self.assertEqual(self.push.bodies()[0]["title"], "Codex 手机通知测试")
        status, body = g.get("/api/notifications/channels/ntfy/test")
        self.assertEqual(status, 405)
        status, body = g.post("/api/notifications/channels/ntfy", {"topic": "t", "extra": 1})
        self.assertEqual((status, body["error"]), (400, "通知配置格式不正确"))
        # A webhook address is answered only on explicit request; the settings view masks it.
        url = self.push.url + "/hook/secret-part"
        status, body = g.post("/api/notifications/channels/webhook", {"webhookEnabled": True, "webhookUrl": url})
        self.assertEqual(status, 200, body)
        self.assertNotIn("secret-part", json.dumps(body))
        self.assertEqual(body["webhookUrlDisplay"], self.push.url)
        status, body = g.post("/api/notifications/channels/webhook/url", {})
        self.assertEqual(body, {"webhookUrl": url})
        status, body = g.post("/api/notifications/channels/webhook/test", {})
        self.assertEqual((status, body["message"]), (200, "Webhook 已接受测试通知"))

    def test_health_reports_the_notification_service(self):
        g = self.start_chats(chats=2)
        g.post("/api/notifications/channels/ntfy", {"enabled": True, "server": self.push.url, "topic": "t"})
        status, body = g.post(f"/api/sessions/{g.ids[1]}/notifications", {"requests": "on", "completion": "off"})
        self.assertEqual(status, 200, body)
        status, body = g.get("/api/health")
        self.assertIs(body["notifications"], True)

    def test_a_passwordless_gateway_refuses_channel_changes(self):
        g = self.start_chats(chats=1, args=("--no-auth",))
        status, body = g.post("/api/notifications/channels/ntfy", {"server": self.push.url, "topic": "t"})
        self.assertEqual(status, 403, body)
        status, body = g.get("/api/notifications/channels/ntfy")
        self.assertEqual(status, 200)
        self.assertFalse(body["hasToken"])


if __name__ == "__main__":
    unittest.main()
