#!/usr/bin/env python3
"""How much speech a dictation loses at its start and at its end (a benchmark, never a test).

The real binary runs under a private Xvfb with a PulseAudio virtual microphone and a recording stand-in of the Gemini
API. A fixed test signal (60 segments of 50 ms, a distinct frequency each, 3 s) is played into the microphone; Right
Ctrl (the Fn stand-in on X11) goes down the instant the signal's first sample reaches the microphone and comes up the
instant its last one has. The clip the stand-in receives is decoded and placed on the signal's time line (each
segment's frequency gives a coarse position, a cross-correlation the exact one), which gives the milliseconds of
signal missing at the start and at the end. Each figure is the median of the runs (5 by default).

Two cases are measured: speech that begins at the key press (the microphone opens only once the key has been held
alone for the arm delay, so some of it is lost: target at most 200 ms), and speech that begins 250 ms after the press
(the signal follows 250 ms of silence: target 0 ms lost).

    python3 bench/capture_start_bench.py build-bench/src/tarnwick [--runs 5] [--threshold-ms 300]
        [--baseline OTHER_BINARY] [--speech-after-ms 0 250]

--baseline runs the same measurement on another build (for instance one of main before the capture from the key
press), one after the other in the same run, as the anchor the figures are read against.

Needs Xvfb, pulseaudio, pactl, pacat, paplay and libpulse-simple (scripts/install-deps.sh --test installs them).
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support import harness, virtual_mic, xkeys, xvfb  # noqa: E402
from support.mock_cloud import MockCloud  # noqa: E402
from support.tone_signal import TimedPlayer, ToneSignal  # noqa: E402

API_KEY = "bench-key"


def gemini_reply(text):
    return json.dumps({"candidates": [{"content": {"parts": [{"text": text}], "role": "model"}}]}).encode()


def clip_of(request):
    """(rate, samples) of the clip a Gemini request carried, in whatever form it went (Ogg Opus, FLAC, WAV); the
    compressed forms are decoded to 16 kHz by the formats' own tools (opus-tools, flac), which keep the clip's
    start and length."""
    import base64
    import io
    import struct
    import subprocess
    import wave
    body = json.loads(request["body"])
    inline = body["contents"][0]["parts"][1]["inlineData"]
    data = base64.b64decode(inline["data"])
    tools = {"audio/ogg": ["opusdec", "--quiet", "--rate", "16000"], "audio/flac": ["flac", "--silent", "--decode", "-o"]}
    if inline["mimeType"] in tools:
        with tempfile.TemporaryDirectory() as folder:
            source, target = os.path.join(folder, "clip"), os.path.join(folder, "clip.wav")
            with open(source, "wb") as f:
                f.write(data)
            command = tools[inline["mimeType"]]
            command = command + [source, target] if inline["mimeType"] == "audio/ogg" else command + [target, source]
            subprocess.run(command, check=True, capture_output=True)
            with open(target, "rb") as f:
                data = f.read()
    with wave.open(io.BytesIO(data)) as clip:
        frames = clip.readframes(clip.getnframes())
        return clip.getframerate(), struct.unpack(f"<{len(frames) // 2}h", frames)


class LeadingSilence:
    """The signal as the player plays it, after `lead_ms` of silence: the key goes down with the first (silent)
    sample, the speech begins lead_ms later. The clip is still located against the signal alone."""

    def __init__(self, signal, lead_ms):
        self.signal = signal
        self.lead_ms = lead_ms

    @property
    def duration_ms(self):
        return self.signal.duration_ms + self.lead_ms

    def pcm_s16le(self, rate, channels):
        silence = bytes(2 * channels * round(self.lead_ms * rate / 1000))
        return silence + self.signal.pcm_s16le(rate, channels)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for {what}")


def measure(binary, runs, threshold_ms, display, mic, player, signal, lead_ms=0, keep=None):
    """Starts `binary` and dictates the signal `runs` times; returns the list of Located results. With `keep`, the
    clips and the binary's log are written into that folder."""
    folder = tempfile.mkdtemp(prefix="tarnwick-bench-")
    home = os.path.join(folder, "home")
    os.makedirs(os.path.join(home, ".config", "Tarnwick"))
    results = []
    with MockCloud() as gemini:
        config = {"mode": "gemini", "gemini_api_key": API_KEY, "claude_api_key": "", "openai_api_key": "",
                  "hold_threshold_ms": threshold_ms, "system_prompt": ""}
        with open(os.path.join(home, ".config", "Tarnwick", "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        os.environ["TARNWICK_BINARY"] = binary
        env = dict(mic.env, TARNWICK_GEMINI_BASE_URL=gemini.base_url)
        app = harness.TarnwickProcess(home=home, env=env, display=display, wait_port=False).start()
        keys = xkeys.KeyTool(display)
        try:
            harness.wait_for_port(proc=app.proc)
            wait_for(lambda: "key event source" in app.log_text(), 20, "the key event source")
            time.sleep(1.0)  # the window and the server settle
            for run in range(runs):
                before = len(gemini.received())
                gemini.push(200, gemini_reply(f"run {run}"))
                played = LeadingSilence(signal, lead_ms) if lead_ms else signal
                player.play(played, at_start=lambda: keys.press("Control_R"),
                            at_end=lambda: keys.release("Control_R"))
                wait_for(lambda: len(gemini.received()) > before, 20, "the clip at the Gemini stand-in")
                rate, samples = clip_of(gemini.received()[before])
                if keep:
                    save_clip(os.path.join(keep, f"{os.path.basename(binary)}-after{lead_ms}-run{run + 1}.wav"),
                              rate, samples)
                found = signal.locate(samples, rate)
                if found is None:
                    raise RuntimeError(f"run {run}: the clip holds none of the signal")
                print(f"  run {run + 1}: lost {found.lost_start_ms:6.1f} ms at the start, "
                      f"{found.lost_end_ms:6.1f} ms at the end (lead {found.lead_ms:.1f} ms, "
                      f"drift {found.drift_ms:.1f} ms, clip {found.clip_len / rate * 1000:.0f} ms)", flush=True)
                results.append(found)
                # Wait out the paste and the history entry before the next press.
                wait_for(lambda: "✨ [Transcribed in " in app.log_text() and
                         app.log_text().count("✨ [Transcribed in ") >= run + 1, 20, "the transcription")
                time.sleep(1.0)
        finally:
            keys.close()
            app.__exit__(None, None, None)
            if keep:
                shutil.copy(app.log_path, os.path.join(keep, f"{os.path.basename(binary)}.log"))
            shutil.rmtree(folder, ignore_errors=True)
    return results


def save_clip(path, rate, samples):
    import struct
    import wave
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(struct.pack(f"<{len(samples)}h", *samples))


def report(name, results):
    start = statistics.median(r.lost_start_ms for r in results)
    end = statistics.median(r.lost_end_ms for r in results)
    print(f"{name}: median of {len(results)}: {start:.1f} ms lost at the start, {end:.1f} ms lost at the end",
          flush=True)
    return start, end


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threshold-ms", type=int, default=300)
    parser.add_argument("--baseline", help="another build of tarnwick, measured the same way as the anchor")
    parser.add_argument("--keep", help="a folder to write each run's clip and each binary's log into")
    parser.add_argument("--speech-after-ms", type=int, nargs="+", default=[0, 250],
                        help="when the speech begins after the key press, one measurement each")
    args = parser.parse_args()
    if not harness.port_is_free():
        sys.exit("port 19842 is taken by another process")

    signal = ToneSignal()
    with xvfb.Xvfb() as x, virtual_mic.VirtualMic() as mic, TimedPlayer(mic) as player:
        measured = [("tarnwick", os.path.abspath(args.binary))]
        if args.baseline:
            measured.append(("baseline", os.path.abspath(args.baseline)))
        summary = []
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
        for lead_ms in args.speech_after_ms:
            for name, binary in measured:
                print(f"{name} ({binary}), hold threshold {args.threshold_ms} ms, signal {signal.duration_ms} ms "
                      f"beginning {lead_ms} ms after the key press:", flush=True)
                results = measure(binary, args.runs, args.threshold_ms, x.display, mic, player, signal, lead_ms,
                                  args.keep)
                summary.append((name, lead_ms, report(name, results)))
        print()
        for name, lead_ms, (start, end) in summary:
            print(f"{name:9} speech {lead_ms:3d} ms after the press: lost at start (median) {start:7.1f} ms   "
                  f"lost at end (median) {end:7.1f} ms")


if __name__ == "__main__":
    main()
