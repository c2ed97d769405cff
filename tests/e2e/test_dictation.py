"""Whole dictations through the real binary: a private Xvfb with a focused GTK text field, a PulseAudio virtual
microphone playing an espeak-ng sentence, and Right Ctrl (the Fn stand-in on X11) held and released with XTest. The
cloud engine talks to a recording stand-in of the Gemini API; the offline engine runs the real worker script.

Checked end to end: what the engine sent (the key in its header, the spoken clip as a 16 kHz WAV), the text landing
in the field and staying on the clipboard, the history entry, and the event stream the HUD listens to. A dictation
cancelled with Escape while the engine is still working must never be pasted or recorded.
"""
import base64
import io
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import wave

from support import harness, package_index, virtual_mic, xkeys, xvfb, xwindows
from support.event_stream import EventStream
from support.mock_cloud import MockCloud
from support import probe_window
from support.probe_window import ProbeWindow

xvfb.require()
probe_window.require()

STANDIN_LIBRARY = harness.SPEECH_STANDIN
API_KEY = "e2e-test-key"
SENTENCE = "the quick brown fox jumps over the lazy dog"
LISTENING = '{"hint":"Shift to lock • Esc to cancel","state":"listening"}'
TIMEOUT = 20.0


def gemini_reply(text):
    return json.dumps({"candidates": [{"content": {"parts": [{"text": text}], "role": "model"}}]}).encode()


def inline_audio(request):
    """The (MIME type, bytes) of the clip a Gemini request carried."""
    body = json.loads(request["body"])
    inline = body["contents"][0]["parts"][1]["inlineData"]
    return inline["mimeType"], base64.b64decode(inline["data"])


def decode_clip(mime, data):
    """A clip in any form an engine is sent (Ogg Opus, FLAC or WAV) as (sample rate, channels, sample width,
    samples), decoded by the formats' own tools; Opus comes back at 16 kHz like the WAV image."""
    if mime == "audio/wav":
        wav_bytes = data
    else:
        with tempfile.TemporaryDirectory() as folder:
            source, target = os.path.join(folder, "clip"), os.path.join(folder, "clip.wav")
            with open(source, "wb") as f:
                f.write(data)
            if mime == "audio/ogg":
                command = ["opusdec", "--quiet", "--rate", "16000", source, target]
            elif mime == "audio/flac":
                command = ["flac", "--silent", "--decode", "-o", target, source]
            else:
                raise AssertionError(f"unexpected audio type {mime}")
            subprocess.run(command, check=True, capture_output=True)
            with open(target, "rb") as f:
                wav_bytes = f.read()
    with wave.open(io.BytesIO(wav_bytes)) as clip:
        frames = clip.readframes(clip.getnframes())
        samples = struct.unpack(f"<{len(frames) // 2}h", frames)
        return clip.getframerate(), clip.getnchannels(), clip.getsampwidth(), samples


def wav_of_request(request):
    """The clip a Gemini request carried, decoded, as (sample rate, channels, sample width, samples)."""
    return decode_clip(*inline_audio(request))


def rms(samples):
    return (sum(s * s for s in samples) / len(samples)) ** 0.5 if samples else 0.0


