"""At most once through crashes, for new chats: the gateway is killed with SIGKILL at random
moments while a client retries the same creation request; whatever the moment, the runtime is
asked to start at most one thread per request id, and an answered id is the thread it made."""

import os
import random
import signal
import threading
import time
import unittest
import uuid

from chat_fixture import ChatGateway, ChatTestCase
from start_work_fixture import codex_requests, install

ROUNDS = 8
ROUND_SECONDS = 40


class CreationCrash(ChatTestCase):
    def test_no_request_id_ever_makes_a_second_chat(self):
        rng = random.Random(7)
        folder = os.path.join(self.tmp, "g")
        os.makedirs(folder)
        g = ChatGateway(folder, chats=1)
        # The runtime takes a moment to answer, so kills land inside creation as well as around it.
        install(g, folder, {"answers": {"thread/start": {"delay": 0.3}, "thread/name/set": {"delay": 0.2}}})
        self.started.append(g)
        g.start()
        restarts = 0
        for round_number in range(ROUNDS):
            request = {"project": "local|independent", "title": "Crash %d" % round_number, "id": str(uuid.uuid4())}
            before = len(codex_requests(g, "thread/start"))
            outcome = {}
            done = threading.Event()

            def client():
                deadline = time.monotonic() + ROUND_SECONDS
                while time.monotonic() < deadline and not done.is_set():
                    try:
                        status, body = g.post("/api/sessions", request, timeout=20)
                    except OSError:
                        time.sleep(0.1)
                        continue
                    if status == 200 or (status == 409 and "尚不确定" in body.get("error", "")):
                        outcome.update(status=status, body=body)
                        done.set()
                        return
                    time.sleep(0.1)  # the gateway is restarting, or the attempt failed cleanly

            worker = threading.Thread(target=client)
            worker.start()
            time.sleep(rng.uniform(0.0, 1.2))
            if not done.is_set():
                g.gateway.stop(sig=signal.SIGKILL)
                restarts += 1
                g.gateway.start(env=g.env)
                g.login()
            worker.join(ROUND_SECONDS + 5)
            done.set()
            starts = codex_requests(g, "thread/start")[before:]
            with self.subTest(round=round_number, outcome=outcome):
                self.assertTrue(outcome, "no definite answer within the round")
                self.assertLessEqual(len(starts), 1)
                if outcome["status"] == 200:
                    self.assertEqual(len(starts), 1)
        self.assertGreater(restarts, 0)


if __name__ == "__main__":
    unittest.main()
