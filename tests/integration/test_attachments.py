"""Attachments end to end against the real binary and the fake desktop: uploads with thumbnails
and previews, a message carrying an image and a document reaching the desktop as one start-turn,
the chat's referenced files and their downloads, tool output images and their previews, and the
download policy."""

import base64
import hashlib
import os
import time
import unittest

from chat_fixture import ChatTestCase, live_state, live_turn

START_TURN = "thread-follower-start-turn"
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + b"\x00" * 16
WEBP = b"RIFF\x10\x00\x00\x00WEBPVP8 " + b"\x00" * 8


def uid(n):
    return "a7000000-0000-4000-8000-%012d" % n


class Attachments(ChatTestCase):
    def start_chat(self, items=(), second=False):
        self.project = os.path.join(self.tmp, "project")
        os.makedirs(self.project, exist_ok=True)
        self.thread = "00000000-0000-4000-8000-000000000001"
        turn = live_turn("t0")
        turn["items"] += list(items)
        state = live_state(self.thread, [turn])
        state["cwd"] = self.project
        states = {self.thread: state}
        live = [0]
        if second:
            other = "00000000-0000-4000-8000-000000000002"
            states[other] = dict(live_state(other, [live_turn("t0")]), cwd=self.project)
            live = [0, 1]
        g = self.start_chats(chats=2, live=live, states=states)
        self.base = "/api/sessions/" + self.thread
        for index in live:
            g.get("/api/sessions/" + g.ids[index])
            g.wait_connected(g.ids[index])
        return g

    def live_view(self, g):
        """The chat's view once it shows the desktop's live state."""
        deadline = time.monotonic() + 10
        while True:
            status, view = g.get(self.base)
            if status == 200 and view.get("connected"):
                return view
            if time.monotonic() > deadline:
                raise AssertionError("the chat's view never became live: %r" % view)
            time.sleep(0.05)

    def upload(self, g, upload_id, name, data):
        return g.post(self.base + "/uploads?id=%s&name=%s" % (upload_id, name), raw=data,
                      content_type="application/octet-stream")

    def test_a_message_with_an_image_and_a_document_starts_one_turn(self):
        g = self.start_chat()
        status, body = self.upload(g, uid(1), "shot.png", PNG)
        self.assertEqual((status, body["image"], body["size"]), (200, "image/png", len(PNG)), body)
        self.assertEqual(tuple(self.upload(g, uid(1), "shot.png", PNG)), (200, body))
        status, body = self.upload(g, uid(2), "notes.txt", b"hello\n")
        self.assertEqual((status, body["image"]), (200, None))
        self.assertEqual(tuple(self.upload(g, uid(3), "empty.txt", b"")), (400, {"error": "每个附件需为 1 字节至 20 MB"}))

        # The thumbnail made on the phone is what previews serve, with a validator.
        status, body = g.post(self.base + "/uploads/%s/thumb?width=4&height=3" % uid(1), raw=WEBP,
                              content_type="image/webp")
        self.assertEqual((status, body["thumb"]), (200, "thumb.webp"), body)
        status, body = g.post(self.base + "/uploads/%s/thumb?width=4&height=3" % uid(1), raw=b"GIF89a....",
                              content_type="image/gif")
        self.assertEqual((status, body), (400, {"error": "缩略图格式无效"}))
        preview = g.get(self.base + "/uploads/%s/preview" % uid(1))
        self.assertEqual((preview.status, preview.raw, preview.headers.get("x-preview-variant")), (200, WEBP, "thumb"))
        etag = preview.headers.get("etag")
        self.assertEqual(etag, '"%s"' % hashlib.sha256(WEBP).hexdigest())
        self.assertEqual(g.get(self.base + "/uploads/%s/preview" % uid(1), extra=[("If-None-Match", etag)]).status, 304)
        original = g.get(self.base + "/uploads/%s/preview?variant=original" % uid(1))
        self.assertEqual((original.status, original.raw), (200, PNG))
        self.assertEqual(g.get(self.base + "/uploads/%s/preview" % uid(2)).status, 404)

        status, body = g.post(self.base + "/send", {"text": "see this", "id": uid(10), "attachments": [uid(1), uid(2)]})
        self.assertEqual((status, body["status"]), (200, "accepted"), body)
        status, body = g.post(self.base + "/send", {"text": "see this", "id": uid(10), "attachments": [uid(1), uid(2)]})
        self.assertEqual(body.get("duplicate"), True)
        frames = g.desktop.frames(START_TURN)
        self.assertEqual(len(frames), 1)
        turn_start = frames[0]["frame"]["params"]["turnStart"]
        request, context = turn_start["request"], turn_start["context"]
        image_path = [i["path"] for i in request["input"] if i["type"] == "localImage"]
        self.assertEqual(len(image_path), 1)
        with open(image_path[0], "rb") as f:
            self.assertEqual(f.read(), PNG)
        self.assertIn("notes.txt", request["input"][0]["text"])
        self.assertNotIn("shot.png", request["input"][0]["text"])
        self.assertEqual([a.get("isImageAttachment", False) for a in context["attachments"]], [True, False])
        self.assertEqual(context["localTurnMetadata"], {"fileAttachmentCount": 1})
        self.assertEqual([f["label"] for f in context["fileAttachments"]], ["shot.png", "notes.txt"])

        status, body = g.post(self.base + "/send", {"text": "x", "id": uid(11), "attachments": [uid(9)]})
        self.assertEqual((status, body["error"]), (400, "附件已不可用，请重新上传"))
        eleven = [uid(20 + i) for i in range(11)]
        status, body = g.post(self.base + "/send", {"text": "x", "id": uid(12), "attachments": eleven})
        self.assertEqual((status, body["error"]), (400, "每条消息最多添加 10 个不同附件"))

    def test_referenced_files_are_listed_and_downloaded(self):
        outside = os.path.join(self.tmp, "outside.txt")
        with open(outside, "w") as f:
            f.write("private\n")
        g_items = [{"type": "agentMessage", "id": "a-files",
                    "text": "Report: [r](report.md:3) and chart ![c](chart.png), not [o](%s)" % outside}]
        os.makedirs(os.path.join(self.tmp, "project"), exist_ok=True)
        with open(os.path.join(self.tmp, "project", "report.md"), "w") as f:
            f.write("# Report\n")
        with open(os.path.join(self.tmp, "project", "chart.png"), "wb") as f:
            f.write(PNG)
        g = self.start_chat(g_items)
        view = self.live_view(g)
        files = {f["name"]: f for f in view["files"]}
        self.assertEqual(set(files), {"report.md", "chart.png"})
        self.assertEqual(files["report.md"]["reference"], "report.md:3")

        download = g.get(self.base + "/files/" + files["report.md"]["id"])
        self.assertEqual((download.status, download.raw), (200, b"# Report\n"))
        self.assertIn("attachment", download.headers.get("content-disposition"))
        image = g.get(self.base + "/files/" + files["chart.png"]["id"])
        self.assertEqual((image.status, image.headers.get("content-type")), (200, "image/png"))
        status, info = g.get(self.base + "/files/%s?info=1" % files["report.md"]["id"])
        self.assertEqual((status, info["path"], info["locatable"], info["clickDownloadMiB"]), (200, "report.md", True, 20))
        missing = hashlib.sha256(outside.encode()).hexdigest()
        self.assertEqual(tuple(g.get(self.base + "/files/" + missing)), (404, {"error": "找不到这个会话"}))

        # The file swapped for a link after the grant is not followed.
        target = os.path.join(self.tmp, "project", "report.md")
        os.remove(target)
        os.symlink(outside, target)
        self.assertEqual(g.get(self.base + "/files/" + files["report.md"]["id"]).status, 404)

    def test_tool_images_show_in_the_timeline_and_only_their_chat_previews_them(self):
        tool = {"type": "mcpToolCall", "id": "tool-1", "server": "shots", "tool": "capture", "status": "completed",
                "arguments": {}, "result": {"content": [{"type": "image", "mimeType": "image/png",
                                                          "data": base64.b64encode(PNG).decode()}]}}
        g = self.start_chat([tool], second=True)
        image_id = hashlib.sha256(PNG).hexdigest()
        view = self.live_view(g)
        attachments = [a for t in view["turns"] for m in t["messages"] for a in m.get("attachments", [])]
        self.assertEqual(attachments, [{"type": "toolImage", "desktopId": image_id, "mime": "image/png",
                                        "name": "Image 1.png"}])
        self.assertNotIn(base64.b64encode(PNG).decode(), g.get(self.base).raw.decode())
        status, page = g.get(self.base + "/timeline")
        rows = [a for r in page["rows"] for a in r.get("attachments", [])]
        self.assertIn({"type": "toolImage", "name": "Image 1.png", "desktopId": image_id}, rows)

        preview = g.get(self.base + "/desktop-images/" + image_id)
        self.assertEqual((preview.status, preview.raw), (200, PNG))
        self.assertIn("immutable", preview.headers.get("cache-control"))
        other = "/api/sessions/00000000-0000-4000-8000-000000000002/desktop-images/" + image_id
        self.assertEqual(tuple(g.get(other)), (404, {"error": "找不到这个会话"}))

    def test_download_policy(self):
        g = self.start_chat()
        self.assertEqual(tuple(g.get("/api/file-transfer")), (200, {"clickDownloadMiB": 20}))
        self.assertEqual(tuple(g.post("/api/file-transfer", {"clickDownloadMiB": 64})), (200, {"clickDownloadMiB": 64}))
        self.assertEqual(tuple(g.post("/api/file-transfer", {"clickDownloadMiB": 0})),
                         (400, {"error": "下载阈值须为 1–1048576 MiB 的整数"}))
        self.assertEqual(g.get("/api/file-transfer").json, {"clickDownloadMiB": 64})


if __name__ == "__main__":
    unittest.main()
