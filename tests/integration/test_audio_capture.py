"""The recording engine through the real capture layer (PortAudio over ALSA's PulseAudio plugin) and a private
PulseAudio virtual microphone: a spoken sentence in, the 16 kHz WAV image out; the device list and device choice;
a microphone that disappears mid-recording; no sound server at all."""
import array
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import wave

from support import harness, virtual_mic

SENTENCE = "Tarnwick turns the spoken words into text for the focused window."


def probe_path():
    return os.path.join(os.environ.get("TARNWICK_BUILD_DIR", ""), "tests", "integration", "audio_probe")


class Probe:
    """The audio_probe driver: one command per line, answers start with "probe: "; other lines are log lines."""

    def __init__(self, env):
        self.log = []
        self.proc = subprocess.Popen([probe_path()], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"the probe ended while answering {command!r}: {self.proc.stderr.read()}")
            line = line.rstrip("\n")
            if line.startswith("probe: "):
                return line[len("probe: "):]
            self.log.append(line)

    def close(self):
        self.proc.stdin.close()
        rest = self.proc.stdout.read()
        self.log.extend(line for line in rest.splitlines() if line)
        err = self.proc.stderr.read()
        status = self.proc.wait(timeout=20)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status, err


def read_wav(path):
    with wave.open(path, "rb") as w:
        params = (w.getnchannels(), w.getsampwidth(), w.getframerate())
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder != "little":
        samples.byteswap()
    return params, samples


def frame_rms(samples, frame=160):
    return [math.sqrt(sum(x * x for x in samples[i:i + frame]) / frame) for i in range(0, len(samples) - frame, frame)]


def speech_span(samples, frame=160):
    """First and last sample index of the 10 ms frames louder than 5% of the loudest frame."""
    rms = frame_rms(samples, frame)
    limit = max(rms) * 0.05
    active = [i for i, v in enumerate(rms) if v > limit]
    return active[0] * frame, (active[-1] + 1) * frame


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / max(len(samples), 1))


def correlation(a, b):
    n = min(len(a), len(b))
    ma = sum(a[:n]) / n
    mb = sum(b[:n]) / n
    num = sum((a[i] - ma) * (b[i] - mb) for i in range(n))
    den = math.sqrt(sum((a[i] - ma) ** 2 for i in range(n)) * sum((b[i] - mb) ** 2 for i in range(n)))
    return num / den if den else 0.0


def best_lag(recorded, reference, rec_start, ref_start, search=240, window=6400):
    """The shift of `recorded` against `reference` (in samples) that best lines up a window of speech."""
    ref = reference[ref_start:ref_start + window]
    best = (-2.0, 0)
    for lag in range(-search, search + 1):
        at = rec_start + lag
        if at < 0 or at + window > len(recorded):
            continue
        seg = recorded[at:at + window]
        dot = sum(x * y for x, y in zip(seg, ref))
        norm = math.sqrt(sum(x * x for x in seg) * sum(y * y for y in ref)) or 1.0
        if dot / norm > best[0]:
            best = (dot / norm, at - ref_start)
    return best[1]


