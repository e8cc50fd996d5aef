"""The HTTP server and request pipeline, against the real binary."""

import hashlib
import json
import os
import socket
import time
import unittest

from gateway_fixture import GatewayTestCase, raw_exchange

FONT = b"\x00\x01font bytes" * 300
APP_JS = "export function greet(name) {\n  return `hello ${name}`;\n}\n" * 40


class HttpTestCase(GatewayTestCase):
    """One gateway for the whole class, run as an installed copy with its own web files."""

    @classmethod
    def setUpClass(cls):
        cls.case = GatewayTestCase("run")
        cls.case.setUp()
        install = os.path.join(cls.case.tmp, "install")
        fonts = os.path.join(install, "web", "vendor", "katex", "fonts")
        cmaps = os.path.join(install, "web", "vendor", "pdfjs", "cmaps")
        os.makedirs(fonts)
        os.makedirs(cmaps)
        with open(os.path.join(fonts, "KaTeX_Main-Regular.woff2"), "wb") as f:
            f.write(FONT)
        with open(os.path.join(cmaps, "UniGB-UCS2-H.bcmap"), "wb") as f:
            f.write(b"cmap")
        # A file right beside the web directory that no route may reach.
        with open(os.path.join(install, "web", "vendor", "secret.bcmap"), "wb") as f:
            f.write(b"secret")
        # Every start reads the asset layout; the page and the diagram frame script are fixed files.
        for name, text in (("assets.json", "{}"), ("index.html", "<html><head></head></html>"),
                           ("mermaid-render-frame.js", "// frame\n"), ("app.js", APP_JS),
                           ("i18n.js", "export const t = 1;\n")):
            with open(os.path.join(install, "web", name), "w") as f:
                f.write(text)
        cls.gw = cls.case.start_gateway(install_dir=install)
        cls.origin = f"http://127.0.0.1:{cls.gw.port}"

    @classmethod
    def tearDownClass(cls):
        cls.case.tearDown()

    def setUp(self):
        pass

    def tearDown(self):
        pass

    def get(self, target, headers=None, **kw):
        return self.gw.request("GET", target, headers, **kw)

    def post(self, target, headers=None, body=b"{}", **kw):
        return self.gw.request("POST", target, headers, body=body, **kw)


