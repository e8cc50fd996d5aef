"""A gateway with chats: a Codex home from the home builder, the fake desktop owning chosen chats
in-process, and the real gateway on that home, logged in. Shared by the integration tests of the
chat routes, live updates and the actions that drive a chat.

    with ChatGateway(tmp, chats=3, live=[0]) as g:       # chat 0 is open on the desktop
        status, body = g.get("/api/sessions")
        status, body = g.post(f"/api/sessions/{g.ids[0]}/send", {"text": "hi", "id": "..."})
        with g.sse(f"/api/sessions/{g.ids[0]}/events") as stream:
            event = stream.next_event()                  # {"event": "state", "id": "3", "data": {...}}
        g.desktop.send_patches(g.ids[0], [{"op": "replace", "path": "/title", "value": "x"}])

`ChatTestCase` gives each test a temporary directory and stops what `start_chats` started.
"""

import contextlib
import json
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

import codex_home  # noqa: E402
from fake_desktop import FakeDesktop  # noqa: E402
from gateway_fixture import Gateway  # noqa: E402

BASE_MS = 1_700_000_000_000


def tid(n):
    """Thread ids that read well in failures: 00000000-0000-4000-8000-0000000000NN."""
    return "00000000-0000-4000-8000-%012d" % n


def live_turn(turn_id, status="completed", question=None, answer=None):
    return {"turnId": turn_id, "status": status, "items": [
        {"type": "userMessage", "id": "u-" + turn_id,
         "content": [{"type": "text", "text": question or "question " + turn_id}]},
        {"type": "agentMessage", "id": "a-" + turn_id, "text": answer or "answer " + turn_id}]}


def live_state(thread_id, turns=None, status="idle", title="Live chat"):
    """A desktop conversation state as the owner streams it."""
    return {"id": thread_id, "title": title, "cwd": "/work", "modelProvider": "openai",
            "threadRuntimeStatus": {"type": status}, "turns": list(turns or []), "requests": []}


def home_spec(count, turns=2, first=1):
    """Saved desktop chats tid(first)..tid(first+count-1), newest first; each has `turns` turns in
    its rollout (only the first 20 chats get a rollout file of their own when count is large)."""
    threads, rollouts = [], []
    for i in range(count):
        n = first + i
        thread_id = tid(n)
        rollout = "sessions/chat-%d.jsonl" % n
        updated = BASE_MS - i * 1000
        threads.append({"id": thread_id, "name": "Chat %d" % n, "cwd": "/work/p%d" % (n % 7),
                        "updated_at": updated // 1000, "updated_at_ms": updated,
                        "model_provider": "openai", "originator": "Codex Desktop", "source": "vscode",
                        "archived": 0, "rollout": rollout})
        if i < 20 or count <= 50:
            records = [codex_home.session_meta(thread_id)]
            for t in range(turns):
                records += codex_home.simple_turn("t%d" % t, "q%d of %d" % (t, n), "a%d of %d" % (t, n))
            rollouts.append({"path": rollout, "records": records})
    return {"states": [{"threads": threads}], "rollouts": rollouts}


class Response:
    def __init__(self, status, headers, raw):
        self.status, self.headers, self.raw = status, headers, raw

    @property
    def json(self):
        return json.loads(self.raw)

    def __iter__(self):  # status, body = g.get(...)
        yield self.status
        try:
            yield json.loads(self.raw)
        except ValueError:
            yield self.raw


