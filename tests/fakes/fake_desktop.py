#!/usr/bin/env python3
"""A fake Codex desktop App on its local IPC bus, for tests and the demo.

It plays the bus and the thread owners behind it, as the gateway sees them: a Unix socket at
`<codex home>/ipc/ipc.sock`; frames of a 4-byte little-endian length and one compact JSON object;
`initialize` answered with a fresh client id; owner discovery for the chats it owns; following
(`thread-stream-following-changed`) answered with a snapshot from the owner; snapshots and patches
of a conversation state that the test supplies; every `thread-follower-*` request answered as
scripted; and faults on demand. Every frame in and out is logged so tests can count requests by
method.

In-process use (Python tests, the demo):

    desktop = FakeDesktop(codex_home, script)
    desktop.start()
    ...
    desktop.send_patches(thread_id, [{"op": "replace", "path": "/status", "value": "idle"}])
    assert desktop.count("thread-follower-start-turn") == 1
    desktop.stop()

As a process (C++ tests start it this way; see `main` for the options): it prints one JSON line
`{"socket": ..., "control": ..., "pid": ...}` on standard output once it listens, writes the same
to `--ready-file` when given, and serves a control socket that takes one JSON command per line
and answers one JSON line (`{"ok": true, ...}` or `{"ok": false, "error": ...}`); see `Control`.

The script (a JSON object; from a file or standard input):

    {
      "conversations": {
        "<thread id>": {"state": {...}, "owner": "owner-1", "hostId": "local", "revision": 1}
      },
      "answers": {
        "<method>": ANSWER or [ANSWER, ...]     (a list is used in order, its last answer stays)
      }
    }

An ANSWER is {"result": {...}} (success; the default is an empty result), {"error": "text"} (the
App's own failure, e.g. "no-client-found"), {"silence": true} (never answered) or {"drop": true}
(the connection is closed instead). Any answer may carry "then": [COMMAND, ...], control commands
run right after it (e.g. a patch that starts the turn the request asked for), and "delay": seconds
(it is sent that much later, from another thread, while further requests are served).

In-process users may also set `answer_hook(method, params)`: it is asked first for every request
but `initialize` and returns an ANSWER, or None for the scripted or default one.
"""

import argparse
import base64
import copy
import json
import os
import socket
import struct
import sys
import threading
import time
import uuid

HEADER = struct.Struct("<I")
MAX_FRAME = 268435456
# Thread settings are applied by the owner, which then streams the state that shows them.
SETTINGS_METHOD = "thread-follower-update-thread-settings"
STATE_VERSION = 11
LOG_BODY_LIMIT = 65536

# The methods a follower may send, with the versions it must use for the local host; requests for
# another host carry hostId and, for thread-follower-* methods, the version plus one.
REQUEST_VERSIONS = {
    "initialize": 0,
    "thread-owner-discovery": 1,
    "thread-follower-start-turn": 2,
    "thread-follower-edit-last-user-turn": 2,
    "thread-follower-update-thread-settings": 2,
    "thread-follower-load-complete-history": 1,
    "thread-follower-steer-turn": 1,
    "thread-follower-interrupt-turn": 4,
    "thread-follower-command-approval-decision": 1,
    "thread-follower-file-approval-decision": 1,
    "thread-follower-permissions-request-approval-response": 1,
    "thread-follower-submit-user-input": 1,
    "thread-follower-submit-mcp-server-elicitation-response": 1,
}
FOLLOWING_METHOD = "thread-stream-following-changed"


def encode(message):
    return json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


SPACES = b" " * (1 << 20)


def split_pointer(path):
    if isinstance(path, list):
        return path
    if path == "":
        return []
    if not path.startswith("/"):
        raise ValueError("bad pointer %r" % path)
    return [s.replace("~1", "/").replace("~0", "~") for s in path.split("/")[1:]]


