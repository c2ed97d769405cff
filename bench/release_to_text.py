#!/usr/bin/env python3
"""Release -> text over a slow uplink, the upload leg: a stand-in Gemini on loopback reads the request body through a
token bucket (1, 2 and 5 Mbit/s) with a 40 ms round trip and answers at once; clips of 5, 30 and 60 s of espeak-ng
speech plus noise go up as the Gemini request body (Base64 JSON) in each form: WAV (the anchor), FLAC and Ogg Opus,
made by the application's own encoders. The time is from the start of the request to the answer, as measured by
the client (curl), and the stand-in's own answer time (an empty body) is printed beside it.

    bench/release_to_text.py <tarnwick_clip_encoder> [runs]    (built with -DTARNWICK_BUILD_BENCH=ON)

Targets: the 60 s clip at 1 Mbit/s in at most 2.5 s; the 5 s clip at 5 Mbit/s at most 150 ms beyond the stand-in's
own answer time. Run it inside a private network namespace (unshare -n) so that other traffic cannot disturb it."""
import base64
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROUND_TRIP_S = 0.040
CHUNK = 4096


class ThrottledGemini(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    rate_bytes_per_s = 125000

    def log_message(self, *args):
        pass

    def do_POST(self):
        # Half the round trip for the request to arrive, the body through the bucket, half for the answer.
        time.sleep(ROUND_TRIP_S / 2)
        left = int(self.headers.get("Content-Length") or 0)
        started = time.monotonic()
        received = 0
        while left > 0:
            chunk = self.rfile.read(min(CHUNK, left))
            if not chunk:
                break
            left -= len(chunk)
            received += len(chunk)
            due = started + received / self.rate_bytes_per_s
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        time.sleep(ROUND_TRIP_S / 2)
        reply = json.dumps({"candidates": [{"content": {"parts": [{"text": "ok"}]}}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


def run(command):
    subprocess.run(command, check=True, capture_output=True)


def make_clip(folder, seconds):
    """espeak-ng speech repeated to `seconds`, plus noise, at 48 kHz (the capture) and 16 kHz (the WAV image)."""
    speech = os.path.join(folder, "speech.wav")
    run(["espeak-ng", "-w", speech, "the quick brown fox jumps over the lazy dog while we talk about the weekly "
         "report and the plans for the next quarter"])
    capture = os.path.join(folder, f"capture{seconds}.wav")
    run(["sox", speech, "-r", "48000", "-b", "16", os.path.join(folder, "s48.wav")])
    run(["sox", os.path.join(folder, "s48.wav"), os.path.join(folder, "long.wav"), "repeat", str(seconds)])
    run(["sox", os.path.join(folder, "long.wav"), os.path.join(folder, "cut.wav"), "trim", "0", str(seconds)])
    run(["sox", os.path.join(folder, "cut.wav"), os.path.join(folder, "noise.wav"), "synth", "whitenoise", "vol",
         "0.02"])
    run(["sox", "-m", os.path.join(folder, "cut.wav"), os.path.join(folder, "noise.wav"), "-b", "16", capture])
    image = os.path.join(folder, f"image{seconds}.wav")
    run(["sox", capture, "-r", "16000", image])
    return capture, image


def body_for(mime, data):
    return json.dumps({"contents": [{"parts": [{"text": "p"}, {"inlineData": {"data": base64.b64encode(data).decode(),
                                                                             "mimeType": mime}}]}]}).encode()


def timed_post(url, body_path):
    started = time.monotonic()
    run(["curl", "-sS", "-o", "/dev/null", "-H", "Content-Type: application/json", "-H", "Expect:",
         "--data-binary", "@" + body_path, url])
    return time.monotonic() - started


def main():
    encoder = sys.argv[1] if len(sys.argv) > 1 else "build/bench/tarnwick_clip_encoder"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ThrottledGemini)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/v1beta/models/m:generateContent"
    with tempfile.TemporaryDirectory() as folder:
        bodies = {}
        for seconds in (5, 30, 60):
            capture, image = make_clip(folder, seconds)
            run([encoder, "opus", capture, os.path.join(folder, "c.ogg")])
            run([encoder, "flac", image, os.path.join(folder, "c.flac")])
            forms = {"wav": ("audio/wav", image), "flac": ("audio/flac", os.path.join(folder, "c.flac")),
                     "opus": ("audio/ogg", os.path.join(folder, "c.ogg"))}
            for form, (mime, path) in forms.items():
                with open(path, "rb") as f:
                    data = f.read()
                body_path = os.path.join(folder, f"body-{seconds}-{form}.json")
                with open(body_path, "wb") as f:
                    f.write(body_for(mime, data))
                bodies[(seconds, form)] = (body_path, len(data))
        empty = os.path.join(folder, "empty.json")
        with open(empty, "wb") as f:
            f.write(b"{}")
        print(f"{'Mbit/s':>6} {'clip':>5} {'form':>5} {'audio bytes':>12} {'median s':>9} {'beyond answer ms':>17}")
        for mbit in (1, 2, 5):
            ThrottledGemini.rate_bytes_per_s = mbit * 1_000_000 / 8
            answer = statistics.median(timed_post(url, empty) for _ in range(runs))
            print(f"{mbit:>6} {'-':>5} {'none':>5} {0:>12} {answer:>9.3f} {'(stand-in answer)':>17}")
            for seconds in (5, 30, 60):
                for form in ("wav", "flac", "opus"):
                    body_path, size = bodies[(seconds, form)]
                    median = statistics.median(timed_post(url, body_path) for _ in range(runs))
                    print(f"{mbit:>6} {seconds:>5} {form:>5} {size:>12} {median:>9.3f} "
                          f"{1000 * (median - answer):>17.0f}")
    server.shutdown()


if __name__ == "__main__":
    main()
