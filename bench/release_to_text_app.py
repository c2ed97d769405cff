#!/usr/bin/env python3
"""Key release -> text over a slow uplink, through the whole application (a benchmark, never a test).

The real binary under Xvfb with a focused GTK field, a PulseAudio virtual microphone and a stand-in Gemini that reads
each request body through a token bucket (1, 2 and 5 Mbit/s) with a 40 ms round trip (half before reading, half
before answering) and then answers at once. Clips of 5, 30 and 60 s of espeak-ng speech plus noise are played in
real time into the microphone while Right Ctrl is held, and the key is released at the clip's end: the capture, the
encoder and the request are the application's own. The clock runs from the release to the dictated text standing in
the field; beside it, the request's leg at the stand-in (its head read -> its answer sent: the round trip and the
upload) and the stand-in's own answer time for an empty body, so the upload can be read apart from the release
debounce (200 ms) and the paste that every dictation also holds.

Each form in turn, in one process: Ogg Opus (the application's default), FLAC and WAV (the anchor). The stand-in
refuses the forms before the one measured as an unsupported MIME type, the application falls back and remembers the
form taken; a short warm-up dictation per form does that, so the timed dictations carry no refused attempt. Every
timed request is checked to be a single one of the expected type. An upload longer than the application's request
time limit is given up on (and tried on its other models): such a run is shown as no text, with the count.

    unshare -n sh -c 'ip link set lo up && python3 bench/release_to_text_app.py [--runs 1] [--lengths 5,30,60]
        [--rates 1,2,5]'

Targets (printed, not asserted): the 60 s clip at 1 Mbit/s in at most 2.5 s; the 5 s clip at 5 Mbit/s at most
150 ms beyond the stand-in's own answer time. Needs what the e2e suites need (scripts/install-deps.sh --test) and the
binary built in build/ (or TARNWICK_BINARY); port 19842 must be free, hence the private network namespace.
"""
import argparse
import http.client
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from release_to_text import make_clip  # noqa: E402
from support.event_stream import EventStream  # noqa: E402
from support.throttled_cloud import ThrottledCloud  # noqa: E402
from test_dictation import TIMEOUT, GeminiRig, format_refusal, gemini_reply  # noqa: E402

ROUND_TRIP_S = 0.040
# (name, MIME type): the order in which one process can be walked through them, each remembered until the next.
FORMS = (("Opus", "audio/ogg"), ("FLAC", "audio/flac"), ("WAV", "audio/wav"))
MIME_KEY = b'"mimeType":"'
DATA_KEY = b'"inlineData":{"data":"'
# The first bytes of each form, as they begin its Base64 text: what a body cut short still shows of its form.
MAGIC = {b"T2dnUw": "audio/ogg", b"ZkxhQw": "audio/flac", b"UklGR": "audio/wav"}


def inline_mime(body):
    """The MIME type of a Gemini request's inline audio, None for a body without one. Searched from the end, where
    the application writes it, so that the answer is not held up by a scan of the Base64 text; a body cut short (its
    client gone) has none there, and its form is told by the audio's first bytes."""
    at = body.rfind(MIME_KEY)
    if at >= 0:
        start = at + len(MIME_KEY)
        return body[start:body.index(b'"', start)].decode()
    at = body.find(DATA_KEY)
    if at >= 0:
        data = body[at + len(DATA_KEY):at + len(DATA_KEY) + 8]
        return next((mime for magic, mime in MAGIC.items() if data.startswith(magic)), "unknown")
    return None


class FormStandIn(ThrottledCloud):
    """The throttled Gemini that refuses the forms it is told to (as an unsupported MIME type, a format rejection to
    the application) and keeps the MIME type of each request's audio. A body without audio (the answer-time probe)
    is answered at once."""

    def __init__(self):
        super().__init__(bytes_per_s=None, round_trip_s=ROUND_TRIP_S)
        self.refused = set()

    def reply_for(self, request):
        request["mime"] = inline_mime(request["body"])
        return super().reply_for(request)

    def answer(self, request):
        if request["mime"] is None:
            return 200, gemini_reply("probe"), 0
        if request["mime"] in self.refused:
            return 400, format_refusal(f"Unsupported MIME type: {request['mime']}"), 0
        return super().answer(request)

    def drop_script(self):
        with self.lock:
            self.script.clear()


