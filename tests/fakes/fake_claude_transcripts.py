"""Writes saved Claude Code transcripts the way the CLI leaves them, for tests and the demo.

  python3 fake_claude_transcripts.py CONFIG_DIR SPEC_JSON

SPEC_JSON: {"session": uuid, "cwd": dir, "turns": n (default 2), "mode": permission mode or null,
"model": name, "title": first prompt, "sidechain": bool, "image": bool, "tool": bool}.
Prints the transcript's path.
"""
import base64
import json
import os
import re
import sys


def new_uuid():
    """A random (version 4) UUID; the uuid module is slow to import."""
    b = bytearray(os.urandom(16))
    b[6] = (b[6] & 0x0F) | 0x40
    b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex()
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"

PNG = base64.b64encode(bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6300010000050001")).decode()


def transcript(spec):
    session = spec["session"]
    cwd = spec.get("cwd", "/tmp")
    model = spec.get("model", "claude-sonnet-4-5")
    mode = spec.get("mode", "default")
    events, parent = [], None

    def add(event):
        nonlocal parent
        event.setdefault("uuid", new_uuid())
        event.update(parentUuid=parent, sessionId=session, timestamp="2026-12-01T10:00:00Z")
        parent = event["uuid"]
        events.append(event)

    if spec.get("sidechain"):
        add({"type": "user", "isSidechain": True, "cwd": cwd,
             "message": {"role": "user", "content": "sub-agent warm-up"}})
    for turn in range(int(spec.get("turns", 2))):
        prompt = spec.get("title", "修复登录页的样式问题") if turn == 0 else f"第 {turn + 1} 步"
        user = {"type": "user", "cwd": cwd, "message": {"role": "user", "content": prompt}}
        if mode:
            user["permissionMode"] = mode
        if spec.get("image") and turn == 0:
            user["message"]["content"] = [
                {"type": "text", "text": prompt},
                {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": PNG}}]
        add(user)
        content = [{"type": "text", "text": f"好的，第 {turn + 1} 轮已完成。"}]
        if spec.get("tool"):
            content.append({"type": "tool_use", "id": f"toolu_{turn}", "name": "Bash",
                            "input": {"command": "ls", "description": "列出文件"}})
        add({"type": "assistant", "cwd": cwd,
             "message": {"id": f"msg_{os.urandom(16).hex()[:16]}", "role": "assistant", "model": model,
                         "content": content,
                         "usage": {"input_tokens": 1000 + turn, "cache_creation_input_tokens": 10,
                                   "cache_read_input_tokens": 20, "output_tokens": 5}}})
        if spec.get("tool"):
            add({"type": "user", "cwd": cwd, "message": {"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": f"toolu_{turn}", "content": "a.txt\nb.txt"}]}})
        add({"type": "result", "subtype": "success", "is_error": False, "num_turns": 1,
             "modelUsage": {model: {"contextWindow": 200000}}})
    return events


def write(config_dir, spec):
    folder = os.path.join(config_dir, "projects", re.sub(r"[^A-Za-z0-9]", "-", spec.get("cwd", "/tmp")))
    os.makedirs(folder, exist_ok=True)
    # The CLI keeps its live-session registry beside the transcripts.
    os.makedirs(os.path.join(config_dir, "sessions"), exist_ok=True)
    path = os.path.join(folder, spec["session"] + ".jsonl")
    with open(path, "w", encoding="utf-8") as f:
        for event in transcript(spec):
            f.write(json.dumps(event, ensure_ascii=False) + "\n")
    return path


if __name__ == "__main__":
    print(write(sys.argv[1], json.loads(sys.argv[2])))


# The image of an "image" transcript is a whole 1×1 picture, so a page that shows it can draw it.
PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg=="
