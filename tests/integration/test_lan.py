"""Reaching the gateway from a phone, against the real binary: QR sign-in grants over the control
channel and POST /api/pair, the connection proof (checked with an HMAC computed here), the phone's
device list, and LAN listeners. LAN traffic stays inside a network namespace that the test makes
itself (veth links with private addresses); everything else goes to loopback only."""

import hashlib
import hmac
import http.client
import json
import os
import pty
import re
import secrets
import select
import signal
import socket
import subprocess
import sys
import time
import unittest
import uuid

from gateway_fixture import GATEWAY, Gateway, GatewayTestCase, free_port
from test_desktop_interface import DesktopTestCase

HERE = os.path.dirname(os.path.abspath(__file__))
IN_NAMESPACE = os.environ.get("PELORIN_LAN_NAMESPACE") == "1"
TUNNEL = "https://gw.example.test"
GRANT_INVALID = "二维码已失效或已使用，请在电脑上刷新二维码，或使用账号密码登录"
TOO_MANY = "尝试次数过多，请 5 分钟后再试"
LOOPBACK = "回环地址不能用于手机扫码，请开启局域网或外网连接"
LAN_NEEDS_PASSWORD = "免密登录时不能开启局域网访问：同一网络中的任何设备都能直接控制这台电脑。请先设置登录密码，再开启局域网。"
NOT_ALLOWED_HOST = "此访问地址未在网关配置中允许"
NO_PROXY_ENV = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def wait_for(condition, limit=20, step=0.1):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("condition not met in time")


def http_call(address, port, method, target, headers=(), body=None, host=None, timeout=10):
    """One request to `address` with exactly the headers given (plus Host). Returns (status,
    lower-case headers, parsed JSON or raw bytes)."""
    conn = http.client.HTTPConnection(address, port, timeout=timeout)
    try:
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        items = [("Host", host or f"{address}:{port}"), *headers]
        if body is not None:
            body = json.dumps(body).encode()
            items += [("Content-Type", "application/json"), ("Content-Length", str(len(body)))]
        for k, v in items:
            conn.putheader(k, v)
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        try:
            data = json.loads(data)
        except ValueError:
            pass
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
    finally:
        conn.close()


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def control_request(data_dir, payload, timeout=5):
    """What a desktop controller does: one request through the gateway's exchange directory."""
    record_path = os.path.join(data_dir, "gateway-control.json")
    record = wait_for(lambda: os.path.exists(record_path) and read_json(record_path), limit=timeout)
    exchange = os.path.join(data_dir, record["pairingDir"])
    name = uuid.uuid4().hex
    temporary = os.path.join(exchange, name + ".tmp")
    with open(temporary, "w") as f:
        json.dump({"control": record, "payload": payload}, f)
    os.replace(temporary, os.path.join(exchange, name + ".request"))
    response = os.path.join(exchange, name + ".response")
    answer = wait_for(lambda: os.path.exists(response) and read_json(response), limit=timeout, step=0.05)
    os.remove(response)
    return answer


def run_action(action, data_dir, request):
    proc = subprocess.run([GATEWAY, action, "--data-dir", data_dir], input=json.dumps(request),
                          capture_output=True, text=True, timeout=60, env=NO_PROXY_ENV)
    return json.loads(proc.stdout.splitlines()[0])


def first_password(data_dir):
    with open(os.path.join(data_dir, "首次登录.txt"), encoding="utf-8") as f:
        return next(l for l in f.read().split("\n") if l.startswith("密码："))[len("密码："):]


def cookie_of(headers):
    return headers["set-cookie"].split(";")[0]


class PhoneAccessTestCase(GatewayTestCase):
    def login(self, address, port, origin=None):
        origin = origin or f"http://{address}:{port}"
        status, headers, answer = http_call(
            address, port, "POST", "/api/login", [("Origin", origin)],
            {"username": "admin", "password": first_password(self.data_dir)}, host=origin.split("://")[1])
        self.assertEqual(status, 200, answer)
        return cookie_of(headers), answer["csrf"]


