"""New chats that run in the terminal (CLI) of this computer, started from the phone through the real
binary: the CLI daemon of the Codex home (fake_codex.LiveThreads, reached through the fake `codex`
on the gateway's PATH) makes the chat, which the phone then continues at once. The request id is
recorded before the daemon is asked; a repeat answers the record, an uncertain one is never
replayed, and a daemon that could not be reached leaves nothing behind."""

import json
import os
import sys
import unittest
import uuid

from chat_fixture import ChatGateway, ChatTestCase
from test_cli_chat import CLI, cli_spec, fake_cli_on_path, texts, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

import fake_codex  # noqa: E402

CREATED = "CLI 聊天已创建，可在此继续"


class CliCreationTest(ChatTestCase):
    def cli_gateway(self, env=None):
        work = os.path.join(self.tmp, "work")
        os.makedirs(work, exist_ok=True)
        path = fake_cli_on_path(self.tmp) + os.pathsep + os.environ["PATH"]
        g = ChatGateway(self.tmp, spec=cli_spec(work), env=dict(env or {}, PATH=path))
        self.started.append(g)
        return g, work

    def daemon(self, g, threads=None):
        daemon = fake_codex.LiveThreads(g.home, threads or {}, pace=0.2)
        self.addCleanup(daemon.stop)
        return daemon.start()

    def ledger(self, g):
        path = os.path.join(g.data_dir, "creations.json")
        if not os.path.exists(path):
            return {}
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def test_a_cli_chat_is_created_once_joined_and_continued(self):
        g, work = self.cli_gateway()
        daemon = self.daemon(g)
        g.start()

        # The terminal chat's directory is offered as a CLI project of this computer.
        status, listed = g.get("/api/projects")
        self.assertEqual(status, 200, listed)
        derived = [p for p in listed["projects"] if p["type"] == "cli"]
        self.assertEqual([(p["cwd"], p["environment"], p["hostLabel"], p["name"]) for p in derived],
                         [(work, "cli|local", "此电脑", "work")])
        key = derived[0]["key"]
        self.assertRegex(key, r"^cli\|local\|[0-9a-f]{20}$")

        request = {"project": key, "title": "  From the phone  ", "id": str(uuid.uuid4()), "kind": "cli"}
        status, body = g.post("/api/sessions", request)
        self.assertEqual(status, 200, body)
        created = body["id"]
        self.assertEqual(body, {"id": created, "host": "local", "opened": False, "message": CREATED})
        starts = [params for method, params in daemon.requests if method == "thread/start"]
        self.assertEqual(starts, [{"cwd": work, "ephemeral": False, "threadSource": "cli"}])
        self.assertIn(("thread/name/set", {"threadId": created, "name": "From the phone"}), daemon.requests)
        entry = self.ledger(g)[request["id"]]
        self.assertEqual((entry["kind"], entry["started"], entry["id"], entry["cwd"]), ("cli", True, created, work))
        self.assertEqual(tuple(g.post("/api/sessions", request)), (200, body))
        self.assertEqual([m for m, _ in daemon.requests].count("thread/start"), 1)
        status, other = g.post("/api/sessions", dict(request, title="Another"))
        self.assertEqual((status, other["error"]), (400, "同一创建请求不能用于不同内容"))

        # Already live in the CLI runtime: the first message runs there without a resume.
        status, view = g.get("/api/sessions/%s" % created)
        self.assertEqual(status, 200, view)
        self.assertTrue(view["connected"], view)
        self.assertEqual((view["access"]["source"], view["access"]["runtime"]), ("cli", "cli"))
        status, sent = g.post("/api/sessions/%s/send" % created, {"text": "list the files", "id": str(uuid.uuid4())})
        self.assertEqual((status, sent.get("status")), (200, "accepted"), sent)
        reply = "Continued from the phone: list the files"
        self.assertTrue(wait_for(lambda: reply in texts(g.get("/api/sessions/%s" % created).json)))
        self.assertNotIn("thread/resume", daemon.methods())

        # Saved as a terminal chat: listed as such, and its directory stays one CLI project.
        status, chats = g.get("/api/sessions")
        row = next(r for r in chats["sessions"] if r["id"] == created)
        self.assertEqual((row["access"]["source"], row["title"]), ("cli", "From the phone"))
        status, listed = g.get("/api/projects")
        self.assertEqual([p["key"] for p in listed["projects"] if p["type"] == "cli"], [key])

        # What only the terminal can do is refused before anything is sent.
        for path, payload in (("rename", {"title": "New name"}),
                              ("message-action", {"action": "fork", "id": str(uuid.uuid4()), "key": "k", "version": "v"})):
            with self.subTest(path=path):
                status, refused = g.post("/api/sessions/%s/%s" % (CLI, path), payload)
                self.assertEqual((status, refused.get("error")), (400, "此功能请在原 CLI 中操作。"))

    def test_failures_before_and_after_the_daemon_starts_the_chat(self):
        g, work = self.cli_gateway(env={"PELORIN_RUNTIME_TIMEOUT_MS": "1500"})
        g.start()
        status, body = g.post("/api/projects", {"host": "local", "path": os.path.join(work, "sub"),
                                                "createDirectory": True, "kind": "cli"})
        self.assertEqual(status, 200, body)
        project = body["project"]
        self.assertEqual((project["type"], project["environment"]), ("cli", "cli|local"))
        self.assertTrue(project["key"].startswith("cli|local|directory:"), project)
        request = {"project": project["key"], "title": "Sub", "id": str(uuid.uuid4()), "kind": "cli"}

        # No daemon and no installed package: nothing was asked, nothing is kept.
        status, body = g.post("/api/sessions", request)
        self.assertEqual((status, body.get("code")), (409, "desktop_unavailable"), body)
        self.assertIn("尚未创建聊天", body["error"])
        self.assertEqual(self.ledger(g), {})

        # The daemon made the chat but its answer was lost: uncertain, and never asked again.
        daemon = self.daemon(g)
        daemon.lose = {"thread/start"}
        status, body = g.post("/api/sessions", request)
        self.assertEqual((status, body["error"]), (409, "CLI 聊天可能已创建，请先刷新聊天列表核对；不会重复创建"))
        entry = self.ledger(g)[request["id"]]
        self.assertTrue(entry["started"])
        self.assertNotIn("id", entry)
        daemon.lose = set()
        status, body = g.post("/api/sessions", request)
        self.assertEqual((status, body["error"]),
                         (409, "上次创建结果尚不确定，请先刷新聊天列表并检查电脑 App，避免重复创建"))
        self.assertEqual(daemon.methods().count("thread/start"), 1)


if __name__ == "__main__":
    unittest.main()
