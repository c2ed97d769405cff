"""The local server over raw sockets against the real binary: how bodies are read (split, cut short, odd lengths,
invalid UTF-8), the configuration save and its event, history and data reset, caps, a second instance, quit and
restart."""
import json
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

from support import harness

OK = b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n{"status":"ok"}'
BAD_REQUEST = (b'HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 24\r\n'
               b'Connection: close\r\n\r\n{"error":"invalid json"}')
EVENT_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
              b"Connection: keep-alive\r\n\r\n")


def error_reply(status, body):
    return (f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n").encode() + body


def body_of(reply):
    return reply.split(b"\r\n\r\n", 1)[1]


def get_json(path):
    return json.loads(body_of(harness.http_raw(f"GET {path} HTTP/1.1\r\n\r\n".encode())))


def config_bytes(**changes):
    record = get_json("/api/config")
    record.update(changes)
    return json.dumps(record, separators=(",", ":"), ensure_ascii=False).encode()


def open_stream():
    s = socket.create_connection(("127.0.0.1", harness.PORT), timeout=10)
    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: localhost:19842\r\n\r\n")
    head = b""
    while len(head) < len(EVENT_HEAD):
        head += s.recv(len(EVENT_HEAD) - len(head))
    return s, head


def recv_until_closed(s):
    chunks = []
    while True:
        data = s.recv(65536)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


class ServerFlowsTest(unittest.TestCase):
    def setUp(self):
        if not harness.port_is_free():
            harness.skip("port 19842 is taken by another process")
        self.app = harness.TarnwickProcess().start()

    def tearDown(self):
        self.app.__exit__(None, None, None)

    def test_bodies_split_cut_short_and_with_odd_lengths(self):
        body = config_bytes(mode="claude")
        with socket.create_connection(("127.0.0.1", harness.PORT), timeout=10) as s:
            s.sendall(f"POST /api/config HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body[:7])
            time.sleep(0.1)
            s.sendall(body[7:])
            self.assertEqual(recv_until_closed(s), OK)
        self.assertEqual(get_json("/api/config")["mode"], "claude")

        # Length values that do not read as a number count as 0: the body is what came with the head.
        for value in ["abc", "-5", "99999999999999999999", ""]:
            with self.subTest(content_length=value):
                body = config_bytes(mode="openai", gemini_model=f"m-{value}")
                request = f"POST /api/config HTTP/1.1\r\ncontent-LENGTH: {value}\r\n\r\n".encode() + body
                self.assertEqual(harness.http_raw(request), OK)
                self.assertEqual(get_json("/api/config")["gemini_model"], f"m-{value}")

        # A length larger than what arrives: the client's half-close ends the body.
        body = config_bytes(mode="gemini")
        request = b"POST /api/config HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + body
        self.assertEqual(harness.http_raw(request, half_close=True), OK)
        self.assertEqual(get_json("/api/config")["mode"], "gemini")

        # Invalid UTF-8 is replaced, not refused.
        body = config_bytes(audio_device="mic").replace(b'"mic"', b'"mic\xff"')
        self.assertEqual(harness.http_raw(f"POST /api/config HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n"
                                          .encode() + body), OK)
        self.assertEqual(get_json("/api/config")["audio_device"], "mic\ufffd")

    def test_a_client_that_ends_its_side_early_is_answered_at_once(self):
        # Whether the end of input arrives with the last head bytes or in a read of its own depends on timing, which
        # two busy loops on the machine's cores shake up; every try must get the whole reply within a second.
        acknowledged = (b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 25\r\n'
                        b'Connection: close\r\n\r\n{"status":"acknowledged"}')
        shapes = {
            "head without its blank line": b"POST /api/window/closed HTTP/1.1\r\nContent-Length: 10\r\n",
            "LF line ends and a full body": b"POST /api/window/closed HTTP/1.1\nContent-Length: 10\n\n0123456789",
            "head and three more bytes": b"POST /api/window/closed HTTP/1.1\r\nContent-Length: 10\r\nabc",
            "head cut inside a header line": b"POST /api/window/closed HTTP/1.1\r\nContent-Len",
        }
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
        try:
            for name, request in shapes.items():
                with self.subTest(shape=name):
                    unanswered = [i for i in range(100)
                                  if harness.http_raw(request, timeout=1.0, half_close=True) != acknowledged]
                    self.assertEqual(unanswered, [], f"tries without the reply: {len(unanswered)} of 100")
        finally:
            for p in busy:
                p.kill()
                p.wait()

    def test_configuration_save_writes_the_file_and_tells_listeners(self):
        listener, head = open_stream()
        self.assertEqual(head, EVENT_HEAD)
        with listener:
            body = config_bytes(hotkey_preset="ctrl", hold_threshold_ms=420)
            self.assertEqual(harness.http_raw(f"POST /api/config HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n"
                                              .encode() + body), OK)
            expected = b"data: config:ctrl\n\n"
            self.assertEqual(harness.read_exactly(listener, len(expected)), expected)
        with open(self.app.config_path, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(json.loads(text)["hold_threshold_ms"], 420)
        self.assertIn('\n  "hotkey_preset": "ctrl",', text)
        # Without mode nothing changes, in memory or on disk.
        without_mode = json.loads(config_bytes(hold_threshold_ms=999))
        del without_mode["mode"]
        body = json.dumps(without_mode).encode()
        self.assertEqual(harness.http_raw(f"POST /api/config HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n"
                                          .encode() + body), BAD_REQUEST)
        self.assertEqual(get_json("/api/config")["hold_threshold_ms"], 420)
        with open(self.app.config_path, encoding="utf-8") as f:
            self.assertEqual(f.read(), text)

    def test_the_sounds_switch_is_saved_only_as_a_boolean(self):
        def post(body):
            return harness.http_raw(f"POST /api/config HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n".encode()
                                    + body)

        self.assertIs(get_json("/api/config")["sounds_enabled"], False)
        self.assertEqual(post(config_bytes(sounds_enabled=True)), OK)
        self.assertIs(get_json("/api/config")["sounds_enabled"], True)
        with open(self.app.config_path, encoding="utf-8") as f:
            saved = f.read()
        self.assertIs(json.loads(saved)["sounds_enabled"], True)
        for wrong in ("true", 1, None):
            with self.subTest(value=wrong):
                self.assertEqual(post(config_bytes(sounds_enabled=wrong)), BAD_REQUEST)
                self.assertIs(get_json("/api/config")["sounds_enabled"], True)
        with open(self.app.config_path, encoding="utf-8") as f:
            self.assertEqual(f.read(), saved)

    def test_a_save_that_cannot_be_written_says_so_and_keeps_the_change_live(self):
        # A file where the settings folder should be: the folder cannot be made (root ignores file modes).
        folder = os.path.dirname(self.app.config_path)
        os.makedirs(os.path.dirname(folder), exist_ok=True)
        with open(folder, "w", encoding="utf-8") as f:
            f.write("in the way")
        body = config_bytes(hold_threshold_ms=640, gemini_api_key="never-logged-key")
        reply = harness.http_raw(f"POST /api/config HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        self.assertTrue(reply.startswith(b"HTTP/1.1 500 Internal Server Error\r\n"), reply)
        self.assertTrue(json.loads(body_of(reply))["error"].startswith("Failed to save settings: "), reply)
        self.assertEqual(get_json("/api/config")["hold_threshold_ms"], 640)
        log = self.app.log_text()
        self.assertIn("ERROR tarnwick_engine::server: Failed to save settings: ", log)
        self.assertNotIn("never-logged-key", log)

    def test_history_delete_dismiss_and_data_reset(self):
        entries = [
            {"id": "a1", "timestamp": 1700000000, "text": "first words", "word_count": 2, "mode": "gemini",
             "latency_ms": 800},
            {"id": "b2", "timestamp": 1700000100, "text": "second", "word_count": 1, "mode": "offline",
             "latency_ms": None},
        ]
        self.app.stop()
        os.makedirs(os.path.dirname(self.app.history_path), exist_ok=True)
        with open(self.app.history_path, "w", encoding="utf-8") as f:
            json.dump({"entries": entries}, f)
        self.app.start()
        listing = harness.http_raw(b"GET /api/history HTTP/1.1\r\n\r\n")
        body = body_of(listing)
        self.assertTrue(body.startswith(b'{"entries":[{"id":"a1","timestamp":1700000000,"text":"first words",'))
        self.assertIn(b'],"stats":{"total_words":3,"total_dictations":2,', body)
        delete = b'{"id":"a1"}'
        # An open page hears of the change on the event stream, so it needs no timer to see it.
        listener, _ = open_stream()
        with listener:
            self.assertEqual(harness.http_raw(b"POST /api/history/delete HTTP/1.1\r\nContent-Length: 11\r\n\r\n"
                                              + delete), OK)
            expected = b"data: history:changed\n\n"
            self.assertEqual(harness.read_exactly(listener, len(expected)), expected)
        self.assertEqual([e["id"] for e in get_json("/api/history")["entries"]], ["b2"])
        with open(self.app.history_path, encoding="utf-8") as f:
            self.assertEqual([e["id"] for e in json.load(f)["entries"]], ["b2"])

        self.assertEqual(harness.http_raw(b"POST /api/permissions/dismiss HTTP/1.1\r\n\r\n"), OK)
        self.assertTrue(get_json("/api/config")["permissions_dismissed"])
        with open(self.app.config_path, encoding="utf-8") as f:
            self.assertTrue(json.load(f)["permissions_dismissed"])

        models = os.path.join(self.app.home, "Library", "Application Support", "Tarnwick", "models", "base")
        os.makedirs(models)
        with open(os.path.join(models, "model.bin"), "wb") as f:
            f.write(b"x")
        body = config_bytes(hotkey_preset="ctrl", gemini_api_key="secret-key")
        self.assertEqual(harness.http_raw(f"POST /api/config HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n"
                                          .encode() + body), OK)
        listener, _ = open_stream()
        with listener:
            self.assertEqual(harness.http_raw(b"POST /api/reset-data HTTP/1.1\r\n\r\n"), OK)
            expected = b"data: config:fn\n\n"  # open pages and the hotkey listener are back on the default preset
            self.assertEqual(harness.read_exactly(listener, len(expected)), expected)
        self.assertEqual(get_json("/api/config")["gemini_api_key"], "")
        self.assertFalse(os.path.exists(os.path.dirname(models)))
        self.assertFalse(os.path.exists(os.path.dirname(self.app.config_path)))
        self.assertTrue(os.path.exists(self.app.log_path))
        # The records in memory are forgotten too: the app now holds what a fresh start would read, and the next
        # change to the history writes no deleted entry back.
        self.assertFalse(get_json("/api/config")["permissions_dismissed"])
        self.assertEqual(get_json("/api/history")["entries"], [])
        self.assertEqual(harness.http_raw(b"POST /api/history/delete HTTP/1.1\r\nContent-Length: 11\r\n\r\n" + delete),
                         OK)
        with open(self.app.history_path, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["entries"], [])

    def test_caps_and_a_stalled_client_do_not_stop_others(self):
        stalled = socket.create_connection(("127.0.0.1", harness.PORT), timeout=10)
        stalled.sendall(b"GET /api/config HTTP/1.1\r\n")  # never finishes its head
        with stalled:
            big_head = b"GET /api/config HTTP/1.1\r\nX-Filler: " + b"a" * (70 * 1024) + b"\r\n\r\n"
            self.assertEqual(harness.http_raw(big_head),
                             error_reply("431 Request Header Fields Too Large", b'{"error":"request head too large"}'))
            reply = harness.http_raw(b"POST /api/config HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n")
            self.assertEqual(reply, error_reply("413 Payload Too Large", b'{"error":"request body too large"}'))
            self.assertEqual(harness.http_raw(b"GARBAGE\r\n\r\n"), b"")
            self.assertEqual(get_json("/api/config")["mode"], "offline")

    def test_second_instance_stays_quiet_and_starts_nothing(self):
        second = harness.TarnwickProcess(wait_port=False).start()
        try:
            deadline = time.monotonic() + 10
            while "Launching native" not in second.log_text() and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.3)
            self.assertIsNone(second.proc.poll())
            log = second.log_text()
            self.assertIn("Active Mode:", log)
            self.assertNotIn("🌐", log)
            self.assertNotIn("Core engine error", log)
            self.assertNotIn("ERROR", log)
        finally:
            second.__exit__(None, None, None)
        self.assertIn("🌐 Tarnwick Settings Dashboard running at: http://127.0.0.1:19842", self.app.log_text())

    def test_quit_replies_then_exits_with_status_zero(self):
        self.assertEqual(harness.http_raw(b"POST /api/app/quit HTTP/1.1\r\n\r\n"),
                         b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 21\r\n'
                         b'Connection: close\r\n\r\n{"status":"quitting"}')
        self.assertEqual(self.app.proc.wait(timeout=10), 0)

    def test_restart_starts_the_same_executable_again_and_exits(self):
        old_pid = self.app.proc.pid
        self.assertEqual(harness.http_raw(b"POST /api/restart HTTP/1.1\r\n\r\n"),
                         b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 23\r\n'
                         b'Connection: close\r\n\r\n{"status":"restarting"}')
        self.assertEqual(self.app.proc.wait(timeout=10), 0)
        new_pid = None
        try:
            harness.wait_for_port()
            for entry in os.listdir("/proc"):
                if not entry.isdigit() or int(entry) == old_pid:
                    continue
                try:
                    exe = os.readlink(f"/proc/{entry}/exe")
                    with open(f"/proc/{entry}/environ", "rb") as f:
                        environ = f.read().split(b"\0")
                except OSError:
                    continue
                if exe == os.path.realpath(harness.binary_path()) and f"HOME={self.app.home}".encode() in environ:
                    new_pid = int(entry)
            self.assertIsNotNone(new_pid, "no new instance with the same HOME")
            self.assertEqual(get_json("/api/config")["mode"], "offline")
        finally:
            if new_pid:
                os.kill(new_pid, signal.SIGTERM)
                deadline = time.monotonic() + 10
                while os.path.exists(f"/proc/{new_pid}") and time.monotonic() < deadline:
                    time.sleep(0.05)


if __name__ == "__main__":
    harness.run_tests()
