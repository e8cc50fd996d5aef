"""A chat's model and skill catalog through the phone's route, against the real binary with the
fake `codex` runtime on the PATH and the fake desktop: the lists, their durable cache (a second
read starts no runtime), the route's shape checks, and selected skills sent with a message."""

import json
import os
import sys
import urllib.parse

from chat_fixture import ChatTestCase, home_spec, live_state, live_turn

THREAD = "00000000-0000-4000-8000-000000000001"
BASE = "/api/sessions/" + THREAD
START_TURN = "thread-follower-start-turn"
SETTINGS = "thread-follower-update-thread-settings"
FAKE_CODEX = os.path.join(os.environ.get("PELORIN_SOURCE_ROOT", os.path.join(os.path.dirname(__file__), "..", "..")),
                          "tests", "fakes", "fake_codex.py")


class Catalog(ChatTestCase):
    def setUp(self):
        super().setUp()
        self.project = os.path.join(self.tmp, "project")
        os.makedirs(os.path.join(self.project, "skills", "review"))
        with open(os.path.join(self.project, "skills", "review", "SKILL.md"), "w", encoding="utf-8") as f:
            f.write("# review\n")
        bin_dir = os.path.join(self.tmp, "runtime-bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "codex"), "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nexec '%s' '%s' \"$@\"\n" % (sys.executable, os.path.abspath(FAKE_CODEX)))
        os.chmod(os.path.join(bin_dir, "codex"), 0o755)
        self.scenario = os.path.join(self.tmp, "scenario.json")
        self.log = os.path.join(self.tmp, "codex-events.jsonl")
        with open(self.scenario, "w", encoding="utf-8") as f:
            json.dump({
                "config": {"model": "gpt-a", "model_reasoning_effort": "medium"},
                "account": {"type": "chatgpt"},
                "models": [{"id": "gpt-a", "model": "gpt-a", "displayName": "GPT A",
                            "supportedReasoningEfforts": [{"reasoningEffort": "low"}, {"reasoningEffort": "medium"}],
                            "defaultReasoningEffort": "medium", "serviceTiers": [{"id": "fast", "name": "Fast"}]},
                           {"id": "gpt-b", "model": "gpt-b"}],
                "requirements": {},
                "permissionProfiles": [{"id": ":workspace", "allowed": True},
                                       {"id": ":danger-full-access", "allowed": True}],
                "skills": [{"cwd": self.project, "skills": [
                    {"name": "review", "path": "skills/review/SKILL.md", "description": "Reviews code",
                     "scope": "repo", "enabled": True}]}],
            }, f)
        state = live_state(THREAD, [live_turn("t0")])
        state["cwd"] = self.project
        state["latestModel"] = "gpt-a"
        spec = home_spec(1)
        spec["states"][0]["threads"][0]["cwd"] = self.project
        env = {"PATH": bin_dir + os.pathsep + os.environ.get("PATH", ""),
               "FAKE_CODEX_SCENARIO": self.scenario, "FAKE_CODEX_LOG": self.log}
        self.start = lambda *args: self.start_chats(chats=1, live=[0], states={THREAD: state}, spec=spec, env=env,
                                                    args=args)
        self.g = self.start()
        self.home_entries = set(os.listdir(self.g.home))

    def runtimes(self):
        if not os.path.exists(self.log):
            return 0
        with open(self.log, encoding="utf-8") as f:
            return sum(1 for line in f if json.loads(line).get("event") == "start")

    def catalog(self, **query):
        pairs = [(k, v) for k, vs in query.items() for v in (vs if isinstance(vs, list) else [vs])]
        return self.g.get(BASE + "/catalog" + ("?" + urllib.parse.urlencode(pairs) if pairs else ""))

    def test_models_are_listed_once_and_then_served_from_the_store(self):
        status, body = self.catalog(kind="models")
        self.assertEqual(status, 200, body)
        self.assertEqual([m["id"] for m in body["models"]], ["gpt-a", "gpt-b"])
        self.assertEqual(body["models"][0]["efforts"], ["low", "medium"])
        self.assertEqual(body["models"][0]["fastTier"], "fast")
        self.assertEqual((body["modelSource"], body["cache"]["state"]), ("codex", "fresh"))
        self.assertTrue(body["fastMode"]["allowed"])
        started = self.runtimes()
        self.assertEqual(started, 1)
        for _ in range(5):
            status, again = self.catalog(kind="models")
            self.assertEqual((status, again["models"]), (200, body["models"]))
        self.assertEqual(self.runtimes(), started)

        status, both = self.catalog()
        self.assertEqual(status, 200, both)
        self.assertEqual([s["name"] for s in both["skills"]], ["review"])
        # Only the private directory is new in the Codex home.
        self.assertEqual(set(os.listdir(self.g.home)) - self.home_entries, {".vantry"})

    def test_route_checks(self):
        cases = [
            ({"kind": "skills", "offset": "x"}, "Skill 分页参数无效"),
            ({"kind": "skills", "limit": "501"}, "Skill 分页参数无效"),
            ({"kind": "skills", "id": ["s%d" % i for i in range(9)]}, "最多关联 8 个已选 Skill"),
            ({"kind": "other"}, "未知目录类型"),
        ]
        for query, message in cases:
            with self.subTest(query=query):
                status, body = self.catalog(**query)
                self.assertEqual((status, body["error"]), (400, message))
        status, body = self.catalog(kind="skills", id=["a"] * 8, q="REV")
        self.assertEqual((status, body["selectedSkills"], body["total"]), (200, ["a"], 1))

    def test_selected_skills_go_out_with_the_message(self):
        status, body = self.catalog(kind="skills")
        self.assertEqual(status, 200, body)
        skill = body["skills"][0]
        status, answer = self.g.post(BASE + "/send", {"text": "hi", "id": "00000000-0000-4000-8000-0000000000a1",
                                                      "skills": ["unknown"]})
        self.assertEqual((status, answer), (400, {"error": "Skill 不可用，请刷新列表"}))
        self.assertEqual(self.g.desktop.count(START_TURN), 0)

        status, answer = self.g.post(BASE + "/send", {"text": "hi", "id": "00000000-0000-4000-8000-0000000000a2",
                                                      "skills": [skill["id"], skill["id"]]})
        self.assertEqual((status, answer["status"]), (200, "accepted"), answer)
        request = self.g.desktop.frames(START_TURN)[0]["frame"]["params"]["turnStart"]["request"]
        self.assertIn({"type": "skill", "name": "review", "path": skill["path"]}, request["input"])

    def test_model_settings_reach_the_desktop_once_and_are_confirmed(self):
        for model in ["m" * 201, "-gpt"]:
            status, body = self.g.post(BASE + "/settings", {"model": model, "effort": "low"})
            self.assertEqual((status, body["error"]), (400, "模型 ID 格式不正确"))
        status, body = self.g.post(BASE + "/settings", {"model": "gpt-a", "effort": "ultra"})
        self.assertEqual((status, body["error"]), (400, "这个模型不支持所选推理强度"))
        status, body = self.g.post(BASE + "/settings", {"model": "gpt-a", "effort": "low", "fastMode": "yes"})
        self.assertEqual((status, body["error"]), (400, "Fast 模式开关无效"))
        self.assertEqual(self.g.desktop.count(SETTINGS), 0)

        status, body = self.g.post(BASE + "/settings", {"model": "gpt-a", "effort": "low", "fastMode": False})
        self.assertEqual(status, 200, body)
        self.assertEqual(body, {"applied": True, "confirmed": True, "model": "gpt-a", "effort": "low",
                                "serviceTier": "default"})
        frames = self.g.desktop.frames(SETTINGS)
        self.assertEqual(len(frames), 1)
        self.assertEqual(frames[0]["frame"]["params"]["threadSettings"],
                         {"model": "gpt-a", "effort": "low", "serviceTier": "default"})

    def test_presets_and_the_full_access_confirmation(self):
        status, body = self.g.post(BASE + "/permissions", {"preset": "full-access"})
        self.assertEqual((status, body["error"]), (400, "请确认完全访问权限"))
        status, body = self.g.post(BASE + "/permissions", {"preset": "ask", "other": 1})
        self.assertEqual((status, body["error"]), (400, "权限设置无效"))
        self.assertEqual(self.g.desktop.count(SETTINGS), 0)

        if sys.platform.startswith("linux"):
            status, options = self.g.get(BASE + "/permissions")
            self.assertEqual(status, 200, options)
            reasons = {o["preset"]: o["reason"] for o in options["options"]}
            self.assertIsNone(reasons["ask"])
        status, body = self.g.post(BASE + "/permissions", {"preset": "ask"})
        self.assertEqual((status, body), (200, {"applied": True, "confirmed": True, "permissionMode": "ask"}))
        settings = self.g.desktop.frames(SETTINGS)[0]["frame"]["params"]["threadSettings"]
        self.assertEqual(settings, {"permissions": ":workspace", "approvalPolicy": "on-request",
                                    "approvalsReviewer": "user",
                                    "activePermissionProfile": {"id": ":workspace", "extends": None}})

    def test_a_passwordless_gateway_never_grants_full_access(self):
        self.g.stop()
        g = self.start("--no-auth")
        status, body = g.post(BASE + "/permissions", {"preset": "full-access", "confirmed": True})
        self.assertEqual(status, 403, body)
        self.assertEqual(g.desktop.count(SETTINGS), 0)
