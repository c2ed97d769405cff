"""The start, stop and cancel sounds through the real binary: a private Xvfb, the PulseAudio virtual microphone whose
null sink is also the default output, Right Ctrl (the Fn stand-in on X11) held and released with XTest, and a
recording stand-in of the Gemini API.

On this rig what Tarnwick plays reaches its own microphone at full strength (the sink's monitor is the microphone),
as sound from a laptop's speakers reaches its microphone. The sink's monitor is recorded throughout each dictation
and the cues are told apart by their notes (Goertzel): two notes rising at the start, falling at the stop, a low
double tone at a cancel. The clip the engine receives must hold the tone played as "speech" and none of the cues.
"""
import json
import math
import os
import struct
import subprocess
import sys
import threading
import time
import urllib.request
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import harness  # noqa: E402
from support.event_stream import EventStream  # noqa: E402
from test_dictation import LISTENING, TIMEOUT, GeminiRig, gemini_reply, wav_of_request  # noqa: E402

LOW_HZ, HIGH_HZ, FAILURE_HZ = 587.33, 880.0, 293.66
SPEECH_HZ = 1250.0  # the stand-in for a voice: no note of any cue, nor one of their overtones
RATE = 16000
WINDOW = RATE // 50  # 20 ms
HOP = RATE // 100    # 10 ms
# A note counts as heard above this amplitude (of 32767); the cues peak near 0.3 of full scale, the speech tone is
# played at 0.3 too.
HEARD = 1500.0


def amplitude(samples, hz, rate=RATE):
    """The amplitude of the sine of `hz` in `samples` (Goertzel over a Hann window: without the window a loud tone
    elsewhere spills a few percent of its strength onto every frequency of a 20 ms window)."""
    coefficient = 2.0 * math.cos(2.0 * math.pi * hz / rate)
    n = len(samples)
    weights = [0.5 - 0.5 * math.cos(2.0 * math.pi * i / (n - 1)) for i in range(n)]
    s1 = s2 = 0.0
    for x, w in zip(samples, weights):
        s1, s2 = x * w + coefficient * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
    return 2.0 * math.sqrt(max(power, 0.0)) / sum(weights)


def note_runs(samples, rate=RATE):
    """(note, first second, last second) of every run of 10 ms steps in which a cue's note is the loudest one and
    heard."""
    runs = []
    for start in range(0, len(samples) - WINDOW, HOP):
        window = samples[start:start + WINDOW]
        levels = {hz: amplitude(window, hz, rate) for hz in (LOW_HZ, HIGH_HZ, FAILURE_HZ)}
        hz = max(levels, key=levels.get)
        if levels[hz] < HEARD:
            continue
        at = start / rate
        # A note drowned for a step or two (by the speech tone starting under it) is still the same note.
        if runs and runs[-1][0] == hz and at - runs[-1][2] <= 0.045:
            runs[-1][2] = at
        else:
            runs.append([hz, at, at])
    return runs


def cues_heard(samples, rate=RATE):
    """The cues in a recording as (name, second), in order: a low note then a high one is the start, the reverse the
    stop, two low tones with a pause between them the failure."""
    runs = note_runs(samples, rate)
    found = []
    i = 0
    while i < len(runs):
        hz, begin, end = runs[i]
        following = runs[i + 1] if i + 1 < len(runs) else None
        close = following is not None and following[1] - end <= 0.12
        if close and hz == LOW_HZ and following[0] == HIGH_HZ:
            found.append(("start", begin))
        elif close and hz == HIGH_HZ and following[0] == LOW_HZ:
            found.append(("stop", begin))
        elif close and hz == FAILURE_HZ and following[0] == FAILURE_HZ:
            found.append(("failure", begin))
        else:
            found.append(("unknown", begin, hz))
            i += 1
            continue
        i += 2
    return found


