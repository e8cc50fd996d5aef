#!/usr/bin/env python3
"""A fake `codex` executable, for tests: the parts of the command line the gateway runs.

    fake_codex.py app-server --listen stdio://     JSON-RPC, one JSON object per line, on stdio
    fake_codex.py app-server proxy --sock PATH     relays stdin/stdout to the daemon's socket
    fake_codex.py app-server daemon start          starts the daemon in the background, prints
                                                   {"status": "started"|"alreadyRunning", "socketPath", "pid"}
    fake_codex.py app-server daemon version        {"status": "running", "version"} (exit 0), or
                                                   {"status": "stopped"} (exit 1)
    fake_codex.py app-server daemon stop           stops a daemon started by `daemon start`
    fake_codex.py app-server daemon run [--sock PATH]
                                                   the daemon itself, in the foreground: a WebSocket
                                                   server (RFC 6455, written here by hand) on a Unix
                                                   socket speaking JSON-RPC

The daemon's socket is `$CODEX_HOME/app-server-control/app-server-control.sock` unless `--sock`
names another; its pid file is `daemon.pid` beside it. Tests may also copy or link this file as
`codex` onto a PATH.

Knobs (environment variables; every one optional):

    FAKE_CODEX_SCENARIO   a JSON file, re-read for every request, holding the data below
    FAKE_CODEX_LOG        a file that gets one JSON line per event: {"event": "start", "argv"},
                          {"event": "request", "method", "id", "params"}, {"event": "pong",
                          "payload"}, {"event": "close", "code"}; tests count runtimes and requests
    FAKE_CODEX_EXIT       exit at once with this status (after logging the start), any command
    FAKE_CODEX_STDERR     text written to standard error before that exit
    FAKE_CODEX_HANG       "1": the stdio app-server and the daemon never answer anything
    FAKE_CODEX_UNSUPPORTED  comma-separated methods answered with error -32601
    FAKE_CODEX_HANDSHAKE  "bad-accept" (101 with a wrong Sec-WebSocket-Accept), "reject"
                          (HTTP 403), or "silent" (never answers the upgrade)
    FAKE_CODEX_MASK_FRAMES  "1": the daemon masks its frames, which a server must never do
    FAKE_CODEX_SCHEMA     "old": `generate-json-schema` describes a runtime without native project
                          association and without the safe fork; "fail": it exits with status 1

Threads written by the stdio app-server (thread/start, thread/fork, thread/name/set,
thread/metadata/update, thread/section/move) are kept in
`$CODEX_HOME/fake-threads.json` and read back by thread/read; project/list lists the desktop's
local projects from `$CODEX_HOME/.codex-global-state.json`; config/batchWrite keeps the values it
writes in `$CODEX_HOME/fake-config.json`, which config/read merges into its `config` (with one
user layer when `includeLayers` is asked).

The scenario (all keys optional):

    {
      "codexHome": "...",                  initialize's codexHome (default: $CODEX_HOME)
      "config": {...},                     config/read's `config`
      "requirements": {...},               configRequirements/read's `requirements`
      "account": {...} | null,             account/read's `account`
      "requiresOpenaiAuth": true,
      "authMethod": "chatgpt",             getAuthStatus's `authMethod`
      "models": [{...}, ...],              model/list rows (paged by `limit` and `cursor`)
      "skills": [{"cwd", "skills": [...], "errors": [...]}, ...],   skills/list `data`
      "permissionProfiles": [...], "experimentalFeatures": [...],
      "loadedThreads": ["id", ...],        thread/loaded/list (paged by `limit` and `cursor`)
      "sections": [{"id", "name"}, ...],   threadSection/list (paged the same way)
      "answers": {"<method>": ANSWER or [ANSWER, ...]}
    }

An ANSWER overrides the default for its method (a list is used in order by the daemon, its last
entry then stays): {"result": {...}}, {"error": {"code", "message"}}, {"hang": true} (never
answered), {"drop": true} (the connection closes instead), {"exit": status} (the process exits),
{"ping": "payload"} (the daemon pings first and answers only once the pong came back),
{"oversize": N} (the daemon sends the header of an N-byte frame and nothing more),
{"notify": [{"method", "params"}, ...]} (notifications sent before the answer),
{"serverRequest": {"id", "method", "params"}} (a request to the client sent before the answer),
{"delay": seconds}.
"""

import base64
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def log(event, **fields):
    path = os.environ.get("FAKE_CODEX_LOG")
    if not path:
        return
    fields["event"] = event
    fields["pid"] = os.getpid()
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(fields, ensure_ascii=False) + "\n")


def scenario():
    path = os.environ.get("FAKE_CODEX_SCENARIO")
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def codex_home():
    return os.environ.get("CODEX_HOME") or os.path.join(os.path.expanduser("~"), ".codex")


def default_socket():
    return os.path.join(codex_home(), "app-server-control", "app-server-control.sock")


def page(items, params):
    start = int(params.get("cursor") or 0)
    limit = int(params.get("limit") or 100)
    chunk = items[start:start + limit]
    following = start + limit
    return chunk, (str(following) if following < len(items) else None)


class Answers:
    """Picks the answer for each request; lists are consumed in order."""

    def __init__(self):
        self.used = {}
        self.lock = threading.Lock()

    def pick(self, data, method):
        unsupported = [m for m in os.environ.get("FAKE_CODEX_UNSUPPORTED", "").split(",") if m]
        if method in unsupported:
            return {"error": {"code": -32601, "message": f"method not found: {method}"}}
        if os.environ.get("FAKE_CODEX_HANG") == "1":
            return {"hang": True}
        answer = data.get("answers", {}).get(method)
        if isinstance(answer, list):
            with self.lock:
                index = self.used.get(method, 0)
                self.used[method] = index + 1
            answer = answer[min(index, len(answer) - 1)] if answer else None
        return answer