class RequestCheckTest(HttpTestCase):
    def test_request_check_table(self):
        port = self.gw.port
        o = self.origin
        cases = [
            # (method, target, headers, status, error)
            ("GET", "/api/x", [("Host", "evil.example:1")], 403, "此访问地址未在网关配置中允许"),
            ("GET", "/api/x", [("Host", f"127.0.0.1:{port}"), ("Host", f"127.0.0.1:{port}")], 403,
             "此访问地址未在网关配置中允许"),
            ("GET", "/vendor/katex/fonts/KaTeX_Main-Regular.woff2", [("Host", "evil.example")], 403,
             "此访问地址未在网关配置中允许"),
            ("POST", "/api/logout", [("Content-Type", "application/json")], 403, "不允许跨站请求"),
            ("GET", "/api/x", [("Origin", "http://evil.example")], 403, "不允许跨站请求"),
            ("GET", "/api/x", [("Origin", o), ("Origin", o)], 403, "不允许跨站请求"),
            ("GET", "/vendor/katex/fonts/KaTeX_Main-Regular.woff2",
             [("Sec-Fetch-Site", "cross-site"), ("Sec-Fetch-Dest", "font")], 403, "不允许跨站请求"),
            ("GET", "/app.js", [("Sec-Fetch-Site", "cross-site"), ("Sec-Fetch-Dest", "script")], 403,
             "不允许跨站请求"),
            # Passing the checks, these reach the login check: nobody is logged in.
            ("GET", "/api/x", [], 401, "请登录"),
            ("GET", "/api/x", [("Origin", o)], 401, "请登录"),
            ("POST", "/api/x", [("Origin", o), ("Content-Type", "application/json")], 401, "请登录"),
            ("GET", "/api/health?x=1", [], 401, "请登录"),
        ]
        for method, target, headers, status, error in cases:
            with self.subTest(method=method, target=target, headers=headers):
                host = not any(k == "Host" for k, _ in headers)
                got, h, body, conn = self.gw.request(method, target, headers,
                                                     body=b"{}" if method == "POST" else None, host=host)
                conn.close()
                self.assertEqual(got, status, body)
                self.assertEqual(json.loads(body)["error"], error)
                self.assertEqual(h.get("connection"), "close")
                if status == 401:
                    self.assertEqual(json.loads(body)["code"], "unauthenticated")

    def test_cross_site_navigation_and_renderer_script_pass(self):
        for target, headers in (
                ("/", [("Sec-Fetch-Site", "cross-site"), ("Sec-Fetch-Mode", "navigate"), ("Sec-Fetch-Dest", "document")]),
                ("/mermaid-render-frame.js", [("Sec-Fetch-Site", "cross-site"), ("Sec-Fetch-Dest", "script")])):
            with self.subTest(target=target):
                status, _, _, conn = self.get(target, headers)
                conn.close()
                self.assertEqual(status, 200)

    def test_health_check_only_for_local_status_requests(self):
        port = self.gw.port
        status, h, body, conn = self.get("/api/health")
        conn.close()
        self.assertEqual(status, 200)
        answer = json.loads(body)
        self.assertEqual(list(answer), ["service", "instanceId", "notifications"])
        self.assertEqual(answer["service"], "vantry")
        self.assertRegex(answer["instanceId"], r"^[0-9a-f]{32}$")
        self.assertIs(answer["notifications"], True)  # the notification service runs
        for headers in ([("Host", f"localhost:{port}")],):
            status, _, _, conn = self.get("/api/health", headers)
            conn.close()
            self.assertEqual(status, 200)
        refused = [
            [("Host", f"127.0.0.1:{port}"), ("Origin", self.origin)],
            [("Host", f"127.0.0.1:{port}"), ("Sec-Fetch-Site", "cross-site")],
            [("Host", f"127.0.0.1:{port}"), ("Host", f"127.0.0.1:{port}")],
        ]
        for headers in refused:
            with self.subTest(headers=headers):
                status, _, body, conn = self.get("/api/health", headers, host=False)
                conn.close()
                self.assertEqual(status, 403)
                self.assertEqual(json.loads(body)["error"], "仅允许本机状态检查")

    def test_security_headers(self):
        status, h, _, conn = self.get("/api/health")
        conn.close()
        self.assertEqual(status, 200)
        self.assertEqual(h["server"], "Vantry/0.1")
        self.assertEqual(h["cache-control"], "no-store")
        self.assertEqual(h["content-type"], "application/json; charset=utf-8")
        self.assertEqual(h["x-content-type-options"], "nosniff")
        self.assertEqual(h["referrer-policy"], "no-referrer")
        self.assertEqual(h["x-frame-options"], "DENY")
        self.assertEqual(h["permissions-policy"], "camera=(), microphone=(), geolocation=()")
        o = self.origin
        self.assertEqual(
            h["content-security-policy"],
            "default-src 'self'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; "
            "img-src 'self' data:; connect-src 'self'; "
            f"frame-src {o}/html-preview-shell {o}/mermaid-render-shell; frame-ancestors 'none'; "
            "base-uri 'none'; form-action 'self'; object-src 'none'")


class LimitsTest(HttpTestCase):
    def test_facility_limits_answer_standard_errors_and_close(self):
        port = self.gw.port
        host = f"Host: 127.0.0.1:{port}\r\n".encode()
        cases = [
            (b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n" + host + b"\r\n", 414),
            (b"GET / HTTP/1.1\r\n" + host + b"".join(b"X-%d: 1\r\n" % i for i in range(101)) + b"\r\n", 431),
            (b"GET / HTTP/1.1\r\n" + host + b"X-Long: " + b"a" * 70000 + b"\r\n\r\n", 431),
            (b"BREW / HTTP/1.1\r\n" + host + b"\r\n", 501),
            (b"DELETE /api/x HTTP/1.1\r\n" + host + b"\r\n", 405),
            (b"PUT /api/x HTTP/1.1\r\n" + host + b"Content-Length: 0\r\n\r\n", 405),
        ]
        for payload, status in cases:
            with self.subTest(status=status, start=payload[:20]):
                answer = raw_exchange(port, payload)
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer[:100])
                self.assertIn(b"\r\nConnection: close\r\n", answer)

    def test_keep_alive_serves_many_requests_on_one_socket(self):
        conn = self.gw.connect()
        ids = set()
        for _ in range(5):
            status, h, body, conn = self.get("/api/health", conn=conn)
            self.assertEqual(status, 200)
            self.assertNotIn("connection", h)
            ids.add(json.loads(body)["instanceId"])
        self.assertEqual(len(ids), 1)
        conn.close()
        # An error answer closes the connection: the server ends the exchange by itself, and a
        # second request written behind the first is never answered.
        port = self.gw.port
        request = f"GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
        start = time.monotonic()
        answer = raw_exchange(port, request * 2, timeout=8)
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual(answer.count(b"HTTP/1.1 401"), 1)
        self.assertIn(b"\r\nConnection: close\r\n", answer)

    def test_get_with_a_body_is_answered_then_closed(self):
        status, h, _, conn = self.get("/api/health", [("Content-Length", "5")])
        conn.close()
        self.assertEqual(status, 200)
        self.assertEqual(h["connection"], "close")


