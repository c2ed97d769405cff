#!/usr/bin/env python3
"""Does the Ogg Opus copy cost recognition accuracy? Ten espeak-ng sentences with a little noise, each as the 16 kHz
WAV image (the anchor) and as the application's own Opus encoding of the 48 kHz capture, decoded again; pocketsphinx
with its general English model transcribes both, and the word error rates are printed side by side.

    bench/opus_accuracy.py <tarnwick_clip_encoder>    (built with -DTARNWICK_BUILD_BENCH=ON)

Needs espeak-ng, sox, opus-tools and python3-pocketsphinx (with pocketsphinx-en-us). Target: Opus at most 2 points
worse than WAV."""
import os
import subprocess
import sys
import tempfile
import wave

from pocketsphinx import Decoder, get_model_path

SENTENCES = [
    "please send the report by friday",
    "the meeting starts at ten in the morning",
    "call me back when you have a minute",
    "we need more coffee in the kitchen",
    "the train to london leaves at noon",
    "open the window and let the fresh air in",
    "my phone number has changed since last year",
    "the weather will be cold and wet tomorrow",
    "remember to buy milk bread and eggs",
    "she reads a book every night before bed",
]


def recognizer():
    root = get_model_path()
    config = Decoder.default_config()
    config.set_string("-hmm", os.path.join(root, "en-us"))
    config.set_string("-lm", os.path.join(root, "en-us.lm.bin"))
    config.set_string("-dict", os.path.join(root, "cmudict-en-us.dict"))
    config.set_string("-logfn", os.devnull)
    return Decoder(config)


def transcribe(decoder, path):
    with wave.open(path, "rb") as clip:
        assert (clip.getframerate(), clip.getnchannels(), clip.getsampwidth()) == (16000, 1, 2), path
        pcm = clip.readframes(clip.getnframes())
    decoder.start_utt()
    decoder.process_raw(pcm, False, True)
    decoder.end_utt()
    hyp = decoder.hyp()
    return hyp.hypstr.lower().split() if hyp else []


def edit_distance(ref, hyp):
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (r != h))
    return row[len(hyp)]


def run(command):
    subprocess.run(command, check=True, capture_output=True)


def main():
    encoder = sys.argv[1] if len(sys.argv) > 1 else "build/bench/tarnwick_clip_encoder"
    decoder = recognizer()
    errors = {"wav": 0, "opus": 0}
    words = 0
    wav_bytes = opus_bytes = 0
    with tempfile.TemporaryDirectory() as folder:
        for n, sentence in enumerate(SENTENCES):
            p = lambda name: os.path.join(folder, f"{n}-{name}")  # noqa: E731
            run(["espeak-ng", "-w", p("speech.wav"), sentence])
            # The capture: 48 kHz with a little noise, as a microphone hears it.
            run(["sox", p("speech.wav"), "-r", "48000", "-b", "16", p("clean48.wav")])
            run(["sox", p("clean48.wav"), p("noise.wav"), "synth", "whitenoise", "vol", "0.02"])
            run(["sox", "-m", p("clean48.wav"), p("noise.wav"), "-b", "16", p("capture48.wav")])
            # The WAV image (16 kHz) and the Opus copy, decoded back to 16 kHz.
            run(["sox", p("capture48.wav"), "-r", "16000", p("image.wav")])
            run([encoder, "opus", p("capture48.wav"), p("clip.ogg")])
            run(["opusdec", "--quiet", "--rate", "16000", p("clip.ogg"), p("opus.wav")])
            wav_bytes += os.path.getsize(p("image.wav"))
            opus_bytes += os.path.getsize(p("clip.ogg"))
            ref = sentence.split()
            words += len(ref)
            for form, path in (("wav", p("image.wav")), ("opus", p("opus.wav"))):
                hyp = transcribe(decoder, path)
                errors[form] += edit_distance(ref, hyp)
                print(f"{form:4} {' '.join(hyp)}")
    wer = {form: 100.0 * e / words for form, e in errors.items()}
    print(f"words: {words}")
    print(f"WER wav (anchor): {wer['wav']:.1f} %   opus: {wer['opus']:.1f} %   "
          f"difference: {wer['opus'] - wer['wav']:+.1f} points (target <= +2.0)")
    print(f"bytes: wav {wav_bytes}, opus {opus_bytes} ({100.0 * opus_bytes / wav_bytes:.1f} %)")


if __name__ == "__main__":
    main()
