"""A chat's workspace through the phone's routes, against the real binary: the chat's project
directory (its cwd) listed, previewed, downloaded by ranges and as a ZIP, uploaded into, its git
repository staged and committed, and project files referenced by a message."""

import io
import json
import os
import subprocess
import urllib.parse
import zipfile

from chat_fixture import ChatTestCase, home_spec, live_state, live_turn

THREAD = "00000000-0000-4000-8000-000000000001"
BASE = "/api/sessions/" + THREAD + "/workspace"


def git(project, *args):
    return subprocess.run(["git", *args], cwd=project, check=True, capture_output=True, text=True).stdout.strip()


class Workspace(ChatTestCase):
    def setUp(self):
        super().setUp()
        self.project = os.path.join(self.tmp, "project ü")
        os.makedirs(os.path.join(self.project, "docs"))
        with open(os.path.join(self.project, "docs", "read me.md"), "w", encoding="utf-8") as f:
            f.write("# hello\n")
        with open(os.path.join(self.project, "data.bin"), "wb") as f:
            f.write(bytes(range(256)) * 4)
        os.symlink("/etc", os.path.join(self.project, "etc link"))
        git(self.project, "init", "-q", "-b", "main")
        git(self.project, "config", "user.name", "Phone")
        git(self.project, "config", "user.email", "phone@example.invalid")
        git(self.project, "add", "-A")
        git(self.project, "commit", "-q", "-m", "first")
        state = live_state(THREAD, [live_turn("t0")])
        state["cwd"] = self.project
        spec = home_spec(1)
        spec["states"][0]["threads"][0]["cwd"] = self.project
        self.g = self.start_chats(chats=1, live=[0], states={THREAD: state}, spec=spec)

    def url(self, op="", **query):
        path = BASE + ("/" + op if op else "")
        return path + ("?" + urllib.parse.urlencode(query) if query else "")

    def test_listing_previews_and_path_rules(self):
        status, body = self.g.get(self.url())
        self.assertEqual(status, 200, body)
        self.assertEqual(body["project"], "project ü")
        kinds = {row["name"]: row["kind"] for row in body["entries"]}
        self.assertEqual(kinds, {"docs": "directory", "data.bin": "file", "etc link": "blocked"})
        self.assertIsNone(body["nextOffset"])

        status, body = self.g.get(self.url("preview", path="docs/read me.md"))
        self.assertEqual((status, body["kind"], body["text"]), (200, "text", "# hello\n"))
        status, body = self.g.get(self.url("preview", path="../outside"))
        self.assertEqual((status, body), (403, {"error": "只能访问当前项目内的文件"}))
        status, body = self.g.get(self.url("", path="etc link"))
        self.assertEqual((status, body), (403, {"error": "暂不支持通过符号链接访问文件"}))
        status, body = self.g.get(self.url("preview", path="a:b"))
        self.assertEqual((status, body), (400, {"error": "文件路径无效"}))
        status, body = self.g.post(self.url("preview", path="docs/read me.md"), {})
        self.assertEqual((status, body), (405, {"error": "不支持此文件操作"}))

    def test_downloads_by_range_and_folders_as_zip(self):
        content = bytes(range(256)) * 4
        response = self.g.get(self.url("download", path="data.bin"), extra=[("Range", "bytes=-24")])
        self.assertEqual(response.status, 206)
        self.assertEqual(response.raw, content[-24:])
        self.assertEqual(response.headers["content-range"], "bytes 1000-1023/1024")
        self.assertEqual(response.headers["content-disposition"], "attachment; filename*=UTF-8''data.bin")
        etag = response.headers["etag"]

        resumed = self.g.get(self.url("download", path="data.bin"), extra=[("Range", "bytes=10-19"), ("If-Range", etag)])
        self.assertEqual((resumed.status, resumed.raw), (206, content[10:20]))
        stale = self.g.get(self.url("download", path="data.bin"), extra=[("Range", "bytes=10-19"), ("If-Range", '"x"')])
        self.assertEqual((stale.status, stale.raw), (200, content))
        unsatisfiable = self.g.get(self.url("download", path="data.bin"), extra=[("Range", "bytes=-0")])
        self.assertEqual((unsatisfiable.status, unsatisfiable.headers["content-range"]), (416, "bytes */1024"))

        status, body = self.g.get(self.url("download", path="data.bin", info="1"))
        self.assertEqual((status, body["size"], body["locatable"], body["clickDownloadMiB"]), (200, 1024, True, 20))

        archive = self.g.get(self.url("download", path="docs", explicit="1", archive="1"))
        self.assertEqual(archive.status, 200)
        self.assertEqual(archive.headers["content-disposition"], "attachment; filename*=UTF-8''docs.zip")
        with zipfile.ZipFile(io.BytesIO(archive.raw)) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.namelist(), ["docs/", "docs/read me.md"])
        status, body = self.g.get(self.url("download", path="data.bin", preview="2"))
        self.assertEqual((status, body), (400, {"error": "无效 PDF 预览下载参数"}))

    def test_uploads_never_overwrite(self):
        target = self.url("upload", path="docs/new.txt")
        status, body = self.g.post(target, raw=b"fresh", content_type="application/octet-stream")
        self.assertEqual((status, body), (200, {"name": "new.txt", "path": "docs/new.txt", "size": 5, "existing": False}))
        status, body = self.g.post(target, raw=b"fresh", content_type="application/octet-stream")
        self.assertEqual((status, body["existing"]), (200, True))
        status, body = self.g.post(target, raw=b"other", content_type="application/octet-stream")
        self.assertEqual((status, body), (400, {"error": "同名文件已存在，请修改上传文件名"}))
        status, body = self.g.post(self.url("upload", path="empty.txt"), raw=b"", content_type="application/octet-stream")
        self.assertEqual((status, body["size"]), (200, 0))
        status, body = self.g.post(self.url("upload", path=".GIT/hooks/pre-commit"), raw=b"x",
                                   content_type="application/octet-stream")
        self.assertEqual((status, body), (403, {"error": "请选择项目内的普通文件位置"}))
        status, body = self.g.get(target)
        self.assertEqual((status, body), (405, {"error": "请使用上传操作"}))
        with open(os.path.join(self.project, "docs", "new.txt"), "rb") as f:
            self.assertEqual(f.read(), b"fresh")

    def test_stage_and_commit_reach_the_real_repository(self):
        with open(os.path.join(self.project, "docs", "read me.md"), "a", encoding="utf-8") as f:
            f.write("more\n")
        status, state = self.g.get(self.url("git-status"))
        self.assertEqual((status, state["branch"], [e["path"] for e in state["entries"]]), (200, "main", ["docs/read me.md"]))
        status, diff = self.g.get(self.url("git-diff", path="docs/read me.md"))
        self.assertEqual(diff["diff"], "--- docs/read me.md\n+++ docs/read me.md\n@@ -1 +1,2 @@\n # hello\n+more\n")

        status, body = self.g.post(self.url("git-action"), {"action": "stage", "path": "docs/read me.md",
                                                            "version": "stale"})
        self.assertEqual((status, body), (400, {"error": "仓库已发生变化，请刷新并核对后重新操作"}))
        status, body = self.g.post(self.url("git-action"), {"action": "stage", "path": "docs/read me.md",
                                                            "version": state["version"], "extra": 1})
        self.assertEqual((status, body), (400, {"error": "Git 操作请求无效"}))
        status, body = self.g.post(self.url("git-action"), {"action": "stage", "path": "docs/read me.md",
                                                            "version": state["version"]})
        self.assertEqual((status, body["outcome"]), (200, "success"), body)
        status, body = self.g.post(self.url("git-action"), {"action": "commit", "message": "From the phone",
                                                            "version": body["state"]["version"]})
        self.assertEqual((status, body["outcome"], body["message"]), (200, "success", "已提交到本地分支"), body)
        self.assertEqual(git(self.project, "log", "-1", "--format=%s"), "From the phone")
        self.assertEqual(git(self.project, "status", "--porcelain"), "")
        status, history = self.g.get(self.url("git-history", limit="5"))
        self.assertEqual([c["subject"] for c in history["commits"]], ["From the phone", "first"])
        status, body = self.g.get(self.url("git-action"))
        self.assertEqual((status, body), (405, {"error": "Git 操作需要 POST 请求"}))

    def test_messages_carry_project_file_references(self):
        absolute = os.path.join(os.path.realpath(self.project), "docs", "read me.md")
        send = "/api/sessions/" + THREAD + "/send"
        refs = [{"path": "docs/read me.md", "absolutePath": absolute}]
        status, body = self.g.post(send, {"text": "", "id": "5ab00000-0000-4000-8000-000000000001", "references": refs})
        self.assertEqual((status, body["status"]), (200, "accepted"), body)
        turn_start = self.g.desktop.frames("thread-follower-start-turn")[0]["frame"]["params"]["turnStart"]
        self.assertIn("## read me.md: " + absolute, turn_start["request"]["input"][0]["text"])
        context = turn_start["context"]
        self.assertEqual(context["fileAttachments"], [{"path": absolute, "label": "read me.md"}])
        self.assertEqual(context["attachments"], [{"path": absolute, "fsPath": absolute, "label": "read me.md"}])
        self.assertEqual(context["localTurnMetadata"], {"fileAttachmentCount": 1})
        self.assertEqual(context["commentAttachments"], [])
        moved = [{"path": "docs/read me.md", "absolutePath": "/elsewhere/read me.md"}]
        status, body = self.g.post(send, {"text": "hi", "id": "5ab00000-0000-4000-8000-000000000002", "references": moved})
        self.assertEqual((status, body), (400, {"error": "项目目录已变化，请重新选择引用文件"}))
