"""Log lines cannot be forged through the values an agent sends: a value with a
line feed is written quoted and escaped on its own line."""
import unittest

from daemon import Daemon, wait_for


class LogLines(unittest.TestCase):
    def test_a_line_feed_in_a_value_stays_on_one_line(self):
        forged = "[2026-01-01 00:00:00] [ERROR] DeskVigil daemon stopped"
        with Daemon(log_level="debug") as d:
            r = d.hook("POST", "/v1/events", {"provider": "codex", "session_id": "lf-1", "event": "working",
                                              "turn_id": "t", "cwd": "/work/a\n" + forged,
                                              "payload": {"note": "x\n" + forged}})
            self.assertEqual(r.status, 202, r)
            d.wait_for_log("session created")
            self.assertTrue(wait_for(lambda: "hook received" in d.log()))
            log = d.log()
            self.assertNotIn("\n" + forged, log)
            created = [l for l in log.splitlines() if "session created" in l]
            self.assertEqual(len(created), 1)
            self.assertIn('cwd="/work/a\\n[2026-01-01 00:00:00] [ERROR] DeskVigil daemon stopped"', created[0])
            [received] = [l for l in log.splitlines() if "hook received" in l]
            self.assertIn("[2026-01-01 00:00:00] [ERROR]", received)  # inside the quoted payload


if __name__ == "__main__":
    unittest.main()