def default_result(data, method, params):
    """The built-in answers of the catalog and thread-list methods."""
    if method.startswith("thread/goal/"):
        return goal_result(method, params)
    if method == "initialize":
        return {"codexHome": data.get("codexHome", codex_home()), "userAgent": "fake_codex/0.1",
                "platformOs": sys.platform}
    if method == "config/read":
        return config_read(data, params)
    if method == "config/batchWrite":
        return config_write(params)
    if method in ("thread/start", "thread/fork", "thread/name/set", "thread/read", "thread/metadata/update",
                  "thread/section/move"):
        return thread_write(method, params)
    if method == "threadSection/list":
        chunk, following = page(data.get("sections", []), params)
        return {"data": chunk, "nextCursor": following}
    if method == "project/list":
        chunk, following = page(desktop_projects(), params)
        return {"data": chunk, "nextCursor": following}
    if method == "configRequirements/read":
        return {"requirements": data.get("requirements")}
    if method == "account/read":
        return {"account": data.get("account"), "requiresOpenaiAuth": data.get("requiresOpenaiAuth", True)}
    if method == "getAuthStatus":
        return {"authMethod": data.get("authMethod"), "requiresOpenaiAuth": data.get("requiresOpenaiAuth", True)}
    if method == "model/list":
        rows = [m for m in data.get("models", []) if params.get("includeHidden") or not m.get("hidden")]
        chunk, following = page(rows, params)
        return {"data": chunk, "nextCursor": following}
    if method == "skills/list":
        cwds = params.get("cwds") or []
        return {"data": [entry for entry in data.get("skills", []) if not cwds or entry.get("cwd") in cwds]}
    if method == "permissionProfile/list":
        return {"data": data.get("permissionProfiles", [])}
    if method == "experimentalFeature/list":
        return {"data": data.get("experimentalFeatures", [])}
    if method == "thread/loaded/list":
        chunk, following = page(data.get("loadedThreads", []), params)
        return {"data": chunk, "nextCursor": following}
    return None


def _load(name, default):
    try:
        with open(os.path.join(codex_home(), name), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def _save(name, value):
    path = os.path.join(codex_home(), name)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False)
    os.replace(path + ".tmp", path)


def split_key_path(text):
    """A configuration key path: dot-separated keys, each bare or a JSON-quoted string."""
    keys, i = [], 0
    while i < len(text):
        if text[i] == '"':
            value, end = json.JSONDecoder().raw_decode(text, i)
            keys.append(value)
            i = end
        else:
            end = text.find(".", i)
            end = len(text) if end < 0 else end
            keys.append(text[i:end])
            i = end
        if i < len(text):
            if text[i] != ".":
                raise ValueError("bad key path")
            i += 1
    return keys


def persist_thread(thread, home=None, originator="Codex Desktop", source="vscode"):
    """What the runtime leaves on disk for a thread it created or renamed: a row in the newest
    state database of the Codex home (when there is one) and a rollout that starts the thread.
    `originator` and `source` say which client made it (the CLI daemon: its client's name, "cli")."""
    import glob
    import sqlite3
    home = home or codex_home()
    states = sorted(glob.glob(os.path.join(home, "state_*.sqlite")), key=os.path.getmtime)
    if not states:
        return
    rollout = os.path.join(home, "sessions", "fake-%s.jsonl" % thread["id"])
    if not os.path.exists(rollout):
        os.makedirs(os.path.dirname(rollout), exist_ok=True)
        with open(rollout, "w", encoding="utf-8") as f:
            f.write(json.dumps({"type": "session_meta", "payload": {"id": thread["id"], "cwd": thread.get("cwd")}}) + "\n")
    now = time.time()
    values = {"id": thread["id"], "name": thread.get("name"), "title": thread.get("name") or "", "cwd": thread.get("cwd"),
              "updated_at": int(now), "updated_at_ms": int(now * 1000), "model_provider": thread.get("modelProvider") or "openai",
              "originator": originator, "source": source, "archived": 0, "rollout_path": rollout,
              "project_id": thread.get("projectId")}
    connection = sqlite3.connect(states[-1])
    try:
        columns = [row[1] for row in connection.execute("PRAGMA table_info(threads)")]
        names = [c for c in values if c in columns]
        connection.execute("INSERT OR REPLACE INTO threads (%s) VALUES (%s)" % (", ".join(names), ", ".join("?" * len(names))),
                           [values[c] for c in names])
        connection.commit()
    finally:
        connection.close()


def thread_write(method, params):
    """thread/start, thread/fork, thread/name/set and thread/read on the fake's own thread file."""
    import uuid
    threads = _load("fake-threads.json", {})
    if method == "thread/start":
        thread = {"id": str(uuid.uuid4()), "cwd": params.get("cwd"), "name": None, "turns": []}
        if params.get("projectId"):
            thread["projectId"] = params["projectId"]
        threads[thread["id"]] = thread
        _save("fake-threads.json", threads)
        persist_thread(thread)
        return {"thread": thread}
    if method == "thread/fork":
        thread = {"id": str(uuid.uuid4()), "cwd": params.get("cwd"), "name": None,
                  "forkedFrom": params.get("threadId"), "modelProvider": params.get("modelProvider"),
                  "turns": [{"id": params.get("lastTurnId")}]}
        threads[thread["id"]] = thread
        _save("fake-threads.json", threads)
        persist_thread(thread)
        return {"thread": thread, "modelProvider": params.get("modelProvider")}
    if method == "thread/name/set":
        thread = threads.setdefault(params.get("threadId"), {"id": params.get("threadId"), "turns": []})
        thread["name"] = params.get("name")
        _save("fake-threads.json", threads)
        if thread.get("cwd"):
            persist_thread(thread)
        return {}
    if method in ("thread/metadata/update", "thread/section/move"):
        thread = threads.get(params.get("threadId"))
        if thread is None:
            return None
        if method == "thread/metadata/update":
            thread["projectId"] = params.get("projectId") or None
        else:
            thread["sectionId"] = params.get("sectionId")
        _save("fake-threads.json", threads)
        return {}
    thread = threads.get(params.get("threadId"))
    if thread is None:
        return None
    if not params.get("includeTurns"):
        thread = dict(thread, turns=[])
    return {"thread": thread}


