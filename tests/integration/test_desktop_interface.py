"""The desktop shell's stdio management interface against the real binary: exit statuses,
streams, the status check, save validation, logs and credential reads. The helpers at the top
(running an action, a data directory with desktop preferences) serve the lifecycle tests too."""

import contextlib
import hashlib
import http.server
import json
import os
import signal
import socketserver
import subprocess
import sys
import threading
import time
import unittest

from gateway_fixture import GATEWAY, Gateway, GatewayTestCase, free_port

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
import codex_home  # noqa: E402


def run_action(action, data_dir, stdin="", extra=(), timeout=60, env=None):
    return subprocess.run([GATEWAY, action, "--data-dir", data_dir, *extra], input=stdin,
                          capture_output=True, text=True, encoding="utf-8", timeout=timeout, env=env)


def answer_of(proc):
    lines = proc.stdout.splitlines()
    assert len(lines) == 1, f"expected one answer line, got {proc.stdout!r} (stderr {proc.stderr!r})"
    return json.loads(lines[0])


def wait_for(condition, limit=20, step=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("condition not met in time")


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers signal 0; it has finished all the same.
    with contextlib.suppress(OSError), open(f"/proc/{pid}/stat") as f:
        return f.read().split(") ", 1)[1][0] != "Z"
    return True


class DesktopTestCase(GatewayTestCase):
    """A data directory with a Codex home and a free port in desktop.json. Gateways started
    with `start` are stopped at the end (and, as a last resort, killed by their pid)."""

    def setUp(self):
        super().setUp()
        self.codex_home = os.path.join(self.tmp, "codex home")
        os.makedirs(self.codex_home)
        self.port = free_port()
        self.started_pids = []
        self.write_prefs()

    def tearDown(self):
        for pid in self.started_pids:
            if pid_alive(pid):
                run_action("stop", self.data_dir)
            if pid_alive(pid):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
        super().tearDown()

    def path(self, name):
        return os.path.join(self.data_dir, name)

    def read(self, name, mode="r"):
        with open(self.path(name), mode, **({} if "b" in mode else {"encoding": "utf-8"})) as f:
            return f.read()

    def write_prefs(self, **prefs):
        os.makedirs(self.data_dir, mode=0o700, exist_ok=True)
        data = {"port": self.port, "codexHome": self.codex_home, **prefs}
        with open(self.path("desktop.json"), "w", encoding="utf-8") as f:
            json.dump(data, f, ensure_ascii=False)

    def call(self, action, request=None, ok=True, **kwargs):
        stdin = "" if request is None else json.dumps(request, ensure_ascii=False)
        proc = run_action(action, self.data_dir, stdin=stdin, **kwargs)
        answer = answer_of(proc)
        self.assertEqual(answer["ok"], ok, answer)
        self.assertEqual(proc.returncode, 0 if ok else 1, proc.stderr)
        return answer["result"] if ok else answer

    def runtime(self):
        return self.call("snapshot")["runtime"]

    def start(self, request=None):
        result = self.call("start", request or {})
        self.assertTrue(result["started"], result)
        self.started_pids.append(result["pid"])
        wait_for(lambda: self.runtime()["running"])
        return result["pid"]

    def record(self):
        with open(self.path("gateway-control.json"), encoding="utf-8") as f:
            return json.load(f)


class ExitStatusTest(DesktopTestCase):
    def test_exit_status_table(self):
        usage = [
            ["bogus", "--data-dir", self.data_dir],
            ["snapshot"],
            ["snapshot", "--data-dir"],
            ["snapshot", "--data-dir", self.data_dir, "--extra"],
        ]
        for args in usage:
            with self.subTest(args=args):
                proc = subprocess.run([GATEWAY, *args], capture_output=True, text=True, timeout=30)
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stdout, "")
                self.assertTrue(proc.stderr.startswith("usage: pelorin-gateway ACTION --data-dir DIR"), proc.stderr)

        # A one-shot success: one JSON line (non-ASCII kept), status 0; the configuration is created.
        proc = run_action("snapshot", self.data_dir)
        self.assertEqual(proc.returncode, 0)
        lines = self.read("首次登录.txt").split("\n")
        self.assertEqual(lines[:2], ["Rezoz Ora vaze", "账号：admin"])
        self.assertRegex(lines[2], r"^密码：[A-Za-z0-9_-]{24}$")
        self.assertEqual(lines[3:], [""])
        self.assertEqual(answer_of(proc)["ok"], True)
        # While no gateway runs, device management works on the data directory itself.
        devices = self.call("devices", {"action": "save", "policy": {"blocklist": ["::ffff:10.0.0.9"]}})
        self.assertEqual(devices["policy"]["blocklist"], ["10.0.0.9"])

        # Failures: status 1 with the failure's sentence and the field when there is one.
        failures = [
            ("read-credentials", '{"id": "nope"}', "请先保存连接配置。", None),
            ("save", '{"preferences": {"port": 0}}', "端口必须为 1–65535", {"field": "port", "connectionId": None}),
            ("devices", "[1, 2]", "管理请求格式不正确", None),
            ("service-access", "", "此版本尚未提供该管理操作", None),
        ]
        for action, stdin, error, validation in failures:
            with self.subTest(action=action):
                proc = run_action(action, self.data_dir, stdin=stdin)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(answer_of(proc), {"ok": False, "error": error, "validation": validation})
        self.assertEqual(os.stat(self.data_dir).st_mode & 0o777, 0o700)


