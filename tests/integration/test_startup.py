"""Start-up of the real binary: headless with a private HOME, log line format, start-up lines, clean exit."""
import os
import re
import time
import unittest

from support import harness

LINE = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) "
                  r"tarnwick_engine(::[a-z_:]+)?: .+$")


class StartupTest(unittest.TestCase):
    def test_headless_start_logs_in_exact_format_and_exits_cleanly_on_sigterm(self):
        with harness.TarnwickProcess(wait_port=False) as app:
            deadline = time.monotonic() + 10
            while "Launching native" not in app.log_text() and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.3)
            self.assertIsNone(app.proc.poll(), "the process must stay up without a display")
            status = app.stop()
            self.assertEqual(status, 0)
            lines = app.log_text().splitlines()
            self.assertTrue(lines)
            for line in lines:
                self.assertRegex(line, LINE)
            text = "\n".join(lines)
            self.assertIn(" INFO tarnwick_engine: 🌀 Tarnwick starting up...", text)
            self.assertIn(" INFO tarnwick_engine: 🌀 Launching native Linux window...", text)
            self.assertIn("Active Mode: 'offline', Hold threshold: 300ms, Hotkey Preset: 'fn', Main: 'fn', "
                          "Secondary: 'none', Linux combos: false", text)
            self.assertLess(text.index("starting up"), text.index("Launching native"))
            # Starting writes no settings file.
            self.assertFalse(os.path.exists(app.config_path))

    def test_without_home_logs_to_standard_output(self):
        env = {k: v for k, v in os.environ.items() if k not in ("HOME", "DISPLAY")}
        import subprocess
        import tempfile
        with tempfile.TemporaryDirectory() as cwd:
            proc = subprocess.Popen([harness.binary_path()], env=env, cwd=cwd, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            time.sleep(1.0)
            proc.terminate()
            out, _ = proc.communicate(timeout=10)
            self.assertEqual(proc.returncode, 0)
            text = out.decode()
            self.assertIn("🌀 Tarnwick starting up...", text)
            for line in text.splitlines():
                self.assertRegex(line, LINE)


if __name__ == "__main__":
    harness.run_tests()