class DictationRig(unittest.TestCase):
    """The real binary with a focused text field, a virtual microphone and the hold key at hand. Subclasses say
    which engine it uses: `engine_config()` (the configuration file's engine fields) and `engine_env()`."""

    SENTENCE = SENTENCE

    @classmethod
    def setUpClass(cls):
        cls.cleanups = []
        try:
            cls._start_everything()
        except BaseException:
            cls._stop_everything()
            raise

    @classmethod
    def engine_config(cls):
        raise NotImplementedError

    @classmethod
    def engine_env(cls):
        return {}

    @classmethod
    def _start_everything(cls):
        if not harness.port_is_free():
            harness.skip("port 19842 is taken by another process")
        cls.x = xvfb.Xvfb().start()
        cls.cleanups.append(cls.x.stop)
        cls.mic = virtual_mic.start_or_skip(extra_tools=("espeak-ng",))
        cls.cleanups.append(cls.mic.stop)
        cls.folder = tempfile.mkdtemp(prefix="tarnwick-dictation-")
        cls.cleanups.append(lambda: shutil.rmtree(cls.folder, ignore_errors=True))
        cls.speech = cls.mic.speak(cls.SENTENCE, cls.folder)
        with wave.open(cls.speech) as spoken:
            cls.speech_seconds = spoken.getnframes() / spoken.getframerate()

        cls.home = os.path.join(cls.folder, "home")
        os.makedirs(os.path.join(cls.home, ".config", "Tarnwick"))
        config = {"claude_api_key": "", "openai_api_key": "", "gemini_api_key": "", "hold_threshold_ms": 300,
                  "system_prompt": ""}
        config.update(cls.engine_config())
        with open(os.path.join(cls.home, ".config", "Tarnwick", "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        env = dict(cls.mic.env, **cls.engine_env())
        cls.app = harness.TarnwickProcess(home=cls.home, env=env, display=cls.x.display, wait_port=False).start()
        cls.cleanups.append(lambda: cls.app.__exit__(None, None, None))
        harness.wait_for_port(proc=cls.app.proc)
        cls.wait_for_log("key event source")

        # Tarnwick's own window takes the focus when it opens: the field is opened once it is up, and given the
        # focus back before every dictation.
        cls.windows = xwindows.XWindows(cls.x.display)
        cls.cleanups.append(cls.windows.close)
        cls.windows.wait_for(lambda w: w.name == "Tarnwick" and w.viewable, what="Tarnwick's window")
        cls.probe = ProbeWindow(cls.x.env())
        cls.cleanups.append(cls.probe.close)
        cls.probe_window_id = cls.windows.wait_for(lambda w: w.name == "probe" and w.viewable, what="field").id
        cls.keys = xkeys.KeyTool(cls.x.display)
        cls.cleanups.append(cls.keys.close)

    @classmethod
    def tearDownClass(cls):
        cls._stop_everything()

    @classmethod
    def _stop_everything(cls):
        while cls.cleanups:
            try:
                cls.cleanups.pop()()
            except Exception:  # one failing clean-up must not leave the others' processes running
                pass

    @classmethod
    def wait_for_log(cls, needle, count=1, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cls.app.log_text().count(needle) >= count:
                return
            if cls.app.proc.poll() is not None:
                raise AssertionError(f"tarnwick exited with {cls.app.proc.returncode}:\n{cls.app.log_text()}")
            time.sleep(0.02)
        raise AssertionError(f"{needle!r} (x{count}) not logged within {timeout}s:\n{cls.app.log_text()[-4000:]}")

    def history(self):
        try:
            with open(self.app.history_path, encoding="utf-8") as f:
                return json.load(f)["entries"]
        except FileNotFoundError:
            return []

    def wait_for_history(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        entries = self.history()
        while len(entries) < count and time.monotonic() < deadline:
            time.sleep(0.05)
            entries = self.history()
        return entries

    def dictate(self, events, hold_after_speech=0.0):
        """Holds Right Ctrl, speaks the sentence into the microphone once listening has begun, keeps holding for
        `hold_after_speech` seconds and releases. Returns the index of the stream's first message of this dictation."""
        self.probe.focus()
        self.windows.wait_until(lambda: self.windows.focused() == self.probe_window_id, what="field focused")
        start = len(events.messages())
        self.keys.press("Control_R")
        try:
            events.wait_for(LISTENING, start=start)
            self.mic.play(self.speech)
            time.sleep(hold_after_speech)
        finally:
            self.keys.release("Control_R")
        return start



class GeminiRig(DictationRig):
    """The rig with the Gemini pipeline, its cloud played by a local stand-in that records what it gets."""
    cloud = MockCloud  # the stand-in's class; a rig may play the cloud with a subclass of its own

    @classmethod
    def engine_config(cls):
        cls.gemini = cls.cloud().__enter__()
        cls.cleanups.append(lambda: cls.gemini.__exit__(None, None, None))
        return {"mode": "gemini", "gemini_api_key": API_KEY}

    @classmethod
    def engine_env(cls):
        return {"TARNWICK_GEMINI_BASE_URL": cls.gemini.base_url}


class GeminiDictationTest(GeminiRig):
    def test_spoken_sentence_is_sent_to_gemini_and_its_text_pasted_and_recorded(self):
        text = "The quick brown fox — مرحبا 👋"
        field_before = self.probe.text()
        before = len(self.gemini.received())
        self.gemini.push(200, gemini_reply("  " + text + "\n"))
        entries_before = len(self.history())
        with EventStream() as events:
            start = self.dictate(events)
            done = events.wait_for("done", start=start, timeout=TIMEOUT)
            self.assertEqual(self.probe.wait_for_text(lambda t: t != field_before, timeout=TIMEOUT),
                             field_before + text)

            # The stream the HUD follows: listening, level readings while speaking, transcribing, then done.
            seen = events.messages()[start:done + 1]
            listening = seen.index(LISTENING)
            transcribing = seen.index("transcribing")
            self.assertLess(listening, transcribing)
            self.assertEqual(seen[-1], "done")
            levels = [float(m[4:]) for m in seen[listening:transcribing] if m.startswith("vol:")]
            self.assertTrue(levels, f"no level readings while listening: {seen}")
            self.assertTrue(all(0.0 <= v <= 1.0 for v in levels), levels)
            self.assertGreater(max(levels), 0.2, "the spoken sentence never moved the level meter")
            self.assertNotIn("error", seen)
            self.assertNotIn("cancelled", seen)
            # The new entry is announced to open pages once it is written, after the paste.
            events.wait_for("history:changed", start=done, timeout=TIMEOUT)
            self.assertEqual(len(self.history()), entries_before + 1)

        # The text stays on the clipboard after the paste.
        self.assertEqual(self.probe.clipboard(), text)

        requests = self.gemini.received()[before:]
        self.assertEqual(len(requests), 1, [r["path"] for r in requests])
        request = requests[0]
        self.assertEqual(request["method"], "POST")
        self.assertRegex(request["path"], r"^/v1beta/models/[\w.-]+:generateContent$")
        self.assertEqual(request["headers"].get("x-goog-api-key"), API_KEY)
        self.assertNotIn(API_KEY, request["path"], "the key must not travel in the URL")
        # The clip went out as the Ogg Opus stream encoded while recording.
        self.assertEqual(inline_audio(request)[0], "audio/ogg")
        rate, channels, width, samples = wav_of_request(request)
        self.assertEqual((rate, channels, width), (16000, 1, 2))
        clip_seconds = len(samples) / rate
        # The clip spans the whole sentence (recording began before playback and ended after it) ...
        self.assertGreaterEqual(clip_seconds, self.speech_seconds * 0.95,
                                f"clip {clip_seconds:.2f}s for {self.speech_seconds:.2f}s of speech")
        # ... and holds sound, not the silence of a dead microphone.
        self.assertGreater(rms(samples), 300.0)

        # The entry is written right after the paste's last pause.
        entries = self.wait_for_history(entries_before + 1)
        self.assertEqual(len(entries), entries_before + 1)
        entry = entries[0]
        self.assertEqual(entry["text"], text)
        self.assertEqual(entry["mode"], "gemini")
        self.assertEqual(entry["word_count"], 7)  # runs of non-space, the dash and the emoji included
        self.assertIsInstance(entry["latency_ms"], int)

        log = self.app.log_text()
        self.assertIn("✨ [Transcribed in ", log)
        self.assertIn(f"] Preparing paste: '{text}'", log)
        self.assertNotIn(API_KEY, log, "the API key must never reach the log")

    def test_escape_while_the_engine_works_discards_the_dictation(self):
        field_before = self.probe.text()
        keys_seen_before = len(self.probe.seen)
        before = len(self.gemini.received())
        entries_before = len(self.history())
        # The reply arrives well after Escape: the aborted dictation must not paste it when it comes.
        delay = 3.0
        self.gemini.push(200, gemini_reply("must never be pasted"), delay=delay)
        with EventStream() as events:
            start = self.dictate(events)
            events.wait_for("transcribing", start=start)
            deadline = time.monotonic() + TIMEOUT
            while len(self.gemini.received()) == before and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(len(self.gemini.received()), before + 1, "the clip never reached the engine")
            self.keys.tap("Escape")
            cancelled = events.wait_for("cancelled", start=start)
            # Wait out the reply and the paste pause that would follow it.
            time.sleep(delay + 1.5)
            after_cancel = events.messages()[cancelled + 1:]
            self.assertNotIn("done", after_cancel)

        self.assertEqual(self.probe.text(), field_before, "a cancelled dictation was pasted")
        self.assertEqual(len(self.history()), entries_before, "a cancelled dictation was recorded")
        self.assertNotIn("Preparing paste: 'must never be pasted'", self.app.log_text())
        # Escape was taken for the cancel: it never reached the field's window.
        self.assertNotIn("Escape", [m.get("keyval") for m in self.probe.seen[keys_seen_before:]
                                    if m.get("event") == "key"])


def encoder_threads(pid):
    """The clip encoder's worker threads in process `pid`, by the name it gives them."""
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm", encoding="utf-8") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass  # the thread ended while the list was read
    return [n for n in names if n == "tarnwick-opus"]


def format_refusal(message):
    return json.dumps({"error": {"code": 400, "message": message, "status": "INVALID_ARGUMENT"}}).encode()


    def test_a_busy_engine_is_asked_again_and_the_text_pasted_once(self):
        text = "Sent again after a busy moment"
        field_before = self.probe.text()
        before = len(self.gemini.received())
        entries_before = len(self.history())
        busy = json.dumps({"error": {"code": 500, "message": "busy", "status": "INTERNAL"}}).encode()
        for _ in range(4):  # the first attempt walks the model and its three fallbacks
            self.gemini.push(500, busy)
        self.gemini.push(200, gemini_reply(text))
        with EventStream() as events:
            start = self.dictate(events)
            done = events.wait_for("done", start=start, timeout=TIMEOUT)
            self.assertIn('{"hint":"Esc to cancel","label":"Retrying","state":"transcribing"}',
                          events.messages()[start:done])
            self.assertEqual(self.probe.wait_for_text(lambda t: t != field_before, timeout=TIMEOUT),
                             field_before + text)
        self.assertEqual(len(self.gemini.received()), before + 5)
        entries = self.wait_for_history(entries_before + 1)
        self.assertEqual(len(entries), entries_before + 1)
        self.assertEqual(entries[0]["text"], text)
        time.sleep(0.5)
        self.assertEqual(self.probe.text(), field_before + text, "pasted more than once")


class KeepClipboardDictationTest(GeminiRig):
    """The setting "Keep my clipboard" read from the configuration file by the running app."""

    @classmethod
    def engine_config(cls):
        return dict(super().engine_config(), keep_clipboard=True)

    def test_what_the_user_had_copied_comes_back_after_the_dictation_is_pasted(self):
        copied = "copied before the dictation • منسوخ"
        copier = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard"], env=self.x.env(),
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (copier.kill(), copier.wait()))
        copier.stdin.write(copied.encode())
        copier.stdin.close()
        deadline = time.monotonic() + TIMEOUT
        while self.probe.clipboard() != copied:
            self.assertLess(time.monotonic(), deadline, "xclip never took the clipboard")
            time.sleep(0.05)

        text = "Dictated over a kept clipboard"
        field_before = self.probe.text()
        self.gemini.push(200, gemini_reply(text))
        with EventStream() as events:
            start = self.dictate(events)
            events.wait_for("done", start=start, timeout=TIMEOUT)
            self.assertEqual(self.probe.wait_for_text(lambda t: t != field_before, timeout=TIMEOUT),
                             field_before + text)
        self.wait_for_log("The clipboard's previous content is back")
        self.assertEqual(self.probe.clipboard(), copied)


class FormatFallbackRig(GeminiRig):
    """A process of its own: the form an engine takes is remembered for the life of the process."""

    def dictate_and_wait(self, text):
        """One dictation whose answer is `text` (already scripted), until its entry is in the history."""
        entries_before = len(self.history())
        with EventStream() as events:
            start = self.dictate(events)
            events.wait_for("done", start=start, timeout=TIMEOUT)
        entries = self.wait_for_history(entries_before + 1)
        self.assertEqual(entries[0]["text"], text)


class GeminiFlacToWavFallbackTest(FormatFallbackRig):
    def test_opus_then_flac_refused_the_same_clip_goes_as_wav_and_wav_is_kept(self):
        before = len(self.gemini.received())
        self.gemini.push(400, format_refusal("Unsupported MIME type: audio/ogg"))
        self.gemini.push(400, format_refusal("Invalid audio format"))
        self.gemini.push(200, gemini_reply("First."))
        self.dictate_and_wait("First.")
        requests = self.gemini.received()[before:]
        self.assertEqual([inline_audio(r)[0] for r in requests], ["audio/ogg", "audio/flac", "audio/wav"])
        self.assertEqual(len({r["path"] for r in requests}), 1, "each form goes to the same model")
        opus, flac, wav = (wav_of_request(r) for r in requests)
        self.assertEqual(flac, wav, "FLAC is lossless: the very samples of the WAV image")
        self.assertEqual(wav[:3], (16000, 1, 2))
        # The Opus stream decodes to the clip's length within 20 ms, and it is the same speech.
        self.assertLessEqual(abs(len(opus[3]) - len(wav[3])) / 16000, 0.020)
        self.assertGreater(rms(opus[3]), 0.5 * rms(wav[3]))
        self.wait_for_log("Gemini accepts audio as WAV")

        self.gemini.push(200, gemini_reply("Second."))
        self.dictate_and_wait("Second.")
        later = self.gemini.received()[before + 3:]
        self.assertEqual([inline_audio(r)[0] for r in later], ["audio/wav"], "the accepted form was not kept")
        self.assertEqual(self.app.log_text().count("Gemini accepts audio as"), 1)


class GeminiOpusToFlacFallbackTest(FormatFallbackRig):
    def test_opus_refused_the_clip_goes_as_flac_and_flac_is_kept(self):
        before = len(self.gemini.received())
        self.gemini.push(400, format_refusal("Unsupported MIME type: audio/ogg"))
        self.gemini.push(200, gemini_reply("First."))
        self.dictate_and_wait("First.")
        self.gemini.push(200, gemini_reply("Second."))
        self.dictate_and_wait("Second.")
        requests = self.gemini.received()[before:]
        self.assertEqual([inline_audio(r)[0] for r in requests], ["audio/ogg", "audio/flac", "audio/flac"])
        opus, flac = wav_of_request(requests[0]), wav_of_request(requests[1])
        self.assertEqual(flac[:3], (16000, 1, 2))
        self.assertLessEqual(abs(len(opus[3]) - len(flac[3])) / 16000, 0.020)


class OpenAIRig(DictationRig):
    """The rig with the OpenAI pipeline (no clean-up prompt: the transcription alone), its cloud a stand-in."""

    @classmethod
    def engine_config(cls):
        cls.openai = MockCloud().__enter__()
        cls.cleanups.append(lambda: cls.openai.__exit__(None, None, None))
        return {"mode": "openai", "openai_api_key": API_KEY}

    @classmethod
    def engine_env(cls):
        return {"TARNWICK_OPENAI_BASE_URL": cls.openai.base_url}

    def uploaded_file(self, request):
        """(file name, content type, bytes) of the multipart upload's file part."""
        boundary = request["headers"]["content-type"].split("boundary=", 1)[1].encode()
        for part in request["body"].split(b"--" + boundary):
            head, _, data = part.partition(b"\r\n\r\n")
            if b'name="file"' in head:
                name = head.split(b'filename="', 1)[1].split(b'"', 1)[0].decode()
                ctype = head.split(b"Content-Type: ", 1)[1].split(b"\r\n", 1)[0].decode()
                return name, ctype, data[:-2]  # the part ends with CR LF before the next boundary
        raise AssertionError("no file part in the upload")


class OpenAIFormatTest(OpenAIRig):
    def test_the_clip_is_uploaded_as_audio_ogg_then_flac_then_wav_after_refusals(self):
        refusal = json.dumps({"error": {"message": "Invalid file format. Supported formats: ['flac', 'wav']",
                                        "type": "invalid_request_error"}}).encode()
        before = len(self.openai.received())
        self.openai.push(200, json.dumps({"text": "Kept as Opus."}).encode())
        entries_before = len(self.history())
        with EventStream() as events:
            start = self.dictate(events)
            events.wait_for("done", start=start, timeout=TIMEOUT)
        self.assertEqual(self.wait_for_history(entries_before + 1)[0]["text"], "Kept as Opus.")
        name, ctype, data = self.uploaded_file(self.openai.received()[before])
        self.assertEqual((name, ctype), ("audio.ogg", "audio/ogg"))
        rate, channels, width, samples = decode_clip(ctype, data)
        self.assertGreaterEqual(len(samples) / rate, self.speech_seconds * 0.95)

        # Refusals move the same clip on, one form at a time.
        self.openai.push(400, refusal)
        self.openai.push(400, refusal)
        self.openai.push(200, json.dumps({"text": "Took the WAV."}).encode())
        with EventStream() as events:
            start = self.dictate(events)
            events.wait_for("done", start=start, timeout=TIMEOUT)
        self.assertEqual(self.wait_for_history(entries_before + 2)[0]["text"], "Took the WAV.")
        files = [self.uploaded_file(r) for r in self.openai.received()[before + 1:]]
        self.assertEqual([(n, t) for n, t, _ in files],
                         [("audio.ogg", "audio/ogg"), ("audio.flac", "audio/flac"), ("audio.wav", "audio/wav")])
        flac, wav = decode_clip("audio/flac", files[1][2]), decode_clip("audio/wav", files[2][2])
        self.assertEqual(flac, wav)

    def test_a_dictation_cancelled_while_recording_leaves_no_encoder_running(self):
        pid = self.app.proc.pid
        self.assertEqual(encoder_threads(pid), [])
        before = len(self.openai.received())
        with EventStream() as events:
            start = len(events.messages())
            self.probe.focus()
            self.keys.press("Control_R")
            try:
                events.wait_for(LISTENING, start=start)
                self.mic.play(self.speech)
                self.assertEqual(len(encoder_threads(pid)), 1, "no encoder while recording")
                self.keys.tap("Escape")
                events.wait_for("cancelled", start=start)
            finally:
                self.keys.release("Control_R")
        deadline = time.monotonic() + 2.0
        while encoder_threads(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(encoder_threads(pid), [], "the cancelled dictation's encoder is still running")
        time.sleep(0.5)
        self.assertEqual(len(self.openai.received()), before, "a cancelled dictation was sent")


class OfflineWorkerRig(DictationRig):
    """The offline engine's real worker script on the system interpreter, with the test stand-in of the speech
    library (pocketsphinx constrained to a few phrases) in place of the real one."""

    SENTENCE = "please send the report by friday"
    WRITTEN = "Please send the report by Friday."

    @classmethod
    def prepare_offline_worker(cls):
        probe = subprocess.run(["/usr/bin/python3", "-c", "import pocketsphinx"], capture_output=True)
        if probe.returncode != 0:
            harness.skip("python3-pocketsphinx is needed for the speech library stand-in")
        # The engine tries fixed interpreter paths before PATH; one of those would not see the stand-in.
        for fixed in ("/opt/homebrew/bin/python3", "/usr/local/bin/python3"):
            if os.path.exists(fixed):
                harness.skip(f"{fixed} would be used instead of the system interpreter")
        models = os.path.join(cls.home, "Library", "Application Support", "Tarnwick", "models", "base")
        os.makedirs(models)
        for name in ("config.json", "model.bin", "tokenizer.json", "vocabulary.txt"):
            with open(os.path.join(models, name), "w", encoding="utf-8") as f:
                f.write("stand-in")
        return {"offline_model": "base", "offline_language": "en"}

    @classmethod
    def engine_env(cls):
        bin_dir = os.path.join(cls.folder, "bin")
        os.makedirs(bin_dir)
        os.symlink("/usr/bin/python3", os.path.join(bin_dir, "python3"))
        cls.library_log = os.path.join(cls.folder, "library.jsonl")
        return {"PATH": bin_dir, "PYTHONPATH": STANDIN_LIBRARY, "TARNWICK_STANDIN_LOG": cls.library_log}

    def library_calls(self, event):
        try:
            with open(self.library_log, encoding="utf-8") as f:
                return [call for call in map(json.loads, f) if call.get("event") == event]
        except FileNotFoundError:
            return []



class OfflineDictationTest(OfflineWorkerRig):
    @classmethod
    def engine_config(cls):
        return dict(cls.prepare_offline_worker(), mode="offline")

    def test_spoken_sentence_is_previewed_while_held_then_written_and_pasted(self):
        field_before = self.probe.text()
        entries_before = len(self.history())
        with EventStream() as events:
            # Held on after the sentence, so that a live preview hears all of it before the release.
            start = self.dictate(events, hold_after_speech=3.0)
            done = events.wait_for("done", start=start, timeout=60)
            self.assertEqual(self.probe.wait_for_text(lambda t: t != field_before, timeout=TIMEOUT),
                             field_before + self.WRITTEN)
            seen = events.messages()[start:done + 1]
        transcribing = seen.index("transcribing")
        previews = [m[len("preview:"):] for m in seen[:transcribing] if m.startswith("preview:")]
        self.assertIn(self.WRITTEN, previews, f"no live preview of the whole sentence while held: {seen}")
        self.assertTrue(all(p.strip() == p and p for p in previews), previews)
        self.assertFalse([m for m in seen[transcribing:] if m.startswith("preview:")],
                         "a preview arrived after the release")

        entry = self.wait_for_history(entries_before + 1)[0]
        self.assertEqual((entry["text"], entry["mode"]), (self.WRITTEN, "offline"))
        # The worker loaded the configured tier once and served both the previews and the final clip.
        loads = self.library_calls("load")
        self.assertEqual(len(loads), 1, loads)
        self.assertTrue(loads[0]["path"].endswith(os.path.join("models", "base")), loads[0])
        self.assertGreaterEqual(len(self.library_calls("transcribe")), len(previews) + 1)


class ClaudeOverOfflineDictationTest(OfflineWorkerRig):
    """Claude clean-up without a Gemini key: the offline worker writes the clip down verbatim and a recording
    stand-in of the Anthropic API returns the cleaned-up text that is pasted."""

    @classmethod
    def engine_config(cls):
        cls.claude = MockCloud().__enter__()
        cls.cleanups.append(lambda: cls.claude.__exit__(None, None, None))
        return dict(cls.prepare_offline_worker(), mode="claude", claude_api_key=API_KEY)

    @classmethod
    def engine_env(cls):
        return dict(super().engine_env(), TARNWICK_ANTHROPIC_BASE_URL=cls.claude.base_url)

    def test_worker_transcript_is_cleaned_up_by_claude_and_pasted(self):
        cleaned = "Please send the report by Friday 🙏"
        self.claude.push(200, json.dumps({"content": [{"type": "text", "text": cleaned}]}).encode())
        field_before = self.probe.text()
        entries_before = len(self.history())
        with EventStream() as events:
            start = self.dictate(events)
            events.wait_for("done", start=start, timeout=60)
        self.assertEqual(self.probe.wait_for_text(lambda t: t != field_before, timeout=TIMEOUT),
                         field_before + cleaned)
        requests = self.claude.received()
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0]["path"], "/v1/messages")
        self.assertEqual(requests[0]["headers"].get("x-api-key"), API_KEY)
        prompt = json.loads(requests[0]["body"])["messages"][0]["content"]
        self.assertTrue(prompt.endswith(self.WRITTEN), f"the worker's transcript is not what Claude got: {prompt!r}")
        entry = self.wait_for_history(entries_before + 1)[0]
        self.assertEqual((entry["text"], entry["mode"]), (cleaned, "claude"))


class PrivateRuntimeDictationTest(OfflineWorkerRig):
    """The offline set-up on a machine whose own Python lacks the speech library and refuses installations (Debian's
    /usr/bin/python3): the setup route installs the library from a package index on loopback into Tarnwick's private
    environment, and the dictation's worker then runs that environment's interpreter. Nothing points any interpreter
    at the library (no PYTHONPATH)."""

    @classmethod
    def engine_config(cls):
        if not package_index.system_pocketsphinx_available():
            harness.skip("python3-pocketsphinx is needed to build the speech library stand-in's dependency")
        if subprocess.run(["/usr/bin/python3", "-c", "import venv, ensurepip"], capture_output=True).returncode:
            harness.skip("python3-venv is not installed for /usr/bin/python3")
        config = cls.prepare_offline_worker()
        # Model files as large as the hub's, so the setup keeps them and fetches nothing (sparse: no disk cost).
        models = os.path.join(cls.home, "Library", "Application Support", "Tarnwick", "models", "base")
        for name, size in (("config.json", 2_500), ("vocabulary.txt", 460_000), ("tokenizer.json", 2_200_000),
                           ("model.bin", 145_000_000)):
            os.truncate(os.path.join(models, name), size)
        wheels = os.path.join(cls.folder, "wheels")
        os.makedirs(wheels)
        cls.index = package_index.PackageIndex(package_index.build_speech_wheels(wheels)).__enter__()
        cls.cleanups.append(lambda: cls.index.__exit__(None, None, None))
        return dict(config, mode="offline")

    @classmethod
    def engine_env(cls):
        cls.library_log = os.path.join(cls.folder, "library.jsonl")
        return dict(package_index.pip_environment(cls.index), PATH="/usr/bin:/bin", PYTHONPATH="",
                    TARNWICK_STANDIN_LOG=cls.library_log)

    def api(self, method, path):
        raw = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{harness.PORT}\r\nContent-Length: 0\r\n\r\n".encode()
        head, _, body = harness.http_raw(raw, timeout=60).partition(b"\r\n\r\n")
        self.assertEqual(head.split(b" ")[1], b"200", body)
        return json.loads(body)

    def test_setup_installs_the_library_privately_and_the_dictation_runs_on_it(self):
        self.assertFalse(self.api("GET", "/api/setup/status")["is_ready"])
        # The window's page starts the set-up by itself once it finds the offline files not ready: whichever asks
        # first starts it, and the other finds it under way (or, on a quick machine, already over).
        started = self.api("POST", "/api/setup/start")["started"]
        status = self.api("GET", "/api/setup/status")
        self.assertTrue(started or status["is_downloading"] or status["is_ready"], status)
        deadline = time.monotonic() + 300
        while status["is_downloading"] and time.monotonic() < deadline:
            time.sleep(0.2)
            status = self.api("GET", "/api/setup/status")
        self.assertTrue(status["is_ready"], (status, self.app.log_text()[-3000:]))
        environment_python = os.path.join(self.home, "Library", "Application Support", "Tarnwick", "runtime", "bin",
                                          "python3")

        field_before = self.probe.text()
        with EventStream() as events:
            start = self.dictate(events)
            events.wait_for("done", start=start, timeout=60)
        self.assertEqual(self.probe.wait_for_text(lambda t: t != field_before, timeout=TIMEOUT),
                         field_before + self.WRITTEN)
        loads = self.library_calls("load")
        self.assertTrue(loads)
        self.assertEqual({load["python"] for load in loads}, {environment_python})


if __name__ == "__main__":
    harness.run_tests()