class PairingOverLoopbackTest(PhoneAccessTestCase):
    """Grants bound to a tunnel origin (an HTTPS origin arriving on loopback, as a tunnel does)."""

    def setUp(self):
        super().setUp()
        self.gw = self.start_gateway("--origin", TUNNEL)
        self.tunnel_host = TUNNEL.split("://")[1]

    def pair(self, token, origin=TUNNEL, host=None):
        return http_call("127.0.0.1", self.gw.port, "POST", "/api/pair", [("Origin", origin)], {"token": token},
                         host=host or origin.split("://")[1])

    def create(self):
        answer = control_request(self.data_dir, {"action": "create", "url": TUNNEL + "/"})
        self.assertTrue(answer["ok"], answer)
        grant = answer["result"]
        self.assertTrue(grant["url"].startswith(TUNNEL + "/#pair="))
        return grant["id"], grant["url"].split("#pair=")[1]

    def test_a_code_signs_one_phone_in_once_at_its_own_address(self):
        grant_id, token = self.create()
        # Through another address of the same gateway the code is refused (and not used up).
        loopback = f"http://127.0.0.1:{self.gw.port}"
        self.assertEqual(self.pair(token, origin=loopback)[2], {"error": GRANT_INVALID})
        # The pipeline's own origin check comes first.
        status, _, answer = self.pair(token, origin="https://evil.example", host=self.tunnel_host)
        self.assertEqual((status, answer["error"]), (403, "不允许跨站请求"))

        status, headers, answer = self.pair(token)
        self.assertEqual(status, 200, answer)
        self.assertEqual(list(answer), ["csrf"])
        cookie = cookie_of(headers)
        _, _, boot = http_call("127.0.0.1", self.gw.port, "GET", "/api/auth", [("Cookie", cookie)],
                               host=self.tunnel_host)
        self.assertTrue(boot["authenticated"])
        self.assertEqual(boot["csrf"], answer["csrf"])
        self.assertIsNone(boot["connection"])  # discovery is off without the shared relay

        self.assertEqual(self.pair(token)[:3:2], (403, {"error": GRANT_INVALID}))
        states = run_action("pairing", self.data_dir, {"action": "status", "ids": [grant_id, "f" * 32]})
        self.assertEqual(states, {"ok": True, "result": {"states": {grant_id: "used", "f" * 32: "expired"}}})

    def test_eight_failed_exchanges_block_the_ninth_even_with_a_valid_code(self):
        _, token = self.create()
        for _ in range(10):
            self.assertEqual(self.pair("x" * 42)[2], {"error": GRANT_INVALID})  # not counted
        for _ in range(8):
            self.assertEqual(self.pair("x" * 43)[2], {"error": GRANT_INVALID})
        status, _, answer = self.pair(token)
        self.assertEqual((status, answer), (403, {"error": TOO_MANY}))

    def test_the_desktop_controller_refuses_codes_a_phone_cannot_use(self):
        with open(os.path.join(self.data_dir, "desktop.json"), "w") as f:
            json.dump({"port": self.gw.port, "codexHome": self.tmp}, f)
        answer = run_action("pairing", self.data_dir, {"action": "create", "url": f"http://127.0.0.1:{self.gw.port}/"})
        self.assertEqual(answer["error"], LOOPBACK)
        answer = run_action("pairing", self.data_dir, {"action": "create", "url": "http://192.168.9.9:1/"})
        self.assertEqual(answer["error"], "请先启动网关，再生成二维码")
        self.assertEqual(control_request(self.data_dir, {"action": "rotate"}), {"ok": False, "error": "未知操作"})

    def test_connection_proof_matches_an_independent_computation(self):
        cookie, _ = self.login("127.0.0.1", self.gw.port)
        token = cookie.split("=", 1)[1]
        session_key = hashlib.sha256(token.encode()).hexdigest()
        identity = hashlib.sha256(session_key.encode()).hexdigest()
        challenge = secrets.token_hex(32)

        def prove(ident=identity, chal=challenge, host=self.tunnel_host):
            return http_call("127.0.0.1", self.gw.port, "GET", f"/api/connection/prove?id={ident}&challenge={chal}",
                             host=host)

        self.assertEqual(prove()[:3:2], (403, {"error": "Connection discovery unavailable"}))
        with open(os.path.join(self.data_dir, "shared-relay.json"), "w") as f:
            json.dump({"enabled": True, "deviceToken": "relay-device-token", "deviceId": "device-7",
                       "url": "https://relay.example.test"}, f)

        _, _, boot = http_call("127.0.0.1", self.gw.port, "GET", "/api/auth", [("Cookie", cookie)])
        discovery_key = hmac.new(b"relay-device-token", ("discovery:" + session_key).encode(), "sha256").hexdigest()
        self.assertEqual(boot["connection"], {"deviceId": "device-7", "relay": "https://relay.example.test",
                                              "discoveryKey": discovery_key})
        status, _, answer = prove()
        expected = hmac.new(session_key.encode(), f"device-7\n{TUNNEL}\n{challenge}".encode(), "sha256").hexdigest()
        self.assertEqual((status, answer), (200, {"deviceId": "device-7", "proof": expected}))

        self.assertEqual(prove(chal="Z" * 64)[:3:2], (400, {"error": "Invalid identity challenge"}))
        self.assertEqual(prove(ident="0" * 64)[:3:2], (403, {"error": "Binding expired or revoked"}))


