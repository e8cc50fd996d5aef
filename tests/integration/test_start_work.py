"""Starting work from the phone against the real gateway, the fake desktop and the fake `codex`
runtime: new chats (in a gateway project the desktop confirms, independent ones), their request
ids and uncertain outcomes, forks and edits from a message, pins, renames with receipts, the
project picker and the trust of a directory."""

import json
import os
import unittest
import uuid

from chat_fixture import ChatGateway, ChatTestCase, live_state, live_turn, tid
from start_work_fixture import codex_events, codex_requests, install, opened_links, set_scenario


class StartWorkCase(ChatTestCase):
    def gateway(self, scenario=None, env=None, **kwargs):
        folder = os.path.join(self.tmp, "g%d" % len(self.started))
        os.makedirs(folder)
        g = ChatGateway(folder, env=env, **kwargs)
        install(g, folder, scenario)
        self.started.append(g)
        return g.start()

    def project(self, g, name="proj", create=True):
        path = os.path.join(g.tmp, name)
        status, body = g.post("/api/projects", {"host": "local", "path": path, "createDirectory": create})
        self.assertEqual(status, 200, body)
        return body["project"]


class Creation(StartWorkCase):
    def test_new_project_is_confirmed_once_and_a_repeat_starts_no_runtime(self):
        g = self.gateway()
        project = self.project(g)
        self.assertFalse(project.get("nativeProject"))
        request = {"project": project["key"], "title": "  First task  ", "id": str(uuid.uuid4())}
        status, body = g.post("/api/sessions", request)
        self.assertEqual(status, 200, body)
        self.assertEqual((body["host"], body["opened"]), ("local", True))
        created = body["id"]
        links = opened_links(g)
        self.assertEqual(sum(link.startswith("codex://threads/new?path=") for link in links), 1, links)
        self.assertIn("codex://threads/" + created, links)
        starts = codex_requests(g, "thread/start")
        self.assertEqual(len(starts), 1)
        self.assertEqual(starts[0]["params"]["projectId"], "p1")
        self.assertEqual(codex_requests(g, "thread/name/set")[0]["params"], {"threadId": created, "name": "First task"})
        self.assertFalse(codex_requests(g, "turn/start"))
        runtimes = len(codex_events(g, "start"))

        status, again = g.post("/api/sessions", request)
        self.assertEqual((status, again["id"]), (200, created))
        self.assertEqual(len(codex_events(g, "start")), runtimes)
        status, other = g.post("/api/sessions", dict(request, title="Another"))
        self.assertEqual((status, other["error"]), (400, "同一创建请求不能用于不同内容"))

        status, listed = g.get("/api/projects")
        mine = [p for p in listed["projects"] if p["key"] == project["key"]]
        self.assertTrue(mine and mine[0]["nativeProject"], listed)
        self.assertEqual([e["key"] for e in listed["environments"]], ["desktop|local", "cli|local"])

    def test_a_time_out_after_thread_start_is_uncertain_and_never_retried(self):
        g = self.gateway(scenario={"answers": {"thread/name/set": {"hang": True}}},
                         env={"PELORIN_RUNTIME_TIMEOUT_MS": "1500"})
        request = {"project": "local|independent", "title": "Lost", "id": str(uuid.uuid4())}
        status, body = g.post("/api/sessions", request)
        self.assertEqual((status, body.get("code"), body["error"]),
                         (409, "desktop_unavailable", "创建聊天超时，请先检查桌面聊天列表，不要重复创建"))
        set_scenario(g, {})
        status, body = g.post("/api/sessions", request)
        self.assertEqual((status, body["error"]),
                         (409, "上次创建结果尚不确定，请先刷新聊天列表并检查电脑 App，避免重复创建"))
        self.assertEqual(len(codex_requests(g, "thread/start")), 1)

    def test_a_runtime_that_cannot_start_leaves_the_request_free_to_retry(self):
        g = self.gateway(env={"FAKE_CODEX_EXIT": "3"})
        request = {"project": "local|independent", "title": "Later", "id": str(uuid.uuid4())}
        status, body = g.post("/api/sessions", request)
        self.assertEqual(status, 409, body)
        with open(os.path.join(g.data_dir, "creations.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {})

    def test_project_keys_and_shapes(self):
        g = self.gateway()
        cases = [
            ({"project": "cli|local|ABCDEF0123456789ABCD", "title": "x", "id": str(uuid.uuid4()), "kind": "cli"},
             400, "请选择电脑 App 中已保存的项目"),
            ({"project": "cli|local|abcdef0123456789abcd", "title": "x", "id": str(uuid.uuid4()), "kind": "cli"},
             400, "请选择电脑 App 中已保存的项目"),
            ({"project": "local|nowhere", "title": "x", "id": str(uuid.uuid4())}, 400, "请选择电脑 App 中已保存的项目"),
            ({"project": "local|independent", "title": "x", "id": "not-a-uuid"}, 400, "创建请求标识无效"),
            ({"project": "local|independent", "title": " ", "id": str(uuid.uuid4())}, 400, "请输入 1–120 字的聊天名称"),
            ({"project": "local|independent", "title": "x", "id": str(uuid.uuid4()), "kind": "web"}, 400, "未知聊天类型"),
        ]
        for body, status, error in cases:
            with self.subTest(body=body):
                got_status, got = g.post("/api/sessions", body)
                self.assertEqual((got_status, got.get("error")), (status, error))
        self.assertFalse(codex_events(g, "start"))


class MessageActions(StartWorkCase):
    def chat(self, turns=None, **kwargs):
        state = live_state(tid(1), turns or [live_turn("t0"), live_turn("t1")])
        state.update(latestModel="gpt-test", latestReasoningEffort="medium")
        return self.gateway(live=[0], states={tid(1): state}, **kwargs)

    def rows(self, g):
        g.post("/api/sessions/%s/reconnect" % g.ids[0], {"activate": True})
        status, page = g.get("/api/sessions/%s/timeline?limit=50" % g.ids[0])
        self.assertEqual(status, 200, page)
        return page["rows"]

    def act(self, g, row, action, text=None, action_id=None):
        body = {"action": action, "id": action_id or str(uuid.uuid4()), "key": row["key"], "version": row["version"]}
        if text is not None:
            body["text"] = text
        return g.post("/api/sessions/%s/message-action" % g.ids[0], body)

    def test_fork_at_an_answer_records_its_origin(self):
        g = self.chat()
        answer = [r for r in self.rows(g) if r["role"] == "assistant" and r["turnId"] == "t0"][0]
        status, body = self.act(g, answer, "fork")
        self.assertEqual(status, 200, body)
        self.assertEqual((body["status"], body["action"], body["source"]["turnId"]), ("created", "fork", "t0"))
        fork = codex_requests(g, "thread/fork")[0]["params"]
        self.assertEqual((fork["threadId"], fork["lastTurnId"], fork["deferGoalContinuation"], fork["model"]),
                         (g.ids[0], "t0", True, "gpt-test"))
        self.assertEqual(codex_requests(g, "thread/name/set")[-1]["params"]["name"], "Live chat · 分支")
        status, view = g.get("/api/sessions/%s" % body["id"])
        self.assertEqual(status, 200, view)
        self.assertEqual(view["forkedFrom"], {"id": g.ids[0], "title": "Live chat", "turnId": "t0", "host": "local"})

    def test_a_fork_at_another_turn_stays_unknown(self):
        other = {"result": {"thread": {"id": str(uuid.uuid4()), "turns": [{"id": "t1"}]}, "modelProvider": "openai"}}
        g = self.chat(scenario={"answers": {"thread/fork": other}})
        answer = [r for r in self.rows(g) if r["role"] == "assistant" and r["turnId"] == "t0"][0]
        action_id = str(uuid.uuid4())
        status, body = self.act(g, answer, "fork", action_id=action_id)
        self.assertEqual((status, body["error"]), (409, "分支位置未确认，请检查桌面聊天列表，不要重复创建"))
        status, body = self.act(g, answer, "fork", action_id=action_id)
        self.assertEqual((status, body["status"]), (200, "unknown"))
        self.assertEqual(len(codex_requests(g, "thread/fork")), 1)

    def test_only_the_latest_user_turn_is_edited_in_place(self):
        g = self.chat()
        users = {r["turnId"]: r for r in self.rows(g) if r["role"] == "user"}
        status, body = self.act(g, users["t0"], "edit", text="again")
        self.assertEqual((status, body["error"]), (400, "只有最近一条消息可原地编辑，请使用编辑并新建分支"))
        status, body = self.act(g, users["t1"], "edit", text="better")
        self.assertEqual((status, body["status"], body["id"]), (200, "accepted", g.ids[0]))
        edit = g.desktop.frames("thread-follower-edit-last-user-turn")[-1]["frame"]["params"]
        self.assertEqual((edit["turnId"], edit["message"], edit["shouldSendPermissionOverrides"]), ("t1", "better", False))

        status, body = self.act(g, users["t0"], "edit-fork", text="again")
        self.assertEqual(status, 200, body)
        self.assertIn(body["status"], ("created", "accepted"))
        self.assertNotEqual(body["id"], g.ids[0])
        self.assertEqual(codex_requests(g, "thread/fork")[-1]["params"]["lastTurnId"], "t0")


class Organization(StartWorkCase):
    def test_a_late_pin_revision_changes_nothing(self):
        g = self.gateway(chats=2)
        client = str(uuid.uuid4())
        path = "/api/sessions/%s/pin" % g.ids[1]
        status, body = g.post(path, {"pinned": True, "clientId": client, "revision": 7})
        self.assertEqual((status, body["vantryPinned"], body["revision"]), (200, True, 7))
        status, body = g.post(path, {"pinned": False, "clientId": client, "revision": 5})
        self.assertEqual((status, body["vantryPinned"], body["revision"]), (200, True, 7))
        status, listed = g.get("/api/sessions?scope=host&order=recent")
        self.assertEqual([(r["id"], r["vantryPinned"]) for r in listed["sessions"]][0], (g.ids[1], True))
        for bad in ({"pinned": True, "clientId": client}, {"pinned": "yes"}, {"pinned": True, "extra": 1}):
            with self.subTest(body=bad):
                self.assertEqual(g.post(path, bad).status, 400)

    def test_a_lost_rename_reply_blocks_renames_until_a_read_shows_it(self):
        g = self.gateway(chats=1, scenario={"answers": {"thread/name/set": {"hang": True}}},
                         env={"PELORIN_RUNTIME_TIMEOUT_MS": "1500"})
        path = "/api/sessions/%s/rename" % g.ids[0]
        status, body = g.post(path, {"title": "Renamed", "id": str(uuid.uuid4())})
        self.assertEqual((status, body["error"]), (409, "改名结果待核对；不会重复提交，请先在原客户端核对"))
        set_scenario(g, {})
        status, body = g.post(path, {"title": "Other"})
        self.assertEqual((status, body["error"]), (400, "此前改名结果待核对；不会重复提交，请先在原客户端核对"))
        with open(os.path.join(g.home, "fake-threads.json"), "w", encoding="utf-8") as f:
            json.dump({g.ids[0]: {"id": g.ids[0], "name": "Renamed", "turns": []}}, f)
        status, body = g.post(path, {"title": "Other"})
        self.assertEqual((status, body["title"]), (200, "Other"), body)
        self.assertEqual(len(codex_requests(g, "thread/name/set")), 2)


    def test_sidebar_moves_are_checked_before_anything_is_sent(self):
        g = self.gateway(chats=1, scenario={"sections": [{"id": "s1", "name": "Ideas"}, {"id": "s2", "name": "Done"}]})
        with open(os.path.join(g.home, "fake-threads.json"), "w", encoding="utf-8") as f:
            json.dump({g.ids[0]: {"id": g.ids[0], "cwd": "/work/p1", "modelProvider": "openai", "sectionId": "s1",
                                  "projectId": None, "turns": []}}, f)
        path = "/api/sessions/%s/organization" % g.ids[0]
        status, snap = g.get(path)
        self.assertEqual((status, snap["sectionId"], [s["id"] for s in snap["sections"]]), (200, "s1", ["s1", "s2"]))

        def move(target, expected, change_id=None):
            return g.post(path, {"id": change_id or str(uuid.uuid4()), "kind": "section", "targetId": target,
                                 "expectedId": expected})

        status, body = move("s1", "s2")
        self.assertEqual((status, body["sectionId"]), (200, "s1"))
        status, body = move("s2", "s9")
        self.assertEqual((status, body["error"]), (400, "会话分类已在其他客户端更新，请刷新后重试"))
        status, body = move("gone", "s1")
        self.assertEqual((status, body["error"]), (400, "目标项目或分区已移除，请刷新后重试"))
        self.assertFalse(codex_requests(g, "thread/section/move"))
        change = str(uuid.uuid4())
        status, body = move("s2", "s1", change)
        self.assertEqual((status, body["sectionId"], body["status"]), (200, "s2", "confirmed"))
        status, body = move("s2", "s1", change)
        self.assertEqual((status, body["sectionId"]), (200, "s2"))
        self.assertEqual(len(codex_requests(g, "thread/section/move")), 1)
        status, body = g.post(path, {"id": change, "kind": "section", "targetId": "s1", "expectedId": "s2"})
        self.assertEqual((status, body["error"]), (400, "相同请求标识不能用于不同操作"))


class Projects(StartWorkCase):
    def test_browse_and_create_folders(self):
        g = self.gateway()
        root = os.path.join(g.tmp, "tree")
        os.makedirs(os.path.join(root, ".git"))
        os.makedirs(os.path.join(root, "Beta"))
        os.makedirs(os.path.join(root, "alpha"))
        base = {"host": "local", "name": None, "hidden": False, "identity": None, "path": root}
        status, listing = g.post("/api/projects/browse", base)
        self.assertEqual(status, 200, listing)
        self.assertEqual([d["name"] for d in listing["directories"]], ["alpha", "Beta"])
        status, listing = g.post("/api/projects/browse", dict(base, name="new one", identity=listing["identity"]))
        self.assertEqual([d["name"] for d in listing["directories"]], ["alpha", "Beta", "new one"])
        status, body = g.post("/api/projects/browse", dict(base, name="new one", identity=listing["identity"]))
        self.assertEqual((status, body["error"]), (400, "文件夹已存在，请刷新后选择"))
        status, body = g.post("/api/projects/browse", dict(base, name="a/b", identity=listing["identity"]))
        self.assertEqual((status, body["error"]), (400, "请输入有效的文件夹名称，不含路径分隔符"))
        self.assertEqual(g.get("/api/projects/browse").status, 405)
        status, body = g.post("/api/projects", {"host": "local", "path": os.path.join(root, "x", "y"),
                                                "createDirectory": True})
        self.assertEqual((status, body["error"]), (400, "父目录不存在"))

    def test_a_passwordless_gateway_refuses_to_browse_or_make_directories(self):
        g = self.gateway(args=("--no-auth",))
        body = {"host": "local", "name": None, "hidden": False, "identity": None, "path": g.tmp}
        self.assertEqual(g.post("/api/projects/browse", body).status, 403)
        made = {"host": "local", "path": os.path.join(g.tmp, "made"), "createDirectory": True}
        self.assertEqual(g.post("/api/projects", made).status, 403)
        self.assertFalse(os.path.exists(made["path"]))

    def test_trust_writes_exactly_the_directory_key(self):
        g = self.gateway()
        project = self.project(g, name='odd.name"[x]')
        status, query = g.post("/api/projects/trust", {"key": project["key"], "confirmed": False})
        self.assertEqual((status, query["trusted"], query["required"]), (200, False, True), query)
        status, body = g.post("/api/projects/trust", {"key": project["key"], "confirmed": True, "confirmation": "x"})
        self.assertEqual((status, body["error"]), (400, "所选项目已变化，请重新确认"))
        status, body = g.post("/api/projects/trust", {"key": project["key"], "confirmed": True,
                                                      "confirmation": query["confirmation"]})
        self.assertEqual((status, body["trusted"]), (200, True), body)
        write = codex_requests(g, "config/batchWrite")[0]["params"]
        self.assertEqual(write["edits"][0]["keyPath"], "projects." + json.dumps(project["cwd"]) + ".trust_level")
        self.assertEqual(write["expectedVersion"], "v1")


if __name__ == "__main__":
    unittest.main()