class Rig(GeminiRig):
    cloud = FormStandIn

    def runTest(self):  # the rig's dictation helpers need a test case to hang on
        pass


def answer_time(cloud, runs=5):
    """The stand-in's own answer time for an empty body (ms, median): the round trip and nothing to upload."""
    port = cloud.server.server_address[1]
    figures = []
    for _ in range(runs):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        started = time.monotonic()
        connection.request("POST", "/v1beta/models/m:generateContent", body=b"",
                           headers={"Content-Type": "application/json"})
        reply = connection.getresponse()
        reply.read()
        figures.append((time.monotonic() - started) * 1000)
        connection.close()
        if reply.status != 200:
            raise RuntimeError(f"the stand-in answered an empty body with {reply.status}")
    return statistics.median(figures)


def dictate(rig, clip, text, expected_mimes, timeout):
    """One dictation of `clip` answered with `text`. Returns (the release's instant, the text's, the requests it made)
    or, when the application gave up on every attempt to upload the clip (its request time limit) and said so,
    (the release's instant, None, the requests). Raises when the audio's form is not the one expected or the text never comes."""
    before = len(rig.gemini.received())
    rig.gemini.push(200, gemini_reply(text))
    rig.speech = clip
    with EventStream() as events:
        start = rig.dictate(events)
        released = time.monotonic()

        def failed():
            return any(m.startswith("error") for m in events.messages()[start:])

        got = rig.probe.wait_for_text(lambda t: t.endswith(text) or failed(), timeout=timeout)
        arrived = time.monotonic()
    if not got.endswith(text):
        # Uploads the application gave up on may still be read: their end shows whether the client had left.
        deadline = time.monotonic() + 120
        while rig.gemini.busy() and time.monotonic() < deadline:
            time.sleep(0.05)
        rig.gemini.drop_script()
    requests = rig.gemini.received()[before:]
    mimes = [r["mime"] for r in requests]
    if not got.endswith(text):
        if requests and all(r["client_left"] for r in requests) and set(mimes) == {expected_mimes[-1]}:
            time.sleep(1.0)
            return released, None, requests
        raise RuntimeError(f"the dictation {text!r} never arrived ({mimes}, error: {failed()}): {got[-200:]!r}\n"
                           f"the application's log ends:\n{rig.app.log_text()[-2000:]}")
    if mimes != list(expected_mimes) or any(r["client_left"] for r in requests):
        raise RuntimeError(f"the dictation {text!r} was sent as {mimes}, expected {list(expected_mimes)}")
    time.sleep(0.5)
    return released, arrived, requests


def warm_up(rig, form_index, speech):
    """Has the application take the form FORMS[form_index] and remember it: the stand-in refuses every more compact
    form, and one short dictation walks from the form remembered so far down to it."""
    rig.gemini.refused = {mime for _, mime in FORMS[:form_index]}
    rig.gemini.bytes_per_s = None
    remembered = 0 if form_index == 0 else form_index - 1
    expected = [mime for _, mime in FORMS[remembered:form_index + 1]]
    dictate(rig, speech, f"Warm-up {FORMS[form_index][0]}.", expected, TIMEOUT)


def parse_list(text, kind):
    return [kind(part) for part in text.split(",") if part.strip()]


def ms(figures):
    return f"{statistics.median(figures):8.0f}" if figures else "       -"


def runs_of(figures):
    shown = " ".join(f"{f:.0f}" for f in figures["total"])
    given_up = "".join(f" no text (the application gave up {n} uploads)" for n in figures["gave_up"])
    return "[" + (shown + given_up).strip() + "]"