class DevicesTest(PhoneAccessTestCase):
    def test_a_phone_lists_the_signed_in_devices_and_signs_another_out(self):
        gw = self.start_gateway()
        mine, csrf = self.login("127.0.0.1", gw.port)
        other, _ = self.login("127.0.0.1", gw.port)
        origin = f"http://127.0.0.1:{gw.port}"
        status, _, answer = http_call("127.0.0.1", gw.port, "GET", "/api/devices", [("Cookie", mine)])
        self.assertEqual(status, 200)
        devices = answer["devices"]
        self.assertEqual([d["current"] for d in devices], [True, False])
        keys = {hashlib.sha256(c.split("=", 1)[1].encode()).hexdigest() for c in (mine, other)}
        # A device's id is not its session key (that key signs connection proofs).
        self.assertFalse({d["id"] for d in devices} & keys)
        self.assertNotIn("csrf", devices[0])

        revoke = lambda device_id, headers: http_call(  # noqa: E731
            "127.0.0.1", gw.port, "POST", "/api/devices/revoke", headers, {"id": device_id})
        self.assertEqual(revoke(devices[1]["id"], [("Cookie", mine), ("Origin", origin)])[0], 403)  # no CSRF token
        status, _, answer = revoke(devices[1]["id"], [("Cookie", mine), ("Origin", origin), ("X-CSRF-Token", csrf)])
        self.assertEqual((status, answer), (200, {"ok": True}))
        self.assertEqual(http_call("127.0.0.1", gw.port, "GET", "/api/devices", [("Cookie", other)])[0], 401)
        status, _, answer = revoke(devices[1]["id"], [("Cookie", mine), ("Origin", origin), ("X-CSRF-Token", csrf)])
        self.assertEqual(status, 404)