class AudioCaptureTest(unittest.TestCase):
    mic = None

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(probe_path()):
            raise RuntimeError(f"the audio probe is not built: {probe_path()}")
        cls.mic = virtual_mic.start_or_skip(extra_tools=("espeak-ng", "sox"))

    @classmethod
    def tearDownClass(cls):
        if cls.mic is not None:
            cls.mic.stop()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tarnwick-audio-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def probe(self, env=None):
        if env is None:
            env = self.mic.environ()
            env["HOME"] = self.home
        probe = Probe(env)
        self.addCleanup(lambda: probe.proc.poll() is not None or probe.proc.kill())
        return probe

    def test_spoken_sentence_comes_out_as_the_16khz_wav_image_of_that_speech(self):
        speech = self.mic.speak(SENTENCE, self.home)
        reference_path = os.path.join(self.home, "reference.wav")
        subprocess.run(["sox", speech, "-r", "16000", "-c", "1", "-b", "16", reference_path], check=True)
        _, reference = read_wav(reference_path)

        probe = self.probe()
        self.assertEqual(probe.ask("start"), "started")
        time.sleep(0.3)
        player = self.mic.play(speech, wait=False)
        levels = []
        snapshot_path = os.path.join(self.home, "snapshot.wav")
        snapshot = None
        while player.poll() is None:
            levels.append(int(probe.ask("level")))
            if snapshot is None and len(levels) > 15:
                snapshot = probe.ask(f"snapshot {snapshot_path}")
            time.sleep(0.05)
        self.assertEqual(player.returncode, 0)
        time.sleep(0.3)
        recorded_path = os.path.join(self.home, "recorded.wav")
        answer = probe.ask(f"stop {recorded_path}")
        status, err = probe.close()
        self.assertEqual(status, 0)
        self.assertEqual(err, "", "the sound libraries print nothing on the terminal")

        params, recorded = read_wav(recorded_path)
        self.assertEqual(params, (1, 2, 16000))
        self.assertEqual(answer, f"stopped {44 + 2 * len(recorded)}")
        self.assertEqual(os.path.getsize(recorded_path), 44 + 2 * len(recorded))
        self.assertRegex(probe.log[0], r" INFO tarnwick_engine::audio: Audio stream started on device 'default' "
                                       r"\(Sample rate: \d+ Hz, Channels: 2\)$")
        self.assertTrue(probe.log[-1].endswith(
            f" INFO tarnwick_engine::audio: Audio recorded: {len(recorded)} samples ({44 + 2 * len(recorded)} "
            "WAV bytes)"), probe.log[-1])

        ref_start, ref_end = speech_span(reference)
        rec_start, rec_end = speech_span(recorded)
        # The speech lasts as long as in the source, within 50 ms.
        self.assertLess(abs((rec_end - rec_start) - (ref_end - ref_start)), 800,
                        f"recorded {rec_end - rec_start} samples of speech, source {ref_end - ref_start}")
        lag = best_lag(recorded, reference, rec_start, ref_start)
        aligned = recorded[ref_start + lag:ref_end + lag]
        source = reference[ref_start:ref_end]
        self.assertEqual(len(aligned), len(source))
        energy_ratio = rms(aligned) / rms(source)
        similarity = correlation(aligned, source)
        print(f"speech {len(source)} samples, energy ratio {energy_ratio:.3f}, correlation {similarity:.4f}, "
              f"max level {max(levels)}")
        self.assertGreater(energy_ratio, 0.9)
        self.assertLess(energy_ratio, 1.1)
        self.assertGreater(similarity, 0.95)

        # The meter saw the speech; the recording before the sentence is near silence.
        self.assertGreater(max(levels), 20)
        self.assertLess(rms(recorded[:ref_start + lag - 800]), 30)

        # A snapshot taken during the sentence is the beginning of the final image.
        self.assertIsNotNone(snapshot)
        self.assertRegex(snapshot, r"^snapshot \d+$")
        params, early = read_wav(snapshot_path)
        self.assertEqual(params, (1, 2, 16000))
        self.assertGreaterEqual(len(early), 12800)
        self.assertLess(len(early), len(recorded))
        # The last two samples may differ: the snapshot's end interpolates toward its own last sample.
        self.assertEqual(early[:-2], recorded[:len(early) - 2])

    def test_device_list_and_device_choice(self):
        self.mic.write_alsa_config(self.home)
        tone = os.path.join(self.home, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", "0.8", "sine", "440",
                        "vol", "0.5"], check=True)
        probe = self.probe()
        devices = json.loads(probe.ask("devices"))
        self.assertIn(self.mic.source_name, devices)
        self.assertIn("default", devices)
        self.assertEqual(len(devices), len(set(devices)))

        cases = [(self.mic.source_name, self.mic.source_name), ("Missing Microphone", "default"),
                 ("default", "default"), ("   ", "default")]
        for requested, opened in cases:
            with self.subTest(requested=requested):
                before = len(probe.log)
                self.assertEqual(probe.ask(f"start {requested}"), "started")
                time.sleep(0.1)
                self.mic.play(tone)
                levels = [int(probe.ask("level"))]
                time.sleep(0.2)
                out = os.path.join(self.home, "tone-recorded.wav")
                answer = probe.ask(f"stop {out}")
                self.assertTrue(answer.startswith("stopped "), answer)
                lines = probe.log[before:]
                self.assertEqual(len(lines), 2, lines)
                self.assertIn(f"Audio stream started on device '{opened}' (Sample rate: ", lines[0])
                self.assertIn("Audio recorded: ", lines[1])
                _, recorded = read_wav(out)
                start, end = speech_span(recorded)
                # A 0.5 amplitude sine: RMS 0.354 of full scale.
                self.assertAlmostEqual(rms(recorded[start + 800:end - 800]) / 32767, 0.3536, delta=0.03)
                self.assertAlmostEqual(end - start, 12800, delta=800)
                self.assertEqual(probe.ask("drop"), "dropped")
                self.assertGreaterEqual(len(levels), 1)
        status, err = probe.close()
        self.assertEqual((status, err), (0, ""), err)