def apply_patches(state, patches):
    """The desktop's side of a patch change: the same restricted JSON Patch the follower applies."""
    state = copy.deepcopy(state)
    for patch in patches:
        op, keys = patch["op"], split_pointer(patch["path"])
        if not keys:
            if op != "replace":
                raise ValueError("only replace may target the whole state")
            state = copy.deepcopy(patch["value"])
            continue
        parent = state
        for key in keys[:-1]:
            parent = parent[int(key)] if isinstance(parent, list) else parent[key]
        last = keys[-1]
        if isinstance(parent, list):
            index = len(parent) if last == "-" else int(last)
            if op == "add":
                parent.insert(index, copy.deepcopy(patch["value"]))
            elif op == "remove":
                del parent[index]
            elif op == "replace":
                parent[index] = copy.deepcopy(patch["value"])
            else:
                raise ValueError("unsupported op %r" % op)
        elif op == "remove":
            del parent[last]
        elif op in ("add", "replace"):
            parent[last] = copy.deepcopy(patch["value"])
        else:
            raise ValueError("unsupported op %r" % op)
    return state


class Conversation:
    def __init__(self, thread_id, state, owner="owner-1", host="local", revision=1):
        self.id = thread_id
        self.state = state
        self.owner = owner
        self.host = host
        self.revision = revision
        self.followers = []  # client ids, in the order they followed


class Client:
    """One connection to the bus (normally the gateway)."""

    def __init__(self, sock, number):
        self.sock = sock
        self.number = number
        self.id = None  # set by initialize
        self.write_lock = threading.Lock()
        self.closed = False

    def send_bytes(self, data):
        with self.write_lock:
            self.sock.sendall(data)

    def send_frame(self, body, size):
        """One frame of `size` bytes: `body`, then whitespace (still one JSON value), sent in
        pieces so that the largest frames need no buffer of their own."""
        with self.write_lock:
            self.sock.sendall(HEADER.pack(size) + body)
            left = size - len(body)
            while left:
                piece = min(left, len(SPACES))
                self.sock.sendall(SPACES[:piece])
                left -= piece


