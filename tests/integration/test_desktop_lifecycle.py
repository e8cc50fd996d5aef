"""Starting the gateway as a detached `serve` child and stopping it through the control files,
against the real binary."""

import json
import os
import signal
import stat
import subprocess
import time
import unittest

from gateway_fixture import GATEWAY, Gateway
from test_desktop_interface import DesktopTestCase, pid_alive, wait_for

NO_RECORD = "No gateway control record; use Ctrl+C in its terminal if it is running."
NOT_ACKNOWLEDGED = "Gateway did not acknowledge shutdown; the record may be stale. No process was killed."
TUNNEL_TOKEN = "tunnel-token-Zq81vX"


class StartStopTest(DesktopTestCase):
    def fake_cloudflared(self):
        path = os.path.join(self.tmp, "cloudflared")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(path, 0o755)
        return path

    def test_start_twice_then_stop_keeps_secrets_off_command_lines(self):
        entry = {"id": "cf1", "accessMode": "cloudflare", "enabled": True, "publicUrl": "https://gw.example.com"}
        self.write_prefs(cloudflared=self.fake_cloudflared())
        saved = self.call("save", {"preferences": {"connections": [entry]},
                                   "auth": {"mode": "password", "username": "admin"}})
        self.assertEqual(saved["origins"], ["https://gw.example.com"])
        pid = self.start({"connectionSecrets": {"cf1": {"tunnelToken": TUNNEL_TOKEN}}})

        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")[:-1]
        self.assertEqual(argv[1:], [b"serve", b"--data-dir", self.data_dir.encode(), b"--connection-secrets-stdin"])
        record = self.record()
        self.assertEqual(record["pid"], pid)
        self.assertRegex(record["token"], r"^[0-9a-f]{64}$")
        self.assertEqual(record["deviceManagement"], True)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("gateway-control.json")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.path(record["pairingDir"])).st_mode), 0o700)

        again = self.call("start", {})
        self.assertEqual(again, {"started": False, "message": "已连接正在运行的网关"})

        # Management while it runs: devices are forwarded, settings that it uses are locked.
        self.assertEqual(self.call("devices", {})["sessions"], [])
        refused = self.call("save", {"preferences": {"port": self.port + 1},
                                     "auth": {"mode": "password", "username": "admin"}}, ok=False)
        self.assertEqual(refused["error"], "请先停止网关再更改网络或运行路径，以免正在使用的地址失效")
        snap = self.call("save", {"preferences": {"autoStart": True},
                                  "auth": {"mode": "password", "username": "admin"}, "origins": []})
        self.assertEqual(snap["preferences"]["autoStart"], True)
        self.assertEqual(snap["urls"][0], "https://gw.example.com/")
        self.assertEqual(snap["runtime"]["pid"], pid)

        self.assertEqual(self.call("stop"), {"message": "网关已停止"})
        for name in ("gateway.stop", "gateway-control.json", "gateway.pid", record["pairingDir"]):
            self.assertFalse(os.path.exists(self.path(name)), name)
        wait_for(lambda: not pid_alive(pid), limit=5)
        log = self.read("gateway.log")
        self.assertIn("Rezoz Ora vaze已启动", log)
        self.assertNotIn(TUNNEL_TOKEN, log)
        self.assertFalse(self.runtime()["running"])
        self.assertEqual(self.call("stop", ok=False)["error"], NO_RECORD)

    def test_start_preflight_checks(self):
        self.write_prefs(codexHome=os.path.join(self.tmp, "missing"))
        self.assertEqual(self.call("start", {}, ok=False)["error"], "请先选择存在的 Codex 数据目录")

        entry = {"id": "cf1", "accessMode": "cloudflare", "enabled": True}
        self.write_prefs(connections=[entry], cloudflared="")
        self.assertEqual(self.call("start", {}, ok=False)["error"],
                         "未找到可运行的 cloudflared，请在“运行配置”中一键安装并保存，或关闭临时 Cloudflare 连接。")

        self.write_prefs(connections=[entry], cloudflared=self.fake_cloudflared())
        answer = self.call("start", {"connectionSecrets": {"cf1": {"tunnelToken": ""}}}, ok=False)
        self.assertEqual(answer, {"ok": False, "error": "请先填写并保存 Cloudflare Tunnel Token。",
                                  "validation": {"field": "tunnelToken", "connectionId": "cf1"}})

        # What the gateway cannot serve is refused before anything starts: LAN access without a
        # password, and what this version does not have yet.
        with open(self.path("config.json"), encoding="utf-8") as f:
            config = json.load(f)
        config["auth"]["mode"] = "none"
        with open(self.path("config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False)
        quick = {"id": "q1", "accessMode": "quick", "enabled": True}
        for prefs, error in (({"lan": True}, "免密登录时不能开启局域网访问：同一网络中的任何设备都能直接控制这台电脑。"
                                             "请先设置登录密码，再开启局域网。"),
                             ({"connections": [quick], "cloudflared": self.fake_cloudflared()},
                              "此版本尚未提供 Cloudflare 临时外网入口，请关闭临时 Cloudflare 连接后再启动网关。")):
            with self.subTest(prefs=prefs):
                self.write_prefs(**prefs)
                self.assertEqual(self.call("start", {}, ok=False), {"ok": False, "error": error, "validation": None})
        self.assertFalse(os.path.exists(self.path("gateway.log")))

    def test_stop_of_a_dead_gateway_kills_nothing_and_leaves_no_request(self):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(self.path("gateway-control.json"), "w") as f:
            json.dump({"pid": 2 ** 22 + 12345, "token": "a" * 64, "pairingDir": ".pairing-gone"}, f)
        self.assertEqual(self.call("devices", {}, ok=False)["error"], "网关状态暂不可用，请稍后刷新设备列表")
        began = time.monotonic()
        answer = self.call("stop", ok=False)
        self.assertGreaterEqual(time.monotonic() - began, 14.5)
        self.assertEqual(answer["error"], NOT_ACKNOWLEDGED)
        self.assertFalse(os.path.exists(self.path("gateway.stop")))
        self.assertTrue(os.path.exists(self.path("gateway-control.json")))


class ControlRecordTest(DesktopTestCase):
    def test_stale_stop_request_is_ignored_and_only_our_record_is_removed(self):
        gw = Gateway(self.data_dir, port=self.port)
        self.gateways.append(gw)
        gw.start()
        record = wait_for(lambda: os.path.exists(self.path("gateway-control.json")) and self.record())

        # A stop request copied from an earlier start (another token) is ignored.
        with open(self.path("gateway.stop"), "w") as f:
            json.dump(dict(record, token="0" * 64), f)
        time.sleep(1.0)  # five watcher polls
        self.assertIsNone(gw.proc.poll())
        self.assertTrue(self.runtime()["running"])

        # A request file with the right directory but an old record is taken and never answered.
        exchange = self.path(record["pairingDir"])
        with open(os.path.join(exchange, "0123456789abcdef0123456789abcdef.request"), "w") as f:
            json.dump({"control": dict(record, token="0" * 64), "payload": {"action": "devices"}}, f)
        wait_for(lambda: os.listdir(exchange) == [], limit=5)
        time.sleep(0.5)
        self.assertEqual(os.listdir(exchange), [])

        # Another gateway took the data directory over: its record and stop request stay.
        foreign = dict(record, pid=1, token="b" * 64)
        for name in ("gateway-control.json", "gateway.stop"):
            with open(self.path(name), "w") as f:
                json.dump(foreign, f)
        self.assertEqual(gw.stop(signal.SIGTERM), 0)
        self.assertEqual(self.record(), foreign)
        with open(self.path("gateway.stop")) as f:
            self.assertEqual(json.load(f), foreign)
        self.assertFalse(os.path.exists(exchange))

    def test_serve_with_empty_secrets_input_runs_until_stopped(self):
        child = subprocess.Popen([GATEWAY, "serve", "--data-dir", self.data_dir, "--connection-secrets-stdin"],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.started_pids.append(child.pid)
        child.stdin.close()
        wait_for(lambda: self.runtime()["running"])
        self.assertEqual(self.call("stop"), {"message": "网关已停止"})
        self.assertEqual(child.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
