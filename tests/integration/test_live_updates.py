"""Live updates of a chat against the real binary and the fake desktop: the event stream (first
state, heartbeats, pacing, logout), the long poll, the change feed and abandoned streams. The
gateway's 12-second wait is shortened for these tests through PELORIN_LIVE_WAIT_MS."""

import json
import socket
import threading
import time
import unittest

from chat_fixture import ChatTestCase

WAIT_MS = 1000
WAIT = WAIT_MS / 1000


class LiveUpdates(ChatTestCase):
    def setUp(self):
        super().setUp()
        self.g = self.start_chats(chats=2, live=[0], env={"PELORIN_LIVE_WAIT_MS": str(WAIT_MS)})
        self.chat = self.g.ids[0]

    def settled_sequence(self):
        """Follows the chat and returns its sequence once a whole wait passes without a change."""
        status, view = self.g.get(f"/api/sessions/{self.chat}")
        self.assertEqual(status, 200)
        self.g.wait_connected(self.chat)
        sequence = view["sequence"]
        for _ in range(10):
            status, body = self.g.get(f"/api/sessions/{self.chat}/poll?after={sequence}")
            self.assertEqual(status, 200)
            if body["state"] is None:
                return sequence
            sequence = body["state"]["sequence"]
        self.fail("the chat never settles")

    def patch_title(self, title):
        self.g.desktop.send_patches(self.chat, [{"op": "replace", "path": "/title", "value": title}])

    def test_stream_starts_with_the_view_and_idles_with_heartbeats(self):
        sequence = self.settled_sequence()
        with self.g.sse(f"/api/sessions/{self.chat}/events") as stream:
            self.assertEqual(stream.status, 200)
            self.assertEqual(stream.headers["content-type"], "text/event-stream; charset=utf-8")
            self.assertEqual(stream.headers["x-accel-buffering"], "no")
            self.assertEqual(stream.headers["connection"], "close")
            self.assertEqual(stream.headers["cache-control"], "no-store")
            self.assertNotIn("content-length", stream.headers)
            first = stream.next_event(5)
            self.assertEqual((first["event"], first["id"]), ("state", str(sequence)))
            self.assertEqual(first["data"]["id"], self.chat)
            self.assertEqual(first["data"]["sequence"], sequence)
            self.assertNotIn(b": ", first["raw"].split(b"data: ", 1)[1][:200])  # compact JSON
            started = time.monotonic()
            for _ in range(2):
                self.assertEqual(stream.next_event(5)["raw"], b": heartbeat")
            self.assertGreaterEqual(time.monotonic() - started, 2 * WAIT - 0.2)
            # A change ends the idling with the new view.
            self.patch_title("changed")
            event = stream.next_event(5)
            while event["event"] is None:
                event = stream.next_event(5)
            self.assertEqual(event["event"], "state")
            self.assertEqual(event["data"]["title"], "changed")
            self.assertGreater(int(event["id"]), sequence)

    def test_a_burst_of_changes_is_paced(self):
        self.settled_sequence()
        with self.g.sse(f"/api/sessions/{self.chat}/events") as stream:
            self.assertEqual(stream.next_event(5)["event"], "state")
            started = time.monotonic()
            for n in range(30):
                self.patch_title("burst %d" % n)
                time.sleep(0.03)
            states = []
            while not states or states[-1]["title"] != "burst 29":
                event = stream.next_event(5)
                if event["event"] == "state":
                    states.append(event["data"])
            elapsed = time.monotonic() - started
        # Five writes a second at most; every state carries the whole current view.
        self.assertLessEqual(len(states), int(elapsed / 0.2) + 2)
        self.assertLess(len(states), 15)

    def test_a_revoked_login_gets_logout_then_the_stream_closes(self):
        with self.g.sse(f"/api/sessions/{self.chat}/events") as stream:
            self.assertEqual(stream.next_event(5)["event"], "state")
            self.assertEqual(self.g.post("/api/logout", {}).status, 200)  # the same login, another connection
            event = stream.next_event(WAIT + 3)
            while event["event"] != "logout":
                self.assertIn(event["event"], ("state", None))
                event = stream.next_event(WAIT + 3)
            self.assertEqual(event["raw"], b"event: logout\ndata: {}")
            self.assertIsNone(stream.next_event(3))  # closed

    def test_poll_answers_at_once_for_an_unknown_sequence_and_null_after_the_wait(self):
        sequence = self.settled_sequence()
        started = time.monotonic()
        status, body = self.g.get(f"/api/sessions/{self.chat}/poll?after=-1")
        self.assertLess(time.monotonic() - started, WAIT / 2)
        self.assertEqual((status, body["state"]["sequence"]), (200, sequence))
        started = time.monotonic()
        self.assertEqual(tuple(self.g.get(f"/api/sessions/{self.chat}/poll?after={sequence}")),
                         (200, {"state": None}))
        self.assertGreaterEqual(time.monotonic() - started, WAIT - 0.1)
        # A change during the wait answers it with the new view.
        timer = threading.Timer(0.3, self.patch_title, ("polled",))
        timer.start()
        status, body = self.g.get(f"/api/sessions/{self.chat}/poll?after={sequence}")
        timer.join()
        self.assertEqual(body["state"]["title"], "polled")

    def test_a_login_lost_during_a_poll_wait_gets_401(self):
        sequence = self.settled_sequence()
        answers = []
        poller = threading.Thread(target=lambda: answers.append(
            self.g.get(f"/api/sessions/{self.chat}/poll?after={sequence}")))
        poller.start()
        time.sleep(0.2)
        self.assertEqual(self.g.post("/api/logout", {}).status, 200)
        poller.join()
        self.assertEqual((answers[0].status, answers[0].json), (401, {"error": "请登录", "code": "unauthenticated"}))

    def test_changes_answer_reset_for_a_stale_epoch_and_rows_for_a_change(self):
        sequence = self.settled_sequence()
        status, page = self.g.get(f"/api/sessions/{self.chat}/timeline")
        self.assertEqual(status, 200)
        epoch, at = page["epoch"], page["sequence"]
        started = time.monotonic()
        status, body = self.g.get(f"/api/sessions/{self.chat}/changes?after={at}&epoch=stale-epoch")
        self.assertLess(time.monotonic() - started, WAIT / 2)
        self.assertEqual((status, body["reset"], body["epoch"]), (200, True, epoch))
        # Nothing changed: the wait ends with no rows.
        status, body = self.g.get(f"/api/sessions/{self.chat}/changes?after={sequence}&epoch={epoch}")
        self.assertEqual((status, body["rows"], body.get("reset")), (200, [], None))
        # An appended turn comes back as changed rows within the same epoch.
        turn = {"turnId": "t2", "status": "completed", "items": [
            {"type": "userMessage", "id": "u-t2", "content": [{"type": "text", "text": "third"}]}]}
        timer = threading.Timer(0.3, self.g.desktop.send_patches,
                                (self.chat, [{"op": "add", "path": "/turns/-", "value": turn}]))
        timer.start()
        status, body = self.g.get(f"/api/sessions/{self.chat}/changes?after={sequence}&epoch={epoch}")
        timer.join()
        self.assertEqual(status, 200)
        self.assertNotIn("reset", body)
        self.assertTrue(body["rows"])
        self.assertIn("third", json.dumps(body["rows"], ensure_ascii=False))


