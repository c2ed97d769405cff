"""POST /api/engine/test_connection through the real binary against recording stand-ins of the three cloud APIs:
the exact probe each provider gets, the exact reply for each outcome, and no key in the log."""
import json
import re
import unittest

from support.harness import TarnwickProcess, http_raw, run_tests
from support.mock_cloud import MockCloud

GEMINI_KEY = "AIzaIntegrationGeminiKey-0001"
OPENAI_KEY = "sk-integration-openai-key-0002"
CLAUDE_KEY = "sk-ant-integration-claude-key-0003"


def post_test(body: bytes) -> bytes:
    head = (b"POST /api/engine/test_connection HTTP/1.1\r\nHost: 127.0.0.1:19842\r\n"
            b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    return http_raw(head + body, timeout=30.0)


def reply_parts(raw: bytes):
    head, _, body = raw.partition(b"\r\n\r\n")
    return head.decode(), body


class ConnectionTestRoute(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gemini = MockCloud().__enter__()
        cls.openai = MockCloud().__enter__()
        cls.claude = MockCloud().__enter__()
        cls.app = TarnwickProcess(env={
            "TARNWICK_GEMINI_BASE_URL": cls.gemini.base_url,
            "TARNWICK_OPENAI_BASE_URL": cls.openai.base_url,
            "TARNWICK_ANTHROPIC_BASE_URL": cls.claude.base_url,
        }).__enter__()

    @classmethod
    def tearDownClass(cls):
        log = cls.app.log_text()
        cls.app.__exit__(None, None, None)
        for mock in (cls.gemini, cls.openai, cls.claude):
            mock.__exit__(None, None, None)
        for key in (GEMINI_KEY, OPENAI_KEY, CLAUDE_KEY):
            assert key not in log, "a key reached the log"

    def expect_reply(self, raw: bytes, error, success):
        head, body = reply_parts(raw)
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
        self.assertIn(f"\r\nContent-Length: {len(body)}\r\n", head + "\r\n")
        match = re.fullmatch(rb'\{"error":(.*),"latency_ms":(\d+),"success":(true|false)\}', body)
        self.assertIsNotNone(match, body)
        self.assertEqual(json.loads(match.group(1)), error)
        self.assertEqual(match.group(3), b"true" if success else b"false")

    def test_each_provider_gets_its_exact_probe(self):
        cases = [
            (self.gemini, {"provider": "gemini", "key": f"  {GEMINI_KEY} ", "model": "gemini-2.0-flash"},
             "POST", "/v1beta/models/gemini-2.0-flash:generateContent",
             b'{"contents":[{"parts":[{"text":"ping"}]}],"generationConfig":{"maxOutputTokens":2}}',
             {"x-goog-api-key": GEMINI_KEY}),
            (self.openai, {"provider": "openai", "key": OPENAI_KEY}, "GET", "/v1/models", b"",
             {"authorization": f"Bearer {OPENAI_KEY}"}),
            (self.claude, {"provider": "claude", "key": CLAUDE_KEY}, "POST", "/v1/messages",
             b'{"max_tokens":2,"messages":[{"content":"ping","role":"user"}],"model":"claude-3-5-haiku-20241022"}',
             {"x-api-key": CLAUDE_KEY, "anthropic-version": "2023-06-01"}),
        ]
        for mock, request, method, path, body, headers in cases:
            with self.subTest(provider=request["provider"]):
                mock.push(200, b"{}")
                before = len(mock.requests)
                self.expect_reply(post_test(json.dumps(request).encode()), None, True)
                self.assertEqual(len(mock.requests), before + 1)
                seen = mock.requests[-1]
                self.assertEqual((seen["method"], seen["path"], seen["body"]), (method, path, body))
                for name, value in headers.items():
                    self.assertEqual(seen["headers"].get(name), value)
                self.assertNotIn(GEMINI_KEY, seen["path"])

    def test_failures_are_reported_inside_a_200(self):
        self.openai.push(401, b'{"error":"bad key"}')
        self.expect_reply(post_test(json.dumps({"provider": "openai", "key": OPENAI_KEY}).encode()),
                          'HTTP 401 Unauthorized: {"error":"bad key"}', False)
        self.claude.push(429, b"slow down")
        self.expect_reply(post_test(json.dumps({"provider": "claude", "key": CLAUDE_KEY}).encode()),
                          "HTTP 429 Too Many Requests: slow down", False)
        before = sum(len(m.requests) for m in (self.gemini, self.openai, self.claude))
        self.expect_reply(post_test(b'{"provider":"Gemini","key":"k"}'), "Unknown provider", False)
        self.assertEqual(sum(len(m.requests) for m in (self.gemini, self.openai, self.claude)), before)

    def test_bad_bodies_get_the_bad_request_reply(self):
        for body in (b'{"provider":"gemini"}', b'{"provider":"gemini","key":1}', b"not json",
                     b'{"provider":"gemini","key":"k"} trailing'):
            with self.subTest(body=body):
                head, reply = reply_parts(post_test(body))
                self.assertTrue(head.startswith("HTTP/1.1 400 Bad Request\r\n"), head)
                self.assertEqual(reply, b'{"error":"invalid json"}')


if __name__ == "__main__":
    run_tests()
