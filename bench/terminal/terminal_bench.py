"""The terminal WebSocket benchmark (see run.sh): one chat whose project is a temporary folder, the
real gateway logged in, one shell; a bulk-output run and a keystroke-echo run over the terminal
WebSocket with an independent client (the websockets library). Prints figures; checks nothing."""

import asyncio
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import uuid

try:
    import websockets
except ImportError:  # Debian's python3-websockets, when another Python runs the bench
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(root, "tests", "integration"))
os.environ.setdefault("PELORIN_GATEWAY", os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "")

from chat_fixture import ChatGateway, home_spec  # noqa: E402

BULK_BYTES = 10 * 1024 * 1024
KEYS = int(os.environ.get("BENCH_KEYS", "300"))
KEY_GAP = 0.01   # between keystrokes, so each one is timed on its own
BULK_LIMIT = 180  # seconds
KEY_LIMIT = 5     # seconds for one echo


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Screen:
    """One terminal socket: reads state messages, acknowledges each as rendered, keeps the text."""

    def __init__(self, ws):
        self.ws = ws
        self.text = ""
        self.received = 0  # characters of output

    async def next_state(self, limit):
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), limit))
            if message["type"] == "state":
                await self.ws.send(json.dumps({"action": "rendered", "seq": message["seq"]}))
                output = message["value"]["output"]
                self.received += len(output)
                # Only the recent text matters for finding markers.
                self.text = (self.text + output)[-4096:]
                return message["value"]
            if message["type"] == "error":
                raise RuntimeError(message["message"])

    async def type(self, data):
        await self.ws.send(json.dumps({"action": "input", "inputId": str(uuid.uuid4()), "data": data}))

    async def until(self, marker, limit):
        deadline = time.monotonic() + limit
        while marker not in self.text:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %r within %s s" % (marker, limit))
            await self.next_state(left)


async def run(g, path, terminal, pid):
    uri = "ws://127.0.0.1:%d%s?id=%s&after=0" % (g.port, path, terminal)
    async with websockets.connect(uri, subprotocols=["terminal.v1", g.csrf], origin=g.origin,
                                  extra_headers=[("Cookie", g.cookie)], ping_interval=None,
                                  max_size=2 ** 21) as ws:
        screen = Screen(ws)
        await screen.type("stty -echoctl; PS1='$ '\n")
        await screen.until("$ ", 20)

        # 1. Bulk output. The marker is split in the command line, so only the printed one matches.
        await screen.type("yes | head -c %d; echo bulk-''done\n" % BULK_BYTES)
        await screen.until("yes | head", 10)
        before_cpu, before_chars = cpu_seconds(pid), screen.received
        started = time.monotonic()
        await screen.until("bulk-done", BULK_LIMIT)
        elapsed = time.monotonic() - started
        cpu = cpu_seconds(pid) - before_cpu
        mb = (screen.received - before_chars) / 1e6  # `yes` prints ASCII: one byte per character
        # The terminal turns each "\n" into "\r\n": 10 MiB of `yes` is about 15.7 MB on the screen.
        print("`yes | head -c 10M` through the terminal WebSocket: %.1f MB in %.2f s, %.1f MB/s; "
              "gateway CPU %.1f ms per MB" % (mb, elapsed, mb / elapsed, cpu * 1000 / mb))

        # 2. Typing latency: `cat` holds the foreground, and the terminal echoes each key itself.
        await screen.type("cat > /dev/null\n")
        await asyncio.sleep(0.5)
        latencies = []
        alphabet = "abcdefghijklmnopqrstuvwxyz"
        for n in range(KEYS):
            key = alphabet[n % len(alphabet)]
            screen.text = ""
            sent = time.monotonic()
            await screen.type(key)
            await screen.until(key, KEY_LIMIT)
            latencies.append((time.monotonic() - sent) * 1000)
            if n % 60 == 59:
                await screen.type("\n")  # keep the line short
                await asyncio.sleep(0.05)
                screen.text = ""
            await asyncio.sleep(KEY_GAP)
        await screen.type("\x04")
        q = statistics.quantiles(latencies, n=100)
        print("typing latency, input frame to its echo frame, %d keys: p50 %.2f ms, p99 %.2f ms, max %.2f ms "
              "(budget p99 < 10 ms)" % (len(latencies), statistics.median(latencies), q[98], max(latencies)))


def main():
    print("machine load before the run (1, 5, 15 min): %.2f %.2f %.2f on %d cores"
          % (*os.getloadavg(), os.cpu_count()))
    tmp = tempfile.mkdtemp(prefix="pelorin terminal bench ")
    try:
        project = os.path.join(tmp, "project")
        home = os.path.join(tmp, "home")  # login shells read no profile of this machine's user
        os.makedirs(project)
        os.makedirs(home)
        spec = home_spec(1)
        spec["states"][0]["threads"][0]["cwd"] = project
        g = ChatGateway(tmp, chats=1, spec=spec, env={"HOME": home, "SHELL": "/bin/sh"}).start()
        try:
            path = "/api/sessions/%s/terminal" % g.ids[0]
            terminal = str(uuid.uuid4())
            status, opened = g.post(path, {"action": "open", "id": terminal, "cols": 120, "rows": 40})
            if status != 200:
                raise RuntimeError("open: %s %s" % (status, opened))
            asyncio.run(run(g, path, terminal, g.gateway.proc.pid))
            g.post(path, {"action": "close", "id": terminal})
        finally:
            g.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