class FakeDesktop:
    def __init__(self, codex_home, script=None, log_path=None):
        script = script or {}
        self.codex_home = os.path.abspath(codex_home)
        self.socket_path = os.path.join(self.codex_home, "ipc", "ipc.sock")
        self.log_path = log_path
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.conversations = {}
        for thread_id, entry in (script.get("conversations") or {}).items():
            self.set_conversation(thread_id, entry.get("state", {"id": thread_id}),
                                  owner=entry.get("owner", "owner-1"),
                                  host=entry.get("hostId", "local"),
                                  revision=entry.get("revision", 1))
        self.answers = {m: (a if isinstance(a, list) else [a])
                        for m, a in (script.get("answers") or {}).items()}
        self.clients = []
        self.log = []  # every frame: {"seq", "direction", "client", "type", "method", ...}
        self.problems = []  # protocol faults of the follower (wrong versions, unknown kinds)
        self.listener = None
        self.control = None  # set by the command-line mode
        self.next_client = 1
        self.answer_hook = None

    # -- lifecycle -----------------------------------------------------------------------------

    def start(self):
        os.makedirs(os.path.dirname(self.socket_path), mode=0o700, exist_ok=True)
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.socket_path)
        self.listener.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()
        return self.socket_path

    def stop(self):
        if self.listener:
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
            self.listener = None
        self.drop()
        try:
            os.unlink(self.socket_path)
        except OSError:
            pass

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                client = Client(sock, self.next_client)
                self.next_client += 1
                self.clients.append(client)
                self.changed.notify_all()
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    # -- the test's view -----------------------------------------------------------------------

    def set_conversation(self, thread_id, state, owner="owner-1", host="local", revision=1):
        with self.lock:
            old = self.conversations.get(thread_id)
            conversation = Conversation(thread_id, state, owner, host, revision)
            if old:
                conversation.followers = old.followers
            self.conversations[thread_id] = conversation

    def set_answer(self, method, answers):
        with self.lock:
            self.answers[method] = answers if isinstance(answers, list) else [answers]

    def frames(self, method=None, direction="in"):
        with self.lock:
            return [e for e in self.log if (direction is None or e["direction"] == direction)
                    and (method is None or e.get("method") == method)]

    def count(self, method, direction="in"):
        return len(self.frames(method, direction))

    def connected(self):
        """Ids of the open connections that have initialized (None for those that have not)."""
        with self.lock:
            return [c.id for c in self.clients if not c.closed]

    def followers(self, thread_id):
        with self.lock:
            return list(self.conversations[thread_id].followers)

    def wait(self, predicate, timeout=10.0):
        """Waits until predicate() holds (checked whenever a frame or connection changes)."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True

    # -- what the desktop sends ----------------------------------------------------------------

    def send_snapshot(self, thread_id, to=None, version=STATE_VERSION, source=None, revision=None):
        """The owner's snapshot to `to` (a client id; default every follower)."""
        with self.lock:
            conversation = self.conversations[thread_id]
            if revision is not None:
                conversation.revision = revision
            change = {"type": "snapshot", "revision": conversation.revision,
                      "conversationState": conversation.state}
            self._state_change(conversation, change, to, version, source)

    def send_patches(self, thread_id, patches, to=None, version=STATE_VERSION, source=None,
                     base_revision=None, apply=True):
        """Applies `patches` to the conversation (unless `apply` is false) and sends them with the
        revision they apply to (`base_revision` overrides it, to send a wrong one)."""
        with self.lock:
            conversation = self.conversations[thread_id]
            base = conversation.revision
            if apply:
                conversation.state = apply_patches(conversation.state, patches)
            conversation.revision = base + 1
            change = {"type": "patches", "revision": conversation.revision,
                      "baseRevision": base if base_revision is None else base_revision,
                      "patches": patches}
            self._state_change(conversation, change, to, version, source)

    def _state_change(self, conversation, change, to, version, source):
        targets = [to] if to else list(conversation.followers)
        message = {"type": "broadcast", "sourceClientId": source or conversation.owner,
                   "method": "thread-stream-state-changed", "version": version,
                   "params": {"hostId": conversation.host, "conversationId": conversation.id,
                              "change": change},
                   "targetClientIds": targets}
        for client in self._clients(targets):
            self._send(client, message)

    def broadcast(self, message, to=None, pad_to=None):
        """Sends `message` as it is to one client id (default every client); `pad_to` pads its
        body with trailing whitespace to that many bytes (the largest frames a follower takes)."""
        for client in self._clients([to] if to else None):
            self._send(client, message, pad_to)

    def client_status(self, client_id, status="disconnected", to=None):
        self.broadcast({"type": "broadcast", "sourceClientId": "desktop-bus",
                        "method": "client-status-changed", "version": 1,
                        "params": {"clientId": client_id, "status": status}}, to)

    def discovery_request(self, to=None):
        request_id = str(uuid.uuid4())
        self.broadcast({"type": "client-discovery-request", "requestId": request_id,
                        "request": {"method": "thread-owner-discovery"}}, to)
        return request_id

    def respond(self, request_id, response=None, error=None, to=None):
        """A (possibly late) answer to a logged request."""
        message = {"type": "response", "requestId": request_id}
        if error is None:
            message.update(resultType="success", result=response or {})
        else:
            message.update(resultType="error", error=error)
        self.broadcast(message, to)

    def send_raw(self, data, to=None):
        """Bytes as they are, e.g. a frame header with a length the follower must refuse."""
        for client in self._clients([to] if to else None):
            try:
                client.send_bytes(data)
            except OSError:
                pass
            self._record("out", client, {"type": "raw", "bytes": len(data)})

    def drop(self, to=None):
        """Closes the connection of one client id (default every client)."""
        for client in self._clients([to] if to else None, include_uninitialized=True):
            self._close(client)

    def _clients(self, ids, include_uninitialized=False):
        with self.lock:
            return [c for c in self.clients if not c.closed
                    and (include_uninitialized or c.id is not None)
                    and (ids is None or c.id in ids)]

    # -- serving one connection -----------------------------------------------------------------

    def _serve(self, client):
        try:
            while True:
                header = self._read(client.sock, 4)
                if header is None:
                    break
                (length,) = HEADER.unpack(header)
                if length == 0 or length > MAX_FRAME:
                    self._problem("frame length %d" % length)
                    break
                body = self._read(client.sock, length)
                if body is None:
                    break
                message = json.loads(body.decode("utf-8"))
                self._record("in", client, message, len(body))
                self._handle(client, message)
        except (OSError, ValueError) as error:
            self._problem("connection %d: %s" % (client.number, error))
        finally:
            self._close(client)

    @staticmethod
    def _read(sock, count):
        chunks, left = [], count
        while left:
            chunk = sock.recv(min(left, 1 << 20))
            if not chunk:
                return None
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)

    def _close(self, client):
        with self.lock:
            if client.closed:
                return
            client.closed = True
            for conversation in self.conversations.values():
                if client.id in conversation.followers:
                    conversation.followers.remove(client.id)
            self.changed.notify_all()
        try:
            client.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        client.sock.close()

    def _handle(self, client, message):
        kind = message.get("type")
        if kind == "request":
            self._request(client, message)
        elif kind == "broadcast" and message.get("method") == FOLLOWING_METHOD:
            self._following(client, message)
        elif kind not in ("broadcast", "client-discovery-response"):
            self._problem("unexpected message type %r" % kind)

    def _request(self, client, message):
        method = message.get("method")
        params = message.get("params") or {}
        request_id = message.get("requestId")
        host = message.get("hostId", "local")
        expected = REQUEST_VERSIONS.get(method)
        if expected is not None and host != "local" and method.startswith("thread-follower-"):
            expected += 1
        if expected is None or message.get("version") != expected:
            self._problem("%s sent with version %r" % (method, message.get("version")))
            return self._answer(client, request_id, {"error": "unsupported-version"})
        if method == "initialize":
            answer = self._scripted(method) or {}
            if "result" not in answer and "error" not in answer:
                with self.lock:
                    client.id = "gateway-%d" % client.number
                answer = dict(answer, result={"clientId": client.id})
            return self._answer(client, request_id, answer)
        with self.lock:
            conversation = self.conversations.get(params.get("conversationId"))
            if conversation and conversation.host != params.get("hostId", host):
                conversation = None
        answer = self.answer_hook(method, params) if self.answer_hook else None
        if answer is None:
            answer = self._scripted(method)
        if answer is None:
            if conversation is None:
                answer = {"error": "no-client-found"}
            elif method == "thread-owner-discovery":
                answer = {"result": {}, "handledByClientId": conversation.owner}
            elif message.get("targetClientId") != conversation.owner:
                answer = {"error": "no-client-found"}
            elif method == SETTINGS_METHOD:
                answer = {"result": {"applied": True}}
            else:
                answer = {"result": {}}
        self._answer(client, request_id, answer)
        if answer.get("result", {}).get("applied") is True and method == SETTINGS_METHOD and conversation:
            self._apply_settings(conversation.id, params.get("threadSettings") or {})

    def _apply_settings(self, thread_id, settings):
        """What the owner does with applied thread settings: its state shows them, as patches."""
        with self.lock:
            state = self.conversations[thread_id].state
            current = dict(state.get("latestThreadSettings") or {})
        current.update(settings)
        values = {"latestThreadSettings": current}
        if "model" in settings:
            values["latestModel"] = settings["model"]
        if "effort" in settings:
            values["latestReasoningEffort"] = settings["effort"]
        patches = [{"op": "replace" if key in state else "add", "path": "/" + key, "value": value}
                   for key, value in values.items()]
        self.send_patches(thread_id, patches)

    def _scripted(self, method):
        with self.lock:
            queue = self.answers.get(method)
            if not queue:
                return None
            return queue.pop(0) if len(queue) > 1 else queue[0]

    def _answer(self, client, request_id, answer):
        if answer.get("delay"):
            later = dict(answer, delay=None)
            timer = threading.Timer(answer["delay"], self._answer, args=(client, request_id, later))
            timer.daemon = True
            timer.start()
            return
        if answer.get("drop"):
            self._close(client)
        elif not answer.get("silence"):
            response = {"type": "response", "requestId": request_id}
            if "error" in answer:
                response.update(resultType="error", error=answer["error"])
            else:
                response.update(resultType="success", result=answer.get("result", {}))
            if "handledByClientId" in answer:
                response["handledByClientId"] = answer["handledByClientId"]
            self._send(client, response)
        for command in answer.get("then") or []:
            run_command(self, command)

    def _following(self, client, message):
        params = message.get("params") or {}
        targets = message.get("targetClientIds")
        with self.lock:
            conversation = self.conversations.get(params.get("conversationId"))
            if conversation is None or conversation.host != params.get("hostId"):
                return
            if targets is not None and conversation.owner not in targets:
                return
            if not params.get("following"):
                if client.id in conversation.followers:
                    conversation.followers.remove(client.id)
                return
            if client.id not in conversation.followers:
                conversation.followers.append(client.id)
            self.send_snapshot(conversation.id, to=client.id)

    # -- frames ------------------------------------------------------------------------------

    def _send(self, client, message, pad_to=None):
        body = encode(message)
        size = max(len(body), pad_to or 0)
        self._record("out", client, message, size)
        try:
            client.send_frame(body, size)
        except OSError:
            self._close(client)

    def _record(self, direction, client, message, size=None):
        entry = {"direction": direction, "client": client.id,
                 "type": message.get("type"), "method": message.get("method"),
                 "requestId": message.get("requestId"), "bytes": size}
        if size is None or size <= LOG_BODY_LIMIT:
            entry["frame"] = message
        with self.lock:
            entry["seq"] = len(self.log) + 1
            self.log.append(entry)
            if self.log_path:
                with open(self.log_path, "a", encoding="utf-8") as log:
                    log.write(json.dumps(entry, ensure_ascii=False) + "\n")
            self.changed.notify_all()

    def _problem(self, text):
        with self.lock:
            self.problems.append(text)
            self.changed.notify_all()


