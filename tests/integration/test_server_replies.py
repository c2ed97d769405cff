"""The local server's replies byte for byte, driven over raw sockets against the real binary (temporary HOME)."""
import json
import os
import socket
import time
import unittest

from support import harness

SOURCE = os.environ.get("TARNWICK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

CONFIG = {
    "mode": "gemini", "gemini_api_key": "g-key", "claude_api_key": "c-key", "openai_api_key": "o-key",
    "hold_threshold_ms": 450, "system_prompt": "Write it out • neatly", "permissions_dismissed": False,
    "hotkey_preset": "fn", "hotkey_main_key": "fn", "hotkey_secondary_key": "none", "exit_behavior": "prompt",
    "enable_macos_combos": False, "gemini_model": "gemini-2.5-flash", "offline_model": "base",
    "offline_language": "auto", "audio_device": "default",
    "vocabulary": ["Tarn\"wick", "\u0627\u0644\u062a\u0642\u0631\u064a\u0631"],
    "replacements": [{"from": "new line", "to": "\u00b6"}],
    "sounds_enabled": False,
    "keep_clipboard": True,
    "keep_recordings_days": 7,
}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def reply(status, body, content_type="application/json"):
    head = f"HTTP/1.1 {status}\r\n"
    if content_type:
        head += f"Content-Type: {content_type}\r\n"
    head += f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    return head.encode() + body


def ok(body):
    return reply("200 OK", body)


NOT_FOUND = reply("404 Not Found", b"Not Found", content_type=None)
BAD_REQUEST = reply("400 Bad Request", b'{"error":"invalid json"}')
FORBIDDEN = reply("403 Forbidden", b'{"error":"forbidden"}')


def asset(name):
    with open(os.path.join(SOURCE, "assets", name), "rb") as f:
        return f.read()


def get(path, headers=""):
    return harness.http_raw(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:19842\r\n{headers}\r\n".encode())


def post(path, body=b"", headers=""):
    head = f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:19842\r\nContent-Length: {len(body)}\r\n{headers}\r\n"
    return harness.http_raw(head.encode() + body)


class ServerRepliesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not harness.port_is_free():
            harness.skip("port 19842 is taken by another process")
        cls.app = harness.TarnwickProcess(wait_port=False)
        os.makedirs(os.path.dirname(cls.app.config_path), exist_ok=True)
        with open(cls.app.config_path, "w", encoding="utf-8") as f:
            json.dump(CONFIG, f, indent=2, ensure_ascii=False)
        cls.app.start()
        harness.wait_for_port(proc=cls.app.proc)

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def setUp(self):
        # Every test starts from the same live configuration.
        self.assertEqual(post("/api/config", compact(CONFIG)), ok(b'{"status":"ok"}'))

    def test_config_get_answers_the_live_record_in_declared_order(self):
        self.assertEqual(get("/api/config"), ok(compact(CONFIG)))

    def test_static_pages_manifest_and_images(self):
        self.assertEqual(get("/"), reply("200 OK", asset("settings.html"), "text/html; charset=utf-8"))
        self.assertEqual(get("/hud"), reply("200 OK", asset("hud.html"), "text/html; charset=utf-8"))
        manifest = asset("manifest.json")
        self.assertEqual(get("/manifest.json"), reply("200 OK", manifest))
        self.assertFalse(manifest.endswith(b"\n"))
        self.assertEqual(json.loads(manifest)["icons"][2]["sizes"], "64x64 32x32 24x24 16x16")
        images = {
            "/favicon.ico": ("images/logo.ico", "image/x-icon"),
            "/assets/logo.ico": ("images/logo.ico", "image/x-icon"),
            "/assets/app_icon.ico": ("images/logo.ico", "image/x-icon"),
            "/assets/logo.jpg": ("images/logo.jpg", "image/jpeg"),
            "/assets/logo_transparent.png": ("images/logo_512.png", "image/png"),
            "/assets/logo_512.png": ("images/logo_512.png", "image/png"),
            "/assets/logo_192.png": ("images/logo_192.png", "image/png"),
        }
        for path, (name, content_type) in images.items():
            with self.subTest(path=path):
                self.assertEqual(get(path), reply("200 OK", asset(name), content_type))

    def test_fixed_json_replies(self):
        cases = [
            ("/api/window/closed", b'{"status":"acknowledged"}'),
            ("/api/app/closed", b'{"status":"acknowledged"}'),
            ("/api/hide", b'{"status":"hidden"}'),
            ("/api/app/hide", b'{"status":"hidden"}'),
            ("/api/open", b'{"status":"opened"}'),
            ("/api/app/open", b'{"status":"opened"}'),
            ("/api/permissions/accessibility", b'{"status":"ok"}'),
            ("/api/permissions/microphone", b'{"status":"ok"}'),
        ]
        for path, body in cases:
            with self.subTest(path=path):
                self.assertEqual(post(path, b"ignored body"), ok(body))
        # No display: no key source sees a key, nothing can be pasted into, and the reply says what still works.
        self.assertEqual(get("/api/permissions"), ok(
            b'{"accessibility":false,"key_source":"none","key_source_advice":"No display: bind the command line to a '
            b"key in your desktop's shortcut settings: tarnwick --hotkey press when the key goes down and tarnwick "
            b'--hotkey release when it comes up (the README has ready snippets)","microphone":false,"os":"linux",'
            b'"paste":{"clipboard":"","keys":"","session":"","to_allow":""}}'))

    def test_unknown_routes_methods_and_queries_get_not_found(self):
        requests = [
            b"GET /api/config?x=1 HTTP/1.1\r\n\r\n",
            b"GET /api/events?since=5 HTTP/1.1\r\n\r\n",
            b"OPTIONS /api/config HTTP/1.1\r\n\r\n",
            b"get /api/config HTTP/1.1\r\n\r\n",
            b"POST /api/permissions HTTP/1.1\r\n\r\n",
            b"GET /api/window/closed HTTP/1.1\r\n\r\n",
            b"GET /API/CONFIG HTTP/1.1\r\n\r\n",
            b"GET /nothing/here HTTP/1.1\r\n\r\n",
            b"GET /index.html HTTP/1.1\r\n\r\n",
        ]
        for request in requests:
            with self.subTest(request=request):
                self.assertEqual(harness.http_raw(request), NOT_FOUND)

    def test_bad_bodies_get_bad_request_and_change_nothing(self):
        without_mode = {k: v for k, v in CONFIG.items() if k != "mode"}
        wrong_type = dict(CONFIG, hold_threshold_ms="450")
        keep_clipboard_not_boolean = dict(CONFIG, keep_clipboard="yes")
        bodies = [b"", b"{", b"[]", b'"text"', compact(without_mode), compact(wrong_type),
                  compact(keep_clipboard_not_boolean),
                  compact(CONFIG) + b" trailing", b'{"mode":"gemini","mode":"offline"}']
        for body in bodies:
            with self.subTest(body=body[:40]):
                self.assertEqual(post("/api/config", body), BAD_REQUEST)
        for body in [b"", b"{}", b'{"id":5}', b'["x"]']:
            with self.subTest(body=body):
                self.assertEqual(post("/api/history/delete", body), BAD_REQUEST)
        # "Keep recordings" has four choices; any other number of days is refused with the reason.
        for days in (3, 365):
            self.assertEqual(post("/api/config", compact(dict(CONFIG, keep_recordings_days=days))),
                             reply("400 Bad Request", compact({"error": "Recordings are kept for 0, 1, 7 or 30 days"})))
        self.assertEqual(get("/api/config"), ok(compact(CONFIG)))

    def test_word_lists_beyond_their_bounds_are_refused_with_the_reason(self):
        cases = [
            (dict(CONFIG, vocabulary=["w"] * 201), "The vocabulary holds at most 200 entries."),
            (dict(CONFIG, vocabulary=["ok", "x" * 101]),
             "Vocabulary entry \"" + "x" * 30 + "\u2026\" is longer than 100 characters."),
            (dict(CONFIG, vocabulary=["a\nb"]), "Vocabulary entry \"a\nb\" must fit on one line."),
            (dict(CONFIG, replacements=[{"from": "a", "to": "b"}] * 201), "At most 200 replacement rules are allowed."),
        ]
        for config, message in cases:
            with self.subTest(message=message):
                self.assertEqual(post("/api/config", compact(config)),
                                 reply("400 Bad Request", compact({"error": message})))
        self.assertEqual(get("/api/config"), ok(compact(CONFIG)))
        # Entries are trimmed and blank ones dropped; a list within the bounds is taken.
        spaced = dict(CONFIG, vocabulary=["  Tarn\"wick ", " ", "\u0627\u0644\u062a\u0642\u0631\u064a\u0631"])
        self.assertEqual(post("/api/config", compact(spaced)), ok(b'{"status":"ok"}'))
        self.assertEqual(get("/api/config"), ok(compact(CONFIG)))

    def test_foreign_senders_are_refused(self):
        changed = compact(dict(CONFIG, mode="openai"))
        refusals = [
            ("GET", "/api/config", "Host: 127.0.0.1:19842\r\nOrigin: https://evil.example\r\n"),
            ("GET", "/api/config", "Host: evil.example:19842\r\n"),
            ("POST", "/api/config", "Host: 127.0.0.1:19842\r\nOrigin: http://evil.example\r\n"),
            ("POST", "/api/config", "Origin: null\r\n"),
            ("GET", "/nothing", "Host: rebound.example\r\n"),
        ]
        for method, path, headers in refusals:
            with self.subTest(method=method, headers=headers):
                head = f"{method} {path} HTTP/1.1\r\n{headers}Content-Length: {len(changed)}\r\n\r\n"
                self.assertEqual(harness.http_raw(head.encode() + changed), FORBIDDEN)
        self.assertEqual(get("/api/config"), ok(compact(CONFIG)))
        # The application's own pages, and tools that send neither header, are served.
        same_origin = "Origin: http://localhost:19842\r\n"
        self.assertEqual(get("/api/config", same_origin), ok(compact(CONFIG)))
        self.assertEqual(harness.http_raw(b"GET /api/config HTTP/1.0\r\n\r\n"), ok(compact(CONFIG)))


if __name__ == "__main__":
    harness.run_tests()
