"""Archiving chats from the phone against the real gateway, the fake desktop and the fake `codex`
runtime: a chat and its sub-agents archived and unarchived, the chat list's archived filter, the
route's shape errors, and a lost reply that blocks the chat until its flags settle it."""

import json
import os
import unittest
import uuid

from chat_fixture import ChatGateway, ChatTestCase, home_spec, tid
from start_work_fixture import codex_requests, install, set_scenario

import codex_home  # noqa: E402  (on the path chat_fixture sets)


def spec_with_subagent():
    spec = home_spec(2)
    child = dict(spec["states"][0]["threads"][0], id=tid(9), name="Helper", originator=None,
                 source=json.dumps({"subagent": {"thread_spawn": {"parent_thread_id": tid(1)}}}),
                 rollout="sessions/helper.jsonl")
    spec["states"][0]["threads"].append(child)
    spec["rollouts"].append({"path": "sessions/helper.jsonl", "records": [codex_home.session_meta(tid(9))]})
    return spec


class ArchiveCase(ChatTestCase):
    def gateway(self, scenario=None):
        folder = os.path.join(self.tmp, "g%d" % len(self.started))
        os.makedirs(folder)
        g = ChatGateway(folder, spec=spec_with_subagent())
        install(g, folder, scenario)
        self.started.append(g)
        return g.start()

    def listed(self, g, archived):
        status, body = g.get("/api/sessions" + ("?archived=true" if archived else ""))
        self.assertEqual(status, 200, body)
        return [row["id"] for row in body["sessions"]]

    def archive(self, g, archived, request=None, **extra):
        body = {"archived": archived, "id": request or str(uuid.uuid4()), **extra}
        return g.post("/api/sessions/%s/archive" % tid(1), body)

    def test_a_chat_and_its_sub_agent_move_to_the_archived_list_and_back(self):
        g = self.gateway()
        request = str(uuid.uuid4())
        status, body = self.archive(g, True, request)
        self.assertEqual((status, body), (200, {"id": tid(1), "archived": True, "status": "confirmed", "host": "local"}))
        self.assertEqual(self.listed(g, True), [tid(1)])
        self.assertEqual(self.listed(g, False), [tid(2)])
        self.assertEqual(len(codex_requests(g, "thread/archive")), 1)
        self.assertEqual(codex_requests(g, "thread/archive")[0]["params"], {"threadId": tid(1)})
        # The same request again answers its receipt; nothing is sent.
        status, body = self.archive(g, True, request)
        self.assertEqual((status, body["status"]), (200, "confirmed"))
        self.assertEqual(len(codex_requests(g, "thread/archive")), 1)

        status, body = self.archive(g, False)
        self.assertEqual((status, body["archived"]), (200, False))
        self.assertEqual(sorted(self.listed(g, False)), [tid(1), tid(2)])
        self.assertEqual(len(codex_requests(g, "thread/unarchive")), 1)

    def test_the_body_must_have_exactly_its_keys(self):
        g = self.gateway()
        for body in ({"archived": True, "disconnect": True}, {"archived": True, "id": str(uuid.uuid4()), "x": 1},
                     {"archived": False, "id": str(uuid.uuid4()), "disconnect": True},
                     {"archived": True, "id": str(uuid.uuid4()), "disconnect": "yes"}):
            status, answer = g.post("/api/sessions/%s/archive" % tid(1), body)
            self.assertEqual((status, answer["error"]), (400, "聊天归档设置无效"), body)
        status, answer = g.post("/api/sessions/%s/archive" % tid(1), {"archived": True, "id": 7})
        self.assertEqual((status, answer["error"]), (400, "归档请求标识无效"))
        self.assertFalse(codex_requests(g, "thread/read"))

    def test_a_rejection_answers_its_reason(self):
        g = self.gateway({"answers": {"thread/archive": {"error": {
            "code": -32000, "message": "thread already has an active writer"}}}})
        status, body = self.archive(g, True)
        self.assertEqual((status, body["code"], body["reason"]), (409, "archive_rejected", "active_writer"))
        self.assertEqual(body["error"], "聊天仍由原 Codex 客户端持有；当前原生连接无法归档，请在持有该聊天的原客户端操作")

    def test_a_lost_reply_is_shown_and_never_replayed(self):
        g = self.gateway({"answers": {"thread/archive": {"lost": True}}})
        request = str(uuid.uuid4())
        status, body = self.archive(g, True, request)
        self.assertEqual((status, body["error"]), (409, "归档结果待核对，请检查原聊天；不会重复提交"))
        set_scenario(g, {})
        # The runtime did archive the chat: its flags prove it, so the record settles.
        status, state = g.get("/api/sessions/%s/archive" % tid(1))
        self.assertEqual((status, state["archived"], state["pending"]), (200, True, []))
        status, body = self.archive(g, True, request)
        self.assertEqual((status, body["status"]), (200, "confirmed"))
        self.assertEqual(len(codex_requests(g, "thread/archive")), 1)


if __name__ == "__main__":
    unittest.main()
