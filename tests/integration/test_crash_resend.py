"""At most once through crashes: a short run of the crash soak (bench/crash/crash_soak.py, which
prints the full figures). The gateway is killed with SIGKILL at random moments while a client
sends messages with retries under the same ids; the fake desktop must have received every id at
most once, and every id the gateway answered `accepted`."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "crash"))

from crash_soak import soak  # noqa: E402


class CrashResend(unittest.TestCase):
    def test_no_message_is_delivered_twice_or_lost_after_acceptance(self):
        for seed in (1, 2):
            with self.subTest(seed=seed):
                figures = soak(messages=40, seed=seed, kill_every=(0.1, 0.8))
                self.assertEqual(figures["duplicates"], 0, figures)
                self.assertEqual(figures["accepted but not received"], 0, figures)
                self.assertGreater(figures["restarts"], 0, figures)
                self.assertEqual(figures["accepted"] + figures["unknown left"], 40, figures)


if __name__ == "__main__":
    unittest.main()
