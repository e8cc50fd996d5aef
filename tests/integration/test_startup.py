"""Gateway start-up and shutdown, against the real binary."""

import hashlib
import json
import os
import signal
import stat
import subprocess
import time
import unittest

from gateway_fixture import GATEWAY, Gateway, GatewayTestCase, free_port, port_is_free


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class FirstStartTest(GatewayTestCase):
    def test_first_start_creates_config_and_credentials_and_second_start_creates_nothing(self):
        gw = self.start_gateway()
        config_path = os.path.join(self.data_dir, "config.json")
        first_login = os.path.join(self.data_dir, "首次登录.txt")

        self.assertEqual(mode(self.data_dir), 0o700)
        self.assertEqual(mode(config_path), 0o600)
        self.assertEqual(mode(first_login), 0o600)
        with open(config_path, encoding="utf-8") as f:
            text = f.read()
        config = json.loads(text)
        self.assertTrue(text.endswith("}\n"))
        self.assertEqual(text, json.dumps(config, indent=2, ensure_ascii=False) + "\n")
        self.assertEqual(list(config), ["auth", "origins"])
        self.assertEqual(config["origins"], [])
        auth = config["auth"]
        self.assertEqual(set(auth), {"mode", "username", "algorithm", "iterations", "salt", "hash"})
        self.assertEqual((auth["mode"], auth["username"], auth["algorithm"], auth["iterations"]),
                         ("password", "admin", "pbkdf2-sha256", 600000))
        self.assertRegex(auth["salt"], r"^[0-9a-f]{32}$")
        self.assertRegex(auth["hash"], r"^[0-9a-f]{64}$")

        with open(first_login, encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[0], "Rezoz Ora vaze")
        self.assertEqual(lines[1], "账号：admin")
        self.assertTrue(lines[2].startswith("密码："))
        password = lines[2][len("密码："):]
        self.assertRegex(password, r"^[A-Za-z0-9_-]{24}$")
        self.assertEqual(lines[3], "")
        self.assertEqual(lines[4], "仅用于此网关，与 Codex 模型登录无关。")
        self.assertTrue(lines[5].startswith("修改密码："))
        self.assertIn("--set-password", lines[5])
        self.assertIn("'" + config_path + "'", lines[5])  # the path has blanks: quoted for a shell
        derived = hashlib.pbkdf2_hmac("sha256", password.encode(), bytes.fromhex(auth["salt"]), 600000)
        self.assertEqual(derived.hex(), auth["hash"])

        with open(os.path.join(self.data_dir, "gateway.pid")) as f:
            self.assertEqual(f.read(), str(gw.proc.pid))
        self.assertEqual(gw.banner, [
            "Rezoz Ora vaze已启动",
            f"  http://127.0.0.1:{gw.port}",
            f"  http://localhost:{gw.port}",
            "登录方式：账号密码",
            "首次登录凭据：" + first_login,
        ])
        self.assertEqual(gw.stop(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "gateway.pid")))

        # A second start reads the same file and creates nothing.
        os.remove(first_login)
        before = os.listdir(self.data_dir)
        with open(config_path, "rb") as f:
            config_bytes = f.read()
        gw2 = self.start_gateway()
        self.assertEqual(gw2.banner[-1], "登录方式：账号密码")
        with open(config_path, "rb") as f:
            self.assertEqual(f.read(), config_bytes)
        self.assertEqual(gw2.stop(), 0)
        self.assertEqual(sorted(os.listdir(self.data_dir)), sorted(before))

    def test_no_auth_and_origins_show_in_banner_without_changing_config(self):
        os.makedirs(self.data_dir, mode=0o700)  # a directory open to others adds a warning
        config_path = os.path.join(self.data_dir, "config.json")
        config = {"auth": {"mode": "password", "username": "me", "algorithm": "pbkdf2-sha256",
                           "iterations": 600000, "salt": "00" * 16, "hash": "11" * 32},
                  "origins": ["https://phone.example.net"], "localAccess": False}
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(config, f)
        with open(config_path, "rb") as f:
            before = f.read()
        gw = self.start_gateway("--no-auth", "--origin", "https://b.example.org:8443")
        # Loopback origins are left out of the banner while local access is off.
        self.assertEqual(gw.banner, ["Rezoz Ora vaze已启动", "  https://b.example.org:8443",
                                     "  https://phone.example.net", "登录方式：免密（已显式启用）"])
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "首次登录.txt")))
        gw.stop()
        with open(config_path, "rb") as f:
            self.assertEqual(f.read(), before)