class AdaptationRouteTest(PhoneAccessTestCase):
    def test_a_phone_reads_the_opt_in_and_changes_it_only_with_a_password(self):
        gw = self.start_gateway()
        origin = f"http://127.0.0.1:{gw.port}"
        cookie, csrf = self.login("127.0.0.1", gw.port)
        write = [("Cookie", cookie), ("Origin", origin), ("X-CSRF-Token", csrf)]
        status, _, answer = http_call("127.0.0.1", gw.port, "GET", "/api/network-adaptation", [("Cookie", cookie)])
        self.assertEqual((status, answer["enabled"], answer["canEdit"], answer["running"], answer["mode"]),
                         (200, False, True, True, "off"))
        status, _, answer = http_call("127.0.0.1", gw.port, "POST", "/api/network-adaptation", write, {"enabled": True})
        self.assertEqual((status, answer["enabled"]), (200, True))
        self.assertEqual(read_json(os.path.join(self.data_dir, "network-adaptation.json")), {"enabled": True})
        status, _, answer = http_call("127.0.0.1", gw.port, "POST", "/api/network-adaptation", write,
                                      {"enabled": False, "x": 1})
        self.assertEqual((status, answer["error"]), (400, "网络变化自动恢复请求无效"))
        self.assertEqual(gw.stop(), 0)

        gw = self.start_gateway("--no-auth")
        cookie, csrf = self.login("127.0.0.1", gw.port)
        write = [("Cookie", cookie), ("Origin", f"http://127.0.0.1:{gw.port}"), ("X-CSRF-Token", csrf)]
        _, _, answer = http_call("127.0.0.1", gw.port, "GET", "/api/network-adaptation", [("Cookie", cookie)])
        self.assertEqual((answer["enabled"], answer["canEdit"]), (True, False))
        status, _, answer = http_call("127.0.0.1", gw.port, "POST", "/api/network-adaptation", write, {"enabled": False})
        self.assertEqual((status, answer["error"]), (403, "请启用密码保护后更改网络恢复设置"))


class DesktopLanSettingsTest(DesktopTestCase):
    def test_lan_needs_a_password_and_a_free_port_before_anything_starts(self):
        save = {"preferences": {"lan": True}, "auth": {"mode": "none", "username": "admin"}}
        self.assertEqual(self.call("save", save, ok=False)["error"], LAN_NEEDS_PASSWORD)
        save["auth"]["mode"] = "password"
        self.assertTrue(self.call("save", save)["preferences"]["lan"])
        # The port is taken on loopback (bound, not answering): the start is refused, nothing runs.
        with socket.socket() as blocker:
            blocker.bind(("127.0.0.1", self.port))
            answer = self.call("start", {}, ok=False)
        self.assertEqual(answer["error"], "所选网卡地址不可用或端口已被占用，请检查网卡与端口；不会自动开放其他网卡")
        self.assertFalse(os.path.exists(self.path("gateway.log")))
        # Adaptation is saved in place while the gateway is stopped.
        self.assertEqual(self.call("network-adaptation", {"action": "set", "enabled": True}),
                         {"enabled": True, "running": False})
        self.assertEqual(self.call("network-adaptation", {"action": "status"}), {"enabled": True, "running": False})
        self.assertEqual(self.call("network-adaptation", {"action": "set"}, ok=False)["error"], "网络变化自动恢复请求无效")


