#!/usr/bin/env python3
"""Tarnwick's offline speech worker: transcribes clips on this machine with faster-whisper (CPU, int8).

The model files come from the folder named by TARNWICK_MODELS_PATH (config.json, model.bin, tokenizer.json,
vocabulary.txt); nothing is ever downloaded here.

Persistent mode (no arguments): JSON lines on standard input and output, one reply line per request line.
  start-up            -> {"pid": ..., "status": "ready"}
  {"cmd": "load_model", "model_tier": T}
                      -> {"model_tier": T, "status": "ok"} or {"error": ..., "status": "error"}
  {"cmd": "transcribe", "wav_path": P, "prompt": S, "model_tier": T, "language": L}
                      -> {"latency_ms": N, "status": "ok", "text": ...} or {"error": ..., "status": "error"}
  {"cmd": "preview", "wav_path": P, "model_tier": T}
                      -> {"preview": ..., "status": "ok"} or {"error": ..., "status": "error"}
  The worker ends when its standard input closes.

One-shot mode: offline_worker.py WAV_PATH PROMPT TIER LANGUAGE
  prints the transcript and exits 0, or describes the failure on standard error and exits 1.

LANGUAGE "auto" (or empty) lets the model detect the language; the prompt, when not empty, is the initial prompt
that steers spelling and style.
"""
import json
import os
import sys
import time

REQUIRED_FILES = ("config.json", "model.bin", "tokenizer.json", "vocabulary.txt")


def models_path():
    return os.environ.get("TARNWICK_MODELS_PATH", "")


def load_model():
    # Imported here so that a missing library is reported as such (ModuleNotFoundError naming faster_whisper).
    from faster_whisper import WhisperModel

    path = models_path()
    missing = [name for name in REQUIRED_FILES if not os.path.isfile(os.path.join(path, name))]
    if not path or missing:
        raise FileNotFoundError(f"model files missing in '{path}': {', '.join(missing) or 'no folder'}")
    return WhisperModel(path, device="cpu", compute_type="int8", local_files_only=True)


def language_option(language):
    return None if language in ("", "auto", None) else language


def transcribe(model, wav_path, prompt, language):
    segments, _info = model.transcribe(wav_path, language=language_option(language), beam_size=5,
                                       initial_prompt=prompt or None, vad_filter=True)
    return "".join(segment.text for segment in segments).strip()


def preview(model, wav_path):
    # Speed over quality: greedy decoding, no timestamps, no conditioning on earlier text.
    segments, _info = model.transcribe(wav_path, beam_size=1, without_timestamps=True,
                                       condition_on_previous_text=False, vad_filter=True)
    return "".join(segment.text for segment in segments).strip()


def describe(error):
    return f"{type(error).__name__}: {error}"


class Worker:
    def __init__(self, replies):
        self.replies = replies
        self.model = None

    def reply(self, message):
        self.replies.write(json.dumps(message, ensure_ascii=False, sort_keys=True, separators=(",", ":")) + "\n")
        self.replies.flush()

    def ensure_model(self):
        if self.model is None:
            self.model = load_model()
        return self.model

    def handle(self, request):
        command = request.get("cmd")
        if command == "load_model":
            self.model = None
            self.ensure_model()
            return {"model_tier": request.get("model_tier", ""), "status": "ok"}
        if command == "transcribe":
            model = self.ensure_model()
            started = time.monotonic()
            text = transcribe(model, request["wav_path"], request.get("prompt", ""), request.get("language", "auto"))
            latency_ms = int((time.monotonic() - started) * 1000)
            return {"latency_ms": latency_ms, "status": "ok", "text": text}
        if command == "preview":
            return {"preview": preview(self.ensure_model(), request["wav_path"]), "status": "ok"}
        raise ValueError(f"unknown command {command!r}")

    def serve(self, requests):
        self.reply({"pid": os.getpid(), "status": "ready"})
        for line in requests:
            if not line.strip():
                continue
            try:
                request = json.loads(line)
                if not isinstance(request, dict):
                    raise ValueError("a request must be a JSON object")
                self.reply(self.handle(request))
            except Exception as error:  # one bad request must not end the worker
                self.reply({"error": describe(error), "status": "error"})


def private_stdout():
    """The protocol's own handle on standard output; anything else printing to it lands on standard error."""
    replies = os.fdopen(os.dup(sys.stdout.fileno()), "w", encoding="utf-8", newline="\n")
    sys.stdout.flush()
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
    return replies


def run_one_shot(wav_path, prompt, _tier, language):
    try:
        text = transcribe(load_model(), wav_path, prompt, language)
    except Exception as error:
        sys.stderr.write(describe(error) + "\n")
        return 1
    sys.stdout.write(text + "\n")
    sys.stdout.flush()
    return 0


def main(argv):
    if len(argv) == 4:
        return run_one_shot(*argv)
    if argv:
        sys.stderr.write("usage: offline_worker.py [WAV_PATH PROMPT TIER LANGUAGE]\n")
        return 2
    replies = private_stdout()
    requests = open(sys.stdin.fileno(), encoding="utf-8", errors="replace", closefd=False)
    Worker(replies).serve(requests)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
