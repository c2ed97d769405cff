"""No dictation is ever lost: the real binary (no display) records from a PulseAudio virtual microphone that keeps
speaking, the hold key is driven through the hotkey route, and the Gemini and OpenAI APIs are played by stand-ins
that fail the way networks and busy services do.

Checked: transient failures are sent again (and said on the HUD) while refused keys are not; a dictation that still
fails is a history entry with its reason and its clip, which the retry route transcribes later; the clip is on disk
before the request goes, survives a SIGKILL (the next start lists it as failed), and is gone after a cancel; silence
is never sent; the clip is served with byte ranges, and never to a page of another origin. A soak of 100 dictations
with failures drawn at random ends with every one finished or failed with its clip.
"""
import json
import os
import random
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

from support import harness, virtual_mic
from support.event_stream import EventStream
from support.fault_cloud import HANG, RESET, FaultCloud, Reply

GEMINI_KEY = "lost-test-gemini-key"
OPENAI_KEY = "lost-test-openai-key"
SPOKEN = "one two three four five six seven eight nine ten"
STOPPED = "Tarnwick stopped before this was transcribed"
ORIGIN = f"http://127.0.0.1:{harness.PORT}"
GEMINI_MODELS = 4  # a failing attempt walks the configured model and its fallbacks


def gemini_ok(text):
    return Reply(200, json.dumps({"candidates": [{"content": {"parts": [{"text": text}]}}]}).encode())


def openai_ok(text):
    return Reply(200, json.dumps({"text": text}).encode())


def api_error(status, word, headers=None, fault=None):
    body = json.dumps({"error": {"code": status, "message": word.lower(), "status": word}}).encode()
    return Reply(status, body, headers=headers, fault=fault)


def http(method, path, body=None, headers=None, timeout=60.0):
    """One exchange: (status, headers dict with lower-case names, body bytes)."""
    data = json.dumps(body).encode() if isinstance(body, dict) else (body or b"")
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{harness.PORT}", f"Content-Length: {len(data)}",
             "Connection: close"]
    lines += [f"{name}: {value}" for name, value in (headers or {}).items()]
    raw = harness.http_raw(("\r\n".join(lines) + "\r\n\r\n").encode() + data, timeout=timeout)
    head, _, payload = raw.partition(b"\r\n\r\n")
    status_line, *header_lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in header_lines:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return int(status_line.split()[1]), fields, payload