class Fanout(ChatTestCase):
    """Several streams of one chat: every stream gets every change while streams come and go,
    and a reader that stops reading holds back nobody."""

    WAIT_MS = 3000

    def setUp(self):
        super().setUp()
        self.g = self.start_chats(chats=1, live=[0], env={"PELORIN_LIVE_WAIT_MS": str(self.WAIT_MS)})
        self.chat = self.g.ids[0]
        self.g.get(f"/api/sessions/{self.chat}")
        self.g.wait_connected(self.chat)

    def patch(self, title):
        self.g.desktop.send_patches(self.chat, [{"op": "replace", "path": "/title", "value": title}])

    def next_state(self, stream, timeout=1.5):
        event = stream.next_event(timeout)
        while event is not None and event["event"] != "state":
            event = stream.next_event(timeout)
        return event

    def test_every_stream_gets_every_change_while_watchers_come_and_go(self):
        streams = [self.g.sse(f"/api/sessions/{self.chat}/events") for _ in range(6)]
        try:
            for s in streams:
                self.assertEqual(s.next_event(5)["event"], "state")
            for round_ in range(6):
                time.sleep(0.3)
                self.patch("round %d" % round_)
                for s in streams:
                    started = time.monotonic()
                    event = self.next_state(s)
                    while event["data"]["title"] != "round %d" % round_:  # changes before the patch
                        event = self.next_state(s)
                    self.assertLess(time.monotonic() - started, 1.0)
                # Whoever watched may be the one that leaves: drop one stream per round.
                streams.pop(round_ % len(streams)).close()
                if not streams:
                    break
        finally:
            for s in streams:
                s.close()

    def test_a_stalled_reader_holds_back_nobody(self):
        stalled = self.g.sse(f"/api/sessions/{self.chat}/events")
        stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        others = [self.g.sse(f"/api/sessions/{self.chat}/events") for _ in range(3)]
        try:
            for s in [stalled] + others:
                self.assertEqual(s.next_event(5)["event"], "state")
            # Big views fill the stalled socket's buffers; its stream blocks in a write.
            for n in range(15):
                time.sleep(0.25)
                self.patch("x" * 600000 + " %d" % n)
                for s in others:
                    event = self.next_state(s, 3)
                    while not event["data"]["title"].endswith(" %d" % n):  # changes before the patch
                        event = self.next_state(s, 3)
        finally:
            for s in [stalled] + others:
                s.close()