def desktop_projects():
    state = _load(".codex-global-state.json", {})
    projects = state.get("local-projects") or {}
    rows = projects.values() if isinstance(projects, dict) else projects
    return [{"id": p.get("id"), "name": p.get("name"), "rootPath": (p.get("rootPaths") or [None])[0]}
            for p in rows if isinstance(p, dict)]


def config_read(data, params):
    config = json.loads(json.dumps(data.get("config", {})))
    written = _load("fake-config.json", {"values": {}, "version": 1})
    for key, value in written["values"].items():
        target = config
        keys = split_key_path(key)
        for part in keys[:-1]:
            target = target.setdefault(part, {})
        target[keys[-1]] = value
    answer = {"config": config, "origins": {}}
    if params.get("includeLayers"):
        answer["layers"] = [{"name": {"type": "user", "file": os.path.join(codex_home(), "config.toml")},
                             "version": "v%d" % written["version"], "config": {}}]
    return answer


def config_write(params):
    written = _load("fake-config.json", {"values": {}, "version": 1})
    if params.get("expectedVersion") != "v%d" % written["version"]:
        return {"status": "conflict"}
    for edit in params.get("edits", []):
        split_key_path(edit["keyPath"])
        written["values"][edit["keyPath"]] = edit["value"]
    written["version"] += 1
    _save("fake-config.json", written)
    return {"status": "ok", "version": "v%d" % written["version"]}


def generate_schema(arguments):
    mode = os.environ.get("FAKE_CODEX_SCHEMA", "")
    if mode == "fail":
        sys.exit(1)
    out = arguments[arguments.index("--out") + 1]
    os.makedirs(out, exist_ok=True)
    start = {"cwd": {}, "ephemeral": {}}
    fork = {"threadId": {}, "cwd": {}}
    if mode != "old":
        start["projectId"] = {}
        fork.update({"lastTurnId": {}, "deferGoalContinuation": {}})
    for name, properties in (("ThreadStartParams", start), ("ThreadForkParams", fork),
                             ("ProjectListResponse", {"data": {}, "nextCursor": {}})):
        with open(os.path.join(out, name + ".json"), "w", encoding="utf-8") as f:
            json.dump({"type": "object", "properties": properties}, f)


def fail_now():
    status = os.environ.get("FAKE_CODEX_EXIT")
    if status is None:
        return
    sys.stderr.write(os.environ.get("FAKE_CODEX_STDERR", ""))
    sys.stderr.flush()
    sys.exit(int(status))


# --- app-server --listen stdio://

def serve_stdio():
    answers = Answers()
    out_lock = threading.Lock()

    def write(message):
        with out_lock:
            sys.stdout.write(json.dumps(message, ensure_ascii=False, separators=(",", ":")) + "\n")
            sys.stdout.flush()

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        method = message.get("method")
        log("request", method=method, id=message.get("id"), params=message.get("params"))
        if "id" not in message or method is None:
            continue  # notifications (`initialized`) and answers
        data = scenario()
        answer = answers.pick(data, method)
        if answer is None and method in ARCHIVE_METHODS:
            answer = archive_answer(data, method, message.get("params") or {})
        if answer is None:
            result = default_result(data, method, message.get("params") or {})
            answer = {"result": result} if result is not None else \
                {"error": {"code": -32601, "message": f"method not found: {method}"}}
        if lost_reply(answer, method, message.get("params") or {}):
            os._exit(0)
        if answer.get("exit") is not None:
            sys.stdout.flush()
            os._exit(int(answer["exit"]))
        if answer.get("apply") and method.startswith("thread/goal/"):
            goal_result(method, message.get("params") or {})  # the change lands, the answer may not
        if answer.get("hang"):
            continue
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        for note in answer.get("notify", []):
            write({"method": note["method"], "params": note.get("params", {})})
        if "error" in answer:
            write({"id": message["id"], "error": answer["error"]})
        else:
            write({"id": message["id"], "result": answer.get("result", {})})


# --- native goals (thread/goal/get, thread/goal/set, thread/goal/clear) -------------------------
#
# Goals live where Codex keeps them: `$CODEX_HOME/goals_1.sqlite`, table `thread_goals`, one row
# per thread (the layout codex_home.py writes). Faults are scripted through the scenario's
# `answers` like any method: {"hang": true} (time-out), {"exit": 0} (disconnect), an error with
# code -32601 (method not found, also FAKE_CODEX_UNSUPPORTED); {"hang": true, "apply": true}
# applies the change and never answers. Requests are logged as every request is.

GOAL_COLUMNS = ["thread_id", "goal_id", "objective", "status", "token_budget", "tokens_used",
                "time_used_seconds", "created_at_ms", "updated_at_ms"]


def _goal_db():
    import sqlite3
    connection = sqlite3.connect(os.path.join(codex_home(), "goals_1.sqlite"), timeout=5)
    connection.execute("CREATE TABLE IF NOT EXISTS thread_goals (%s)" % ", ".join(GOAL_COLUMNS))
    return connection