class SseStream:
    """A raw socket reading a server-sent event stream. next_event() returns a dict with `event`
    (None for a comment), `id`, `data` (parsed JSON when it parses) and `comment`; None when the
    server has closed the stream."""

    def __init__(self, sock, head, rest):
        self.sock = sock
        self.head = head
        self.buffer = rest
        self.closed = False
        lines = head.split("\r\n")
        self.status = int(lines[0].split(" ")[1])
        self.headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                self.headers[name.strip().lower()] = value.strip()

    def next_event(self, timeout=20):
        deadline = time.monotonic() + timeout
        while b"\n\n" not in self.buffer:
            if self.closed:
                return None
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no event within %.1f s" % timeout)
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise TimeoutError("no event within %.1f s" % timeout) from None
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
                if not self.buffer:
                    return None
                break
            self.buffer += chunk
        block, _, self.buffer = self.buffer.partition(b"\n\n")
        event = {"event": None, "id": None, "data": None, "comment": None, "raw": block}
        for line in block.decode("utf-8").split("\n"):
            if line.startswith(":"):
                event["comment"] = line[1:].strip()
            elif line.startswith("event: "):
                event["event"] = line[7:]
            elif line.startswith("id: "):
                event["id"] = line[4:]
            elif line.startswith("data: "):
                text = line[6:]
                try:
                    event["data"] = json.loads(text)
                except ValueError:
                    event["data"] = text
        return event

    def wait_closed(self, timeout=5):
        """True when the server closes the stream within `timeout` (events still unread are
        dropped)."""
        deadline = time.monotonic() + timeout
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
            self.buffer += chunk
        return True

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ChatGateway:
    """The fake desktop and the real gateway on one Codex home, logged in.

    chats: how many saved chats the home has (ids tid(1)..tid(chats), in `ids`);
    live: indexes into `ids` whose conversations the fake desktop owns (their states in
          `states`, built with live_state unless `states` names them);
    spec: a home builder spec used instead of the generated one;
    args: further gateway arguments ("--no-auth", …); env: extra environment variables;
    login: log in at start (with the first-login password, or without one when passwordless)."""

    def __init__(self, tmp, chats=3, live=(), states=None, spec=None, args=(), env=None, login=True,
                 turns=2, desktop=True):
        self.tmp = tmp
        self.home = os.path.join(tmp, "codex home")
        self.data_dir = os.path.join(tmp, "gateway data")
        codex_home.build(spec if spec is not None else home_spec(chats, turns), self.home)
        self.ids = [tid(i + 1) for i in range(chats)]
        conversations = {}
        for index in live:
            thread_id = self.ids[index]
            state = (states or {}).get(thread_id) or live_state(thread_id, [live_turn("t0"), live_turn("t1")])
            conversations[thread_id] = {"state": state}
        self.desktop = FakeDesktop(self.home, {"conversations": conversations}) if desktop else None
        self.gateway = Gateway(self.data_dir, args=("--codex-home", self.home, *args))
        # The gateway may ask the system to open a chat in the desktop App: a stub opener on the
        # PATH records the links instead, so a test never opens anything.
        stubs = os.path.join(tmp, "bin")
        os.makedirs(stubs, exist_ok=True)
        self.opened = os.path.join(tmp, "opened-links.txt")
        with open(os.path.join(stubs, "xdg-open"), "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened.replace('"', '\\"'))
        os.chmod(os.path.join(stubs, "xdg-open"), 0o755)
        self.env = dict(os.environ, **(env or {}))
        self.env["PATH"] = stubs + os.pathsep + self.env.get("PATH", "")
        self.login_on_start = login
        self.cookie = None
        self.csrf = None
        self.passwordless = "--no-auth" in args

    # -- lifecycle -------------------------------------------------------------------------------

    def start(self):
        if self.desktop:
            self.desktop.start()
        self.gateway.start(env=self.env)
        if self.login_on_start:
            self.login()
        return self

    def stop(self):
        status = None
        with contextlib.suppress(Exception):
            status = self.gateway.stop()
        if self.desktop:
            with contextlib.suppress(Exception):
                self.desktop.stop()
        return status

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self.gateway.port

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.port

    def password(self):
        with open(os.path.join(self.data_dir, "首次登录.txt"), encoding="utf-8") as f:
            line = next(l for l in f.read().split("\n") if l.startswith("密码："))
        return line[len("密码："):]

    def login(self):
        """Logs in (a new login session: new cookie and CSRF token) and returns (cookie, csrf)."""
        username, password = ("", "") if self.passwordless else ("admin", self.password())
        body = json.dumps({"username": username, "password": password}).encode()
        status, headers, data, conn = self.gateway.request(
            "POST", "/api/login", [("Origin", self.origin), ("Content-Type", "application/json")], body=body)
        conn.close()
        if status != 200:
            raise AssertionError("login failed: %d %s" % (status, data))
        self.cookie = headers["set-cookie"].split(";")[0]
        self.csrf = json.loads(data)["csrf"]
        return self.cookie, self.csrf

    # -- requests --------------------------------------------------------------------------------

    def headers(self, write=False, cookie=None, csrf=None, extra=()):
        items = []
        cookie = self.cookie if cookie is None else cookie
        if cookie:
            items.append(("Cookie", cookie))
        if write:
            items.append(("Origin", self.origin))
            items.append(("X-CSRF-Token", self.csrf if csrf is None else csrf))
        items.extend(extra)
        return items

    def request(self, method, path, body=None, headers=None, timeout=30):
        conn = self.gateway.connect(timeout)
        try:
            status, resp_headers, data, _ = self.gateway.request(method, path, headers or [], body=body, conn=conn)
        finally:
            conn.close()
        return Response(status, resp_headers, data)

    def get(self, path, cookie=None, extra=(), timeout=30):
        """GET with the login cookie; a Response (iterates as status, parsed body)."""
        return self.request("GET", path, headers=self.headers(cookie=cookie, extra=extra), timeout=timeout)

    def post(self, path, body=None, cookie=None, csrf=None, extra=(), raw=None, content_type="application/json",
             timeout=30):
        """POST with Origin and the CSRF header; `body` is sent as JSON (or `raw` bytes as they are)."""
        data = raw if raw is not None else json.dumps({} if body is None else body).encode()
        items = self.headers(write=True, cookie=cookie, csrf=csrf, extra=extra)
        if content_type:
            items.append(("Content-Type", content_type))
        return self.request("POST", path, body=data, headers=items, timeout=timeout)

    def sse(self, path, cookie=None, timeout=10):
        """Opens an event stream and reads its response head; returns an SseStream."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout)
        lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % self.port, "Accept: text/event-stream"]
        lines += ["%s: %s" % item for item in self.headers(cookie=cookie)]
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        return SseStream(sock, head.decode("latin-1"), rest)

    # -- waiting -----------------------------------------------------------------------------------

    def wait_connected(self, thread_id, timeout=10):
        """Waits until the gateway follows `thread_id` on the fake desktop."""
        if not self.desktop.wait(lambda: bool(self.desktop.conversations[thread_id].followers), timeout):
            raise AssertionError("the gateway does not follow " + thread_id)


class ChatTestCase(unittest.TestCase):
    """A temporary directory per test; start_chats() starts a ChatGateway stopped at the end."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pelorin chats #")
        self.started = []

    def tearDown(self):
        for g in self.started:
            g.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_chats(self, **kwargs):
        folder = os.path.join(self.tmp, "g%d" % len(self.started))
        os.makedirs(folder)
        g = ChatGateway(folder, **kwargs)
        self.started.append(g)
        return g.start()