def run_command(desktop, command):
    """One control command (a JSON object with "do"); returns the answer's extra fields."""
    do = command.get("do")
    thread = command.get("thread")
    to = command.get("to")
    if do == "snapshot":
        desktop.send_snapshot(thread, to=to, version=command.get("version", STATE_VERSION),
                              source=command.get("source"), revision=command.get("revision"))
    elif do == "patches":
        desktop.send_patches(thread, command["patches"], to=to,
                             version=command.get("version", STATE_VERSION),
                             source=command.get("source"),
                             base_revision=command.get("baseRevision"),
                             apply=command.get("apply", True))
    elif do == "set-conversation":
        desktop.set_conversation(thread, command["state"], owner=command.get("owner", "owner-1"),
                                 host=command.get("hostId", "local"),
                                 revision=command.get("revision", 1))
    elif do == "set-answer":
        desktop.set_answer(command["method"], command["answer"])
    elif do == "broadcast":
        desktop.broadcast(command["message"], to=to, pad_to=command.get("padTo"))
    elif do == "client-status":
        desktop.client_status(command["clientId"], command.get("status", "disconnected"), to=to)
    elif do == "discovery-request":
        return {"requestId": desktop.discovery_request(to=to)}
    elif do == "respond":
        desktop.respond(command["requestId"], command.get("result"), command.get("error"), to=to)
    elif do == "frame-length":
        desktop.send_raw(HEADER.pack(command["length"]), to=to)
    elif do == "raw":
        desktop.send_raw(base64.b64decode(command["data"]), to=to)
    elif do == "drop":
        desktop.drop(to=to)
    elif do == "frames":
        return {"frames": desktop.frames(command.get("method"), command.get("direction", "in"))}
    elif do == "count":
        return {"count": desktop.count(command["method"], command.get("direction", "in"))}
    elif do == "clients":
        return {"clients": desktop.connected()}
    elif do == "followers":
        return {"followers": desktop.followers(thread)}
    elif do == "problems":
        return {"problems": list(desktop.problems)}
    elif do == "wait":
        # Until `method` has been received `count` times (default 1), or `clients` connections
        # are open; answers ok false on time-out.
        timeout = command.get("timeout", 10.0)
        if "clients" in command:
            ok = desktop.wait(lambda: len(desktop.connected()) == command["clients"], timeout)
        else:
            ok = desktop.wait(lambda: desktop.count(command["method"], command.get(
                "direction", "in")) >= command.get("count", 1), timeout)
        if not ok:
            raise TimeoutError("condition not reached")
    else:
        raise ValueError("unknown command %r" % do)
    return {}


