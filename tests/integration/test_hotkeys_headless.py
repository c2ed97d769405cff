"""Without a display the hotkey listener still starts: the key event source is reported unavailable and the
watchdog alone runs, and the process keeps serving."""
import time
import unittest

from support import harness

WARN = " WARN tarnwick_engine::hotkey: Key event source unavailable; watchdog polling active for hotkey detection"


class HeadlessHotkeysTest(unittest.TestCase):
    def test_no_display_logs_the_warning_and_keeps_running(self):
        with harness.TarnwickProcess() as app:
            deadline = time.monotonic() + 10
            while WARN not in app.log_text() and time.monotonic() < deadline:
                time.sleep(0.05)
            text = app.log_text()
            self.assertIn(WARN, text)
            self.assertIn(" INFO tarnwick_engine: 🌀 Tarnwick ready. Preset: 'fn' (>300ms) to speak.", text)
            self.assertIn("Registered Linux global key event listener (Hold key >300ms to speak, lock hands-free, "
                          "Esc to cancel; secondary='none')", text)
            self.assertNotIn("Watchdog Hold State", text)
            self.assertIsNone(app.proc.poll())
            self.assertEqual(harness.http_raw(b"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:19842\r\n\r\n")[:12],
                             b"HTTP/1.1 200")


if __name__ == "__main__":
    harness.run_tests()
