"""Native goals through the real gateway, the fake desktop and the fake `codex` goal runtime:
a goal created from a message (one goal request, one activation turn, the activation hidden from
the phone), paused under its own request id (repeating it sends nothing), the goal routes' shape
checks, and an uncertain create that is never resent and is closed by a later read."""

import os
import unittest
import uuid

from chat_fixture import ChatGateway, ChatTestCase, live_state, live_turn, tid
from start_work_fixture import codex_requests, install, set_scenario


class GoalCase(ChatTestCase):
    def goal_gateway(self, scenario=None):
        folder = os.path.join(self.tmp, "g%d" % len(self.started))
        os.makedirs(folder)
        state = live_state(tid(1), [live_turn("t0")])
        state["latestModel"] = "gpt-test"
        g = ChatGateway(folder, chats=1, live=[0], states={tid(1): state})
        install(g, folder, scenario)
        self.started.append(g)
        g.start()
        g.get("/api/sessions/%s" % g.ids[0])  # the phone opens the chat: the gateway follows it
        g.wait_connected(g.ids[0])
        return g

    def send_goal(self, g, text, request_id, locale="zh-CN"):
        return g.post("/api/sessions/%s/send" % g.ids[0],
                      {"text": text, "id": request_id, "mode": "send", "workMode": "goal", "uiLocale": locale})


class Goals(GoalCase):
    def test_create_by_message_then_pause_each_reach_the_runtime_once(self):
        g = self.goal_gateway()
        chat = g.ids[0]
        create_id = str(uuid.uuid4())
        status, body = self.send_goal(g, "Ship the release", create_id, "en-GB")
        self.assertEqual(status, 200, body)
        self.assertEqual((body["status"], body["confirmed"]), ("accepted", True), body)
        self.assertEqual(body["activation"]["status"], "accepted", body)
        status, receipts = g.get("/api/sessions/%s/message-management?id=%s" % (chat, create_id))
        self.assertEqual(receipts["receipts"], [{"id": create_id, "status": "accepted"}])
        status, again = self.send_goal(g, "Ship the release", create_id, "en-GB")
        self.assertEqual((status, again["duplicate"]), (200, True), again)
        self.assertEqual(len(codex_requests(g, "thread/goal/set")), 1)

        status, view = g.get("/api/sessions/%s" % chat)
        self.assertEqual(status, 200, view)
        self.assertEqual(view["goal"]["objective"], "Ship the release")
        self.assertTrue(view["goalRuntimeAvailable"])
        self.assertIn(body["activation"]["id"], view["goalActivationIds"])
        self.assertEqual(view["submissions"], [])

        pause = {"status": "paused", "id": str(uuid.uuid4()), "uiLocale": "zh-CN", "expected": view["goal"]}
        status, paused = g.post("/api/sessions/%s/goal/status" % chat, pause)
        self.assertEqual((status, paused["status"], paused["confirmed"]), (200, "paused", True), paused)
        status, repeated = g.post("/api/sessions/%s/goal/status" % chat, pause)
        self.assertEqual((status, repeated.get("duplicate")), (200, True), repeated)
        self.assertEqual(len(codex_requests(g, "thread/goal/set")), 2)
        self.assertEqual(codex_requests(g, "thread/goal/set")[1]["params"],
                         {"threadId": chat, "status": "paused"})

    def test_routes_check_their_shape(self):
        g = self.goal_gateway()
        chat = g.ids[0]
        status, body = g.get("/api/sessions/%s/goal/cancel" % chat)
        self.assertEqual((status, body["error"]), (404, "页面不存在"))
        status, body = g.post("/api/sessions/%s/goal/other" % chat, {})
        self.assertEqual((status, body["error"]), (404, "页面不存在"))
        status, body = g.post("/api/sessions/%s/goal/status" % chat, {"status": "done", "id": str(uuid.uuid4())})
        self.assertEqual((status, body["error"]), (400, "目标状态无效"))
        status, body = g.post("/api/sessions/%s/goal/edit" % chat, {"objective": " ", "id": str(uuid.uuid4())})
        self.assertEqual((status, body["error"]), (400, "请输入 1–4000 字的目标内容"))
        self.assertEqual(codex_requests(g, "thread/goal/set"), [])

    def test_an_uncertain_create_is_never_resent(self):
        g = self.goal_gateway({"answers": {"thread/goal/set": {"exit": 0}}})
        request_id = str(uuid.uuid4())
        status, body = self.send_goal(g, "Write the docs", request_id)
        self.assertEqual((status, body["error"], body.get("code")), (409, "Codex 原生目标服务已断开", "desktop_unavailable"))
        set_scenario(g, {})
        status, again = self.send_goal(g, "Write the docs", request_id)
        self.assertEqual((status, again["status"], again["confirmed"]), (200, "unknown", False), again)
        self.assertEqual(len(codex_requests(g, "thread/goal/set")), 1)
        status, view = g.get("/api/sessions/%s" % g.ids[0])
        self.assertEqual(view["goalSubmission"], {"id": request_id, "objective": "Write the docs", "status": "unknown"})


if __name__ == "__main__":
    unittest.main()