class Control:
    """The control socket of the command-line mode: one JSON command per line, one JSON answer
    line each, e.g. {"do": "count", "method": "thread-follower-start-turn"} → {"ok": true,
    "count": 1}. {"do": "stop"} ends the process."""

    def __init__(self, desktop, path):
        self.desktop = desktop
        self.path = path
        self.stopped = threading.Event()
        if os.path.exists(path):
            os.unlink(path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(8)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def run(self, command):
        """One command's answer fields; subclasses add their own commands here."""
        return run_command(self.desktop, command)

    def _serve(self, sock):
        with sock, sock.makefile("rwb") as stream:
            for line in stream:
                try:
                    command = json.loads(line)
                    if command.get("do") == "stop":
                        answer = {"ok": True}
                        self.stopped.set()
                    else:
                        answer = dict(self.run(command), ok=True)
                except Exception as error:  # the test sees every refusal as an answer
                    answer = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
                stream.write(json.dumps(answer, ensure_ascii=False).encode("utf-8") + b"\n")
                stream.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--codex-home", required=True)
    parser.add_argument("--script", help="script file, or - for standard input")
    parser.add_argument("--log", help="frame log, one JSON line per frame")
    parser.add_argument("--control", help="control socket (default: fake-desktop.sock in the "
                        "Codex home)")
    parser.add_argument("--ready-file", help="written with the ready line once listening")
    parser.add_argument("--parent-pid", type=int,
                        help="exit when this process is gone (so a crashed test leaves nothing)")
    args = parser.parse_args(argv)
    script = {}
    if args.script == "-":
        text = sys.stdin.read()
        script = json.loads(text) if text.strip() else {}
    elif args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
    desktop = FakeDesktop(args.codex_home, script, args.log)
    control_path = args.control or os.path.join(desktop.codex_home, "fake-desktop.sock")
    control = Control(desktop, control_path)
    desktop.start()
    ready = json.dumps({"socket": desktop.socket_path, "control": control_path,
                        "pid": os.getpid()})
    if args.ready_file:
        temporary = args.ready_file + ".tmp"
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(ready + "\n")
        os.replace(temporary, args.ready_file)
    print(ready, flush=True)
    while not control.stopped.wait(0.2):
        if args.parent_pid and not process_exists(args.parent_pid):
            break
    desktop.stop()
    control.listener.close()
    try:
        os.unlink(control_path)
    except OSError:
        pass
    return 0


def process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


if __name__ == "__main__":
    sys.exit(main())