def report(results, answers, lengths, rates, runs):
    print(f"release -> text over a throttled uplink ({ROUND_TRIP_S * 1000:.0f} ms round trip), {runs} run(s) "
          "each, ms, medians: 'to request' is release -> the request's head at the stand-in, 'leg' that head -> "
          "the answer sent (round trip and upload), 'to text' the answer -> the text in the field (the paste), 'empty "
          "body' the stand-in's own answer time")
    print(f"{'clip':>5} {'Mbit/s':>6} {'form':>5} {'body KiB':>9} {'release->text':>14} {'to request':>10} "
          f"{'leg':>8} {'to text':>8} {'empty body':>10}   runs (release -> text)")
    for seconds in lengths:
        for rate in rates:
            for form, _ in reversed(FORMS):
                f = results.get((seconds, rate, form))
                if f is None:  # a run stopped by an error before it
                    continue
                print(f"{seconds:>5} {rate:>6g} {form:>5} {f['body'] / 1024:>9.0f} {ms(f['total']):>14} "
                      f"{ms(f['to_request']):>10} {ms(f['leg']):>8} {ms(f['after']):>8} {answers[rate]:>10.0f}   "
                      f"{runs_of(f)}")
    print("targets (Opus, not asserted):")
    if results.get((60, 1.0, "Opus"), {}).get("total"):
        f = results[(60, 1.0, "Opus")]
        print(f"  60 s at 1 Mbit/s within 2500 ms: release -> text {statistics.median(f['total']):.0f} ms, "
              f"leg {statistics.median(f['leg']):.0f} ms")
    if results.get((5, 5.0, "Opus"), {}).get("total"):
        f = results[(5, 5.0, "Opus")]
        answer = answers[5.0]
        print(f"  5 s at 5 Mbit/s within 150 ms beyond the empty body's {answer:.0f} ms: "
              f"leg {statistics.median(f['leg']) - answer:+.0f} ms, release -> text "
              f"{statistics.median(f['total']) - answer:+.0f} ms (that one also holds the 200 ms debounce and the "
              f"paste)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=1, help="timed dictations per clip, rate and form")
    parser.add_argument("--lengths", default="5,30,60", help="clip lengths in seconds (default 5,30,60)")
    parser.add_argument("--rates", default="1,2,5", help="uplink rates in Mbit/s (default 1,2,5)")
    args = parser.parse_args()
    lengths = parse_list(args.lengths, int)
    rates = parse_list(args.rates, float)
    os.environ.setdefault("TARNWICK_BINARY", os.path.join(HERE, "..", "build", "src", "tarnwick"))

    # (length, rate, form) -> {"total", "to_request", "leg", "after": [ms per run], "body": bytes,
    # "gave_up": [uploads the application gave up, per run without text]}
    results = {}
    answers = {}
    with tempfile.TemporaryDirectory(prefix="tarnwick-upload-") as folder:
        clips = {}
        for seconds in lengths:
            sub = os.path.join(folder, str(seconds))
            os.makedirs(sub)
            clips[seconds] = make_clip(sub, seconds)[0]
        Rig.cleanups = []
        try:
            Rig._start_everything()
            rig = Rig()
            for rate in rates:
                rig.gemini.bytes_per_s = rate * 1_000_000 / 8
                answers[rate] = answer_time(rig.gemini, runs=7)
            for form_index, (form, mime) in enumerate(FORMS):
                warm_up(rig, form_index, rig.__class__.speech)
                for run in range(args.runs):
                    for seconds in lengths:
                        for rate in rates:
                            rig.gemini.bytes_per_s = rate * 1_000_000 / 8
                            # Long enough for the WAV image of the clip (Base64) through the uplink, and for the
                            # application to try each of its models when that takes longer than its time limit.
                            timeout = TIMEOUT + 2 * seconds * 32000 * 4 / 3 / rig.gemini.bytes_per_s + 150
                            text = f"Clip {seconds} s at {rate:g} Mbit/s as {form}, run {run}."
                            released, arrived, requests = dictate(rig, clips[seconds], text, [mime], timeout)
                            request = requests[0]
                            figures = results.setdefault((seconds, rate, form), {"total": [], "to_request": [],
                                                                                  "leg": [], "after": [], "body": 0,
                                                                                  "gave_up": []})
                            if arrived is None:
                                figures["gave_up"].append(len(requests))
                                figures["body"] = int(request["headers"]["content-length"])
                                print(f"  {text} no text: the application gave up each of {len(requests)} "
                                      "uploads", file=sys.stderr, flush=True)
                                continue
                            total = (arrived - released) * 1000
                            figures["total"].append(total)
                            figures["to_request"].append((request["arrived"] - released) * 1000)
                            figures["leg"].append((request["answered"] - request["arrived"]) * 1000)
                            figures["after"].append((arrived - request["answered"]) * 1000)
                            figures["body"] = len(request["body"])
                            print(f"  {text} release -> text {total:.0f} ms", file=sys.stderr, flush=True)
        except Exception:
            if results:
                print("stopped by the error below; the figures so far:")
                report(results, answers, lengths, rates, args.runs)
            raise
        finally:
            Rig._stop_everything()
    report(results, answers, lengths, rates, args.runs)


if __name__ == "__main__":
    main()