class AbandonedStreams(ChatTestCase):
    """With the product's 12-second wait: a stream whose client left must not hold its admission
    slot until its next heartbeat."""

    def test_abandoned_streams_give_back_their_slots(self):
        g = self.start_chats(chats=1, live=[0])
        chat = g.ids[0]
        # More than the 48 admission slots, each dropped by its client after the first event, at
        # a pace that a gateway noticing hang-ups within a second keeps up with (about 15 open
        # at a time), while streams held until their next heartbeat would fill every slot.
        for _ in range(60):
            with g.sse(f"/api/sessions/{chat}/events") as stream:
                self.assertEqual(stream.status, 200)
                self.assertEqual(stream.next_event(5)["event"], "state")
            time.sleep(0.05)
        started = time.monotonic()
        self.assertEqual(g.get("/api/sessions").status, 200)
        self.assertLess(time.monotonic() - started, 2)


class StreamsPerLogin(ChatTestCase):
    """One login holding as many event streams as there are admission slots: only its newest eight
    stay open, the older ones close, and the owner's other requests still get through."""

    def test_a_login_keeps_its_newest_eight_streams(self):
        g = self.start_chats(chats=1, live=[0])
        chat = g.ids[0]
        streams = []
        try:
            for _ in range(48):
                stream = g.sse(f"/api/sessions/{chat}/events")
                streams.append(stream)
                self.assertEqual(stream.status, 200)
                self.assertEqual(stream.next_event(5)["event"], "state")
            # The older forty end at once (their phones would reconnect) and give back their slots.
            started = time.monotonic()
            for stream in streams[:40]:
                self.assertTrue(stream.wait_closed(2))
                stream.close()
            self.assertEqual(g.get("/api/sessions").status, 200)
            self.assertLess(time.monotonic() - started, 2)
            for stream in streams[40:]:
                self.assertFalse(stream.wait_closed(0.05))
        finally:
            for stream in streams:
                stream.close()

if __name__ == "__main__":
    unittest.main()
