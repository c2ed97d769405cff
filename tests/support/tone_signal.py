"""A test signal whose every stretch can be located in a recording, and a player that starts it at a chosen instant
(Python standard library only: ctypes over libpulse-simple, which the pulseaudio package installs).

    signal = ToneSignal()                               # 60 segments of 50 ms, one frequency each (3 s)
    with TimedPlayer(mic) as player:                    # mic: a started virtual_mic.VirtualMic
        player.play(signal, at_start=press, at_end=release)   # press() runs when the first sample reaches the sink
    found = signal.locate(samples_16k)                  # where the signal lies in a 16 kHz recording
    found.lost_start_ms, found.lost_end_ms

Segment i is a sine of frequency base_hz + i * step_hz (400, 450, ... Hz), phase-continuous across the segments, so a
recording of any part of it can be placed on the signal's time line to the sample: a normalised cross-correlation
against the signal, around a coarse guess made from the frequency heard there.
"""
import ctypes
import ctypes.util
import math
import os
import sys
import threading
import time


class ToneSignal:
    def __init__(self, segments_ms=(50,) * 60, base_hz=400.0, step_hz=50.0, amplitude=0.5):
        self.segments_ms = tuple(segments_ms)
        self.frequencies = tuple(base_hz + i * step_hz for i in range(len(self.segments_ms)))
        self.amplitude = amplitude
        self._cache = {}

    @property
    def duration_ms(self):
        return sum(self.segments_ms)

    def segment_bounds_ms(self, index):
        start = sum(self.segments_ms[:index])
        return start, start + self.segments_ms[index]

    def samples(self, rate):
        """The signal as floats at `rate` samples per second."""
        if rate not in self._cache:
            out = []
            phase = 0.0
            for length_ms, freq in zip(self.segments_ms, self.frequencies):
                step = 2.0 * math.pi * freq / rate
                for _ in range(round(length_ms * rate / 1000)):
                    out.append(self.amplitude * math.sin(phase))
                    phase += step
                phase %= 2.0 * math.pi
            self._cache[rate] = out
        return self._cache[rate]

    def pcm_s16le(self, rate, channels):
        """Interleaved signed 16-bit little-endian frames, the same signal on every channel."""
        import array
        frames = array.array("h")
        for value in self.samples(rate):
            frames.extend([int(value * 32767)] * channels)
        if sys.byteorder != "little":
            frames.byteswap()
        return frames.tobytes()

    # ---- locating the signal in a recording ----

    def locate(self, clip, rate=16000):
        """Places a recording (integer or float samples at `rate`) on the signal's time line. Returns a Located, or
        None when the recording holds none of the signal."""
        x = [float(v) for v in clip]
        scale = max((abs(v) for v in x), default=0.0)
        if scale <= 0.0:
            return None
        x = [v / scale for v in x]
        reference = self.samples(rate)
        window = rate // 100  # 10 ms
        loud = [_rms(x[i:i + window]) for i in range(0, len(x) - window + 1, window)]
        if not loud or max(loud) < 0.05:
            return None
        threshold = 0.3 * max(loud)
        on = [i for i, level in enumerate(loud) if level >= threshold]
        first, last = on[0] * window, (on[-1] + 1) * window
        # Correlate over a stretch at each end that holds at least one segment boundary: within one segment the
        # tone repeats every period and any of them would match.
        span = min(max(rate // 10, (max(self.segments_ms) + 60) * rate // 1000), last - first)
        start_offset = self._offset(x, reference, rate, first, first + span)
        end_offset = self._offset(x, reference, rate, last - span, last)
        # Where the signal's last sample should be in the recording, and where the recording last holds sound there
        # (to within the last tone's period, which the zero crossings leave open).
        expected_end = len(reference) - end_offset
        heard_end = min(len(x), expected_end)
        while heard_end > 0 and abs(x[heard_end - 1]) < 0.1:
            heard_end -= 1
        period = math.ceil(rate / self.frequencies[-1])
        lost_end = 0 if expected_end - heard_end <= period else expected_end - heard_end
        return Located(self, rate, len(x), start_offset, end_offset, lost_end)

    def _offset(self, x, reference, rate, begin, end):
        """The offset d (samples) with x[n] = signal[n + d] over x[begin:end]."""
        probe_len = min(rate // 50, end - begin)  # 20 ms from the middle of the stretch
        probe_at = begin + max(0, (end - begin - probe_len) // 2)
        probe = x[probe_at:probe_at + probe_len]
        powers = [_goertzel(probe, f, rate) for f in self.frequencies]
        heard = max(range(len(powers)), key=powers.__getitem__)
        seg_start, seg_end = self.segment_bounds_ms(heard)
        # The probe's middle lies in segment `heard` (give or take the probe's length at its edges).
        middle = probe_at + probe_len // 2
        low = round((seg_start - 25) * rate / 1000) - middle
        high = round((seg_end + 25) * rate / 1000) - middle

        def score(d):
            num = sx = sr = 0.0
            for n in range(begin, end):
                k = n + d
                r = reference[k] if 0 <= k < len(reference) else 0.0
                num += x[n] * r
                sx += x[n] * x[n]
                sr += r * r
            return num / math.sqrt(sx * sr) if sx > 0 and sr > 0 else -1.0

        best = max(range(low, high + 1, 8), key=score)
        return max(range(best - 8, best + 9), key=score)


class Located:
    """Where a signal lies in a recording: offsets in samples such that recording[n] = signal[n + offset]."""

    def __init__(self, signal, rate, clip_len, start_offset, end_offset, lost_end):
        self.signal = signal
        self.rate = rate
        self.clip_len = clip_len
        self.start_offset = start_offset
        self.end_offset = end_offset
        self.lost_end = lost_end  # samples

    def _ms(self, samples):
        return samples * 1000.0 / self.rate

    @property
    def lost_start_ms(self):
        """How much of the signal's beginning the recording lacks (0 when it began before the signal)."""
        return max(0.0, self._ms(self.start_offset))

    @property
    def lead_ms(self):
        """How long the recording ran before the signal began (0 when it began later)."""
        return max(0.0, -self._ms(self.start_offset))

    @property
    def lost_end_ms(self):
        """How much of the signal's end the recording lacks (cut off, or silent where the signal should be)."""
        return self._ms(self.lost_end)

    @property
    def drift_ms(self):
        """Difference of the offsets at the two ends: samples dropped (positive) or repeated inside the recording."""
        return self._ms(self.end_offset - self.start_offset)

    def heard_ms(self, index):
        """How many milliseconds of segment `index` the recording holds, by the offsets found at its start."""
        start, end = self.signal.segment_bounds_ms(index)
        clip_start = -self._ms(self.start_offset)  # where the signal's time 0 lies in the recording
        clip_end_ms = self._ms(self.clip_len)
        return max(0.0, min(end + clip_start, clip_end_ms) - max(start + clip_start, 0.0))

    def __repr__(self):
        return (f"Located(lost_start={self.lost_start_ms:.1f}ms, lead={self.lead_ms:.1f}ms, "
                f"lost_end={self.lost_end_ms:.1f}ms, drift={self.drift_ms:.1f}ms, clip={self._ms(self.clip_len):.0f}ms)")


def dominant_segment(signal, samples, rate=16000):
    """The index of the segment whose frequency is strongest in `samples`, and its share of the total power."""
    x = [float(v) for v in samples]
    powers = [_goertzel(x, f, rate) for f in signal.frequencies]
    best = max(range(len(powers)), key=powers.__getitem__)
    total = sum(powers)
    return best, (powers[best] / total if total > 0 else 0.0)


def _rms(values):
    return math.sqrt(sum(v * v for v in values) / len(values)) if values else 0.0


def _goertzel(x, freq, rate):
    coeff = 2.0 * math.cos(2.0 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for v in x:
        s0 = v + coeff * s1 - s2
        s2, s1 = s1, s0
    return s1 * s1 + s2 * s2 - coeff * s1 * s2


# ---- playing at a known instant ----

class _SampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


class _BufferAttr(ctypes.Structure):
    _fields_ = [("maxlength", ctypes.c_uint32), ("tlength", ctypes.c_uint32), ("prebuf", ctypes.c_uint32),
                ("minreq", ctypes.c_uint32), ("fragsize", ctypes.c_uint32)]


class PlayerUnavailable(RuntimeError):
    pass


class TimedPlayer:
    """One playback stream into the virtual microphone's sink that plays silence until told to play a signal, so
    that the instant the signal's first sample reaches the sink is known (the stream's own latency report) and
    callbacks can run at that instant and at the signal's end. Use as a context manager."""

    PA_STREAM_PLAYBACK = 1
    PA_SAMPLE_S16LE = 3

    def __init__(self, mic, rate=None, channels=None, buffer_ms=250, chunk_ms=10):
        self.mic = mic
        self.rate = rate or mic.sample_rate
        self.channels = channels or mic.channels
        self.buffer_ms = buffer_ms
        self.chunk_ms = chunk_ms
        self._lib = None
        self._stream = None
        self._thread = None
        self._stop = threading.Event()
        self._request = None
        self._request_lock = threading.Lock()
        self.error = None

    def start(self):
        path = ctypes.util.find_library("pulse-simple") or "libpulse-simple.so.0"
        try:
            lib = ctypes.CDLL(path)
        except OSError as error:
            raise PlayerUnavailable(f"libpulse-simple cannot be loaded: {error}")
        lib.pa_simple_new.restype = ctypes.c_void_p
        lib.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                      ctypes.c_char_p, ctypes.POINTER(_SampleSpec), ctypes.c_void_p,
                                      ctypes.POINTER(_BufferAttr), ctypes.POINTER(ctypes.c_int)]
        lib.pa_simple_write.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                        ctypes.POINTER(ctypes.c_int)]
        lib.pa_simple_get_latency.restype = ctypes.c_uint64
        lib.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        lib.pa_simple_free.argtypes = [ctypes.c_void_p]
        self._lib = lib
        # libpulse reads the server address from the environment of this process.
        os.environ.update(self.mic.env)
        spec = _SampleSpec(self.PA_SAMPLE_S16LE, self.rate, self.channels)
        frame = 2 * self.channels
        none = 0xFFFFFFFF
        attr = _BufferAttr(none, self.rate * frame * self.buffer_ms // 1000, none, none, none)
        error = ctypes.c_int(0)
        self._stream = lib.pa_simple_new(None, b"tarnwick-test-signal", self.PA_STREAM_PLAYBACK,
                                         self.mic.sink_name.encode(), b"test signal", ctypes.byref(spec), None,
                                         ctypes.byref(attr), ctypes.byref(error))
        if not self._stream:
            raise PlayerUnavailable(f"pa_simple_new failed with error {error.value}")
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        time.sleep(0.3)  # the stream settles on its latency
        return self

    def _write(self, data):
        error = ctypes.c_int(0)
        if self._lib.pa_simple_write(self._stream, data, len(data), ctypes.byref(error)) < 0:
            raise RuntimeError(f"pa_simple_write failed with error {error.value}")

    def _latency_s(self):
        error = ctypes.c_int(0)
        return self._lib.pa_simple_get_latency(self._stream, ctypes.byref(error)) / 1e6

    def _run(self):
        frame = 2 * self.channels
        silence = bytes(self.rate * frame * self.chunk_ms // 1000)
        chunk = len(silence)
        try:
            while not self._stop.is_set():
                with self._request_lock:
                    request, self._request = self._request, None
                if request is None:
                    self._write(silence)
                    continue
                pcm, duration_s, at_start, at_end, done = request
                # Everything written from now on is heard once what is queued has played.
                first_heard = time.monotonic() + self._latency_s()
                timer = threading.Thread(target=self._fire, args=(first_heard, duration_s, at_start, at_end, done),
                                         daemon=True)
                timer.start()
                for offset in range(0, len(pcm), chunk):
                    self._write(pcm[offset:offset + chunk])
        except Exception as error:  # reported by play()
            self.error = error

    @staticmethod
    def _fire(first_heard, duration_s, at_start, at_end, done):
        try:
            _sleep_until(first_heard)
            if at_start:
                at_start()
            _sleep_until(first_heard + duration_s)
            if at_end:
                at_end()
        finally:
            done.set()

    def play(self, signal, at_start=None, at_end=None, timeout=30.0):
        """Plays `signal`; runs at_start() when its first sample reaches the sink and at_end() when its last has.
        Returns once at_end() has run."""
        done = threading.Event()
        pcm = signal.pcm_s16le(self.rate, self.channels)
        with self._request_lock:
            self._request = (pcm, signal.duration_ms / 1000.0, at_start, at_end, done)
        if not done.wait(timeout):
            raise RuntimeError(f"the signal was not played within {timeout}s: {self.error}")
        if self.error:
            raise self.error

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)
            self._thread = None
        if self._stream:
            self._lib.pa_simple_free(self._stream)
            self._stream = None

    def __enter__(self):
        return self if self._stream else self.start()

    def __exit__(self, *exc):
        self.stop()


def _sleep_until(deadline):
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.002) if left < 0.01 else left - 0.005)
