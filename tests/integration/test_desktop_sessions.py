"""The integration manager as the gateway builds it at start-up: no desktop adapter is wired in yet,
so an enabled integration says plainly that it is not available and a switched-off one says so."""

import json
import os
import stat
import unittest

from chat_fixture import ChatGateway, ChatTestCase


class DesktopSessionsTest(ChatTestCase):
    def test_manager_is_built_at_start_up_and_answers_plainly(self):
        g = ChatGateway(os.path.join(self.tmp, "g"), chats=1, desktop=False)
        folder = os.path.join(g.data_dir, "desktop-sessions")
        os.makedirs(folder)
        with open(os.path.join(folder, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"enabled": {"claude": True}}, f)
        self.started.append(g)
        g.start()

        status, boot = g.get("/api/auth")
        self.assertEqual(status, 200)
        self.assertEqual(boot["enabledClients"], ["codex", "claude"])

        self.assertEqual(tuple(g.get("/api/desktop-sessions/claude/list")), (400, {"error": "此应用的接入暂不可用"}))
        self.assertEqual(tuple(g.get("/api/desktop-sessions/deepseek/detail?sessionId=s1")),
                         (400, {"error": "此应用已关闭，请在应用管理中开启"}))
        self.assertEqual(tuple(g.get("/api/desktop-sessions/claude/list/extra")), (404, {"error": "接口不存在"}))

        receipts = os.path.join(folder, "requests.sqlite")
        self.assertEqual(stat.S_IMODE(os.stat(receipts).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)


if __name__ == "__main__":
    unittest.main()
