"""The suites' GTK text-field window (gtk_probe.py run as a child), read through its JSON-line protocol.

    probe = ProbeWindow(x.env())                # returns once the window is mapped and its field has the focus
    probe.text()                                # what the field holds now
    probe.wait_for_text(lambda t: t != "")      # polls the field until the predicate holds
    probe.wait_for("key")                       # next message of that event kind (others are kept in probe.seen)
    probe.close()

Messages are read on a thread, so no line waits unseen in a pipe buffer while the test waits elsewhere.
"""
import json
import os
import queue
import subprocess
import threading
import time

PROBE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gtk_probe.py")


def require():
    """Skips the suite (fails it in CI) when python3-gi with GTK 3, which the window needs, is missing."""
    try:
        subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('Gtk', '3.0')"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except (OSError, subprocess.CalledProcessError):
        from support import harness
        harness.skip("python3-gi with GTK 3 is needed for the probe window "
                     "(apt-get install python3-gi gir1.2-gtk-3.0)")


# The probe answers a command with a message of the same name, except "focus", which it answers with "focused".
REPLY_EVENT = {"focus": "focused"}


class ProbeWindow:
    def __init__(self, env, wm_class="tarnwick-probe", ready_timeout=15.0):
        self.proc = subprocess.Popen(["/usr/bin/python3", PROBE_SCRIPT, "--wm-class", wm_class], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, encoding="utf-8")
        self.messages = queue.Queue()
        self.seen = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            self.wait_for("ready", timeout=ready_timeout)
        except Exception:
            self.close()
            raise

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.messages.put(json.loads(line))
            except ValueError:
                pass

    def wait_for(self, wanted, timeout=10.0):
        """Returns the next message whose event is `wanted` (or for which `wanted(message)` holds); the messages
        passed over are appended to self.seen."""
        matches = wanted if callable(wanted) else (lambda message: message.get("event") == wanted)
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"the probe window sent no {wanted!r} within {timeout}s; saw {self.seen[-20:]}")
            try:
                message = self.messages.get(timeout=remaining)
            except queue.Empty:
                continue
            if matches(message):
                return message
            self.seen.append(message)

    def ask(self, command, timeout=10.0):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.wait_for(REPLY_EVENT.get(command, command), timeout=timeout)

    def text(self):
        return self.ask("text")["text"]

    def clipboard(self):
        return self.ask("clipboard")["text"]

    def focus(self):
        self.ask("focus")

    def wait_for_text(self, predicate, timeout=10.0):
        """Polls the field until predicate(text) holds; returns the text (the last one seen on a timeout)."""
        deadline = time.monotonic() + timeout
        text = self.text()
        while not predicate(text) and time.monotonic() < deadline:
            time.sleep(0.01)
            text = self.text()
        return text

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
