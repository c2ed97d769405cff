#!/usr/bin/env python3
"""Tarnwick's offline speech worker: transcribes clips on this machine with faster-whisper (CPU, int8).

The model files come from the folder named by TARNWICK_MODELS_PATH (config.json, model.bin, tokenizer.json,
vocabulary.txt); nothing is ever downloaded here.

Persistent mode (no arguments): JSON lines on standard input and output, one reply line per request line.
  start-up            -> {"pid": ..., "status": "ready"}
  {"cmd": "load_model", "model_tier": T}
                      -> {"model_tier": T, "status": "ok"} or {"error": ..., "status": "error"}
  {"cmd": "transcribe", "wav_path": P, "prompt": S, "model_tier": T, "language": L, "vocabulary": [W, ...]}
                      -> {"latency_ms": N, "status": "ok", "text": ...} or {"error": ..., "status": "error"}
  {"cmd": "preview", "wav_path": P, "model_tier": T}
                      -> {"preview": ..., "status": "ok"} or {"error": ..., "status": "error"}
  The worker ends when its standard input closes.

One-shot mode: offline_worker.py WAV_PATH PROMPT TIER LANGUAGE [VOCABULARY_JSON]
  prints the transcript and exits 0, or describes the failure on standard error and exits 1.

LANGUAGE "auto" (or empty) lets the model detect the language; the prompt, when not empty, is the initial prompt
that steers spelling and style. The vocabulary (optional, a list of words and phrases) is appended to the initial
prompt, and given as hot words too where the installed library takes them.
"""
import inspect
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


def vocabulary_list(vocabulary):
    if vocabulary is None:
        return []
    if not isinstance(vocabulary, list) or not all(isinstance(entry, str) for entry in vocabulary):
        raise ValueError("the vocabulary must be a list of strings")
    return [entry.strip() for entry in vocabulary if entry.strip()]


def initial_prompt(prompt, vocabulary):
    # The library keeps the end of an over-long initial prompt, so the words go last where they survive the cut.
    words = ", ".join(vocabulary)
    parts = [part for part in (prompt, words) if part]
    return "\n".join(parts) or None


def accepts_hotwords(model):
    # Only newer versions of the library take hot words; an older one would refuse the unknown argument.
    try:
        return "hotwords" in inspect.signature(model.transcribe).parameters
    except (TypeError, ValueError):
        return False


def transcribe(model, wav_path, prompt, language, vocabulary=None):
    words = vocabulary_list(vocabulary)
    options = {}
    if words and accepts_hotwords(model):
        options["hotwords"] = ", ".join(words)
    segments, _info = model.transcribe(wav_path, language=language_option(language), beam_size=5,
                                       initial_prompt=initial_prompt(prompt, words), vad_filter=True, **options)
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
            text = transcribe(model, request["wav_path"], request.get("prompt", ""), request.get("language", "auto"),
                              request.get("vocabulary"))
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


def run_one_shot(wav_path, prompt, _tier, language, vocabulary_json=None):
    try:
        vocabulary = json.loads(vocabulary_json) if vocabulary_json else None
        text = transcribe(load_model(), wav_path, prompt, language, vocabulary)
    except Exception as error:
        sys.stderr.write(describe(error) + "\n")
        return 1
    sys.stdout.write(text + "\n")
    sys.stdout.flush()
    return 0


def main(argv):
    if len(argv) in (4, 5):
        return run_one_shot(*argv)
    if argv:
        sys.stderr.write("usage: offline_worker.py [WAV_PATH PROMPT TIER LANGUAGE [VOCABULARY_JSON]]\n")
        return 2
    replies = private_stdout()
    requests = open(sys.stdin.fileno(), encoding="utf-8", errors="replace", closefd=False)
    Worker(replies).serve(requests)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