class VanishingMicrophoneTest(unittest.TestCase):
    def test_server_gone_mid_recording_logs_one_error_and_keeps_what_was_captured(self):
        mic = virtual_mic.start_or_skip()
        home = tempfile.mkdtemp(prefix="tarnwick-audio-home-")
        self.addCleanup(shutil.rmtree, home, True)
        self.addCleanup(mic.stop)
        env = mic.environ()
        env["HOME"] = home
        probe = Probe(env)
        self.assertEqual(probe.ask("start"), "started")
        time.sleep(0.6)
        mic.stop()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not any(" ERROR " in line for line in probe.log):
            probe.ask("level")
            time.sleep(0.05)
        out = os.path.join(home, "partial.wav")
        answer = probe.ask(f"stop {out}")
        self.assertTrue(answer.startswith("stopped "), answer)
        _, recorded = read_wav(out)
        self.assertGreater(len(recorded), 4000, "the audio before the failure is kept")
        self.assertEqual(probe.ask("drop"), "dropped")
        status, _ = probe.close()
        self.assertEqual(status, 0)
        errors = [line for line in probe.log if " ERROR " in line]
        self.assertEqual(len(errors), 1, probe.log)
        self.assertRegex(errors[0], r" ERROR tarnwick_engine::audio: Audio recording error: .+")


class NoSoundServerTest(unittest.TestCase):
    def test_without_a_sound_server_nothing_is_listed_and_start_fails_quietly(self):
        if not os.path.exists(probe_path()):
            raise RuntimeError(f"the audio probe is not built: {probe_path()}")
        home = tempfile.mkdtemp(prefix="tarnwick-audio-home-")
        self.addCleanup(shutil.rmtree, home, True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("PULSE")}
        env.update(HOME=home, PULSE_SERVER="unix:" + os.path.join(home, "no-server"),
                   PULSE_RUNTIME_PATH=os.path.join(home, "runtime"))
        with open(os.path.join(home, "client.conf"), "w") as f:
            f.write("autospawn = no\n")
        env["PULSE_CLIENTCONFIG"] = os.path.join(home, "client.conf")
        probe = Probe(env)
        devices = json.loads(probe.ask("devices"))
        has_cards = os.path.exists("/proc/asound/cards") and "no soundcards" not in open("/proc/asound/cards").read()
        if not has_cards:
            self.assertEqual(devices, [])
            self.assertEqual(probe.ask("start"), "error No audio input device found")
            self.assertEqual(probe.ask(f"stop {os.path.join(home, 'x.wav')}"), "error No audio samples recorded")
        status, err = probe.close()
        self.assertEqual(status, 0)
        self.assertEqual(err, "", "ALSA's and JACK's own messages are silenced")


if __name__ == "__main__":
    harness.run_tests()