def _goal_row(connection, thread_id):
    connection.row_factory = None
    cursor = connection.execute("SELECT * FROM thread_goals WHERE thread_id = ?", (thread_id,))
    row = cursor.fetchone()
    if row is None:
        return None
    names = [d[0] for d in cursor.description]
    stored = dict(zip(names, row))
    return {"threadId": stored["thread_id"], "goalId": stored.get("goal_id"), "objective": stored.get("objective"),
            "status": stored.get("status"), "tokenBudget": stored.get("token_budget"),
            "tokensUsed": stored.get("tokens_used") or 0, "timeUsedSeconds": stored.get("time_used_seconds") or 0,
            "createdAtMs": stored.get("created_at_ms"), "updatedAtMs": stored.get("updated_at_ms")}


def goal_result(method, params):
    thread_id = params.get("threadId")
    connection = _goal_db()
    try:
        if method == "thread/goal/get":
            return {"goal": _goal_row(connection, thread_id)}
        if method == "thread/goal/clear":
            connection.execute("DELETE FROM thread_goals WHERE thread_id = ?", (thread_id,))
            connection.commit()
            return {"cleared": True}
        if method == "thread/goal/set":
            now = int(time.time() * 1000)
            current = _goal_row(connection, thread_id)
            if current is None or params.get("objective") and current["status"] == "complete":
                import uuid
                connection.execute("DELETE FROM thread_goals WHERE thread_id = ?", (thread_id,))
                connection.execute(
                    "INSERT INTO thread_goals (thread_id, goal_id, objective, status, token_budget, tokens_used, "
                    "time_used_seconds, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, 0, 0, ?, ?)",
                    (thread_id, str(uuid.uuid4()), params.get("objective"), params.get("status", "active"),
                     params.get("tokenBudget"), now, now))
            else:
                for key, column in (("objective", "objective"), ("status", "status"), ("tokenBudget", "token_budget")):
                    if key in params:
                        connection.execute("UPDATE thread_goals SET %s = ?, updated_at_ms = ? WHERE thread_id = ?"
                                           % column, (params[key], now, thread_id))
            connection.commit()
            return {"goal": _goal_row(connection, thread_id)}
        return None
    finally:
        connection.close()


# --- app-server proxy --sock PATH

def proxy(path):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        client.connect(path)
    except OSError as error:
        sys.stderr.write(f"cannot connect to {path}: {error}\n")
        sys.exit(1)

    def upstream():
        while True:
            chunk = os.read(0, 65536)
            if not chunk:
                try:
                    client.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            client.sendall(chunk)

    threading.Thread(target=upstream, daemon=True).start()
    while True:
        try:
            chunk = client.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        os.write(1, chunk)
    os._exit(0)


# --- the daemon: WebSocket server side

def recv_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame(conn):
    head = recv_exact(conn, 2)
    fin, opcode = bool(head[0] & 0x80), head[0] & 0x0F
    masked, length = bool(head[1] & 0x80), head[1] & 0x7F
    if length == 126:
        length = struct.unpack(">H", recv_exact(conn, 2))[0]
    elif length == 127:
        length = struct.unpack(">Q", recv_exact(conn, 8))[0]
    mask = recv_exact(conn, 4) if masked else b""
    payload = recv_exact(conn, length)
    if masked:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return fin, opcode, masked, payload


def frame_bytes(opcode, payload, mask=False):
    head = bytes([0x80 | opcode])
    bit = 0x80 if mask else 0
    if len(payload) < 126:
        head += bytes([bit | len(payload)])
    elif len(payload) <= 0xFFFF:
        head += bytes([bit | 126]) + struct.pack(">H", len(payload))
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", len(payload))
    if mask:
        key = os.urandom(4)
        payload = key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return head + payload


