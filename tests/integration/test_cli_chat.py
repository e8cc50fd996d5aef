"""Chats started in the terminal, continued from the phone through the real binary: the CLI chat is
read-only until the phone continues it, then it runs in the CLI daemon of the Codex home (the
fake `codex` on the gateway's PATH reaches it through its proxy) with the same at-most-once rules
as any chat; a daemon that dies mid-turn leaves the message unknown and never resends it."""

import json
import os
import sys
import time
import unittest
import uuid

from chat_fixture import BASE_MS, ChatGateway, ChatTestCase, tid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

import codex_home  # noqa: E402
import fake_codex  # noqa: E402

CLI = tid(7)
DESKTOP = tid(8)


def cli_spec(work):
    """A Codex home with one chat started in the terminal and one desktop chat."""
    rows, rollouts = [], []
    for n, thread_id, cli in ((0, CLI, True), (1, DESKTOP, False)):
        rollout = "sessions/chat-%d.jsonl" % n
        rows.append({"id": thread_id, "name": "From the terminal" if cli else "On the desktop", "cwd": work,
                     "updated_at": (BASE_MS - n * 1000) // 1000, "updated_at_ms": BASE_MS - n * 1000,
                     "model_provider": "openai", "originator": "codex-tui" if cli else "Codex Desktop",
                     "source": "cli" if cli else "vscode", "archived": 0, "rollout": rollout})
        rollouts.append({"path": rollout, "records": [codex_home.session_meta(thread_id)] +
                         codex_home.simple_turn("t0", "why is the shell slow?", "a plugin loads twice")})
    return {"states": [{"threads": rows}], "rollouts": rollouts}


def saved_thread(work):
    return {"cwd": work, "modelProvider": "openai", "name": "From the terminal",
            "turns": [{"id": "t0", "status": "completed", "items": [
                {"type": "userMessage", "id": "u0", "content": [{"type": "text", "text": "why is the shell slow?"}]},
                {"type": "agentMessage", "id": "a0", "text": "a plugin loads twice"}]}]}


def fake_cli_on_path(tmp):
    """A directory holding the fake as `codex`, for the gateway's PATH."""
    directory = os.path.join(tmp, "cli-bin")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "codex"), "w", encoding="utf-8") as f:
        f.write('#!/bin/sh\nexec "%s" "%s" "$@"\n' % (sys.executable, os.path.abspath(fake_codex.__file__)))
    os.chmod(os.path.join(directory, "codex"), 0o755)
    return directory