class MonitorRecording:
    """Records the sink's monitor (everything played into it) as 16 kHz mono 16-bit samples while it lives;
    `started` is the time.monotonic() of its first sample, as told by when the first block arrived (pacat's own
    start-up takes a varying while), so sample i lies near started + i / RATE."""

    def __init__(self, mic):
        self.mic = mic
        self.data = bytearray()
        self._proc = None
        self._thread = None

    def __enter__(self):
        self._proc = subprocess.Popen(
            ["pacat", "--record", f"--device={self.mic.sink_name}.monitor", "--raw", "--format=s16le",
             f"--rate={RATE}", "--channels=1", "--latency-msec=20", "--client-name=cue-monitor"],
            env=self.mic.environ(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.started = None
        self._first_block = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        if not self._first_block.wait(10):
            raise AssertionError("the monitor recording delivered nothing")
        return self

    def _read(self):
        while True:
            chunk = self._proc.stdout.read1(4096)
            if not chunk:
                return
            if self.started is None:
                self.started = time.monotonic() - len(chunk) / 2 / RATE
                self._first_block.set()
            self.data.extend(chunk)

    def __exit__(self, *exc):
        self._proc.terminate()
        self._proc.wait(timeout=5)
        self._thread.join(timeout=5)
        self._proc.stdout.close()

    def samples(self):
        usable = len(self.data) // 2 * 2
        return struct.unpack(f"<{usable // 2}h", bytes(self.data[:usable]))


def cue_note_level(window, rate=RATE):
    """The strength of the start cue's notes in a window, counted only where it stands above the frequencies around
    them: a cue is a pure tone, whereas a step in the signal (the microphone coming back in the middle of the speech
    tone) spreads evenly over every frequency."""
    around = max(amplitude(window, hz, rate) for hz in (440.0, 730.0, 1040.0))
    level = max(amplitude(window, LOW_HZ, rate), amplitude(window, HIGH_HZ, rate))
    return level if level > 3.0 * around else 0.0


def write_tone(path, hz, seconds, rate=48000, amplitude_share=0.3, fade_seconds=0.02):
    frames = bytearray()
    count = int(seconds * rate)
    fade = int(fade_seconds * rate)
    for i in range(count):
        gain = min(1.0, i / fade, (count - 1 - i) / fade)  # no step at either end to spill onto other frequencies
        frames += struct.pack("<h", int(32767 * amplitude_share * gain * math.sin(2.0 * math.pi * hz * i / rate)))
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(bytes(frames))
    return path


def set_sounds(enabled):
    url = f"http://127.0.0.1:{harness.PORT}/api/config"
    with urllib.request.urlopen(url, timeout=10) as reply:
        record = json.load(reply)
    record["sounds_enabled"] = enabled
    request = urllib.request.Request(url, data=json.dumps(record).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        assert json.load(reply) == {"status": "ok"}


class SoundsTest(GeminiRig):
    @classmethod
    def engine_config(cls):
        return dict(super().engine_config(), sounds_enabled=True)

    @classmethod
    def _start_everything(cls):
        super()._start_everything()
        cls.tone = write_tone(os.path.join(cls.folder, "tone.wav"), SPEECH_HZ, 1.2)

    def setUp(self):
        set_sounds(True)

    def dictate_tone(self, events):
        """Holds the key, plays the tone once listening has begun, releases. Returns (pressed, released)."""
        self.probe.focus()
        start = len(events.messages())
        pressed = time.monotonic()
        self.keys.press("Control_R")
        try:
            events.wait_for(LISTENING, start=start)
            self.mic.play(self.tone)
        finally:
            released = time.monotonic()
            self.keys.release("Control_R")
        return start, pressed, released

    def test_start_and_stop_sound_around_a_dictation_and_stay_out_of_the_clip(self):
        self.gemini.push(200, gemini_reply("a tone"))
        before = len(self.gemini.received())
        with EventStream() as events, MonitorRecording(self.mic) as monitor:
            start, pressed, released = self.dictate_tone(events)
            events.wait_for("done", start=start, timeout=TIMEOUT)
            time.sleep(0.5)  # the stop cue plays out
        heard = cues_heard(monitor.samples())
        print(f"\ncues on the output: {[(c[0], round(monitor.started + c[1] - pressed, 3)) for c in heard]} "
              f"(seconds after the key press; released at {released - pressed:.3f})", flush=True)
        self.assertEqual([c[0] for c in heard], ["start", "stop"], note_runs(monitor.samples()))
        start_at, stop_at = (monitor.started + c[1] for c in heard)
        # The start sounds once the hold threshold has passed, the stop once the key is up.
        self.assertGreater(start_at, pressed + 0.2)
        self.assertLess(start_at, released)
        self.assertGreater(stop_at, released)

        requests = self.gemini.received()[before:]
        self.assertEqual(len(requests), 1, [r["path"] for r in requests])
        rate, _, _, clip = wav_of_request(requests[0])
        windows = [clip[i:i + rate // 50] for i in range(0, len(clip) - rate // 50, rate // 100)]
        cue_level = max(cue_note_level(w, rate) for w in windows)
        speech_level = max(amplitude(w, SPEECH_HZ, rate) for w in windows)
        self.assertGreater(speech_level, HEARD, "the tone played while listening is not in the clip")
        print(f"clip of {len(clip) / rate:.2f} s: strongest cue note {cue_level:.0f}, speech tone {speech_level:.0f}; "
              f"the tone (played from \"listening\" on) heard from {speech_onset(clip, rate):.3f} s", flush=True)
        self.assertLess(cue_level, HEARD / 10, "the start sound reached the clip")

    def test_a_cancelled_dictation_sounds_the_start_then_the_failure(self):
        before = len(self.gemini.received())
        with EventStream() as events, MonitorRecording(self.mic) as monitor:
            self.probe.focus()
            start = len(events.messages())
            self.keys.press("Control_R")
            try:
                events.wait_for(LISTENING, start=start)
                time.sleep(0.5)
                self.keys.tap("Escape")
                events.wait_for("cancelled", start=start, timeout=TIMEOUT)
            finally:
                self.keys.release("Control_R")
            time.sleep(0.8)
        heard = cues_heard(monitor.samples())
        self.assertEqual([c[0] for c in heard], ["start", "failure"], note_runs(monitor.samples()))
        self.assertEqual(len(self.gemini.received()), before, "a cancelled dictation reached the engine")

    def test_nothing_sounds_with_the_setting_off_and_the_clip_is_left_whole(self):
        set_sounds(False)
        self.gemini.push(200, gemini_reply("quiet"))
        before = len(self.gemini.received())
        with EventStream() as events, MonitorRecording(self.mic) as monitor:
            start, _, _ = self.dictate_tone(events)
            events.wait_for("done", start=start, timeout=TIMEOUT)
            time.sleep(0.5)
        self.assertEqual(cues_heard(monitor.samples()), [])
        rate, _, _, clip = wav_of_request(self.gemini.received()[before])
        onset = speech_onset(clip, rate)
        self.assertIsNotNone(onset, "the tone played while listening is not in the clip")
        print(f"\nwithout sounds the tone (played from \"listening\" on) is heard from {onset:.3f} s of the clip",
              flush=True)


def speech_onset(clip, rate):
    """The second of the clip from which the speech tone is heard, or None."""
    for i in range(0, len(clip) - rate // 50, rate // 100):
        if amplitude(clip[i:i + rate // 50], SPEECH_HZ, rate) > HEARD:
            return i / rate
    return None


if __name__ == "__main__":
    harness.run_tests()
