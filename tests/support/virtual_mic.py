"""A private PulseAudio virtual microphone for the suites that need real sound (Python standard library only).

    from support import virtual_mic
    with virtual_mic.start_or_skip() as mic:          # skips the suite (fails in CI) when no daemon can start
        env = mic.env                                  # give this to the process that should hear the microphone
        mic.write_alsa_config(home)                    # optional: the source also shows by name (mic.source_name)
        wav = mic.speak("hello world", directory)      # espeak-ng sentence as a WAV file
        mic.play(wav)                                  # plays it into the sink, returns when it has been played
        mic.plug("usb_mic"); mic.unplug("usb_mic")     # a second microphone coming and going while programs run

The daemon runs as an ordinary foreground child with a private runtime folder. It holds a null sink
(mic.sink_name) and a virtual source on the sink's monitor (mic.source_name), which is the default source, so
whatever is played into the sink is what a program recording from the default microphone hears. A keep-alive
playback stream of silence (20 ms latency) keeps the sink running: without it the first capture buffers of a new
recording arrive up to 2 s late; start() returns once the sink has settled on that low latency. stop() (or leaving
the with block) ends every process this object started, by PID, and removes its folder.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

REQUIRED_TOOLS = ("pulseaudio", "pactl", "pacat", "paplay")


class VirtualMicUnavailable(RuntimeError):
    """The machine cannot run the private sound server (a tool is missing or the daemon did not come up)."""


def missing_tools(extra=()):
    return [tool for tool in (*REQUIRED_TOOLS, *extra) if shutil.which(tool) is None]


class VirtualMic:
    def __init__(self, sink_name="tarnwick_sink", source_name="tarnwick_mic", sample_rate=48000, channels=2,
                 start_timeout=10.0):
        self.sink_name = sink_name
        self.source_name = source_name
        self.sample_rate = sample_rate
        self.channels = channels
        self.start_timeout = start_timeout
        self.folder = None
        self._daemon = None
        self._keep_alive = None
        self._daemon_log = None
        self._plugged = {}  # name -> (module ids, keep-alive process) of the microphones plug() added

    # ---- environment ----

    @property
    def socket_path(self):
        return os.path.join(self.folder, "native")

    @property
    def env(self):
        """Variables a client process needs to reach this daemon (and no other)."""
        return {
            "PULSE_SERVER": "unix:" + self.socket_path,
            "PULSE_RUNTIME_PATH": os.path.join(self.folder, "runtime"),
            "PULSE_STATE_PATH": os.path.join(self.folder, "state"),
            "PULSE_CLIENTCONFIG": os.path.join(self.folder, "client.conf"),
        }

    def environ(self, base=None):
        """A copy of `base` (default: os.environ) with this daemon's variables set."""
        merged = dict(os.environ if base is None else base)
        merged.update(self.env)
        return merged

    def write_alsa_config(self, home, source_name=None):
        """Writes an ALSA user configuration into `home` that names the virtual source (or another `source_name`)
        as its own capture device (an ALSA device of that name), as a user who picked a specific microphone would
        have it. Appends to a configuration already there, so several sources can be named."""
        name = source_name or self.source_name
        path = os.path.join(home, ".asoundrc")
        with open(path, "a", encoding="utf-8") as f:
            f.write(f'pcm.{name} {{\n    type pulse\n    device "{name}"\n'
                    f'    hint {{ show on description "Virtual microphone" }}\n}}\n')
        return path

    # ---- lifecycle ----

    def start(self):
        missing = missing_tools()
        if missing:
            raise VirtualMicUnavailable("missing tools: " + ", ".join(missing))
        self.folder = tempfile.mkdtemp(prefix="tarnwick-pulse-")
        for sub in ("runtime", "state"):
            os.makedirs(os.path.join(self.folder, sub), mode=0o700)
        with open(os.path.join(self.folder, "client.conf"), "w", encoding="utf-8") as f:
            f.write("autospawn = no\n")
        script = os.path.join(self.folder, "daemon.pa")
        spec = f"rate={self.sample_rate} channels={self.channels}"
        with open(script, "w", encoding="utf-8") as f:
            f.write(
                f"load-module module-native-protocol-unix auth-anonymous=1 socket={self.socket_path}\n"
                f"load-module module-null-sink sink_name={self.sink_name} {spec} "
                f"sink_properties=device.description=Virtual_speaker\n"
                f"load-module module-remap-source master={self.sink_name}.monitor source_name={self.source_name} "
                f"{spec} source_properties=device.description=Virtual_microphone\n"
                f"set-default-sink {self.sink_name}\n"
                f"set-default-source {self.source_name}\n")
        self._daemon_log = open(os.path.join(self.folder, "daemon.log"), "wb")
        try:
            self._daemon = subprocess.Popen(
                ["pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                 "--disable-shm=yes", "--log-target=stderr", "--log-level=warning"],
                env=self.environ(), stdin=subprocess.DEVNULL, stdout=self._daemon_log, stderr=subprocess.STDOUT)
            self._wait_ready()
            self._keep_alive = subprocess.Popen(
                ["pacat", "--playback", "--raw", "--format=s16le", f"--rate={self.sample_rate}",
                 f"--channels={self.channels}", f"--device={self.sink_name}", "--client-name=keep-alive",
                 "--latency-msec=20",
                 "/dev/zero"],
                env=self.environ(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            self._wait_keep_alive()
        except Exception:
            self.stop()
            raise
        return self

    def _pactl(self, *args, timeout=5.0):
        return subprocess.run(["pactl", *args], env=self.environ(), capture_output=True, text=True,
                              timeout=timeout)

    def _wait_ready(self):
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if self._daemon.poll() is not None:
                raise VirtualMicUnavailable(f"pulseaudio exited with status {self._daemon.returncode}: "
                                            + self.daemon_log())
            if os.path.exists(self.socket_path):
                info = self._pactl("info")
                if info.returncode == 0 and f"Default Source: {self.source_name}" in info.stdout:
                    return
            time.sleep(0.05)
        raise VirtualMicUnavailable("pulseaudio did not answer in time: " + self.daemon_log())

    def _wait_keep_alive(self):
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if self._keep_alive.poll() is not None:
                raise VirtualMicUnavailable("the keep-alive stream ended at once")
            if "keep-alive" in self._pactl("list", "sink-inputs").stdout and self._sink_latency_usec() < 100_000:
                return
            time.sleep(0.05)
        raise VirtualMicUnavailable("the keep-alive stream did not connect")

    def _sink_latency_usec(self):
        # The null sink starts with a 2 s block; the keep-alive's low latency applies once that block is played.
        listing = self._pactl("list", "sinks").stdout
        found = re.search(r"Latency: (\d+) usec", listing)
        return int(found.group(1)) if found else 1 << 62

    def daemon_log(self):
        try:
            with open(os.path.join(self.folder, "daemon.log"), encoding="utf-8", errors="replace") as f:
                return f.read()[-2000:]
        except (OSError, TypeError):
            return ""

    def stop(self):
        for _, keep_alive in self._plugged.values():
            if keep_alive.poll() is None:
                keep_alive.kill()
                keep_alive.wait()
        self._plugged = {}
        for proc in (self._keep_alive, self._daemon):
            if proc is None or proc.poll() is not None:
                continue
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self._keep_alive = None
        self._daemon = None
        if self._daemon_log is not None:
            self._daemon_log.close()
            self._daemon_log = None
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def __enter__(self):
        return self if self._daemon is not None else self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- microphones that come and go ----

    def plug(self, name):
        """Adds a second microphone, the source `name` on a null sink of its own ("{name}_sink", which play() can
        target), with its own keep-alive stream: a microphone plugged in while programs run. Not the default
        source. unplug(name) takes it away again."""
        sample_format = [f"rate={self.sample_rate}", f"channels={self.channels}"]
        modules = []
        for args in (["module-null-sink", f"sink_name={name}_sink", *sample_format],
                     ["module-remap-source", f"master={name}_sink.monitor", f"source_name={name}", *sample_format]):
            loaded = self._pactl("load-module", *args)
            if loaded.returncode != 0:
                raise RuntimeError(f"pactl load-module {args[0]} failed: {loaded.stderr}")
            modules.append(loaded.stdout.strip())
        keep_alive = subprocess.Popen(
            ["pacat", "--playback", "--raw", "--format=s16le", f"--rate={self.sample_rate}",
             f"--channels={self.channels}", f"--device={name}_sink", f"--client-name=keep-alive-{name}",
             "--latency-msec=20", "/dev/zero"],
            env=self.environ(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._plugged[name] = (modules, keep_alive)

    def unplug(self, name):
        """Removes a microphone added by plug(): its source, its sink and its keep-alive stream."""
        modules, keep_alive = self._plugged.pop(name)
        keep_alive.terminate()
        keep_alive.wait(timeout=5)
        for module in reversed(modules):
            self._pactl("unload-module", module)

    def sources(self):
        """The names of the daemon's sources now."""
        listing = self._pactl("list", "short", "sources").stdout
        return [line.split("\t")[1] for line in listing.splitlines() if line.count("\t") >= 1]

    # ---- sound ----

    def play(self, wav_path, wait=True, sink=None):
        """Plays a WAV file into the sink (so into the virtual microphone), or into another `sink`. Returns the
        paplay process when wait is False, otherwise waits for the end of playback and raises if paplay failed."""
        proc = subprocess.Popen(["paplay", f"--device={sink or self.sink_name}", wav_path], env=self.environ(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE if wait else subprocess.DEVNULL)
        if not wait:
            return proc
        _, err = proc.communicate(timeout=120)
        if proc.returncode != 0:
            raise RuntimeError(f"paplay failed ({proc.returncode}): {err.decode(errors='replace')}")
        return proc

    def source_outputs(self):
        """The ids of the recording streams that programs hold open on this daemon now (PulseAudio's source
        outputs that belong to a client; the virtual source's own stream on the sink's monitor has none)."""
        listing = self._pactl("list", "short", "source-outputs")
        if listing.returncode != 0:
            raise RuntimeError(f"pactl failed: {listing.stderr}")
        # index, source, client ("-" for a module's own stream), driver, sample specification
        rows = [line.split("\t") for line in listing.stdout.splitlines() if line.strip()]
        return [row[0] for row in rows if len(row) > 2 and row[2] != "-"]

    def watch_source_outputs(self):
        """A SourceOutputWatch on this daemon, already following it."""
        return SourceOutputWatch(self).start()

    @staticmethod
    def speak(text, directory, name="speech.wav", voice="en-us", words_per_minute=160):
        """Renders `text` with espeak-ng into directory/name (a mono 16-bit WAV at espeak's own rate)."""
        if shutil.which("espeak-ng") is None:
            raise VirtualMicUnavailable("missing tool: espeak-ng")
        path = os.path.join(directory, name)
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(words_per_minute), "-w", path, text], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        return path


class SpeakingMicrophone:
    """Plays the spoken clip into the virtual microphone over and over, so that any recording hears speech."""

    def __init__(self, mic, wav):
        self.mic, self.wav = mic, wav
        self.running = threading.Event()
        self.lock = threading.Lock()
        self.player = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            self.running.wait()
            with self.lock:
                if not self.running.is_set():
                    continue
                self.player = self.mic.play(self.wav, wait=False)
            self.player.wait()

    def speak(self, on=True):
        if on:
            self.running.set()
            return
        with self.lock:
            self.running.clear()
            if self.player is not None and self.player.poll() is None:
                self.player.terminate()
                self.player.wait()
        time.sleep(0.5)  # what was on its way through the sound server has arrived


class SourceOutputWatch:
    """Follows the daemon's source outputs (open recording streams) as they come and go, through `pactl subscribe`
    read on a thread, and keeps each one's opening and closing instants (time.monotonic() when the daemon's event was
    read, a few milliseconds after the fact). Streams already open when the watch starts (the virtual source's own
    one on the sink's monitor) are not followed. Use as a context manager or start()/stop()."""

    _EVENT = re.compile(r"Event '(new|remove)' on source-output #(\d+)")

    def __init__(self, mic):
        self.mic = mic
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._spans = {}  # id -> [opened, closed or None]
        self._proc = None
        self._thread = None

    def start(self):
        # Line-buffered, so that each event is read when the daemon sends it.
        self._proc = subprocess.Popen(["stdbuf", "-oL", "pactl", "subscribe"], env=self.mic.environ(),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      text=True)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        # pactl prints nothing until an event comes: a stream opened and closed once proves the subscription is up.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            probe = subprocess.Popen(["parec", f"--device={self.mic.source_name}", "--client-name=watch-probe",
                                      "/dev/null"], env=self.mic.environ(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.1)
            probe.terminate()
            probe.wait()
            with self._changed:
                if self._changed.wait_for(lambda: any(c is not None for _, c in self._spans.values()), 1.0):
                    self._spans.clear()
                    return self
        self.stop()
        raise RuntimeError("pactl subscribe reported no source output events")

    def _run(self):
        for line in self._proc.stdout:
            at = time.monotonic()
            found = self._EVENT.search(line)
            if not found:
                continue
            kind, index = found.group(1), int(found.group(2))
            with self._changed:
                if kind == "new":
                    self._spans[index] = [at, None]
                elif index in self._spans and self._spans[index][1] is None:
                    self._spans[index][1] = at
                self._changed.notify_all()

    def spans(self):
        """(opened, closed or None while open) of every source output opened since the watch started, in order."""
        with self._lock:
            return sorted((opened, closed) for opened, closed in self._spans.values())

    def wait_until_closed(self, timeout=5.0):
        """The instant the last source output opened so far was closed (waits for it)."""
        def last_closed():
            spans = sorted(self._spans.values())
            return spans and all(closed is not None for _, closed in spans)
        with self._changed:
            if not self._changed.wait_for(last_closed, timeout):
                raise AssertionError(f"a source output was still open {timeout}s later: {self._spans}")
            return max(closed for _, closed in self._spans.values())

    def stop(self):
        if self._proc is not None and self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        if self._thread is not None:
            self._thread.join(timeout=5)
        if self._proc is not None and self._proc.stdout:
            self._proc.stdout.close()

    def __enter__(self):
        return self if self._thread else self.start()

    def __exit__(self, *exc):
        self.stop()


def start_or_skip(extra_tools=(), **kwargs):
    """Starts a VirtualMic, or ends the test program through harness.skip when this machine cannot run one."""
    from support import harness
    missing = missing_tools(extra_tools)
    if missing:
        harness.skip("the virtual microphone needs: " + ", ".join(missing))
    try:
        return VirtualMic(**kwargs).start()
    except (VirtualMicUnavailable, OSError, subprocess.SubprocessError) as error:
        harness.skip(f"the virtual microphone cannot start: {error}")
