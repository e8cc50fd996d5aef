"""The chat API benchmark (see run.sh): a Codex home of 2,000 chats, the fake desktop owning one
of them, the real gateway logged in; wrk on the chat list and the health check, then 40 event
streams (a small epoll reader in C++, sse_followers.cpp, built here with g++) timing one patch
after another on the monotonic clock. Prints figures and the machine's load; checks nothing."""

import os
import re
import shutil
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
PATCHES = int(os.environ.get("BENCH_PATCHES", "50"))
PACING_GAP = 0.3
here = os.path.dirname(os.path.abspath(__file__))


def wrk(url, cookie=None, gzip=False):
    command = ["wrk", "-t2", "-c16", "-d%ss" % DURATION, "--latency", url]
    if cookie:
        command[1:1] = ["-H", "Cookie: " + cookie]
    if gzip:
        command[1:1] = ["-H", "Accept-Encoding: gzip"]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    rps = re.search(r"^Requests/sec:\s+(\S+)", out, re.M).group(1)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, p99, non2xx.group(1) if non2xx else "0"


def build_followers():
    """Compiles the event-stream reader (sse_followers.cpp) into a temporary directory."""
    out = os.path.join(tempfile.mkdtemp(prefix="pelorin-sse-followers-"), "sse_followers")
    subprocess.run(["g++", "-O2", "-std=c++20", "-o", out, os.path.join(here, "sse_followers.cpp")], check=True)
    return out


def followers_latency(g, chat, reader):
    """Times each patch from the moment the fake desktop writes its frame to the moment the
    marker reaches each of the followers' sockets, both on the monotonic clock. The followers
    are a separate epoll process, so neither Python nor the fake desktop sits between a socket
    and its timestamp."""
    lines = ["GET /api/sessions/%s/events HTTP/1.1" % chat, "Host: 127.0.0.1:%d" % g.port,
             "Accept: text/event-stream"] + ["%s: %s" % item for item in g.headers()]
    request = os.path.join(os.path.dirname(reader), "request")
    with open(request, "w") as handle:
        handle.write("\r\n".join(lines) + "\r\n\r\n")
    followers = subprocess.Popen([reader, str(g.port), str(FOLLOWERS), request], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
    if followers.stdout.readline().strip() != "ready":
        raise RuntimeError("the followers did not get their first event")

    sent = {}
    desktop = g.desktop
    record = desktop._record

    def timed_record(direction, client, message, size=None):
        record(direction, client, message, size)
        # The frame is written right after this returns.
        if direction == "out" and message.get("method") == "thread-stream-state-changed":
            for patch in message["params"]["change"].get("patches", []):
                value = str(patch.get("value", ""))
                if value.startswith("bench-title-"):
                    sent.setdefault(int(value[len("bench-title-"):]), time.monotonic_ns())

    desktop._record = timed_record
    try:
        for n in range(PATCHES):
            # Longer than a stream's pause after each write (0.2 s): no pacing delay applies.
            time.sleep(PACING_GAP)
            desktop.send_patches(chat, [{"op": "replace", "path": "/title", "value": "bench-title-%d" % n}])
        time.sleep(1)
    finally:
        desktop._record = record
        out, _ = followers.communicate("", timeout=30)
    arrivals = {}  # patch → milliseconds to each follower
    for line in out.splitlines():
        word, _, marker, at = line.split()
        if word == "seen" and int(marker) in sent:
            arrivals.setdefault(int(marker), []).append((int(at) - sent[int(marker)]) / 1e6)
    missed = FOLLOWERS * PATCHES - sum(len(times) for times in arrivals.values())
    if missed:
        print("warning: %d of %d arrivals missing (%d patches sent)" % (missed, FOLLOWERS * PATCHES, len(sent)))
    return arrivals


def main():
    reader = build_followers()
    # Other work on the machine shows in every figure: say how busy it was.
    print("machine load before the run (1, 5, 15 min): %.2f %.2f %.2f on %d cores"
          % (*os.getloadavg(), os.cpu_count()))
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
            gzip_rps, gzip_p99, _ = wrk(url + "/api/sessions", g.cookie, gzip=True)
            health_rps, health_p99, _ = wrk(url + "/api/health")
            print("chat list of 2,000 chats (100 rows), 16 connections: %s req/s, p99 %s (budget < 20ms)"
                  % (list_rps, list_p99))
            print("the same list compressed, as a phone asks for it: %s req/s, p99 %s" % (gzip_rps, gzip_p99))
            if list_bad != "0":
                print("warning: %s non-2xx chat list answers" % list_bad)
            print("health check, same run, 16 connections: %s req/s, p99 %s" % (health_rps, health_p99))
            arrivals = followers_latency(g, g.ids[0], reader)
            latencies = [ms for times in arrivals.values() for ms in times]
            if len(latencies) > 1:
                q = statistics.quantiles(latencies, n=100)
                first = statistics.median(min(times) for times in arrivals.values())
                print("%d SSE followers, patch frame written to event on each socket: p50 %.2f ms, p99 %.2f ms, "
                      "max %.2f ms over %d arrivals; first follower p50 %.2f ms (budget p99 < 5 ms)"
                      % (FOLLOWERS, statistics.median(latencies), q[98], max(latencies), len(latencies), first))
        finally:
            g.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.rmtree(os.path.dirname(reader), ignore_errors=True)


if __name__ == "__main__":
    main()