class DaemonConnection:
    def __init__(self, conn, answers):
        self.conn = conn
        self.answers = answers
        self.send_lock = threading.Lock()
        self.pongs = {}
        self.pong_arrived = threading.Condition()
        self.closed = False

    def send(self, opcode, payload):
        with self.send_lock:
            self.conn.sendall(frame_bytes(opcode, payload, os.environ.get("FAKE_CODEX_MASK_FRAMES") == "1"))

    def send_json(self, message):
        self.send(1, json.dumps(message, ensure_ascii=False, separators=(",", ":")).encode())

    def handshake(self):
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += recv_exact(self.conn, 1)
            if len(head) > 16384:
                raise EOFError
        key = ""
        for line in head.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                key = value.strip()
        mode = os.environ.get("FAKE_CODEX_HANDSHAKE", "")
        if mode == "silent":
            time.sleep(3600)
        if mode == "reject":
            self.conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            raise EOFError
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        if mode == "bad-accept":
            accept = base64.b64encode(hashlib.sha1(b"not the key").digest()).decode()
        self.conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())

    def serve(self):
        try:
            self.handshake()
            message = b""
            while True:
                fin, opcode, masked, payload = read_frame(self.conn)
                if not masked:
                    self.send(8, struct.pack(">H", 1002))
                    log("close", code=1002, reason="unmasked client frame")
                    return
                if opcode == 9:
                    self.send(10, payload)
                elif opcode == 10:
                    log("pong", payload=payload.decode("utf-8", "replace"))
                    with self.pong_arrived:
                        self.pongs[payload] = True
                        self.pong_arrived.notify_all()
                elif opcode == 8:
                    code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
                    log("close", code=code)
                    self.send(8, payload[:2])
                    return
                else:
                    message += payload
                    if fin:
                        request, message = json.loads(message.decode()), b""
                        # Logged here, in arrival order; the answers run on their own threads.
                        log("request", method=request.get("method"), id=request.get("id"),
                            params=request.get("params"))
                        threading.Thread(target=self.answer, args=(request,), daemon=True).start()
        except (EOFError, OSError, ValueError):
            pass
        finally:
            self.closed = True
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.conn.close()

    def answer(self, request):
        method = request.get("method")
        if "id" not in request or method is None:
            return
        data = scenario()
        answer = self.answers.pick(data, method)
        if answer is None and method in ARCHIVE_METHODS:
            answer = archive_answer(data, method, request.get("params") or {})
        if answer is None:
            result = default_result(data, method, request.get("params") or {})
            answer = {"result": result} if result is not None else \
                {"error": {"code": -32601, "message": f"method not found: {method}"}}
        try:
            if lost_reply(answer, method, request.get("params") or {}):
                self.conn.shutdown(socket.SHUT_RDWR)
                return
            if answer.get("exit") is not None:
                os._exit(int(answer["exit"]))
            if answer.get("hang"):
                return
            if answer.get("delay"):
                time.sleep(float(answer["delay"]))
            if answer.get("drop"):
                self.conn.shutdown(socket.SHUT_RDWR)
                return
            if answer.get("oversize"):
                size = int(answer["oversize"])
                with self.send_lock:
                    self.conn.sendall(bytes([0x81, 127]) + struct.pack(">Q", size) + b"{")
                return
            if answer.get("ping") is not None:
                payload = str(answer["ping"]).encode()
                self.send(9, payload)
                with self.pong_arrived:
                    if not self.pong_arrived.wait_for(lambda: payload in self.pongs, timeout=10):
                        log("pong-missing", payload=payload.decode())
                        return
            for note in answer.get("notify", []):
                self.send_json({"method": note["method"], "params": note.get("params", {})})
            if answer.get("serverRequest"):
                self.send_json(answer["serverRequest"])
            if "error" in answer:
                self.send_json({"id": request["id"], "error": answer["error"]})
            else:
                self.send_json({"id": request["id"], "result": answer.get("result", {})})
        except OSError:
            pass


def run_daemon(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path + ".tmp")
    os.rename(path + ".tmp", path)  # the socket appears only once it can be connected to
    server.listen(16)
    answers = Answers()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=DaemonConnection(conn, answers).serve, daemon=True).start()


def pid_file(path):
    return os.path.join(os.path.dirname(path), "daemon.pid")


def daemon_pid(path):
    try:
        with open(pid_file(path)) as f:
            pid = int(f.read().strip())
        os.kill(pid, 0)
        return pid
    except (OSError, ValueError):
        return None


def daemon(arguments):
    path = default_socket()
    if "--sock" in arguments:
        path = arguments[arguments.index("--sock") + 1]
    command = arguments[0] if arguments else ""
    if command == "run":
        run_daemon(path)
    elif command == "start":
        pid = daemon_pid(path)
        if pid is not None and os.path.exists(path):
            print(json.dumps({"status": "alreadyRunning", "socketPath": path, "pid": pid}))
            return
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "app-server", "daemon", "run",
                                  "--sock", path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            if time.monotonic() > deadline or child.poll() is not None:
                sys.stderr.write("daemon did not start\n")
                sys.exit(1)
            time.sleep(0.02)
        with open(pid_file(path), "w") as f:
            f.write(str(child.pid))
        print(json.dumps({"status": "started", "socketPath": path, "pid": child.pid}))
    elif command == "version":
        if daemon_pid(path) is not None and os.path.exists(path):
            print(json.dumps({"status": "running", "version": "0.1.0-fake"}))
        else:
            print(json.dumps({"status": "stopped"}))
            sys.exit(1)
    elif command == "stop":
        pid = daemon_pid(path)
        if pid is not None:
            os.kill(pid, 15)
        for leftover in (path, pid_file(path)):
            if os.path.exists(leftover):
                os.unlink(leftover)
        print(json.dumps({"status": "stopped"}))
    else:
        sys.stderr.write(f"unknown daemon command {command!r}\n")
        sys.exit(2)

# ---- archiving: thread status, stopping work, archive flags ----------------------------------------
#
# What the runtime answers about a thread's activity and what its archive methods leave in the
# Codex home. The activity of each thread is `$CODEX_HOME/fake-thread-status.json` (tests write it;
# the methods below change it the way the runtime would):
#
#     {"<thread id>": {"status": {"type": "idle"|"active"|"notLoaded"|...},   default notLoaded
#                      "requests": [...],                 pending requests shown by thread/read
#                      "turn": "<turn id>",               the turn in progress while active
#                      "terminals": ["<id>", ...],        background terminals
#                      "stubborn": true}}                 turn/interrupt leaves it active
#
# thread/read answers every thread of the newest state database with that status, and the threads
# of the fake's own file too once that activity file exists; thread/turns/list the turn in progress; turn/interrupt ends it;
# thread/backgroundTerminals/list|clean list and clear terminals; thread/archive and
# thread/unarchive set `archived` on the thread's sub-agent subtree in the newest state database
# (archiving moves rollouts below `archived_sessions`, as the runtime does). An unknown thread
# is an error. Faults come from the scenario's `answers` as for every method, plus
# {"lost": true}: the change is made, then the runtime leaves without answering.

ARCHIVE_METHODS = ("thread/read", "thread/turns/list", "turn/interrupt", "thread/backgroundTerminals/list",
                   "thread/backgroundTerminals/clean", "thread/archive", "thread/unarchive")


def _newest_state():
    import glob
    states = sorted(glob.glob(os.path.join(codex_home(), "state_*.sqlite")), key=os.path.getmtime)
    return states[-1] if states else None


