"""The `claude` command-line program for tests, from the program's side: `--version`,
`auth status --json`, and `-p` sessions speaking stream-JSON on standard input and output
(initialize and the control requests, `system` init, assistant and result events, `can_use_tool`
permission requests), writing its transcript under CLAUDE_CONFIG_DIR/projects/<folder>/<uuid>.jsonl
and registering itself as a live writer in CLAUDE_CONFIG_DIR/sessions/<pid>.json while it runs.

Behaviour comes from a JSON script file (re-read at start) named by FAKE_CLAUDE_SCRIPT:
  version            answer of --version (default "2.1.170")
  auth               the map `auth status --json` prints (default {"loggedIn": true, ...})
  authExit           exit code of `auth status` (default 0)
  models             list_models / initialize models
  commands           initialize commands (skills)
  listModels         false: list_models is refused as an unsupported subtype
  askTool            every user message first asks permission for this tool ...
  askInput           ... with this input (default {"command": "ls"})
  silent             control subtypes that are never answered (say ["set_model"])
  replyDelay         seconds to wait before answering a user message (default 0)
  exitCode           exit code once standard input ends (default 0)
  initSession, initCwd     override the `system` init identity (a mismatching child)
  currentMode        initialize's current_permission_mode (default: the --permission-mode given)
  noInit             true: never answer initialize
  registry           false: do not write sessions/<pid>.json
Every message received (and the command line) is appended as one JSON line to FAKE_CLAUDE_LOG.
"""
import json
import os
import re
import sys
import time


def new_uuid():
    """A random (version 4) UUID; the uuid module is slow to import."""
    b = bytearray(os.urandom(16))
    b[6] = (b[6] & 0x0F) | 0x40
    b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex()
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"

DEFAULT_MODELS = [
    {"value": "default", "displayName": "Default", "resolvedModel": "claude-sonnet-4-5",
     "supportsEffort": True, "supportedEffortLevels": ["low", "medium", "high"]},
    {"value": "opus", "displayName": "Opus", "resolvedModel": "claude-opus-4-1",
     "supportsEffort": False},
]
DEFAULT_COMMANDS = [
    {"name": "review", "description": "Review the changes"},
    {"name": "deploy:prod", "description": "Deploy"},
    {"name": "help", "description": "Built-in help"},
]


def script():
    path = os.environ.get("FAKE_CLAUDE_SCRIPT")
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    return {}


