"""The chat API benchmark (see run.sh): a Codex home of 2,000 chats, the fake desktop owning one
of them, the real gateway logged in; wrk on the chat list and the health check, then 40 event
streams timing one patch after another. Prints figures; checks nothing."""

import os
import re
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(root, "tests", "integration"))
os.environ.setdefault("PELORIN_GATEWAY", os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "")

from chat_fixture import ChatGateway  # noqa: E402

DURATION = os.environ.get("BENCH_DURATION", "10")
FOLLOWERS = 40
PATCHES = 40


def wrk(url, cookie=None):
    command = ["wrk", "-t2", "-c16", "-d%ss" % DURATION, "--latency", url]
    if cookie:
        command[1:1] = ["-H", "Cookie: " + cookie]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    rps = re.search(r"^Requests/sec:\s+(\S+)", out, re.M).group(1)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, p99, non2xx.group(1) if non2xx else "0"


def followers_latency(g, chat):
    streams = [g.sse(f"/api/sessions/{chat}/events") for _ in range(FOLLOWERS)]
    for stream in streams:
        assert stream.status == 200, stream.head
        stream.next_event(10)
    selector = selectors.DefaultSelector()
    for stream in streams:
        stream.sock.setblocking(False)
        selector.register(stream.sock, selectors.EVENT_READ, stream)
    latencies = []
    for n in range(PATCHES):
        marker = ("bench-title-%d" % n).encode()
        for stream in streams:
            stream.buffer = b""
        waiting = set(streams)
        time.sleep(0.3)  # longer than the stream's pause after a write: no pacing delay applies
        sent = time.perf_counter()
        g.desktop.send_patches(chat, [{"op": "replace", "path": "/title", "value": marker.decode()}])
        deadline = sent + 5
        while waiting and time.perf_counter() < deadline:
            for key, _ in selector.select(0.5):
                stream = key.data
                try:
                    chunk = stream.sock.recv(1 << 20)
                except BlockingIOError:
                    continue
                stream.buffer += chunk
                if stream in waiting and marker in stream.buffer:
                    latencies.append((time.perf_counter() - sent) * 1000)
                    waiting.discard(stream)
        if waiting:
            print("warning: %d followers missed patch %d" % (len(waiting), n))
    for stream in streams:
        stream.close()
    return latencies


def main():
    tmp = tempfile.mkdtemp(prefix="pelorin chat bench ")
    try:
        g = ChatGateway(tmp, chats=2000, live=[0], turns=1).start()
        try:
            url = "http://127.0.0.1:%d" % g.port
            status, body = g.get("/api/sessions")
            assert status == 200 and len(body["sessions"]) == 100, status
            g.get(f"/api/sessions/{g.ids[0]}")
            g.wait_connected(g.ids[0])
            subprocess.run(["wrk", "-t2", "-c16", "-d2s", "-H", "Cookie: " + g.cookie, url + "/api/sessions"],
                           capture_output=True, check=True)
            list_rps, list_p99, list_bad = wrk(url + "/api/sessions", g.cookie)
            health_rps, health_p99, _ = wrk(url + "/api/health")
            print("chat list of 2,000 chats (100 rows), 16 connections: %s req/s, p99 %s (budget < 20ms)"
                  % (list_rps, list_p99))
            if list_bad != "0":
                print("warning: %s non-2xx chat list answers" % list_bad)
            print("health check, same run, 16 connections: %s req/s, p99 %s" % (health_rps, health_p99))
            latencies = followers_latency(g, g.ids[0])
            if latencies:
                q = statistics.quantiles(latencies, n=100)
                print("%d SSE followers, patch to event: p50 %.2f ms, p99 %.2f ms over %d events (budget p99 < 5 ms)"
                      % (FOLLOWERS, statistics.median(latencies), q[98], len(latencies)))
        finally:
            g.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