LAN_NEEDS_PASSWORD = "免密登录时不能开启局域网访问：同一网络中的任何设备都能直接控制这台电脑。请先设置登录密码，再开启局域网。"


class UsageErrorTest(GatewayTestCase):
    CASES = [
        (["--port", "0"], "端口必须为 1–65535"),
        (["--port", "65536"], "端口必须为 1–65535"),
        (["--port", "http"], "argument --port: invalid int value: 'http'"),
        (["--port"], "argument --port: expected one argument"),
        (["--bogus"], "unrecognized arguments: --bogus"),
        (["--origin", "https://phone.example.com/"], "额外 origin 必须是完整 HTTPS 源且不能有路径"),
        (["--origin", "http://phone.example.com"], "额外 origin 必须是完整 HTTPS 源且不能有路径"),
        (["--origin", "https://phone.example.com?x=1"], "额外 origin 必须是完整 HTTPS 源且不能有路径"),
        (["--origin", "https://user:pw@phone.example.com"], "额外 origin 必须是完整 HTTPS 源且不能有路径"),
        (["--origin", "https://"], "额外 origin 必须是完整 HTTPS 源且不能有路径"),
        (["--lan", "--no-auth"], LAN_NEEDS_PASSWORD),
        (["--tunnel"], "此版本尚未提供 Cloudflare 临时外网入口（--tunnel）"),
        (["--ssh-target", "me@host"], "此版本尚未提供 SSH 转发（--ssh-target）"),
    ]

    def test_usage_errors_exit_2_with_usage_line_and_bind_nothing(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                port = free_port()
                result = self.run_gateway(*args, port=port)
                self.assertEqual(result.returncode, 2, result.stderr)
                lines = result.stderr.splitlines()
                self.assertTrue(lines[0].startswith("usage: pelorin-gateway [-h] [--config CONFIG]"), lines)
                self.assertEqual(lines[-1], "pelorin-gateway: error: " + message)
                self.assertEqual(result.stdout, "")
                self.assertTrue(port_is_free(port))
                self.assertFalse(os.path.exists(os.path.join(self.data_dir, "gateway.pid")))

    def test_bad_config_values_are_usage_errors(self):
        os.makedirs(self.data_dir)
        for config, message in [
            ({"auth": {"mode": "token"}, "origins": []}, "auth.mode 只能为 password 或 none"),
            ({"auth": {"mode": "none"}, "origins": ["https://x.example.com/app"]},
             "额外 origin 必须是完整 HTTPS 源且不能有路径"),
        ]:
            with self.subTest(config=config):
                with open(os.path.join(self.data_dir, "config.json"), "w") as f:
                    json.dump(config, f)
                result = self.run_gateway()
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr.splitlines()[-1], "pelorin-gateway: error: " + message)

    def test_terminal_host_form_takes_exactly_a_shell(self):
        result = subprocess.run([GATEWAY, "--terminal-child"], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.startswith("usage: pelorin-gateway --terminal-child"))
        # Without a terminal as its standard input the host refuses before starting anything.
        result = subprocess.run([GATEWAY, "--terminal-child", "/bin/sh"], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("terminal host", result.stderr)

    def test_help_lists_every_option(self):
        result = subprocess.run([GATEWAY, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0)
        self.assertIn("Rezoz Ora vaze", result.stdout)
        for option in ("--config", "--lan", "--tunnel", "--ssh-target", "--ssh-remote-port", "--cloudflared",
                       "--ipc-path", "--codex-bin", "--port", "--origin", "--set-password", "--no-auth",
                       "--codex-home"):
            self.assertIn(option, result.stdout)


class SetPasswordTest(GatewayTestCase):
    def test_set_password_replaces_record_and_removes_first_login_file(self):
        result = self.run_gateway("--set-password", stdin="short\nshort\n")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.splitlines()[-1], "pelorin-gateway: error: 密码太短或两次输入不一致")
        self.assertIn("新密码（至少 12 位）：", result.stderr)

        result = self.run_gateway("--set-password", stdin="abcdefghijkl\nabcdefghijkm\n")
        self.assertEqual(result.returncode, 2)

        config_path = os.path.join(self.data_dir, "config.json")
        with open(config_path, encoding="utf-8") as f:
            config = json.load(f)
        config["auth"]["username"] = "老王"
        config["auth"]["mode"] = "none"
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(config, f)

        password = "十二个字符的密码很长很长啊"
        result = self.run_gateway("--set-password", stdin=f"{password}\n{password}\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "密码已更新。请重新启动网关。\n")
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "首次登录.txt")))
        with open(config_path, encoding="utf-8") as f:
            auth = json.load(f)["auth"]
        self.assertEqual((auth["mode"], auth["username"]), ("password", "老王"))
        derived = hashlib.pbkdf2_hmac("sha256", password.encode(), bytes.fromhex(auth["salt"]), 600000)
        self.assertEqual(derived.hex(), auth["hash"])
        self.assertEqual(mode(config_path), 0o600)