def _subtree(connection, root):
    rows = connection.execute("SELECT id, source FROM threads").fetchall()
    ids = {row[0] for row in rows}
    if root not in ids:
        return None
    children = {}
    for thread_id, source in rows:
        try:
            spawn = json.loads(source or "").get("subagent", {}).get("thread_spawn", {})
        except (ValueError, AttributeError):
            continue
        if isinstance(spawn, dict) and spawn.get("parent_thread_id"):
            children.setdefault(spawn["parent_thread_id"], []).append(thread_id)
    found, todo = [], [root]
    while todo:
        current = todo.pop()
        if current in found:
            continue
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def _set_archived(root, archived):
    import sqlite3
    path = _newest_state()
    if path is None:
        return False
    connection = sqlite3.connect(path)
    try:
        ids = _subtree(connection, root)
        if ids is None:
            return False
        columns = [row[1] for row in connection.execute("PRAGMA table_info(threads)")]
        for thread_id in ids:
            connection.execute("UPDATE threads SET archived = ? WHERE id = ?", (1 if archived else 0, thread_id))
            if "rollout_path" not in columns:
                continue
            (rollout,) = connection.execute("SELECT rollout_path FROM threads WHERE id = ?", (thread_id,)).fetchone()
            if not rollout or not os.path.exists(rollout):
                continue
            source_dir, target_dir = ("sessions", "archived_sessions") if archived else ("archived_sessions", "sessions")
            relative = os.path.relpath(rollout, os.path.join(codex_home(), source_dir))
            if relative.startswith(".."):
                continue
            moved = os.path.join(codex_home(), target_dir, relative)
            os.makedirs(os.path.dirname(moved), exist_ok=True)
            os.replace(rollout, moved)
            connection.execute("UPDATE threads SET rollout_path = ? WHERE id = ?", (moved, thread_id))
        connection.commit()
        return True
    finally:
        connection.close()


def _known_thread(thread_id):
    import sqlite3
    if thread_id in _load("fake-threads.json", {}):
        return True
    path = _newest_state()
    if path is None:
        return False
    connection = sqlite3.connect(path)
    try:
        return connection.execute("SELECT 1 FROM threads WHERE id = ?", (thread_id,)).fetchone() is not None
    finally:
        connection.close()


def archive_method(method, params):
    """The answer of one archive-related method: a result, or {"error": ...} wrapped as _Refused."""
    activity = _load("fake-thread-status.json", {})
    thread_id = params.get("threadId")
    record = activity.get(thread_id, {})
    if not _known_thread(thread_id):
        raise _Refused({"code": -32600, "message": f"thread not found: {thread_id}"})
    if method == "thread/read":
        thread = (thread_write(method, params) or {}).get("thread") or {"id": thread_id, "turns": []}
        thread["status"] = record.get("status", {"type": "notLoaded"})
        if record.get("requests"):
            thread["requests"] = record["requests"]
        return {"thread": thread}
    if method == "thread/turns/list":
        active = record.get("status", {}).get("type") == "active" and record.get("turn")
        return {"data": [{"id": record["turn"], "status": "inProgress"}] if active else [], "nextCursor": None}
    if method == "turn/interrupt":
        if record.get("turn") == params.get("turnId") and not record.get("stubborn"):
            record.pop("turn", None)
            record["status"] = {"type": "idle"}
            activity[thread_id] = record
            _save("fake-thread-status.json", activity)
        return {}
    if method == "thread/backgroundTerminals/list":
        chunk, following = page([{"id": t} for t in record.get("terminals", [])], params)
        return {"data": chunk, "nextCursor": following}
    if method == "thread/backgroundTerminals/clean":
        record["terminals"] = []
        activity[thread_id] = record
        _save("fake-thread-status.json", activity)
        return {}
    if not _set_archived(thread_id, method == "thread/archive"):
        raise _Refused({"code": -32600, "message": f"thread not found: {thread_id}"})
    return {}


class _Refused(Exception):
    def __init__(self, error):
        super().__init__(error.get("message"))
        self.error = error


def _reads_activity(thread_id):
    """thread/read answers with activity once a test keeps it, or for threads only the state
    database knows; otherwise the thread file answers as it always did."""
    if os.path.exists(os.path.join(codex_home(), "fake-thread-status.json")):
        return True
    return thread_id not in _load("fake-threads.json", {}) and _known_thread(thread_id)


def archive_answer(data, method, params):
    """The whole answer (result or error) of an archive-related method, or None when the built-in
    answer stands."""
    if method == "thread/read" and not _reads_activity(params.get("threadId")):
        return None
    try:
        return {"result": archive_method(method, params)}
    except _Refused as refused:
        return {"error": refused.error}


def lost_reply(answer, method, params):
    """{"lost": true}: make the change, then give no answer."""
    if answer.get("lost") and method in ARCHIVE_METHODS:
        archive_answer(None, method, params)
        return True
    return False

# ---- end of archiving ------------------------------------------------------------------------------


def main(argv):
    log("start", argv=argv)
    fail_now()
    if len(argv) >= 3 and argv[:3] == ["app-server", "--listen", "stdio://"]:
        serve_stdio()
    elif len(argv) >= 4 and argv[:3] == ["app-server", "proxy", "--sock"]:
        proxy(argv[3])
    elif len(argv) >= 2 and argv[:2] == ["app-server", "generate-json-schema"]:
        generate_schema(argv[2:])
    elif len(argv) >= 2 and argv[:2] == ["app-server", "daemon"]:
        daemon(argv[2:])
    else:
        sys.stderr.write(f"fake codex: unsupported command {argv!r}\n")
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv[1:])


# ---- a daemon with live threads, run inside the caller's process --------------------------------

