#!/usr/bin/env python3
"""Crash soak of the at-most-once rule for messages.

A client posts messages to one chat, each under its own submission id and retried under the same
id until the gateway gives a final answer (accepted, or unknown for a message whose answer was
lost). Meanwhile the gateway is killed with SIGKILL at random moments (seeded) and restarted on
the same data directory. The fake desktop answers start-turn at once, late, never (the gateway is
then killed before it can hear the answer) or by dropping the connection, and counts every
clientUserMessageId it receives. At the end every id must have been received at most once, and
every id the gateway ever answered `accepted` must have been received.

    python3 bench/crash/crash_soak.py [--messages 200] [--seed 7]

Needs the gateway binary: PELORIN_GATEWAY, else build/pelorin-gateway of the repository.
"""

import argparse
import collections
import contextlib
import http.client
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time
import uuid

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from chat_fixture import ChatGateway, live_state, live_turn, tid  # noqa: E402

START_TURN = "thread-follower-start-turn"


def drain(stream):
    with contextlib.suppress(OSError, ValueError):
        for _ in stream:
            pass
        stream.close()


class Soak:
    def __init__(self, tmp, messages, seed, kill_every=(0.3, 2.0)):
        self.messages = messages
        self.random = random.Random(seed)
        self.kill_every = kill_every
        self.thread = tid(1)
        state = live_state(self.thread, [live_turn("t0")])
        self.g = ChatGateway(tmp, chats=1, live=[0], states={self.thread: state})
        self.received = collections.Counter()
        self.lock = threading.Lock()
        self.up = threading.Event()
        self.kill_now = threading.Event()
        self.done = threading.Event()
        self.restarts = 0
        self.g.desktop.answer_hook = self.answer

    # -- the desktop's side ---------------------------------------------------------------------

    def answer(self, method, params):
        if method != START_TURN:
            return None
        with self.lock:
            self.received[params["turnStart"]["request"]["clientUserMessageId"]] += 1
            roll = self.random.random()
        if roll < 0.55:
            return {"result": {}}
        if roll < 0.80:
            return {"result": {}, "delay": 0.05 + roll / 4}
        if roll < 0.95:
            self.kill_now.set()  # the answer never comes: the gateway dies waiting for it
            return {"silence": True}
        return {"drop": True}

    # -- the gateway's life -----------------------------------------------------------------------

    def start_gateway(self):
        self.g.gateway.start(env=self.g.env)
        proc = self.g.gateway.proc
        for stream in (proc.stdout, proc.stderr):  # keep its pipes from filling up
            threading.Thread(target=drain, args=(stream,), daemon=True).start()
        self.up.set()

    def killer(self):
        while not self.done.is_set():
            with self.lock:
                pause = self.random.uniform(*self.kill_every)
            self.kill_now.wait(pause)
            if self.done.is_set():
                break
            time.sleep(self.random.uniform(0, 0.05) if self.kill_now.is_set() else 0)
            self.kill_now.clear()
            self.up.clear()
            proc = self.g.gateway.proc
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            self.restarts += 1
            self.start_gateway()

    # -- the phone's side -------------------------------------------------------------------------

    def post(self, submission_id, text):
        self.up.wait(30)
        return self.g.post("/api/sessions/%s/send" % self.thread, {"text": text, "id": submission_id}, timeout=30)

    def send_until_final(self, submission_id, text, accepted):
        for _ in range(200):
            try:
                response = self.post(submission_id, text)
            except (OSError, http.client.HTTPException):
                time.sleep(0.05)
                continue
            status = response.status
            body = response.json if response.raw else {}
            if status == 200 and body.get("status") == "accepted":
                accepted.add(submission_id.lower())
                return "accepted"
            if status == 200 and body.get("status") == "unknown":
                return "unknown"
            if status == 401:
                with contextlib.suppress(Exception):
                    self.g.login()
            elif status == 400 and body.get("code") != "send_not_submitted":
                raise AssertionError("refused: %s" % body)
            time.sleep(0.05)
        raise AssertionError("no final answer for " + submission_id)

    def run(self):
        started = time.monotonic()
        self.g.desktop.start()
        self.start_gateway()
        self.g.login()
        killer = threading.Thread(target=self.killer, daemon=True)
        killer.start()
        accepted, outcomes = set(), collections.Counter()
        try:
            for n in range(self.messages):
                submission_id = str(uuid.uuid4())
                if n % 3 == 0:
                    submission_id = submission_id.upper()  # as some phones send them
                outcomes[self.send_until_final(submission_id, "message %d" % n, accepted)] += 1
        finally:
            self.done.set()
            self.kill_now.set()
            killer.join(30)
            self.g.stop()
        with self.lock:
            received = dict(self.received)
        return {
            "ids sent": self.messages,
            "accepted": outcomes["accepted"],
            "unknown left": outcomes["unknown"],
            "received": len(received),
            "duplicates": sum(count - 1 for count in received.values()),
            "accepted but not received": len(accepted - set(received)),
            "restarts": self.restarts,
            "seconds": round(time.monotonic() - started, 1),
        }


def soak(messages, seed, kill_every=(0.3, 2.0)):
    tmp = tempfile.mkdtemp(prefix="pelorin crash soak #")
    try:
        return Soak(tmp, messages, seed, kill_every).run()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=200)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    figures = soak(args.messages, args.seed)
    for name, value in figures.items():
        print("%-28s %s" % (name, value))
    ok = figures["duplicates"] == 0 and figures["accepted but not received"] == 0
    print("at most once: %s" % ("held" if ok else "VIOLATED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
