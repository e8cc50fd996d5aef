"""Sending, queueing, approvals and interrupts through the phone's routes, against the real binary
and the fake desktop: at most once under repeated ids and lost answers, refusals that record
nothing, the queue in order, the queue editor's versions, each request answered once."""

import json
import os
import time
import unittest

from chat_fixture import ChatTestCase, codex_home, live_state, live_turn

START_TURN = "thread-follower-start-turn"


def sid(n):
    return "5ab00000-0000-4000-8000-%012d" % n


def started_ids(desktop):
    return [f["frame"]["params"]["turnStart"]["request"]["clientUserMessageId"] for f in desktop.frames(START_TURN)]


def status_patch(status):
    return [{"op": "replace", "path": "/threadRuntimeStatus", "value": {"type": status}}]


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("condition not reached")


class Submissions(ChatTestCase):
    def start_chat(self, status="idle", requests=(), turns=None):
        self.thread = "00000000-0000-4000-8000-000000000001"
        state = live_state(self.thread, turns if turns is not None else [live_turn("t0")], status)
        state["requests"] = list(requests)
        state["latestModel"] = "gpt-test"
        g = self.start_chats(chats=1, live=[0], states={self.thread: state})
        self.base = "/api/sessions/" + self.thread
        return g

    def receipt(self, g, submission_id):
        status, body = g.get(self.base + "/message-management?id=" + submission_id)
        self.assertEqual(status, 200, body)
        return body["receipts"][0]["status"]

    def test_repeated_id_starts_one_turn_and_other_content_is_refused(self):
        g = self.start_chat()
        status, body = g.post(self.base + "/send", {"text": "hello", "id": sid(1).upper()})
        self.assertEqual((status, body["status"], body["id"]), (200, "accepted", sid(1)))
        status, body = g.post(self.base + "/send", {"text": "hello", "id": sid(1)})
        self.assertEqual((status, body), (200, {"status": "accepted", "duplicate": True, "id": sid(1)}))
        status, body = g.post(self.base + "/send", {"text": "hello again", "id": sid(1)})
        self.assertEqual((status, body), (400, {"error": "同一消息标识不能用于不同内容"}))
        self.assertEqual(started_ids(g.desktop), [sid(1)])

    def test_refused_sends_record_nothing(self):
        g = self.start_chat("active")
        cases = [
            ({"text": "hi"}, "Codex 正在执行。请选择「排队发送」或「补充当前任务」。"),
        ]
        for n, (body, message) in enumerate(cases, start=2):
            with self.subTest(message=message):
                status, answer = g.post(self.base + "/send", dict(body, id=sid(n)))
                self.assertEqual((status, answer), (400, {"error": message, "code": "send_not_submitted"}))
                self.assertEqual(self.receipt(g, sid(n)), "notFound")
        # Refused as busy, the same id may still be queued.
        status, body = g.post(self.base + "/send", {"text": "hi", "id": sid(2), "mode": "queue"})
        self.assertEqual((status, body), (200, {"status": "queued", "id": sid(2)}))
        self.assertEqual(g.desktop.count(START_TURN), 0)

    def test_lost_answer_stays_unknown_until_saved_history_shows_the_id(self):
        g = self.start_chat()
        g.desktop.set_answer(START_TURN, {"drop": True})
        status, body = g.post(self.base + "/send", {"text": "hello", "id": sid(3)})
        self.assertEqual((status, body["code"]), (409, "desktop_unavailable"))
        status, body = g.post(self.base + "/send", {"text": "hello", "id": sid(3)})
        self.assertEqual((status, body["status"], body["duplicate"]), (200, "unknown", True))
        status, view = g.get(self.base)
        self.assertEqual(view["submissions"], [{"id": sid(3), "text": "hello", "status": "unknown"}])

        # The desktop saved the message: its receipt appears in the chat's rollout.
        rollout = os.path.join(g.home, "sessions", "chat-1.jsonl")
        with open(rollout, "a", encoding="utf-8") as f:
            for record in [codex_home.task_started("t9"), codex_home.user_message("hello"),
                           codex_home.user_message_receipt(self.thread, "t9", sid(3)),
                           codex_home.task_complete("t9")]:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")
        wait_until(lambda: g.get(self.base).json["submissions"] == [] and self.receipt(g, sid(3)) == "accepted")
        self.assertEqual(g.desktop.count(START_TURN), 1)

    def test_queue_is_dispatched_in_order_each_after_the_chat_is_idle(self):
        g = self.start_chat("active")
        for n in (4, 5, 6):
            status, body = g.post(self.base + "/send", {"text": "q%d" % n, "id": sid(n), "mode": "queue"})
            self.assertEqual((status, body["status"]), (200, "queued"))
        status, body = g.post(self.base + "/queue", {"id": sid(6)})
        self.assertEqual((status, body), (200, {"status": "cancelled"}))
        status, body = g.post(self.base + "/queue", {"id": sid(6)})
        self.assertEqual((status, body), (400, {"error": "此消息已离开队列，请查看会话"}))
        # Every turn the desktop starts makes the chat active again.
        g.desktop.set_answer(START_TURN, {"then": [{"do": "patches", "thread": self.thread,
                                                    "patches": status_patch("active")}]})
        for expected in ([sid(4)], [sid(4), sid(5)]):
            g.desktop.send_patches(self.thread, status_patch("idle"))
            wait_until(lambda: started_ids(g.desktop) == expected, 15)
        time.sleep(0.5)
        self.assertEqual(started_ids(g.desktop), [sid(4), sid(5)])

    def test_queue_editor_refuses_a_stale_version_and_a_used_edit_id(self):
        g = self.start_chat("active")
        with open(os.path.join(g.home, "auth.json"), "w", encoding="utf-8") as f:
            json.dump({"OPENAI_API_KEY": "sk-test"}, f)
        for n in (7, 8):
            g.post(self.base + "/send", {"text": "q%d" % n, "id": sid(n), "mode": "queue"})
        status, snapshot = g.get(self.base + "/message-management")
        self.assertEqual(status, 200, snapshot)
        account, version = snapshot["draftAccountIdentity"], snapshot["version"]
        self.assertTrue(account)
        edit = {"expectedAccount": account, "version": version, "action": "edit", "id": sid(7),
                "text": "q7 edited", "editId": sid(99)}
        status, snapshot = g.post(self.base + "/message-management", edit)
        self.assertEqual((status, snapshot["queue"][0]["text"]), (200, "q7 edited"))
        status, body = g.post(self.base + "/message-management", edit)
        self.assertEqual((status, body), (400, {"error": "消息队列已变化，请刷新后重试"}))
        status, body = g.post(self.base + "/message-management", dict(edit, version=snapshot["version"]))
        self.assertEqual((status, body), (400, {"error": "此编辑请求已处理，请刷新后核对"}))
        status, snapshot = g.post(self.base + "/message-management", {
            "expectedAccount": account, "version": snapshot["version"], "action": "reorder", "ids": [sid(8), sid(7)]})
        self.assertEqual([row["id"] for row in snapshot["queue"]], [sid(8), sid(7)])

    def test_each_request_kind_is_answered_once(self):
        requests = [
            {"id": "c1", "method": "item/commandExecution/requestApproval", "params": {"command": "ls"}},
            {"id": "f1", "method": "item/fileChange/requestApproval", "params": {}},
            {"id": "p1", "method": "item/permissions/requestApproval", "params": {"permissions": {"network": True}}},
            {"id": "u1", "method": "item/tool/requestUserInput", "params": {"questions": [{"id": "q1"}]}},
            {"id": "e1", "method": "mcpServer/elicitation/request",
             "params": {"mode": "form", "requestedSchema": {"type": "object", "properties": {"ok": {"type": "boolean"}}}}},
        ]
        g = self.start_chat("active", requests)
        answers = {"c1": {"decision": "accept"}, "f1": {"decision": "decline"}, "p1": {"decision": "accept"},
                   "u1": {"answers": {"q1": ["yes"]}}, "e1": {"action": "accept", "content": {"ok": True}}}
        follower = {"c1": "thread-follower-command-approval-decision", "f1": "thread-follower-file-approval-decision",
                    "p1": "thread-follower-permissions-request-approval-response",
                    "u1": "thread-follower-submit-user-input",
                    "e1": "thread-follower-submit-mcp-server-elicitation-response"}
        for request_id, response in answers.items():
            with self.subTest(request=request_id):
                g.desktop.set_answer(follower[request_id], {"result": {"ok": True}, "then": [
                    {"do": "patches", "thread": self.thread, "patches": [{"op": "remove", "path": "/requests/0"}]}]})
                status, body = g.post(self.base + "/respond", {"requestId": request_id, "response": response})
                self.assertEqual((status, body), (200, {"ok": True}))
                wait_until(lambda: request_id not in [r["id"] for r in g.get(self.base).json["requests"]])
                status, body = g.post(self.base + "/respond", {"requestId": request_id, "response": response})
                self.assertEqual((status, body), (400, {"error": "此请求已处理或已过期"}))
                self.assertEqual(g.desktop.count(follower[request_id]), 1)
        status, body = g.post(self.base + "/respond", {"requestId": "c1", "response": "accept"})
        self.assertEqual((status, body), (400, {"error": "请求回应格式不正确"}))

    def test_stop_interrupts_the_running_turn(self):
        g = self.start_chat("active", turns=[live_turn("t0"), live_turn("t1", "inProgress")])
        status, body = g.post(self.base + "/stop", {})
        self.assertEqual(status, 200, body)
        params = g.desktop.frames("thread-follower-interrupt-turn")[0]["frame"]["params"]
        self.assertEqual((params["mode"], params["expectedTurnId"]), ("user-stop", "t1"))


if __name__ == "__main__":
    unittest.main()