class StreamTest(DesktopTestCase):
    def test_management_stream_answers_every_line_and_goes_on(self):
        lines = [
            '{"action": "logs"}',
            "not json",
            '{"action": "save", "payload": {"preferences": {"port": 70000}}}',
            '{"action": "stop"}',
            '{"action": "logs"}',
        ]
        proc = run_action("management-stream", self.data_dir, stdin="\n".join(lines) + "\n")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        answers = [json.loads(line) for line in proc.stdout.splitlines()]
        self.assertEqual([a["error"] for a in answers], [
            "不支持的本机管理操作",
            "不支持的本机管理操作",
            "端口必须为 1–65535",
            "No gateway control record; use Ctrl+C in its terminal if it is running.",
            "不支持的本机管理操作",
        ])
        self.assertEqual(answers[2]["validation"], {"field": "port", "connectionId": None})

    def test_snapshot_stream_accepts_only_bare_snapshot_requests(self):
        lines = ['{"action": "snapshot", "x": 1}', '{"action": "snapshot"}', "[]", '{"action": "snapshot"}']
        proc = run_action("snapshot-stream", self.data_dir, stdin="\n".join(lines) + "\n")
        answers = [json.loads(line) for line in proc.stdout.splitlines()]
        self.assertEqual([a["ok"] for a in answers], [False, True, False, True])
        self.assertEqual(answers[0]["error"], "不支持的状态查询")
        self.assertEqual(answers[1]["result"]["dataDir"], self.data_dir)


class _Unrelated(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"service": "other", "authenticated": False}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class StatusTest(DesktopTestCase):
    def expect(self, running, occupied):
        runtime = self.runtime()
        self.assertEqual((runtime["running"], runtime["portOccupied"]), (running, occupied), runtime)
        return runtime

    def test_status_matrix(self):
        # Nothing listening.
        self.expect(False, False)

        # An unrelated server on the port (a port of its own: the gateway comes later).
        server = socketserver.TCPServer(("127.0.0.1", 0), _Unrelated)
        self.write_prefs(port=server.server_address[1])
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            self.expect(False, False)
        finally:
            server.shutdown()
            server.server_close()
        self.write_prefs()

        # Our gateway with its own control record.
        gw = Gateway(self.data_dir, port=self.port)
        self.gateways.append(gw)
        gw.start()
        record = wait_for(lambda: os.path.exists(self.path("gateway-control.json")) and self.record())
        runtime = self.expect(True, False)
        self.assertEqual((runtime["pid"], runtime["instanceId"]), (gw.proc.pid, record["instanceId"]))

        # The preferred port answers nothing, but the control files still reach the gateway.
        self.write_prefs(port=free_port())
        self.expect(True, False)
        self.write_prefs()

        # Another gateway's record: the port is taken by something that is not ours.
        other = dict(record, instanceId="0" * 32, token="f" * 64)
        with open(self.path("gateway-control.json"), "w") as f:
            json.dump(other, f)
        runtime = self.expect(False, True)
        self.assertEqual((runtime["pid"], runtime["instanceId"]), (None, None))

        # No record at all.
        os.remove(self.path("gateway-control.json"))
        self.expect(False, True)


