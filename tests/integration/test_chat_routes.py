"""The phone's chat routes against the real binary, the fake desktop and a built Codex home:
answer shapes, match order, shape checks and the refusals of a passwordless gateway."""

import json
import os
import shutil
import sqlite3
import tempfile
import unittest

from chat_fixture import ChatGateway, ChatTestCase, tid

NOT_FOUND_PAGE = {"error": "页面不存在"}
NO_SUCH_ACTION = {"error": "接口不存在"}

ROW_KEYS = {"id", "host", "hostLabel", "projectKey", "projectName", "recency", "vantryPinned", "connected",
            "access", "title"}


class SharedGateway(unittest.TestCase):
    """One gateway for the read-only cases: three saved chats, the first open on the desktop."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="pelorin chat routes #")
        cls.g = ChatGateway(cls.tmp, chats=3, live=[0]).start()
        cls.chat = cls.g.ids[0]

    @classmethod
    def tearDownClass(cls):
        cls.g.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)


class ChatRouteShapes(SharedGateway):
    def test_answers_have_exactly_their_keys(self):
        g, chat = self.g, self.chat
        g.get("/api/sessions")  # lists the chats, so that activity knows them
        cases = [
            ("GET", "/api/sessions",
             {"sessions", "availableSources", "unavailableHosts", "notificationRead"}),
            ("GET", "/api/sessions?scope=host",
             {"sessions", "availableSources", "unavailableHosts", "remoteHosts", "complete", "notificationRead"}),
            ("GET", "/api/codex/entries", {"entries"}),
            ("GET", "/api/sessions/diagnostics", {"schemaVersion", "generatedAt", "remoteHostCount", "hosts"}),
            ("POST", "/api/activity", {"sessions"}),
            ("GET", f"/api/sessions/{chat}/timeline", {"epoch", "sequence", "rows", "before", "hasMore", "meta"}),
            ("GET", f"/api/sessions/{chat}/poll", {"state"}),
            ("POST", f"/api/sessions/{chat}/reconnect", None),  # the view
            ("GET", f"/api/sessions/{chat}/subagents", None),
        ]
        for method, path, keys in cases:
            with self.subTest(path=path):
                if method == "GET":
                    status, body = g.get(path)
                else:
                    status, body = g.post(path, {"hosts": {"local": g.ids}} if "activity" in path else {})
                self.assertEqual(status, 200, body)
                if keys is not None:
                    self.assertEqual(set(body), keys)

    def test_chat_list_rows_ids_and_order(self):
        status, body = self.g.get("/api/sessions")
        self.assertEqual(status, 200)
        self.assertEqual([row["id"] for row in body["sessions"]], self.g.ids)  # newest first
        for row in body["sessions"]:
            self.assertLessEqual(ROW_KEYS, set(row))
        self.assertEqual(body["sessions"][0]["title"], "Chat 1")
        self.assertEqual(body["unavailableHosts"], [])
        self.assertIsNone(body["notificationRead"])
        status, body = self.g.get("/api/sessions?scope=host&host=local&order=recent")
        self.assertEqual((body["remoteHosts"], body["complete"]), ([], True))
        self.assertIsNone(body["notificationRead"])  # no companion inbox, so no checkpoint
        self.assertEqual(len(body["sessions"]), 3)

    def test_view_timeline_detail_and_activity(self):
        g, chat = self.g, self.chat
        status, view = g.get(f"/api/sessions/{chat}")
        self.assertEqual(status, 200)
        self.assertEqual(view["id"], chat)
        self.assertIsInstance(view["sequence"], int)
        self.assertEqual(view["host"], "local")
        status, page = g.get(f"/api/sessions/{chat}/timeline?limit=1")
        self.assertEqual(status, 200)
        self.assertEqual(len(page["rows"]), 1)
        key = page["rows"][0]["key"]
        status, detail = g.get(f"/api/sessions/{chat}/detail?key={page['epoch']}.{key}")
        self.assertEqual(status, 200, detail)

        g.get("/api/sessions")
        status, body = g.post("/api/activity", {"hosts": {"local": [g.ids[2], tid(99), g.ids[0]]}})
        self.assertEqual(status, 200)
        self.assertEqual([row["id"] for row in body["sessions"]], [g.ids[2], g.ids[0]])  # unlisted ids left out
        self.assertEqual(set(body["sessions"][0]),
                         {"id", "host", "recency", "connected", "status", "turnId", "turnStatus"})

    def test_diagnostics_is_a_download(self):
        response = self.g.get("/api/sessions/diagnostics?thread=" + self.chat)
        self.assertEqual(response.status, 200)
        self.assertEqual(response.headers["content-disposition"],
                         'attachment; filename="codex-session-diagnostics.json"')

    def test_reconnect_activates_or_follows(self):
        g, chat = self.g, self.chat
        self.assertEqual(tuple(g.post(f"/api/sessions/{chat}/reconnect", {"activate": True})),
                         (200, {"ok": True, "connected": True}))
        self.assertEqual(tuple(g.post(f"/api/sessions/{chat}/reconnect", {"progressive": True})),
                         (200, {"ok": True}))


class ChatRouteChecks(SharedGateway):
    def test_match_order_and_shape_checks(self):
        g, chat = self.g, self.chat
        base = f"/api/sessions/{chat}"
        cases = [
            # (method, path, body, status, answer)
            ("GET", f"{base}/goal/cancel", None, 404, NOT_FOUND_PAGE),
            ("POST", f"{base}/events", {}, 404, NO_SUCH_ACTION),            # events exists only for GET
            ("GET", f"{base}/reconnect", None, 404, NO_SUCH_ACTION),         # reconnect exists only for POST
            ("POST", f"{base}/subagents", {}, 405, {"error": "子智能体面板仅查看现有任务"}),
            ("POST", "/api/sessions/diagnostics", {}, 404, NOT_FOUND_PAGE),  # exists only for GET
            ("GET", "/api/activity", None, 404, NOT_FOUND_PAGE),
            ("GET", f"{base}/unknown", None, 404, NO_SUCH_ACTION),
            ("POST", base, {}, 404, NO_SUCH_ACTION),
            ("GET", "/api/sessions/not-a-chat", None, 404, NOT_FOUND_PAGE),
            ("GET", "/api/sessions/0000000A-0000-4000-8000-000000000001", None, 404, NOT_FOUND_PAGE),
            ("GET", f"{base}?host=elsewhere", None, 404, {"error": "找不到这个会话"}),
            ("GET", "/api/sessions/00000000-0000-4000-8000-0000000000zz", None, 404, NOT_FOUND_PAGE),
            ("GET", "/api/sessions/000000000000400080000000000000000001", None, 400, None),  # not a UUID
            ("POST", f"{base}/archive", {"archived": True, "id": "x"}, 400, {"error": "归档请求标识无效"}),
            ("POST", f"{base}/terminal", {"action": "dance"}, 400, {"error": "无效终端操作"}),
            ("POST", "/api/sessions", {"project": "/w"}, 400, {"error": "请选择电脑 App 中已保存的项目"}),
            # Shapes.
            ("GET", f"{base}/timeline?limit=x", None, 400, None),
            ("GET", f"{base}/poll?after=1.5", None, 400, None),
            ("GET", "/api/sessions?source=phone", None, 400, {"error": "不支持的会话来源"}),
            ("GET", "/api/sessions?scope=host&entry=wsl:x", None, 400,
             {"error": "Codex 入口与主机范围不能同时指定"}),
            ("GET", "/api/sessions?scope=host&host=elsewhere", None, 400, {"error": "未知 Codex 主机"}),
            ("GET", "/api/sessions/diagnostics?thread=x&other=1", None, 400, {"error": "诊断请求包含不支持的字段"}),
            ("POST", "/api/activity", {"hosts": []}, 400, {"error": "会话状态请求无效"}),
            ("POST", "/api/activity", {"hosts": {"h%d" % i: [] for i in range(21)}}, 400,
             {"error": "会话状态请求无效"}),
            ("POST", f"{base}/reconnect", {"rebuild": True}, 400, {"error": "重建连接请求无效"}),
            ("POST", f"{base}/reconnect", {"activate": True, "rebuild": True, "x": 1}, 400,
             {"error": "重建连接请求无效"}),
        ]
        for method, path, body, status, answer in cases:
            with self.subTest(method=method, path=path):
                response = g.get(path) if method == "GET" else g.post(path, body)
                self.assertEqual(response.status, status, response.raw)
                if answer is not None:
                    self.assertEqual(response.json, answer)

    def test_a_post_body_is_read_before_the_action_is_examined(self):
        g, chat = self.g, self.chat
        cases = [(b"", "请求过大或为空"), (b"[1]", "请求内容必须为对象")]
        for raw, message in cases:
            with self.subTest(raw=raw):
                response = g.post(f"/api/sessions/{chat}/events", raw=raw)
                self.assertEqual((response.status, response.json), (400, {"error": message}))

    def test_routes_need_a_login_and_writes_their_token(self):
        g, chat = self.g, self.chat
        response = g.get("/api/sessions", cookie="")
        self.assertEqual((response.status, response.json), (401, {"error": "请登录", "code": "unauthenticated"}))
        response = g.post(f"/api/sessions/{chat}/reconnect", {"progressive": True}, csrf="wrong")
        self.assertEqual((response.status, response.json), (403, {"error": "登录验证已失效，请刷新页面"}))


class ListFollowsChanges(ChatTestCase):
    def test_the_list_follows_live_chats_and_saved_writes_at_once(self):
        """The list is written from prepared rows: a chat that connects, and a write to the saved
        chats, both show in the very next answer."""
        g = self.start_chats(chats=3, live=[1])
        chat = g.ids[1]

        def row(thread_id):
            status, body = g.get("/api/sessions")
            self.assertEqual(status, 200)
            return next(r for r in body["sessions"] if r["id"] == thread_id)

        self.assertFalse(row(chat)["connected"])
        g.get(f"/api/sessions/{chat}")
        g.wait_connected(chat)
        self.assertTrue(row(chat)["connected"])
        self.assertEqual(row(chat)["access"]["runtime"], "desktop")

        database = sqlite3.connect(os.path.join(g.home, "state_5.sqlite"))
        try:
            for title in ("Renamed once", "Renamed twice"):
                with database:
                    database.execute("UPDATE threads SET name = ? WHERE id = ?", (title, g.ids[2]))
                self.assertEqual(row(g.ids[2])["title"], title)
        finally:
            database.close()
        self.assertTrue(row(chat)["connected"])


class PasswordlessRefusals(ChatTestCase):
    def test_side_chats_and_terminals_are_refused_without_a_password(self):
        side = {"error": "侧边聊天需要启用网关密码保护"}
        terminal = {"error": "终端需要启用网关密码保护"}
        cases = [
            ("GET", "?side=" + tid(7), side),
            ("GET", "/timeline?side=" + tid(7), side),
            ("GET", "/side-chat", side),
            ("POST", "/side-chat", side),
            ("GET", "/terminal", terminal),
            ("POST", "/terminal", terminal),
            ("GET", "/terminal?id=1&after=0", terminal),  # with Upgrade below
        ]
        for passwordless in (True, False):
            g = self.start_chats(chats=1, args=("--no-auth",) if passwordless else ())
            base = f"/api/sessions/{g.ids[0]}"
            for method, suffix, answer in cases:
                with self.subTest(passwordless=passwordless, method=method, suffix=suffix):
                    extra = [("Upgrade", "websocket"), ("Connection", "Upgrade")] if "after=" in suffix else []
                    if method == "GET":
                        response = g.get(base + suffix, extra=extra)
                    else:
                        response = g.post(base + suffix, {"action": "start"})
                    if passwordless:
                        self.assertEqual((response.status, response.json), (403, answer))
                    elif "side=" in suffix:
                        self.assertEqual(response.status, 200)  # `side` is only refused without a password
                    elif "/terminal" in suffix:
                        # With a password the terminal is served (info, a shape error, the write checks).
                        self.assertIn(response.status, (200, 400, 403))
                        self.assertNotEqual(response.json, answer)
                    else:
                        self.assertEqual((response.status, response.json), (404, NOT_FOUND_PAGE))
            # Everything else still works without a password.
            self.assertEqual(g.get("/api/sessions").status, 200)


if __name__ == "__main__":
    unittest.main()