class ShutdownTest(GatewayTestCase):
    def test_stop_signals_end_the_gateway_and_remove_its_pid_file(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                gw = self.start_gateway()
                start = time.monotonic()
                self.assertEqual(gw.stop(sig), 0)
                self.assertLess(time.monotonic() - start, 5)
                self.assertFalse(os.path.exists(os.path.join(self.data_dir, "gateway.pid")))
                self.assertTrue(port_is_free(gw.port))

    def test_pid_file_of_another_process_is_left_in_place(self):
        gw = self.start_gateway()
        pid_path = os.path.join(self.data_dir, "gateway.pid")
        with open(pid_path, "w") as f:
            f.write("4242")
        self.assertEqual(gw.stop(), 0)
        with open(pid_path) as f:
            self.assertEqual(f.read(), "4242")

    def test_stop_with_an_open_connection_waiting(self):
        gw = self.start_gateway()
        conn = gw.connect()
        status, _, _, conn = gw.request("GET", "/api/health", conn=conn)
        self.assertEqual(status, 200)
        # The keep-alive connection's thread is blocked reading; stopping must still be prompt.
        start = time.monotonic()
        self.assertEqual(gw.stop(), 0)
        self.assertLess(time.monotonic() - start, 8)
        conn.close()

    def test_port_in_use_fails_without_pid_file(self):
        first = self.start_gateway()
        other = Gateway(os.path.join(self.tmp, "second"), port=first.port)
        result = subprocess.run(other.args, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("error", result.stderr.lower())
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "second", "gateway.pid")))


if __name__ == "__main__":
    unittest.main()


class DataDirectoryTest(GatewayTestCase):
    def test_second_gateway_on_the_same_directory_refuses_and_changes_nothing(self):
        first = self.start_gateway()
        names = ["gateway.pid", "gateway-control.json", "config.json"]

        def contents():
            out = {}
            for name in names:
                path = os.path.join(self.data_dir, name)
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        out[name] = f.read()
            return out

        # The control file is published just after the first health answer; wait for it so the
        # snapshot below is of a gateway that has finished starting.
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(self.data_dir, "gateway-control.json")):
            self.assertLess(time.monotonic(), deadline, "gateway-control.json never appeared")
            time.sleep(0.05)
        before = contents()
        self.assertIn("gateway.pid", before)
        port = free_port()
        second = self.run_gateway(port=port)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn(f"数据目录已被另一个正在运行的网关使用（进程 {first.proc.pid}）", second.stderr)
        self.assertTrue(port_is_free(port))
        self.assertEqual(contents(), before)
        status, _, _, conn = first.request("GET", "/api/health")
        conn.close()
        self.assertEqual(status, 200)

        # Once the first one is gone, the directory can be used again.
        first.stop()
        self.start_gateway()

    def test_start_up_closes_own_files_and_removes_leftovers_of_crashed_gateways(self):
        self.start_gateway().stop()
        first_login = os.path.join(self.data_dir, "首次登录.txt")
        os.chmod(first_login, 0o644)
        stale = os.path.join(self.data_dir, "submissions.json." + "ab" * 16 + ".tmp")
        with open(stale, "w") as f:
            f.write("{}")
        os.makedirs(os.path.join(self.data_dir, ".pairing-abc123"))
        keep = os.path.join(self.data_dir, "notes.tmp")
        with open(keep, "w") as f:
            f.write("mine")
        os.chmod(self.data_dir, 0o755)

        gw = self.start_gateway()
        self.assertEqual(mode(first_login), 0o600)
        self.assertEqual(mode(keep), 0o600)
        self.assertFalse(os.path.exists(stale))
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, ".pairing-abc123")))
        self.assertTrue(os.path.exists(keep))
        self.assertIn("警告：数据目录可被电脑上的其他用户访问，请将其权限改为 700：" + self.data_dir, gw.banner)