class LiveThreads:
    """The CLI daemon of a Codex home whose threads live, for tests and the demo world, run inside
    the caller's process: `LiveThreads(codex_home, threads).start()` listens on the home's control
    socket, which the gateway reaches through `fake_codex.py app-server proxy --sock` as it reaches
    the real daemon; `stop()` ends it.

    threads: {id: {"cwd", "modelProvider", "name", "turns": [app-server turns]}}, the saved CLI
    threads it can resume (none is loaded before `thread/resume`).

    turn/start        answered at once; the turn runs with the user's message (its
                      clientUserMessageId kept as the message's clientId), `reply(text)` streams
                      in over `pace` seconds and the turn completes (the thread then reads with it)
    turn/steer        the text joins the running turn
    turn/interrupt    the running turn ends as interrupted
    die_on_turn       True: the daemon vanishes when a turn starts (socket gone, connections cut,
                      nothing answered), as a crashed daemon does
    approve_command   a command: the next turn first asks to run it
                      (item/commandExecution/requestApproval, a server request) and goes on once
                      answered; the reply then names the decision

    goals             {thread id: goal}: the goal thread/goal/get answers, as one set in the
                      terminal (no notification reaches other connections)

    `requests` lists (method, params) of every request in arrival order.

    New chats, as the daemon makes them for a client:
    thread/start      a new loaded thread in `cwd`, saved as the daemon saves it: a rollout and a
                      row in the home's newest state database, originator = the client's name
                      from `initialize`, source "cli"
    thread/name/set   names the thread (and its saved row)
    lose              methods done but never answered (e.g. {"thread/start"}), as when the answer
                      is lost on the way
    """

    def __init__(self, codex_home, threads, reply=None, pace=0.6, model="gpt-5-codex"):
        self.home = codex_home
        self.socket_path = os.path.join(codex_home, "app-server-control", "app-server-control.sock")
        self.threads = {tid: dict(thread, id=tid, turns=list(thread.get("turns", [])))
                        for tid, thread in threads.items()}
        self.reply = reply or (lambda text: "Continued from the phone: " + text)
        self.pace = pace
        self.model = model
        self.die_on_turn = False
        self.approve_command = None
        self.decisions = {}  # server request id → its answer's result
        self.answered = threading.Condition(threading.RLock())
        self.loaded = set()
        self.requests = []
        self.client_name = None
        self.lose = set()
        self.goals = {}
        self.lock = threading.RLock()
        self.connections = []
        self.server = None
        self.thread = None

    def start(self):
        os.makedirs(os.path.dirname(self.socket_path), exist_ok=True)
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.socket_path)
        self.server.listen(16)
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        server, self.server = self.server, None
        if server is not None:
            with contextlib_suppress():
                server.shutdown(socket.SHUT_RDWR)
            server.close()
        with self.lock:
            connections, self.connections = self.connections, []
        for connection in connections:
            with contextlib_suppress():
                connection.conn.shutdown(socket.SHUT_RDWR)
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)

    def methods(self):
        with self.lock:
            return [method for method, _ in self.requests]

    def _accept(self):
        while self.server is not None:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            connection = _LiveConnection(conn, self)
            with self.lock:
                self.connections.append(connection)
            threading.Thread(target=connection.serve, daemon=True).start()

    def _broadcast(self, method, params):
        with self.lock:
            connections = list(self.connections)
        for connection in connections:
            with contextlib_suppress():
                connection.send_json({"method": method, "params": params})

    def _broadcast_request(self, message):
        with self.lock:
            connections = list(self.connections)
        for connection in connections:
            with contextlib_suppress():
                connection.send_json(message)

    def _answered(self, request_id, result):
        with self.answered:
            self.decisions.setdefault(request_id, result)
            self.answered.notify_all()

    def _thread_view(self, thread_id, turns=True):
        thread = dict(self.threads[thread_id])
        running = any(turn.get("status") == "inProgress" for turn in thread["turns"])
        thread["status"] = {"type": "active" if running else "idle"} if thread_id in self.loaded \
            else {"type": "notLoaded"}
        thread["turns"] = copy_json(thread["turns"]) if turns else []
        return thread

    def result(self, method, params):
        """The answer to one request: ("result", value) or ("error", {code, message})."""
        with self.lock:
            self.requests.append((method, params))
            thread_id = params.get("threadId")
            known = thread_id in self.threads
            if method == "initialize":
                self.client_name = (params.get("clientInfo") or {}).get("name")
                return "result", {"codexHome": self.home, "userAgent": "fake_codex/0.1", "platformOs": sys.platform}
            if method == "thread/start":
                return self._new_thread(params)
            if method == "thread/loaded/list":
                return "result", {"data": sorted(self.loaded), "nextCursor": None}
            if method == "thread/goal/get":
                return "result", {"goal": self.goals.get(thread_id)}
            if not known:
                return "error", {"code": -32600, "message": "thread not found: %s" % thread_id}
            if method == "thread/read":
                return "result", {"thread": self._thread_view(thread_id, bool(params.get("includeTurns")))}
            if method == "thread/name/set":
                self.threads[thread_id]["name"] = params.get("name")
                self._persist(self.threads[thread_id])
                return "result", {}
            if method == "thread/resume":
                self.loaded.add(thread_id)
                thread = self._thread_view(thread_id, False)
                return "result", {"thread": thread, "cwd": thread.get("cwd"),
                                  "modelProvider": thread.get("modelProvider"), "model": self.model,
                                  "approvalPolicy": "on-request", "approvalsReviewer": "user",
                                  "sandbox": {"type": "workspaceWrite"}}
            if method == "turn/start":
                if self.die_on_turn:
                    threading.Thread(target=self.stop, daemon=True).start()
                    return None
                return "result", {"turn": self._start_turn(thread_id, params)}
            running = [turn for turn in self.threads[thread_id]["turns"] if turn.get("status") == "inProgress"]
            if method == "turn/steer":
                if not running or running[-1]["id"] != params.get("expectedTurnId"):
                    return "error", {"code": -32600, "message": "no active turn to steer"}
                item = self._user_item(params)
                running[-1]["items"].append(item)
                self._later(0, "item/completed", {"threadId": thread_id, "turnId": running[-1]["id"], "item": item})
                return "result", {"turnId": running[-1]["id"]}
            if method == "turn/interrupt":
                for turn in running:
                    turn["status"] = "interrupted"
                    self._later(0, "turn/completed", {"threadId": thread_id, "turn": copy_json(turn)})
                return "result", {}
        return "error", {"code": -32601, "message": "method not found: %s" % method}

    def _persist(self, thread):
        persist_thread(thread, home=self.home, originator=self.client_name or "codex_cli_rs", source="cli")

    def _new_thread(self, params):
        cwd = params.get("cwd")
        if not cwd or not os.path.isdir(cwd):
            return "error", {"code": -32600, "message": "cwd is not a directory: %s" % cwd}
        thread_id = str(uuid.uuid4())
        self.threads[thread_id] = {"id": thread_id, "cwd": cwd, "modelProvider": "openai", "name": None,
                                   "preview": "", "turns": []}
        self.loaded.add(thread_id)
        self._persist(self.threads[thread_id])
        if "thread/start" in self.lose:
            return None
        thread = self._thread_view(thread_id, False)
        return "result", {"thread": thread, "cwd": cwd, "modelProvider": "openai", "model": self.model,
                          "reasoningEffort": "medium", "approvalPolicy": "on-request", "approvalsReviewer": "user",
                          "sandbox": {"type": "workspaceWrite"}}

    def _user_item(self, params):
        text = "\n".join(part.get("text", "") for part in params.get("input") or [] if part.get("type") == "text")
        item = {"type": "userMessage", "id": "item-" + os.urandom(5).hex(),
                "content": [{"type": "text", "text": text}]}
        if params.get("clientUserMessageId"):
            item["clientId"] = params["clientUserMessageId"]
        return item

    def _start_turn(self, thread_id, params):
        user = self._user_item(params)
        turn = {"id": "turn-" + os.urandom(5).hex(), "status": "inProgress", "startedAt": time.time(),
                "model": self.model, "reasoningEffort": "medium", "items": [user]}
        self.threads[thread_id]["turns"].append(turn)
        answer = {"type": "agentMessage", "id": "item-" + os.urandom(5).hex(), "text": "", "phase": "final_answer"}
        reply = self.reply(user["content"][0]["text"])
        command, self.approve_command = self.approve_command, None

        def play():
            nonlocal reply
            time.sleep(0.05)
            self._broadcast("turn/started", {"threadId": thread_id, "turn": copy_json(turn)})
            self._broadcast("thread/status/changed", {"threadId": thread_id, "status": {"type": "active"}})
            if command:
                request_id = len(self.requests) + 1000
                self._broadcast_request({"id": request_id, "method": "item/commandExecution/requestApproval",
                                         "params": {"threadId": thread_id, "turnId": turn["id"],
                                                    "itemId": "item-" + os.urandom(5).hex(), "command": command,
                                                    "cwd": self.threads[thread_id].get("cwd"),
                                                    "availableDecisions": ["accept", "decline", "cancel"]}})
                with self.answered:
                    if not self.answered.wait_for(lambda: request_id in self.decisions, timeout=60):
                        return
                    decision = (self.decisions[request_id] or {}).get("decision")
                self._broadcast("serverRequest/resolved", {"threadId": thread_id, "requestId": request_id})
                reply = "%s (%s: %s)" % (reply, command, decision)
            pieces = 4
            for n in range(1, pieces + 1):
                time.sleep(self.pace / pieces)
                with self.lock:
                    if turn["status"] != "inProgress":
                        return
                    if n == 1:
                        turn["items"].append(answer)
                    cut = len(reply) * n // pieces
                    delta = reply[len(answer["text"]):cut]
                    answer["text"] = reply[:cut]
                self._broadcast("item/agentMessage/delta",
                                {"threadId": thread_id, "turnId": turn["id"], "itemId": answer["id"], "delta": delta})
            with self.lock:
                turn["status"] = "completed"
                done = copy_json(turn)
            self._broadcast("item/completed", {"threadId": thread_id, "turnId": turn["id"], "item": dict(answer)})
            self._broadcast("turn/completed", {"threadId": thread_id, "turn": done})
            self._broadcast("thread/status/changed", {"threadId": thread_id, "status": {"type": "idle"}})

        threading.Thread(target=play, daemon=True).start()
        return {"id": turn["id"], "status": "inProgress", "items": []}

    def _later(self, delay, method, params):
        def send():
            time.sleep(delay + 0.05)
            self._broadcast(method, params)
        threading.Thread(target=send, daemon=True).start()


def copy_json(value):
    return json.loads(json.dumps(value))


class contextlib_suppress:
    """Ignores OSError (closing what may be closed already)."""

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        return kind is not None and issubclass(kind, OSError)


class _LiveConnection(DaemonConnection):
    def __init__(self, conn, daemon):
        super().__init__(conn, Answers())
        self.daemon = daemon

    def answer(self, request):
        if "id" in request and request.get("method") is None:
            self.daemon._answered(request["id"], request.get("result"))
            return
        if "id" not in request:
            return
        answered = self.daemon.result(request["method"], request.get("params") or {})
        if answered is None:
            return
        kind, value = answered
        with contextlib_suppress():
            self.send_json({"id": request["id"], kind: value})
