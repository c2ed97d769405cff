"""A process killed (SIGKILL) while it rewrites the settings and history files never leaves a broken file."""
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from support import harness

ROUNDS = 60


def load_strict(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


class CrashSafetyTest(unittest.TestCase):
    def test_files_are_complete_after_every_kill(self):
        writer = os.environ["TARNWICK_CRASH_WRITER"]
        home = tempfile.mkdtemp(prefix="tarnwick-crash-")
        settings = os.path.join(home, ".config", "Tarnwick")
        rng = random.Random(7)
        try:
            env = dict(os.environ, HOME=home)
            seen_config = seen_history = 0
            for _ in range(ROUNDS):
                proc = subprocess.Popen([writer], env=env)
                time.sleep(rng.uniform(0.005, 0.08))
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                config_path = os.path.join(settings, "config.json")
                history_path = os.path.join(settings, "history.json")
                if os.path.exists(config_path):
                    config = load_strict(config_path)
                    self.assertEqual(len(config), 21)  # every key of the configuration
                    self.assertTrue(config["system_prompt"].startswith("prompt "))
                    self.assertEqual(os.stat(config_path).st_mode & 0o777, 0o600)
                    seen_config += 1
                if os.path.exists(history_path):
                    history = load_strict(history_path)
                    self.assertIsInstance(history["entries"], list)
                    self.assertLessEqual(len(history["entries"]), 500)
                    self.assertEqual(os.stat(history_path).st_mode & 0o777, 0o600)
                    seen_history += 1
            # The kills must have hit a writer that had written something most of the time.
            self.assertGreater(seen_config, ROUNDS // 2)
            self.assertGreater(seen_history, ROUNDS // 2)
            # Temporary files of killed writers may remain; they never replace the real files.
            leftovers = [n for n in os.listdir(settings) if n not in ("config.json", "history.json")]
            for name in leftovers:
                self.assertIn(".tmp-", name)
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    harness.run_tests()