class Rig(unittest.TestCase):
    """One binary per class, with both stand-ins and a microphone that speaks."""

    @classmethod
    def setUpClass(cls):
        cls.cleanups = []
        try:
            if not harness.port_is_free():
                harness.skip("port 19842 is taken by another process")
            cls.mic = virtual_mic.start_or_skip(extra_tools=("espeak-ng",))
            cls.cleanups.append(cls.mic.stop)
            cls.folder = tempfile.mkdtemp(prefix="tarnwick-lost-")
            cls.cleanups.append(lambda: shutil.rmtree(cls.folder, ignore_errors=True))
            cls.speaker = virtual_mic.SpeakingMicrophone(cls.mic, cls.mic.speak(SPOKEN, cls.folder))
            cls.speaker.speak()
            cls.gemini = FaultCloud().__enter__()
            cls.cleanups.append(lambda: cls.gemini.__exit__(None, None, None))
            cls.openai = FaultCloud().__enter__()
            cls.cleanups.append(lambda: cls.openai.__exit__(None, None, None))
            cls.home = os.path.join(cls.folder, "home")
            os.makedirs(os.path.join(cls.home, ".config", "Tarnwick"))
            cls.write_config("gemini")
            cls.start_app()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        while cls.cleanups:
            try:
                cls.cleanups.pop()()
            except Exception:
                pass

    @classmethod
    def write_config(cls, mode):
        config = {"mode": mode, "gemini_api_key": GEMINI_KEY, "claude_api_key": "", "openai_api_key": OPENAI_KEY,
                  "hold_threshold_ms": 100, "system_prompt": ""}
        with open(os.path.join(cls.home, ".config", "Tarnwick", "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)

    @classmethod
    def start_app(cls):
        env = dict(cls.mic.env, TARNWICK_GEMINI_BASE_URL=cls.gemini.base_url,
                   TARNWICK_OPENAI_BASE_URL=cls.openai.base_url)
        cls.app = harness.TarnwickProcess(home=cls.home, env=env).start()
        cls.cleanups.append(lambda: cls.app.__exit__(None, None, None))

    @property
    def recordings(self):
        return os.path.join(self.home, ".config", "Tarnwick", "recordings")

    def clips(self):
        try:
            return sorted(n for n in os.listdir(self.recordings) if not n.startswith("."))
        except (FileNotFoundError, NotADirectoryError):
            return []

    def use_engine(self, mode):
        status, _, body = http("GET", "/api/config")
        config = json.loads(body)
        config["mode"] = mode
        self.assertEqual(http("POST", "/api/config", config)[0], 200)

    def history(self):
        status, _, body = http("GET", "/api/history")
        self.assertEqual(status, 200)
        return json.loads(body)

    def hotkey(self, action):
        self.assertEqual(http("POST", "/api/hotkey", {"action": action})[0], 200)

    def dictate(self, hold=0.6):
        self.hotkey("press")
        time.sleep(hold)
        self.hotkey("release")

    def wait_for_new_entry(self, known, timeout=60.0):
        """The first entry whose id is not in `known`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for entry in self.history()["entries"]:
                if entry["id"] not in known:
                    return entry
            time.sleep(0.05)
        raise AssertionError(f"no new history entry within {timeout}s:\n{self.app.log_text()[-3000:]}")

    def ids(self):
        return {e["id"] for e in self.history()["entries"]}

    def wait_for_requests(self, cloud, count, timeout=20.0):
        deadline = time.monotonic() + timeout
        while len(cloud.received()) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return cloud.received()


class FaultsAndRetries(Rig):
    def run_case(self, engine, replies, after=None):
        """One dictation to `engine` answered by `replies` (then by `after`). Returns (entry, requests, events)."""
        cloud = self.gemini if engine == "gemini" else self.openai
        self.use_engine(engine)
        for reply in replies:
            cloud.push_reply(reply)
        cloud.fallback = after if after is not None else api_error(500, "INTERNAL")
        before, known = len(cloud.received()), self.ids()
        with EventStream() as events:
            start = len(events.messages())
            self.dictate()
            entry = self.wait_for_new_entry(known)
            seen = events.messages()[start:]
        return entry, cloud.received()[before:], seen

    def test_transient_failures_are_sent_again_refusals_are_not(self):
        ok = {"gemini": gemini_ok, "openai": openai_ok}
        models = {"gemini": GEMINI_MODELS, "openai": 1}
        # (name, engine, failing replies of one attempt, attempts that fail, final state, reason)
        cases = []
        for engine in ("gemini", "openai"):
            n = models[engine]
            cases += [
                ("500 then 200", engine, [api_error(500, "INTERNAL")] * n, 1, "finished", None),
                ("reset mid-answer", engine, [api_error(200, "OK", fault=RESET)], 1, "finished", None),
                ("429 with Retry-After", engine, [api_error(429, "RESOURCE_EXHAUSTED", {"Retry-After": "1"})] * n,
                 1, "finished", None),
                ("401", engine, [api_error(401, "UNAUTHENTICATED")], 1, "failed",
                 f"The {'Gemini' if engine == 'gemini' else 'OpenAI'} key was refused"),
            ]
        for name, engine, failing, attempts, state, reason in cases:
            with self.subTest(case=name, engine=engine):
                text = f"{name} through {engine}"
                after = ok[engine](text)
                entry, requests, seen = self.run_case(engine, failing * attempts, after=after)
                # Only the first request of an attempt is answered from the failing list for a refused key: the
                # other models are never tried and nothing is sent again.
                if state == "finished":
                    self.assertNotIn("state", entry)
                    self.assertEqual(entry["text"], text)
                    self.assertEqual(len(requests), len(failing) * attempts + 1)
                    self.assertTrue(any('"label":"Retrying"' in m for m in seen), seen)
                    self.assertEqual(self.clips().count(entry["id"] + ".wav"), 0)  # its text is safe: the clip went
                else:
                    self.assertEqual(entry["state"], "failed")
                    self.assertEqual(entry["error"], reason)
                    self.assertEqual(len(requests), 1)
                    self.assertFalse(any('"label":"Retrying"' in m for m in seen), seen)
                    self.assertTrue(entry.get("audio"))
                    told = [json.loads(m) for m in seen if m.startswith('{"hint":"Saved')]
                    self.assertEqual([t["label"] for t in told], [reason])
                self.assertEqual(entry["engine"], engine)
                self.assertGreater(entry["duration_ms"], 300)
                if name == "429 with Retry-After" and engine == "openai":
                    self.assertGreaterEqual(requests[1]["arrived"] - requests[0]["answered"], 0.9)
                if engine == "gemini":  # every attempt sent the same clip (OpenAI's form boundaries differ)
                    self.assertEqual(len({r["body"] for r in requests}), 1)

    def test_an_outage_leaves_a_failed_entry_that_the_retry_route_fills(self):
        entry, requests, _ = self.run_case("openai", [], after=api_error(503, "UNAVAILABLE"))
        self.assertEqual(len(requests), 3)  # the first attempt and two more
        self.assertEqual(entry["state"], "failed")
        self.assertEqual(entry["error"], "OpenAI answered 503 Unavailable")
        self.assertTrue(entry["audio"])
        self.assertIn(entry["id"] + ".wav", self.clips())
        stats = self.history()["stats"]

        # Still down: the retry says why and the entry stays failed, with the engine asked.
        self.openai.fallback = api_error(503, "UNAVAILABLE")
        status, _, body = http("POST", "/api/history/retry", {"id": entry["id"]}, {"Origin": ORIGIN})
        reply = json.loads(body)
        self.assertEqual((status, reply["ok"], reply["error"]), (200, False, "OpenAI answered 503 Unavailable"))
        self.assertEqual(reply["entry"]["state"], "failed")

        # Recovered, retried with another engine: finished with its text, counted, and not pasted anywhere.
        self.gemini.push_reply(gemini_ok("Back again"))
        with EventStream() as events:
            start = len(events.messages())
            status, _, body = http("POST", "/api/history/retry", {"id": entry["id"], "engine": "gemini"},
                                   {"Origin": ORIGIN})
            events.wait_for("history:changed", start=start)
            self.assertNotIn("done", events.messages()[start:])
        reply = json.loads(body)
        self.assertEqual((status, reply["ok"]), (200, True), reply)
        self.assertEqual(reply["entry"]["text"], "Back again")
        self.assertNotIn("state", reply["entry"])
        self.assertEqual(reply["entry"]["engine"], "gemini")
        self.assertNotIn(entry["id"] + ".wav", self.clips())  # nothing kept by default once the text is safe
        self.assertEqual(self.history()["stats"]["total_dictations"], stats["total_dictations"] + 1)

        # Unknown ids, ids that are paths, malformed bodies.
        for body, expected in (({"id": "rec_0_unknown"}, 404), ({"id": "../config"}, 400), ({"id": 5}, 400),
                               (b"not json", 400), ({"id": entry["id"], "engine": "shell"}, 400)):
            self.assertEqual(http("POST", "/api/history/retry", body)[0], expected, body)
        # Finished now and without its clip: nothing to retry.
        self.assertEqual(http("POST", "/api/history/retry", {"id": entry["id"]})[0], 404)

    def test_an_engine_that_never_answers_ends_as_a_failed_entry(self):
        # OpenAI's whole-request limit (30 s) uses up the 20 s budget: no second attempt.
        entry, requests, _ = self.run_case("openai", [Reply(fault=HANG)], after=openai_ok("late"))
        self.assertEqual(len(requests), 1)
        self.assertEqual((entry["state"], entry["error"]), ("failed", "OpenAI did not answer in time"))
        self.assertTrue(entry["audio"])

    def test_the_clip_is_served_in_ranges_to_this_origin_only(self):
        entry, _, _ = self.run_case("openai", [api_error(401, "UNAUTHENTICATED")])
        path = "/api/history/audio/" + entry["id"]
        with open(os.path.join(self.recordings, entry["id"] + ".wav"), "rb") as f:
            clip = f.read()
        size = len(clip)
        status, fields, body = http("GET", path, headers={"Origin": ORIGIN})
        self.assertEqual((status, fields["content-type"], fields["accept-ranges"], body), (200, "audio/wav", "bytes", clip))
        self.assertEqual(body[:4], b"RIFF")
        for header, first, last in (("bytes=0-9", 0, 9), ("bytes=40-", 40, size - 1), ("bytes=-4", size - 4, size - 1)):
            status, fields, body = http("GET", path, headers={"Range": header})
            self.assertEqual(status, 206, header)
            self.assertEqual(fields["content-range"], f"bytes {first}-{last}/{size}")
            self.assertEqual(body, clip[first:last + 1])
        status, fields, _ = http("GET", path, headers={"Range": f"bytes={size}-"})
        self.assertEqual((status, fields["content-range"]), (416, f"bytes */{size}"))
        for other in ("rec_0_unknown", "..%2Fconfig.json", "../config.json"):
            self.assertEqual(http("GET", "/api/history/audio/" + other)[0], 404, other)

        # Another web site can neither hear nor delete it.
        evil = {"Origin": "http://evil.example"}
        self.assertEqual(http("GET", path, headers=evil)[:1], (403,))
        self.assertEqual(http("POST", "/api/history/delete", {"id": entry["id"]}, evil)[0], 403)
        self.assertEqual(http("POST", "/api/history/retry", {"id": entry["id"]}, evil)[0], 403)
        self.assertIn(entry["id"] + ".wav", self.clips())
        # The page itself deletes the entry and its clip together.
        self.assertEqual(http("POST", "/api/history/delete", {"id": entry["id"]}, {"Origin": ORIGIN})[0], 200)
        self.assertNotIn(entry["id"] + ".wav", self.clips())
        self.assertEqual(http("GET", path)[0], 404)

    def test_cancel_leaves_no_file_and_silence_is_never_sent(self):
        self.use_engine("gemini")
        self.gemini.push_reply(Reply(fault=HANG))
        before, known, clips = len(self.gemini.received()), self.ids(), self.clips()
        with EventStream() as events:
            start = len(events.messages())
            self.dictate()
            self.wait_for_requests(self.gemini, before + 1)
            # On disk before the request went.
            self.assertEqual(len(self.clips()), len(clips) + 1)
            self.hotkey("cancel")
            events.wait_for("cancelled", start=start)
        self.assertEqual(self.clips(), clips)
        time.sleep(0.5)
        self.assertEqual(self.ids(), known)

        self.speaker.speak(False)
        try:
            before = len(self.gemini.received())
            with EventStream() as events:
                start = len(events.messages())
                self.dictate(hold=1.0)
                events.wait_for(lambda m: '"label":"No speech heard"' in m, start=start)
            time.sleep(0.5)
            self.assertEqual(len(self.gemini.received()), before)
            self.assertEqual(self.ids(), known)
            self.assertEqual(self.clips(), clips)
        finally:
            self.speaker.speak()

    def test_a_recordings_folder_that_cannot_be_written_does_not_stop_dictation(self):
        self.use_engine("openai")
        aside = self.recordings + ".aside"
        had_folder = os.path.isdir(self.recordings)
        if had_folder:
            os.rename(self.recordings, aside)
        with open(self.recordings, "w") as f:  # a file where the folder should be: nothing can be written there
            f.write("in the way")
        try:
            entry, requests, _ = self.run_case("openai", [openai_ok("written anyway")])
            self.assertEqual(entry["text"], "written anyway")
            self.assertEqual(len(requests), 1)
            self.assertIn("WARN", [line.split()[1] for line in self.app.log_text().splitlines()
                                   if "Could not keep the clip" in line][:1])
        finally:
            os.remove(self.recordings)
            if had_folder:
                os.rename(aside, self.recordings)

    def test_zz_soak_every_dictation_ends_finished_or_failed_with_its_clip(self):
        """100 dictations to OpenAI; about a third of the requests fail at random, some for good (400), some for a
        while (503, sent again at once as its Retry-After asks)."""
        self.use_engine("openai")
        rng = random.Random(41)
        counter = {"n": 0}

        def choose(request):
            counter["n"] += 1
            draw = rng.random()
            if draw < 0.17:
                return api_error(400, "INVALID_ARGUMENT")
            if draw < 0.34:
                return api_error(503, "UNAVAILABLE", {"Retry-After": "0"})
            return openai_ok(f"soak answer {counter['n']}")

        self.openai.chooser = choose
        before = len(self.openai.received())
        known = self.ids()
        outcomes = []
        started = time.monotonic()
        try:
            for _ in range(100):
                self.dictate()
                entry = self.wait_for_new_entry(known)
                known.add(entry["id"])
                outcomes.append(entry)
        finally:
            self.openai.chooser = None
        seconds = time.monotonic() - started
        finished = [e for e in outcomes if "state" not in e]
        failed = [e for e in outcomes if e.get("state") == "failed"]
        clips = set(self.clips())
        self.assertEqual(len(finished) + len(failed), 100)
        for entry in finished:
            self.assertTrue(entry["text"].startswith("soak answer"), entry)
        for entry in failed:
            self.assertTrue(entry.get("audio"), entry)
            self.assertIn(entry["id"] + ".wav", clips)
        requests = len(self.openai.received()) - before
        print(f"\nSOAK: 100 dictations -> {len(finished)} finished, {len(failed)} failed with their clip "
              f"({len([e for e in failed if '503' in e['error']])} after three 503s, "
              f"{len([e for e in failed if '400' in e['error']])} refused with 400); {requests} requests, "
              f"{requests - 100} of them sent again; {seconds:.0f} s", flush=True)
        self.assertGreater(len(failed), 10)
        self.assertGreater(len(finished), 50)


class KilledWhileTranscribing(Rig):
    def test_a_killed_process_finds_its_dictation_at_the_next_start(self):
        self.gemini.push_reply(Reply(fault=HANG))
        before, known = len(self.gemini.received()), self.ids()
        self.dictate()
        self.wait_for_requests(self.gemini, before + 1)
        clips = self.clips()
        self.assertEqual(len(clips), 1)
        self.app.proc.send_signal(signal.SIGKILL)
        self.app.proc.wait()
        self.assertEqual(self.clips(), clips)

        self.start_app()
        entries = [e for e in self.history()["entries"] if e["id"] not in known]
        self.assertEqual(len(entries), 1)
        entry = entries[0]
        self.assertEqual(clips, [entry["id"] + ".wav"])
        self.assertEqual((entry["state"], entry["error"], entry["audio"]), ("failed", STOPPED, True))
        self.assertGreater(entry["duration_ms"], 300)
        self.assertEqual(self.history()["stats"]["total_dictations"], 0)

        self.gemini.push_reply(gemini_ok("Recovered after the crash"))
        status, _, body = http("POST", "/api/history/retry", {"id": entry["id"]})
        reply = json.loads(body)
        self.assertEqual((status, reply["ok"], reply["entry"]["text"]), (200, True, "Recovered after the crash"))
        self.assertEqual(self.clips(), [])
        self.assertEqual(self.history()["stats"]["total_dictations"], 1)


if __name__ == "__main__":
    harness.run_tests()
