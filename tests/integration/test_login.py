"""Login, sessions and the phone page's files, against the real binary."""

import hashlib
import json
import os
import re
import stat
import threading
import time
import unittest

from gateway_fixture import Gateway, GatewayTestCase


class LoginTestCase(GatewayTestCase):
    def password(self):
        with open(os.path.join(self.data_dir, "首次登录.txt"), encoding="utf-8") as f:
            line = next(l for l in f.read().split("\n") if l.startswith("密码："))
        return line[len("密码："):]

    def login(self, gw, username, password, **extra):
        body = json.dumps({"username": username, "password": password, **extra}).encode()
        status, headers, data, conn = gw.request(
            "POST", "/api/login", [("Origin", f"http://127.0.0.1:{gw.port}"), ("Content-Type", "application/json")],
            body=body)
        conn.close()
        return status, headers, json.loads(data)

    def bootstrap(self, gw, cookie=None):
        status, headers, data, conn = gw.request("GET", "/api/auth", [("Cookie", cookie)] if cookie else [])
        conn.close()
        self.assertEqual(status, 200)
        return json.loads(data), headers


class LoginTest(LoginTestCase):
    def test_login_with_the_first_login_password_survives_a_restart(self):
        gw = self.start_gateway()
        boot, _ = self.bootstrap(gw)
        self.assertFalse(boot["authenticated"])
        self.assertRegex(boot["cookieName"], r"^vantry_session_[0-9a-f]{24}$")

        status, _, answer = self.login(gw, "admin", "wrong")
        self.assertEqual(status, 403)
        self.assertEqual(answer, {"error": "账号或密码不正确",
                                  "loginStatus": {"attemptsRemaining": 4, "attemptLimit": 5, "blocked": False}})

        status, headers, answer = self.login(gw, "admin", self.password(), remember=True)
        self.assertEqual(status, 200)
        cookie = headers["set-cookie"].split(";")[0]
        self.assertTrue(cookie.startswith(boot["cookieName"] + "="))
        self.assertIn("Max-Age=604800", headers["set-cookie"])

        sessions = os.path.join(self.data_dir, "auth-sessions.json")
        self.assertEqual(stat.S_IMODE(os.stat(sessions).st_mode), 0o600)
        with open(sessions, encoding="ascii") as f:
            saved = json.loads(f.read())
        token = cookie.split("=", 1)[1]
        self.assertEqual(list(saved["sessions"]), [hashlib.sha256(token.encode()).hexdigest()])
        self.assertNotIn(token, json.dumps(saved))  # only the token's digest is stored

        self.assertEqual(gw.stop(), 0)
        gw2 = self.start_gateway()
        boot, headers = self.bootstrap(gw2, cookie)
        self.assertTrue(boot["authenticated"])
        self.assertEqual(boot["csrf"], answer["csrf"])
        self.assertEqual(boot["cookieName"], cookie.split("=")[0])
        self.assertIn("set-cookie", headers)

    def test_a_burst_of_wrong_guesses_is_checked_only_up_to_the_limit(self):
        gw = self.start_gateway()
        answers = []

        def guess(password):
            answers.append((password, *self.login(gw, "admin", password)))

        burst = [threading.Thread(target=guess, args=(f"guess {i}",)) for i in range(40)]
        for t in burst:
            t.start()
        # The right password arrives once the first guess was answered, with the rest still queued.
        deadline = time.monotonic() + 60
        while not answers and time.monotonic() < deadline:
            time.sleep(0.01)
        right = threading.Thread(target=guess, args=(self.password(),))
        right.start()
        for t in [*burst, right]:
            t.join(120)

        blocked = (403, {"error": "此 IP 已被封禁，请在电脑网关 App 的“登录设备”中解除。",
                         "loginStatus": {"attemptsRemaining": 0, "attemptLimit": 5, "blocked": True}})
        outcomes = {password: (status, answer) for password, status, _, answer in answers}
        self.assertEqual(len(outcomes), 41)
        self.assertEqual(outcomes.pop(self.password()), blocked)
        wrong = [o for o in outcomes.values() if o[1]["error"] == "账号或密码不正确"]
        self.assertEqual(len(wrong), 4)
        self.assertEqual([o for o in outcomes.values() if o not in wrong], [blocked] * 36)

    def test_no_auth_run_is_passwordless_and_signs_saved_logins_out(self):
        gw = self.start_gateway()
        _, headers, _ = self.login(gw, "admin", self.password())
        cookie = headers["set-cookie"].split(";")[0]
        gw.stop()

        gw = self.start_gateway("--no-auth")
        boot, _ = self.bootstrap(gw, cookie)
        self.assertTrue(boot["passwordless"])
        self.assertFalse(boot["authenticated"])  # the login mode is part of the credential identity
        status, headers, answer = self.login(gw, "", "")
        self.assertEqual(status, 200)
        self.assertEqual(len(answer["csrf"]), 43)


class StartupRefusalTest(LoginTestCase):
    def test_bad_session_hours_stops_start_up(self):
        self.start_gateway().stop()
        config = os.path.join(self.data_dir, "config.json")
        with open(config, encoding="utf-8") as f:
            data = json.load(f)
        data["auth"]["sessionHours"] = 100000
        with open(config, "w", encoding="utf-8") as f:
            json.dump(data, f)
        result = self.run_gateway()
        self.assertEqual(result.returncode, 1)
        self.assertIn("登录有效期必须为 0–87600 的整数小时", result.stderr)

    def test_bad_asset_layout_stops_start_up(self):
        install = os.path.join(self.tmp, "install")
        os.makedirs(os.path.join(install, "web"))
        with open(os.path.join(install, "web", "assets.json"), "w") as f:
            json.dump({"/app.js": "../outside.js"}, f)
        gw = Gateway(self.data_dir, install_dir=install)
        self.gateways.append(gw)
        with self.assertRaises(AssertionError) as failure:
            gw.start()
        self.assertIn("Invalid web asset layout: /app.js", str(failure.exception))


class PageTest(LoginTestCase):
    def test_page_is_served_with_versioned_references(self):
        gw = self.start_gateway()
        status, headers, page, conn = gw.request("GET", "/")
        conn.close()
        self.assertEqual(status, 200)
        self.assertEqual(headers["cache-control"], "no-store")
        page = page.decode()
        nonce = re.search(r'<meta name="vantry-style-nonce" content="([A-Za-z0-9_-]{32})">', page).group(1)
        self.assertIn(f"'nonce-{nonce}'", headers["content-security-policy"])
        version = re.search(r'src="/bootstrap\.js\?v=([0-9a-f]{64})"', page).group(1)

        status, headers, script, conn = gw.request("GET", "/bootstrap.js?v=" + version)
        conn.close()
        self.assertEqual(status, 200)
        self.assertEqual(hashlib.sha256(script).hexdigest(), version)
        self.assertEqual(headers["cache-control"], "public, max-age=31536000, immutable")
        self.assertRegex(script.decode(), r'"/app\.js\?v=[0-9a-f]{64}"')

        status, headers, _, conn = gw.request("GET", "/manifest.webmanifest")
        conn.close()
        self.assertEqual((status, headers["content-type"]), (200, "application/manifest+json"))


if __name__ == "__main__":
    unittest.main()