def log(entry):
    path = os.environ.get("FAKE_CLAUDE_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def config_dir():
    return os.environ.get("CLAUDE_CONFIG_DIR") or os.path.join(os.path.expanduser("~"), ".claude")


def project_folder(cwd):
    return re.sub(r"[^A-Za-z0-9]", "-", cwd)


def emit(message):
    sys.stdout.write(json.dumps(message, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def pid_domain():
    try:
        with open("/etc/machine-id", encoding="ascii") as f:
            machine = f.read().strip()
        return "linux:" + machine + ":" + os.readlink("/proc/self/ns/pid")
    except OSError:
        return "unknown"


def proc_start(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        data = f.read()
    return data[data.rindex(")") + 2:].split()[19]


class Session:
    def __init__(self, args, conf):
        self.conf = conf
        self.args = args
        self.cwd = os.getcwd()
        self.session_id = args.get("--session-id") or args.get("--resume")
        self.mode = args.get("--permission-mode", "default")
        self.model = args.get("--model") or "claude-sonnet-4-5"
        self.effort = None
        self.path = None
        if "--resume" in args:
            for root, _dirs, files in os.walk(os.path.join(config_dir(), "projects")):
                if self.session_id + ".jsonl" in files:
                    self.path = os.path.join(root, self.session_id + ".jsonl")
                    break
        if self.path is None:
            folder = os.path.join(config_dir(), "projects", project_folder(self.cwd))
            os.makedirs(folder, exist_ok=True)
            self.path = os.path.join(folder, self.session_id + ".jsonl")
        self.pending = None  # (request id, tool, input, prompt text)
        self.active = False
        self.last_uuid = None
        self.registry = None

    def record(self, event):
        event.setdefault("sessionId", self.session_id)
        event.setdefault("timestamp", time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(event, ensure_ascii=False) + "\n")

    def register(self):
        if self.conf.get("registry", True) is False:
            return
        folder = os.path.join(config_dir(), "sessions")
        os.makedirs(folder, exist_ok=True)
        self.registry = os.path.join(folder, f"{os.getpid()}.json")
        with open(self.registry, "w", encoding="utf-8") as f:
            json.dump({"pid": os.getpid(), "sessionId": self.session_id,
                       "procStart": proc_start(os.getpid()), "pidDomain": pid_domain(),
                       "version": self.conf.get("version", "2.1.170")}, f)

    def unregister(self):
        if self.registry and os.path.exists(self.registry):
            os.unlink(self.registry)

    def answer(self, request_id, response=None, error=None):
        if error is not None:
            emit({"type": "control_response",
                  "response": {"subtype": "error", "request_id": request_id, "error": error}})
        else:
            emit({"type": "control_response",
                  "response": {"subtype": "success", "request_id": request_id,
                               "response": response or {}}})

    def control(self, message):
        request_id = message.get("request_id")
        request = message.get("request") or {}
        subtype = request.get("subtype")
        if subtype in self.conf.get("silent", []):
            return
        if subtype == "initialize":
            if self.conf.get("noInit"):
                return
            emit({"type": "system", "subtype": "init",
                  "session_id": self.conf.get("initSession", self.session_id),
                  "cwd": self.conf.get("initCwd", self.cwd), "model": self.model,
                  "permissionMode": self.mode})
            self.answer(request_id, {
                "commands": self.conf.get("commands", DEFAULT_COMMANDS),
                "models": self.conf.get("models", DEFAULT_MODELS),
                "current_permission_mode": self.conf.get("currentMode", self.mode),
                "pid": os.getpid()})
        elif subtype == "interrupt":
            self.answer(request_id)
            if self.active:
                self.finish("error_during_execution", "")
        elif subtype == "set_permission_mode":
            self.mode = request.get("mode", self.mode)
            self.record({"type": "mode", "mode": self.mode})
            self.answer(request_id, {"mode": self.mode})
            emit({"type": "system", "subtype": "status", "permissionMode": self.mode})
        elif subtype == "set_model":
            self.model = request.get("model") or self.model
            self.answer(request_id)
        elif subtype == "apply_flag_settings":
            self.effort = (request.get("settings") or {}).get("effortLevel")
            self.answer(request_id)
        elif subtype == "get_settings":
            resolved = self.model
            for m in self.conf.get("models", DEFAULT_MODELS):
                if m.get("value") == self.model and m.get("resolvedModel"):
                    resolved = m["resolvedModel"]
            self.answer(request_id, {"applied": {"model": resolved, "effort": self.effort},
                                     "sources": [{"source": "flagSettings",
                                                  "settings": {"effortLevel": self.effort}
                                                  if self.effort else {}}]})
        elif subtype == "list_models":
            if self.conf.get("listModels", True) is False:
                self.answer(request_id, error="Unsupported control request subtype: list_models")
            else:
                self.answer(request_id, {"models": self.conf.get("models", DEFAULT_MODELS)})
        else:
            self.answer(request_id, error=f"Unsupported control request subtype: {subtype}")

    def user(self, message):
        event_uuid = message.get("uuid") or new_uuid()
        content = (message.get("message") or {}).get("content")
        event = {"type": "user", "uuid": event_uuid, "parentUuid": self.last_uuid,
                 "cwd": self.cwd, "permissionMode": self.mode,
                 "message": {"role": "user", "content": content}}
        self.record(event)
        self.last_uuid = event_uuid
        emit(dict(event, session_id=self.session_id))
        self.active = True
        delay = float(self.conf.get("replyDelay", 0))
        if delay:
            time.sleep(delay)
        tool = self.conf.get("askTool")
        if tool:
            request_id = new_uuid()
            tool_input = self.conf.get("askInput", {"command": "ls"})
            self.pending = (request_id, tool, tool_input)
            emit({"type": "control_request", "request_id": request_id,
                  "request": {"subtype": "can_use_tool", "tool_name": tool, "input": tool_input}})
            return
        text = content if isinstance(content, str) else " ".join(
            b.get("text", "") for b in content or [] if isinstance(b, dict))
        self.reply("收到：" + text)

    def reply(self, text):
        event = {"type": "assistant", "uuid": new_uuid(), "parentUuid": self.last_uuid,
                 "cwd": self.cwd,
                 "message": {"id": "msg_" + os.urandom(16).hex()[:20], "role": "assistant",
                             "model": self.model, "content": [{"type": "text", "text": text}],
                             "usage": {"input_tokens": 1200, "cache_read_input_tokens": 300,
                                       "output_tokens": 40}}}
        self.record(event)
        self.last_uuid = event["uuid"]
        emit(dict(event, session_id=self.session_id))
        self.finish("success", text)

    def finish(self, subtype, text):
        result = {"type": "result", "subtype": subtype, "uuid": new_uuid(),
                  "is_error": subtype != "success", "num_turns": 1, "result": text,
                  "session_id": self.session_id,
                  "modelUsage": {self.model: {"contextWindow": 200000}}}
        self.record(dict(result))
        emit(result)
        self.active = False
        self.pending = None

    def permission_answer(self, message):
        response = message.get("response") or {}
        if self.pending is None or response.get("request_id") != self.pending[0]:
            return
        decision = response.get("response") or {}
        tool = self.pending[1]
        if decision.get("behavior") == "allow":
            self.reply(f"已执行 {tool}：" + json.dumps(decision.get("updatedInput"), ensure_ascii=False))
        else:
            self.reply(f"未执行 {tool}：" + str(decision.get("message")))

    def run(self):
        self.register()
        try:
            for line in sys.stdin:
                line = line.strip()
                if not line:
                    continue
                try:
                    message = json.loads(line)
                except ValueError:
                    log({"invalid": line})
                    continue
                log({"received": message})
                kind = message.get("type")
                if kind == "control_request":
                    self.control(message)
                elif kind == "control_response":
                    self.permission_answer(message)
                elif kind == "user":
                    self.user(message)
        finally:
            self.unregister()
        return int(self.conf.get("exitCode", 0))


def parse(argv):
    flags = {"-p", "--verbose", "--replay-user-messages", "--allow-dangerously-skip-permissions",
             "--version", "--json"}
    args, i = {}, 0
    while i < len(argv):
        arg = argv[i]
        if arg in flags or i + 1 >= len(argv) or not arg.startswith("-"):
            args[arg] = True
            i += 1
        else:
            args[arg] = argv[i + 1]
            i += 2
    return args


def main(argv):
    conf = script()
    log({"argv": argv, "cwd": os.getcwd(), "config": os.environ.get("CLAUDE_CONFIG_DIR")})
    if "--version" in argv:
        print(f"{conf.get('version', '2.1.170')} (Claude Code)")
        return 0
    if argv[:2] == ["auth", "status"]:
        print(json.dumps(conf.get("auth", {"loggedIn": True, "authMethod": "claude.ai",
                                           "email": "dev@example.test"})))
        return int(conf.get("authExit", 0))
    if "-p" in argv:
        return Session(parse(argv), conf).run()
    sys.stderr.write("fake claude: unsupported command line\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
