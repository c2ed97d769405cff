// A scripted stand-in for the Python interpreter running the speech worker, for the offline engine's protocol tests.
// It is installed as an executable named "python3" on a private PATH. It answers the interpreter probe, plays the
// persistent worker or the one-shot run, and re-reads $FAKE_WORKER_DIR/scenario.json before every reply, so a test
// can change its behaviour between requests. Every start, request and one-shot run is appended as one JSON line to
// $FAKE_WORKER_DIR/events.jsonl (with the process id, the interpreter path it was started as, the arguments, the
// environment the engine set and the state of the clip file at that moment).
//
// Replies in the scenario are literal lines, or: "@exit" (end without answering), "@stall" (never answer),
// "@blank" (an empty line), "@then-exit:<line>" (answer, then end).
#pragma once

namespace tarnwick::testing {

inline constexpr const char* FAKE_SPEECH_WORKER = R"PY(#!/usr/bin/python3
import json, os, sys, time

DIR = os.environ["FAKE_WORKER_DIR"]
ENV_KEYS = ["TARNWICK_MODELS_PATH", "PYTHONIOENCODING", "PYTHONUNBUFFERED", "DEVELOPER_DIR", "PATH"]
DEFAULTS = {
    "handshake": '{"status":"ready"}',
    "load_model": '{"status":"ok"}',
    "transcribe": '{"latency_ms":7,"status":"ok","text":"fake text"}',
    "preview": '{"preview":"fake preview","status":"ok"}',
    "probe_exit": 0,
    "oneshot": {"exit": 0, "stdout": "one-shot text\n", "stderr": ""},
}

def scenario():
    try:
        with open(os.path.join(DIR, "scenario.json"), encoding="utf-8") as f:
            merged = dict(DEFAULTS)
            merged.update(json.load(f))
            return merged
    except FileNotFoundError:
        return dict(DEFAULTS)

def record(event):
    event["pid"] = os.getpid()
    with open(os.path.join(DIR, "events.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(event) + "\n")

def clip_state(path):
    try:
        st = os.lstat(path)
        return {"mode": st.st_mode & 0o777, "size": st.st_size}
    except OSError:
        return None

def answer(reply):
    if reply == "@exit":
        sys.exit(0)
    if reply == "@stall":
        time.sleep(3600)
    if reply == "@blank":
        reply = ""
    then_exit = reply.startswith("@then-exit:")
    if then_exit:
        reply = reply[len("@then-exit:"):]
    sys.stdout.write(reply + "\n")
    sys.stdout.flush()
    if then_exit:
        sys.exit(0)

args = sys.argv[1:]
if args[:1] == ["-c"]:
    sys.exit(scenario()["probe_exit"])
record({"event": "start", "program": sys.argv[0], "argv": args, "env": {k: os.environ.get(k) for k in ENV_KEYS}})
if len(args) == 1:
    answer(scenario()["handshake"])
    for line in sys.stdin:
        line = line.rstrip("\n")
        request = json.loads(line)
        record({"event": "request", "line": line, "clip": clip_state(request.get("wav_path", ""))})
        answer(scenario()[request["cmd"]])
    sys.exit(0)
one_shot = scenario()["oneshot"]
record({"event": "oneshot", "clip": clip_state(args[1]) if len(args) > 1 else None})
if one_shot.get("stall"):
    time.sleep(3600)
sys.stdout.write(one_shot.get("stdout", ""))
sys.stderr.write(one_shot.get("stderr", ""))
sys.exit(one_shot.get("exit", 0))
)PY";

}  // namespace tarnwick::testing