class SaveTest(DesktopTestCase):
    def auth(self, **changes):
        return {"mode": "password", "username": "admin", **changes}

    def test_field_errors(self):
        cases = [
            ({"preferences": {"port": True}}, "port", "端口必须为 1–65535"),
            ({"preferences": {"port": 65536}}, "port", "端口必须为 1–65535"),
            ({"preferences": {"lanInterfaces": [" "]}}, "lan-scope", "请选择有效的局域网网卡"),
            ({"preferences": {"lanAddresses": ["127.0.0.1"]}}, "lan-scope", "请选择有效的局域网 IPv4 地址"),
            ({"preferences": {"lan": "yes"}}, None, "网络开关格式不正确"),
            ({"preferences": {"codexBin": "a\u0000b"}}, "codex-bin", "路径格式不正确"),
            ({"preferences": {"ipcPath": "x" * 4097}}, "ipc-path", "路径格式不正确"),
            ({"preferences": {"codexHome": "/no/such/dir"}}, "codex-home", "Codex 数据目录不存在"),
            ({"auth": {"mode": "open", "username": "admin"}}, "username", "请填写有效的登录账号和登录方式"),
            ({"auth": self.auth(username="  ")}, "username", "请填写有效的登录账号和登录方式"),
            ({"auth": self.auth(revokeBoundDevices="no")}, "revoke-bound-devices", "设备撤销选项格式不正确"),
            ({"auth": self.auth(sessionHours=87601)}, "session-hours", "登录有效期必须为 0–87600 的整数小时"),
            ({"auth": self.auth(password="x" * 11)}, "password", "新密码至少需要 12 个字符"),
            ({"auth": self.auth(), "origins": ["http://phone.example.com"]}, "origins",
             "额外 origin 必须是完整 HTTPS 源且不能有路径"),
            ({"auth": self.auth(), "origins": "https://phone.example.com"}, "origins", "额外 HTTPS 源格式不正确"),
        ]
        self.call("snapshot")
        config_before = self.read("config.json", "rb")
        for request, field, error in cases:
            with self.subTest(request=request):
                answer = self.call("save", request, ok=False)
                self.assertEqual(answer["error"], error)
                self.assertEqual(answer["validation"], field and {"field": field, "connectionId": None})
        self.assertEqual(self.read("config.json", "rb"), config_before)

    def test_save_writes_preferences_and_configuration(self):
        self.call("snapshot")
        new_port = free_port()
        snap = self.call("save", {
            "preferences": {"port": new_port, "autoStart": True, "unknownKey": 1},
            "auth": self.auth(username=" 管理员 ", password="a new password 1", sessionHours=48),
            "origins": ["https://phone.example.com/", "https://phone.example.com"],
        })
        self.assertEqual(snap["preferences"]["port"], new_port)
        self.assertNotIn("unknownKey", snap["preferences"])
        self.assertEqual(snap["auth"], {"username": "管理员", "mode": "password", "sessionHours": 48})
        self.assertEqual(snap["origins"], ["https://phone.example.com"])
        self.assertFalse(snap["credentialsAvailable"])
        with open(self.path("desktop.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["autoStart"], True)
        with open(self.path("config.json"), encoding="utf-8") as f:
            config = json.load(f)
        self.assertEqual(config["auth"]["username"], "管理员")
        derived = hashlib.pbkdf2_hmac("sha256", b"a new password 1", bytes.fromhex(config["auth"]["salt"]), 600000)
        self.assertEqual(derived.hex(), config["auth"]["hash"])

    def test_save_keeps_keys_it_does_not_own_and_refuses_notification_changes(self):
        # desktop.json of an older version: one connection in single-entry keys, an address
        # selection, and a key of some newer version.
        kept = {"accessMode": "server", "publicUrl": "https://gw.example.com", "sshTarget": "me@host",
                "sshRemotePort": 9000, "lanAddresses": ["192.168.1.5"], "futureSetting": {"a": [1, None]}}
        self.write_prefs(**kept)
        self.call("save", {"preferences": {"autoStart": True, "futureSetting": 2}, "auth": self.auth()})
        saved = json.loads(self.read("desktop.json"))
        self.assertEqual({key: saved.get(key) for key in kept}, kept)
        self.assertNotIn("lanInterfaces", saved)
        self.assertEqual(saved["autoStart"], True)
        self.call("save", {"preferences": {"lanInterfaces": None}, "auth": self.auth()})
        self.assertIsNone(json.loads(self.read("desktop.json"))["lanInterfaces"])  # chosen, so written

        # An older shell sends only addresses: none selected carries over as no adapter; addresses
        # no single adapter holds keep the address selection and never widen to every adapter.
        self.call("save", {"preferences": {"lanAddresses": []}, "auth": self.auth()})
        self.assertEqual(json.loads(self.read("desktop.json"))["lanInterfaces"], [])
        self.call("save", {"preferences": {"lanAddresses": ["10.254.254.253"], "lanInterfaces": None},
                           "auth": self.auth()})
        saved = json.loads(self.read("desktop.json"))
        self.assertIsNone(saved.get("lanInterfaces"))
        self.assertEqual(saved["lanAddresses"], ["10.254.254.253"])

        # What the snapshot shows comes back unchanged without losing a secret; a change is saved
        # and shows in the next snapshot; an invalid one is refused before anything is written.
        shown = self.call("snapshot")["notifications"]
        self.call("save", {"preferences": {"autoStart": False}, "auth": self.auth(), "notifications": shown})
        self.assertEqual(json.loads(self.read("desktop.json"))["autoStart"], False)
        self.call("save", {"preferences": {"autoStart": False}, "auth": self.auth(),
                           "notifications": {"enabled": True, "topic": "phone", "token": "NEWTOKEN"}})
        shown = self.call("snapshot")["notifications"]
        self.assertEqual((shown["enabled"], shown["topic"], shown["token"], shown["hasToken"]),
                         (True, "phone", "", True))
        self.call("save", {"preferences": {"autoStart": False}, "auth": self.auth(), "notifications": shown})
        self.assertEqual(json.loads(self.read("notifications.json"))["token"], "NEWTOKEN")
        for notifications, error in (({"topic": "a b"}, "ntfy 主题只允许 1–64 位字母、数字、下划线和短横线"),
                                     ([], "通知配置格式不正确")):
            with self.subTest(notifications=notifications):
                refused = self.call("save", {"preferences": {"autoStart": True}, "auth": self.auth(),
                                             "notifications": notifications}, ok=False)
                self.assertEqual(refused["error"], error)
                self.assertEqual(json.loads(self.read("desktop.json"))["autoStart"], False)


class LogsAndCredentialsTest(DesktopTestCase):
    HOOK = "https://hooks.example.com/services/ABCDEFGH1234/short?key=QUERYVALUE&x="

    def test_logs_are_newest_first_grouped_and_redacted(self):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(self.path("notifications.json"), "w") as f:
            json.dump({"token": "NTFYTOKEN123", "webhookUrl": self.HOOK,
                       "webhookHeaders": {"Authorization": "Bearer HEADERSECRET"},
                       "webhookEndpoints": [{"webhookId": "a" * 32, "webhookSignSecret": "SIGNSECRET"}]}, f)
        with open(self.path("gateway.log"), "w") as f:
            f.write("\n".join([
                "2024-01-01 10:00:00,000 INFO first posting to " + self.HOOK,
                "2024-01-01 10:00:01,000 ERROR failed with ABCDEFGH1234 and NTFYTOKEN123",
                "Traceback (most recent call last):",
                '  File "x.py", line 1, in <module>',
                "ValueError: token HEADERSECRET SIGNSECRET",
                "2024-01-01 10:00:02,000 INFO last",
            ]) + "\n")
        result = self.call("logs")
        self.assertEqual([s["name"] for s in result["sections"]], ["Gateway"])
        text = result["sections"][0]["text"]
        for secret in ("NTFYTOKEN123", "ABCDEFGH1234", "QUERYVALUE", "HEADERSECRET", "SIGNSECRET", "hooks.example"):
            self.assertNotIn(secret, text)
        lines = text.split("\n")
        self.assertEqual(lines[0], "2024-01-01 10:00:02,000 INFO last")
        self.assertEqual(lines[1], "2024-01-01 10:00:01,000 ERROR failed with [REDACTED] and [REDACTED]")
        self.assertEqual(lines[4], "ValueError: token [REDACTED] [REDACTED]")
        self.assertEqual(lines[5], "2024-01-01 10:00:00,000 INFO first posting to [REDACTED]")
        self.assertEqual(result["text"], "--- Gateway ---\n" + text)

    def test_read_credentials_answers_secrets_without_logging_them(self):
        self.call("snapshot")
        with open(self.path("notifications.json"), "w") as f:
            json.dump({"token": "NTFYTOKEN123", "barkKey": "BARKKEY", "webhookUrl": self.HOOK}, f)
        password = self.read("首次登录.txt").split("\n")[2][3:]
        proc = run_action("read-credentials", self.data_dir, stdin="")
        self.assertEqual(answer_of(proc)["result"], {"token": "NTFYTOKEN123", "barkKey": "BARKKEY",
                                                     "pushplusToken": "", "password": password})
        proc2 = run_action("read-credentials", self.data_dir, stdin='{"channel": "webhook"}')
        self.assertEqual(answer_of(proc2)["result"], {"webhookUrl": self.HOOK})
        for p in (proc, proc2):
            for secret in ("NTFYTOKEN123", "BARKKEY", password, "QUERYVALUE"):
                self.assertNotIn(secret, p.stderr)
        bad = run_action("read-credentials", self.data_dir, stdin='{"channel": "webhook", "id": "x"}')
        self.assertEqual(answer_of(bad)["error"], "Webhook 地址读取请求格式不正确")
        # The snapshot shows only that the secrets exist.
        snap = self.call("snapshot")
        self.assertEqual((snap["notifications"]["token"], snap["notifications"]["hasToken"]), ("", True))
        self.assertNotIn("QUERYVALUE", json.dumps(snap))


class WatchListTest(DesktopTestCase):
    CHAT = "00000000-0000-4000-8000-000000000001"
    GONE = "00000000-0000-4000-8000-000000000002"

    def test_watch_changes_in_process_and_forwarded_answer_the_decorated_list(self):
        codex_home.build({"states": [{"threads": [{
            "id": self.CHAT, "name": "整理发布", "cwd": "/work/release", "updated_at": 1700000000,
            "updated_at_ms": 1700000000000, "model_provider": "openai", "originator": "Codex Desktop",
            "source": "vscode", "archived": 0}]}]}, self.codex_home)
        rows = [{"id": chat, "host": "local", "notifyOnCompletion": False, "title": "", "cwd": ""}
                for chat in (self.GONE, self.CHAT)]
        with open(self.path("notification-watches.json"), "w", encoding="utf-8") as f:
            json.dump(rows, f)
        result = self.call("notification-watches", {"action": "update", "id": self.CHAT, "host": "local",
                                                    "notifyOnCompletion": True})
        self.assertEqual(result["watches"], [{"id": self.CHAT, "host": "local", "hostLabel": "此电脑",
                                              "title": "整理发布", "cwd": "/work/release",
                                              "notifyOnCompletion": True}])
        self.assertEqual(self.call("snapshot")["watches"], result["watches"])
        bad = self.call("notification-watches", {"action": "update", "id": self.CHAT, "host": "local"}, ok=False)
        self.assertEqual(bad["error"], "通知监控操作格式不正确")

        # With the gateway up, the change is its to make: the desktop forwards it.
        self.start()
        self.assertTrue(self.record()["notificationManagement"])
        self.assertEqual(self.call("notification-watches", {"action": "list"})["watches"], result["watches"])
        removed = self.call("notification-watches", {"action": "remove", "id": self.CHAT, "host": "local"})
        self.assertEqual(removed["watches"], [])
        with open(self.path("notification-policies.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["chats"], {"local|" + self.CHAT: {"requests": "off", "completion": "off"}})
        again = self.call("notification-watches", {"action": "remove", "id": self.CHAT, "host": "local"}, ok=False)
        self.assertEqual(again["error"], "该会话的通知监控已移除，请刷新列表")


if __name__ == "__main__":
    unittest.main()