class StaticFileTest(HttpTestCase):
    PATH = "/vendor/katex/fonts/KaTeX_Main-Regular.woff2"

    def test_etag_versioned_urls_and_not_modified(self):
        digest = hashlib.sha256(FONT).hexdigest()
        etag = f'"sha256-{digest}"'
        status, h, body, conn = self.get(self.PATH, [("Accept-Encoding", "gzip")])
        conn.close()
        self.assertEqual((status, body), (200, FONT))
        self.assertEqual(h["content-type"], "font/woff2")
        self.assertNotIn("content-encoding", h)  # fonts are not compressed
        self.assertEqual(h["etag"], etag)
        self.assertEqual(h["cache-control"], "no-cache")

        for query, cache in ((f"?v={digest}", "public, max-age=31536000, immutable"),
                             ("?v=" + "0" * 64, "no-cache"), (f"?v={digest}&x=1", "no-cache")):
            with self.subTest(query=query):
                status, h, _, conn = self.get(self.PATH + query)
                conn.close()
                self.assertEqual(status, 200)
                self.assertEqual(h["cache-control"], cache)

        for inm in (etag, "W/" + etag, f'"other", {etag}', "*"):
            with self.subTest(if_none_match=inm):
                status, h, body, conn = self.get(self.PATH + f"?v={digest}", [("If-None-Match", inm)])
                conn.close()
                self.assertEqual((status, body), (304, b""))
                self.assertEqual(h["etag"], etag)
                self.assertNotIn("content-length", h)
        status, _, _, conn = self.get(self.PATH, [("If-None-Match", '"sha256-0"')])
        conn.close()
        self.assertEqual(status, 200)

    def test_gzip_only_when_accepted_large_enough_and_smaller(self):
        import gzip
        cases = [
            ("/app.js", [("Accept-Encoding", "gzip, br")], True),
            ("/app.js", [("Accept-Encoding", "br, GZIP;q=0.5")], True),
            ("/app.js", [("Accept-Encoding", "gzip;q=0")], False),
            ("/app.js", [], False),
            ("/i18n.js", [("Accept-Encoding", "gzip")], False),  # under 1 KiB
        ]
        for path, headers, compressed in cases:
            with self.subTest(path=path, headers=headers):
                status, h, body, conn = self.get(path, headers)
                conn.close()
                self.assertEqual(status, 200)
                self.assertEqual(h["vary"], "Accept-Encoding")
                self.assertEqual(h.get("content-encoding") == "gzip", compressed)
                text = gzip.decompress(body) if compressed else body
                if path == "/app.js":
                    self.assertEqual(text.decode(), APP_JS)
                    self.assertEqual(h["etag"], '"sha256-%s"' % hashlib.sha256(body).hexdigest())

    def test_pattern_routes_serve_only_names_inside_their_folders(self):
        status, h, body, conn = self.get("/vendor/pdfjs/cmaps/UniGB-UCS2-H.bcmap")
        conn.close()
        self.assertEqual((status, body, h["content-type"]), (200, b"cmap", "application/octet-stream"))
        for target in ("/vendor/pdfjs/cmaps/../secret.bcmap", "/vendor/pdfjs/cmaps/..%2Fsecret.bcmap",
                       "/vendor/pdfjs/cmaps/missing.bcmap", "/vendor/katex/fonts/Other_Main.woff2",
                       "/vendor/pdfjs/standard_fonts/..%2F..%2Fsecret.ttf"):
            with self.subTest(target=target):
                status, _, body, conn = self.get(target)
                conn.close()
                self.assertNotEqual(status, 200)
                self.assertNotIn(b"secret", body)


class AdmissionTest(HttpTestCase):
    def test_49th_connection_is_closed_without_answer_and_its_slot_comes_back(self):
        conns = []
        try:
            for _ in range(48):
                conn = self.gw.connect()
                status, _, _, conn = self.get("/api/health", conn=conn)
                self.assertEqual(status, 200)
                # The next request begun: a connection idle between requests would make room.
                conn.sock.sendall(b"GET /api/health HTTP/1.1\r\n")
                conns.append(conn)
            time.sleep(0.1)
            answer = raw_exchange(self.gw.port, f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{self.gw.port}\r\n\r\n"
                                  .encode())
            self.assertEqual(answer, b"")
            conns.pop().close()
            deadline = time.monotonic() + 5
            while True:
                answer = raw_exchange(self.gw.port, (f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{self.gw.port}"
                                                     "\r\nConnection: close\r\n\r\n").encode())
                if answer.startswith(b"HTTP/1.1 200") or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:60])
        finally:
            for conn in conns:
                conn.close()


if __name__ == "__main__":
    unittest.main()