def wait_for(predicate, timeout=15, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def texts(view):
    return [message.get("text") for turn in view.get("turns", []) for message in turn.get("messages", [])]


class CliChatTest(ChatTestCase):
    def start_cli_gateway(self):
        work = os.path.join(self.tmp, "work")
        os.makedirs(work, exist_ok=True)
        bin_dir = fake_cli_on_path(self.tmp)
        g = ChatGateway(self.tmp, spec=cli_spec(work), env={"PATH": bin_dir + os.pathsep + os.environ["PATH"]})
        self.started.append(g)
        return g, work

    def view(self, g, thread_id):
        status, view = g.get("/api/sessions/%s" % thread_id)
        self.assertEqual(status, 200, view)
        return view

    def test_continued_chat_runs_in_the_cli_daemon_with_at_most_once_sends(self):
        g, work = self.start_cli_gateway()
        daemon = fake_codex.LiveThreads(g.home, {CLI: saved_thread(work)}).start()
        self.addCleanup(daemon.stop)
        g.start()

        # Listed and shown as a terminal chat, read-only until continued; nothing is resumed by reading.
        status, listed = g.get("/api/sessions")
        self.assertEqual(status, 200)
        row = next(r for r in listed["sessions"] if r["id"] == CLI)
        self.assertEqual(row["access"]["source"], "cli")
        self.assertTrue(row["access"]["canReconnect"])
        view = wait_for(lambda: (lambda v: v if v.get("access") and "connected" in v else None)(self.view(g, CLI)))
        self.assertTrue(view["access"]["readOnly"])
        self.assertFalse(view["connected"])
        time.sleep(0.5)
        self.assertNotIn("thread/resume", daemon.methods())

        status, answer = g.post("/api/sessions/%s/reconnect" % CLI, {"activate": True})
        self.assertEqual((status, answer), (200, {"ok": True, "connected": True}))
        self.assertEqual(daemon.methods().count("thread/resume"), 1)
        view = self.view(g, CLI)
        self.assertTrue(view["connected"])
        self.assertEqual(view["access"]["runtime"], "cli")
        self.assertFalse(view["access"]["readOnly"])
        status, listed = g.get("/api/sessions")
        row = next(r for r in listed["sessions"] if r["id"] == CLI)
        self.assertTrue(row["connected"])
        self.assertEqual(row["access"]["runtime"], "cli")
        status, activity = g.post("/api/activity", {"hosts": {"local": [CLI]}})
        self.assertEqual(status, 200, activity)
        self.assertEqual([(r["id"], r["connected"], r["status"]) for r in activity["sessions"]], [(CLI, True, "idle")])

        submission = str(uuid.uuid4())
        status, sent = g.post("/api/sessions/%s/send" % CLI, {"text": "make it faster", "id": submission})
        self.assertEqual(status, 200, sent)
        self.assertEqual(sent["status"], "accepted")
        reply = "Continued from the phone: make it faster"
        self.assertTrue(wait_for(lambda: reply in texts(self.view(g, CLI))), texts(self.view(g, CLI)))
        self.assertTrue(wait_for(lambda: self.view(g, CLI)["status"] == "idle"))
        # The phone's retry under the same id answers the record; nothing is sent twice.
        status, again = g.post("/api/sessions/%s/send" % CLI, {"text": "make it faster", "id": submission})
        self.assertEqual((status, again.get("duplicate")), (200, True), again)
        self.assertEqual(daemon.methods().count("turn/start"), 1)
        started = next(params for method, params in daemon.requests if method == "turn/start")
        self.assertEqual(started["clientUserMessageId"], submission)
        mine = [m for turn in self.view(g, CLI)["turns"] for m in turn["messages"] if m.get("requestId") == submission]
        self.assertEqual([m["text"] for m in mine], ["make it faster"])

        # A command approval the daemon asks for is answered once; a second answer finds nothing pending.
        daemon.approve_command = "pytest -q"
        status, sent = g.post("/api/sessions/%s/send" % CLI, {"text": "run the tests", "id": str(uuid.uuid4())})
        self.assertEqual(status, 200, sent)
        view = wait_for(lambda: (lambda v: v if v["requests"] else None)(self.view(g, CLI)))
        request_id = view["requests"][0]["id"]
        status, answered = g.post("/api/sessions/%s/respond" % CLI,
                                  {"requestId": request_id, "response": {"decision": "accept"}})
        self.assertEqual(status, 200, answered)
        again = g.post("/api/sessions/%s/respond" % CLI, {"requestId": request_id, "response": {"decision": "accept"}})
        self.assertNotEqual(again.status, 200, again.raw)
        self.assertTrue(wait_for(lambda: any("(pytest -q: accept)" in (text or "") for text in texts(self.view(g, CLI)))))
        self.assertTrue(wait_for(lambda: not self.view(g, CLI)["requests"]))
        self.assertEqual(list(daemon.decisions.values()), [{"decision": "accept"}])

        # Interrupting the running turn goes to the daemon.
        daemon.pace = 30
        status, sent = g.post("/api/sessions/%s/send" % CLI, {"text": "and again", "id": str(uuid.uuid4())})
        self.assertEqual(status, 200, sent)
        self.assertTrue(wait_for(lambda: self.view(g, CLI)["status"] == "active"))
        status, stopped = g.post("/api/sessions/%s/stop" % CLI, {})
        self.assertEqual(status, 200, stopped)
        self.assertIn("turn/interrupt", daemon.methods())
        self.assertTrue(wait_for(lambda: self.view(g, CLI)["status"] == "idle"))

        # The desktop chat beside it is untouched by the CLI runtime.
        self.assertEqual(self.view(g, DESKTOP)["access"]["source"], "desktop")

    def test_a_daemon_that_dies_mid_turn_leaves_the_message_unknown_and_unsent(self):
        g, work = self.start_cli_gateway()
        daemon = fake_codex.LiveThreads(g.home, {CLI: saved_thread(work)}).start()
        self.addCleanup(daemon.stop)
        g.start()
        status, answer = g.post("/api/sessions/%s/reconnect" % CLI, {"activate": True})
        self.assertEqual((status, answer.get("connected")), (200, True), answer)

        daemon.die_on_turn = True
        submission = str(uuid.uuid4())
        failed = g.post("/api/sessions/%s/send" % CLI, {"text": "this may run", "id": submission})
        self.assertNotEqual(failed.status, 200, failed.raw)

        def unknown():
            status, snapshot = g.get("/api/sessions/%s/message-management" % CLI)
            return snapshot if status == 200 and any(e["id"] == submission for e in snapshot.get("unknown", [])) \
                else None
        self.assertTrue(wait_for(unknown), g.get("/api/sessions/%s/message-management" % CLI).raw)
        view = wait_for(lambda: (lambda v: v if not v["connected"] else None)(self.view(g, CLI)))
        self.assertEqual(view["connectionError"], "CLI 连接已断开，请重新连接；未自动重发任何操作。")

        # A daemon back on the socket is not sent the message again, whatever the phone retries.
        back = fake_codex.LiveThreads(g.home, {CLI: saved_thread(work)}).start()
        self.addCleanup(back.stop)
        status, answer = g.post("/api/sessions/%s/reconnect" % CLI, {"activate": True})
        self.assertEqual((status, answer.get("connected")), (200, True), answer)
        status, again = g.post("/api/sessions/%s/send" % CLI, {"text": "this may run", "id": submission})
        self.assertEqual((status, again.get("status"), again.get("duplicate")), (200, "unknown", True), again)
        time.sleep(3.5)  # a maintenance pass
        self.assertEqual(daemon.methods().count("turn/start") + back.methods().count("turn/start"), 1)

    def test_a_goal_set_in_the_terminal_shows_on_a_viewed_chat_with_bounded_re_reads(self):
        g, work = self.start_cli_gateway()
        daemon = fake_codex.LiveThreads(g.home, {CLI: saved_thread(work)}).start()
        self.addCleanup(daemon.stop)
        g.start()
        status, answer = g.post("/api/sessions/%s/reconnect" % CLI, {"activate": True})
        self.assertEqual((status, answer.get("connected")), (200, True), answer)
        # Goal support is asked of the CLI runtime and recorded.
        view = wait_for(lambda: (lambda v: v if v.get("goalRuntimeAvailable") else None)(self.view(g, CLI)))
        self.assertTrue(view["access"]["canUseGoal"], view["access"])
        self.assertIsNone(view.get("goal"))

        def goal_reads():
            return daemon.methods().count("thread/goal/get")

        # Only the phone's live stream looks from here on: nothing else reads the chat.
        with g.sse("/api/sessions/%s/events" % CLI) as stream:
            self.assertEqual(stream.next_event()["event"], "state")
            reads_before = goal_reads()
            began = time.monotonic()
            daemon.goals[CLI] = {"threadId": CLI, "objective": "Ship the release", "status": "active",
                                 "createdAt": 1700000000, "tokensUsed": 0}
            shown = None
            while shown is None and time.monotonic() - began < 8:
                event = stream.next_event(timeout=8)
                if event and event["event"] == "state":
                    shown = (event["data"] or {}).get("goal")
            self.assertIsNotNone(shown, "the terminal's goal never reached the phone")
            self.assertEqual((shown["objective"], shown["status"]), ("Ship the release", "active"))
            self.assertLess(time.monotonic() - began, 5)
            time.sleep(3)
            elapsed = time.monotonic() - began
        # At most one re-read every 2 s reached the runtime while the stream looked.
        self.assertLessEqual(goal_reads() - reads_before, int(elapsed / 2) + 1)
        self.assertEqual(self.view(g, CLI)["goal"]["objective"], "Ship the release")


if __name__ == "__main__":
    unittest.main()