class LanNamespaceTest(unittest.TestCase):
    """Runs LanInsideNamespace in a network namespace made for it: loopback, two physical-looking
    veth links with private addresses and a container bridge look-alike."""

    SETUP = " && ".join([
        "ip link set lo up",
        "ip link add enp9s0 type veth peer name vpeer0", "ip addr add 192.168.77.10/24 dev enp9s0",
        "ip link add enp9s1 type veth peer name vpeer1", "ip addr add 10.55.0.2/24 dev enp9s1",
        "ip link add docker0 type veth peer name vpeer2", "ip addr add 192.168.99.1/24 dev docker0",
        *[f"ip link set {n} up" for n in ("enp9s0", "vpeer0", "enp9s1", "vpeer1", "docker0", "vpeer2")],
    ])

    def test_lan_listeners_inside_a_private_network_namespace(self):
        if IN_NAMESPACE:
            self.skipTest("already inside the namespace")
        probe = subprocess.run(["unshare", "--net", "ip", "link", "add", "x0", "type", "veth", "peer", "name", "x1"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("cannot make a network namespace with veth links here (needs root or user "
                          "namespaces): " + probe.stderr.strip())
        result = subprocess.run(
            ["unshare", "--net", "sh", "-c", self.SETUP + ' && exec "$0" -m unittest -v test_lan.LanInsideNamespace',
             sys.executable],
            env={**os.environ, "PELORIN_LAN_NAMESPACE": "1"}, capture_output=True, text=True, timeout=280, cwd=HERE)
        sys.stderr.write(result.stderr)
        self.assertEqual(result.returncode, 0, result.stderr[-6000:])
        self.assertNotIn("skipped", result.stderr.splitlines()[-1])


@unittest.skipUnless(IN_NAMESPACE, "runs inside the network namespace that LanNamespaceTest makes")
class LanInsideNamespace(PhoneAccessTestCase):
    def status(self):
        return read_json(os.path.join(self.data_dir, "network-status.json"))

    def adaptation(self, enabled):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "network-adaptation.json"), "w") as f:
            json.dump({"enabled": enabled}, f)

    def test_banner_lists_every_lan_address_and_each_is_served_by_the_same_pipeline(self):
        gw = self.start_gateway("--lan")
        lan = [f"  http://192.168.77.10:{gw.port}", f"  http://10.55.0.2:{gw.port}"]
        self.assertEqual([line for line in gw.banner if line.startswith("  http://")],
                         sorted([f"  http://127.0.0.1:{gw.port}", f"  http://localhost:{gw.port}", *lan]))
        for address in ("192.168.77.10", "10.55.0.2"):
            status, _, boot = http_call(address, gw.port, "GET", "/api/auth")
            self.assertEqual((status, boot["authenticated"]), (200, False))
            status, _, answer = http_call(address, gw.port, "POST", "/api/login",
                                          [("Origin", "http://evil.example")], {"username": "a", "password": "b"})
            self.assertEqual((status, answer["error"]), (403, "不允许跨站请求"))
        with self.assertRaises(OSError):
            socket.create_connection(("192.168.99.1", gw.port), 1).close()
        status = self.status()
        self.assertEqual((status["mode"], status["addresses"], status["stable"], status["error"]),
                         ("all", ["10.55.0.2", "192.168.77.10"], True, ""))
        self.assertEqual(status["pid"], gw.proc.pid)
        # Not a terminal: no QR code, and no pairing URL anywhere.
        self.assertEqual(gw.stop(), 0)
        self.assertNotIn("#pair=", "\n".join(gw.banner) + gw.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "network-status.json")))

    def test_a_taken_port_on_one_address_keeps_the_others_and_is_retried(self):
        self.adaptation(True)
        subprocess.run(["ip", "addr", "del", "10.55.0.2/24", "dev", "enp9s1"], check=True)
        self.addCleanup(subprocess.run, ["ip", "addr", "replace", "10.55.0.2/24", "dev", "enp9s1"], check=True)
        gw = self.start_gateway("--lan")
        self.assertEqual(self.status()["addresses"], ["192.168.77.10"])
        # The address comes back, but something else holds the gateway's port on it.
        subprocess.run(["ip", "addr", "add", "10.55.0.2/24", "dev", "enp9s1"], check=True)
        blocker = socket.socket()
        self.addCleanup(blocker.close)
        blocker.bind(("10.55.0.2", gw.port))
        blocker.listen()
        status = wait_for(lambda: self.status()["error"] and self.status(), limit=20)
        self.assertTrue(status["error"].startswith("10.55.0.2: "), status["error"])
        self.assertEqual((status["addresses"], status["stable"]), (["192.168.77.10"], False))
        self.assertEqual(http_call("192.168.77.10", gw.port, "GET", "/api/auth")[0], 200)
        blocker.close()
        wait_for(lambda: self.status()["addresses"] == ["10.55.0.2", "192.168.77.10"], limit=20)
        self.assertEqual((self.status()["error"], self.status()["stable"]), ("", True))
        self.assertEqual(http_call("10.55.0.2", gw.port, "GET", "/api/auth")[0], 200)

    def test_with_adaptation_an_address_that_goes_takes_its_listener_and_origin_along(self):
        self.adaptation(True)
        gw = self.start_gateway("--lan")
        old_host = f"10.55.0.2:{gw.port}"
        self.assertEqual(http_call("127.0.0.1", gw.port, "GET", "/api/auth", host=old_host)[0], 200)
        subprocess.run(["ip", "addr", "del", "10.55.0.2/24", "dev", "enp9s1"], check=True)
        self.addCleanup(subprocess.run, ["ip", "addr", "replace", "10.55.0.2/24", "dev", "enp9s1"], check=True)
        # Change events wake the monitor; it applies once the change has held for 3 s.
        began = time.monotonic()
        wait_for(lambda: self.status()["addresses"] == ["192.168.77.10"], limit=25)
        self.assertLess(time.monotonic() - began, 15)
        status, _, answer = http_call("127.0.0.1", gw.port, "GET", "/api/auth", host=old_host)
        self.assertEqual((status, answer["error"]), (403, NOT_ALLOWED_HOST))
        subprocess.run(["ip", "addr", "add", "10.55.0.3/24", "dev", "enp9s1"], check=True)
        wait_for(lambda: "10.55.0.3" in self.status()["addresses"], limit=25)
        self.assertEqual(http_call("10.55.0.3", gw.port, "GET", "/api/auth")[0], 200)
        subprocess.run(["ip", "addr", "del", "10.55.0.3/24", "dev", "enp9s1"], check=True)

    def test_the_desktop_pairing_operation_signs_a_phone_in_over_the_lan(self):
        gw = self.start_gateway("--lan")
        with open(os.path.join(self.data_dir, "desktop.json"), "w") as f:
            json.dump({"port": gw.port, "lan": True, "codexHome": self.tmp}, f)
        lan = f"http://192.168.77.10:{gw.port}"
        answer = run_action("pairing", self.data_dir, {"action": "create", "url": lan + "/"})
        self.assertTrue(answer["ok"], answer)
        token = answer["result"]["url"].split("#pair=")[1]
        status, headers, reply = http_call("192.168.77.10", gw.port, "POST", "/api/pair", [("Origin", lan)],
                                           {"token": token})
        self.assertEqual(status, 200, reply)
        _, _, boot = http_call("192.168.77.10", gw.port, "GET", "/api/auth", [("Cookie", cookie_of(headers))])
        self.assertTrue(boot["authenticated"])
        answer = run_action("pairing", self.data_dir, {"action": "status", "id": answer["result"]["id"]})
        self.assertEqual(answer["result"], {"state": "used"})

    def test_an_interactive_terminal_shows_a_qr_code_and_a_new_one_on_enter(self):
        port = free_port()
        leader, follower = pty.openpty()
        proc = subprocess.Popen([GATEWAY, "--config", os.path.join(self.data_dir, "config.json"), "--port", str(port),
                                 "--lan"], stdin=follower, stdout=follower, stderr=subprocess.PIPE)
        os.close(follower)
        seen = b""

        def read_until(count):
            nonlocal seen
            deadline = time.monotonic() + 30
            while seen.count("手机扫码登录".encode()) < count and time.monotonic() < deadline:
                if select.select([leader], [], [], 0.5)[0]:
                    seen += os.read(leader, 65536)
            return seen.count("手机扫码登录".encode())

        try:
            self.assertEqual(read_until(1), 1)
            os.write(leader, b"\n")
            self.assertEqual(read_until(2), 2)
            text = seen.decode("utf-8", "replace")
            self.assertIn("█", text)
            self.assertIn(f"手机扫码登录：http://10.55.0.2:{port}\n", text.replace("\r\n", "\n"))
            self.assertNotIn("#pair=", text)  # the URL is in the code only
        finally:
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(15), 0)
            os.close(leader)
        with proc.stderr:
            self.assertNotIn(b"#pair=", proc.stderr.read())


if __name__ == "__main__":
    unittest.main()
