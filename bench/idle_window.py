#!/usr/bin/env python3
"""What Tarnwick costs while nothing happens: the CPU share (of one core) and the proportional memory (PSS) of its
whole process tree (the engine, WebKit's web and network processes) over a quiet stretch in each state a user leaves
it in for hours:

  dashboard            the window on the Dashboard tab, offline files present
  settings             the window on the Settings tab
  window hidden        background mode (the window hidden through the page's own route)
  after a dictation    still in background mode, after one dictation has shown and hidden the HUD
  setup failed         a first start without offline files whose download failed: the setup overlay waits for
                       "Retry Download"

The anchor, measured over the very same CPU stretches: an idle reference tree, a small GTK window with one WebKit
view showing a static page, on the same screen. Its figures are the floor a web view at rest costs on this machine,
and they show how much other work on the machine disturbed the CPU readings. The memory reading is taken just before,
with the reference stopped: it maps the same WebKit libraries and would take a share of their pages. The memory
anchor is that reference tree measured alone before Tarnwick starts, both as WebKit paints by itself and painted on
the CPU (what Tarnwick chooses where no GPU is reachable): the floor any window with a web view costs here. It is
taken once more at the size of Tarnwick's window, as painted there and without compositing: the difference is what
the pages' backdrop blurs cost (compositing through GL), which no setting of WebKit's gives back with them kept.

Everything runs on a private Xvfb with a temporary HOME; cloud, model hub and update server point at loopback. The
dictation needs a PulseAudio virtual microphone (pulseaudio, pactl, pacat, paplay); without one that state is left
out. Usage, with port 19842 free (in a private network namespace if need be: unshare -n, then ip link set lo up):

    /usr/bin/python3 bench/idle_window.py <path to the tarnwick binary> [--seconds 20] [--shots DIR]

--shots saves a screenshot of each state, so a person can check what was measured.
"""
import argparse
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from support import harness, virtual_mic, xkeys, xvfb, xwindows  # noqa: E402
from support.mock_cloud import MockCloud  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
SCREEN = (1920, 1080)
BASE_URL = f"http://127.0.0.1:{harness.PORT}"
REFERENCE_TITLE = "idle reference"
REFERENCE_SIZE = (400, 300)  # small, in a corner Tarnwick's centred window never covers, for the CPU stretches
WINDOW_SIZE = (960, 720)  # Tarnwick's own window

# A GTK window with one WebKit view on a static page of the same colours, placed in the screen's top-left corner
# where Tarnwick's centred window and bottom HUD never cover it.
REFERENCE_SCRIPT = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2
window = Gtk.Window(title="%s")
window.set_default_size(int(sys.argv[1]), int(sys.argv[2]))
window.move(0, 0)
view = WebKit2.WebView()
view.load_html("<!DOCTYPE html><html><body style='background:#000;color:#fff;font-family:sans-serif'>"
               "<h1>Reference</h1><p>A static page.</p></body></html>", "http://127.0.0.1/")
window.add(view)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
""" % REFERENCE_TITLE


# ---------------------------------------------------------------------------------------------------------------
# Reading the process tree

def read_stat(pid):
    """(parent pid, CPU ticks used, command name) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            data = f.read()
    except OSError:
        return None
    close = data.rindex(")")
    name = data[data.index("(") + 1:close]
    fields = data[close + 2:].split()
    return int(fields[1]), int(fields[11]) + int(fields[12]), name


def process_tree(root):
    """{pid: (ticks, name)} of a process and all its descendants."""
    stats = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read_stat(int(entry))
            if stat:
                stats[int(entry)] = stat
    children = {}
    for pid, (ppid, _, _) in stats.items():
        children.setdefault(ppid, []).append(pid)
    tree, todo = {}, [root]
    while todo:
        pid = todo.pop()
        if pid in stats:
            tree[pid] = (stats[pid][1], stats[pid][2])
            todo.extend(children.get(pid, []))
    return tree


def memory_kib(pid):
    """(PSS, USS) of a process in KiB from smaps_rollup. PSS shares each page among all processes mapping it, so it
    also falls when unrelated processes on the machine map the same libraries; USS (its private pages) does not."""
    pss = uss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup", encoding="utf-8") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                    uss += int(line.split()[1])
    except OSError:
        pass
    return pss, uss


def context_switches(pid):
    """Context switches (voluntary and not) so far of each live thread of one process, by thread id, with the
    thread's name: each wake-up of a thread counts at least one."""
    counts = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return counts
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/status", encoding="utf-8") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        name = next((line.split(":", 1)[1].strip() for line in lines if line.startswith("Name:")), "?")
        if tid == str(pid):
            name += " (main)"  # threads that nobody named carry the process's name too
        made = sum(int(line.split()[1]) for line in lines
                   if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")))
        counts[tid] = (made, name)
    return counts


def machine_busy_ticks():
    """(busy, total) jiffies of all cores since boot, from /proc/stat."""
    with open("/proc/stat", encoding="utf-8") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + values[4]
    return sum(values) - idle, sum(values)


class TreeReading:
    """CPU ticks and PSS samples of one process tree over a measuring stretch."""

    def __init__(self, root):
        self.root = root
        self.first = process_tree(root)
        self.last = dict(self.first)
        self.switches_first = context_switches(root)
        self.switches_last = dict(self.switches_first)
        self.pss_samples = []
        self.uss_samples = []
        self.pss_by_name = {}

    def sample(self):
        # Per thread, so a thread that ends keeps the switches it made (a sum over live threads went backwards).
        self.switches_last.update(context_switches(self.root))
        tree = process_tree(self.root)
        self.last.update(tree)
        by_name = {}
        uss = 0
        for pid, (_, name) in tree.items():
            pss_kib, uss_kib = memory_kib(pid)
            by_name[name] = by_name.get(name, 0) + pss_kib
            uss += uss_kib
        self.pss_samples.append(sum(by_name.values()))
        self.uss_samples.append(uss)
        for name, kib in by_name.items():
            self.pss_by_name.setdefault(name, []).append(kib)

    def cpu_by_name(self, seconds):
        """CPU share per process name, in percent of one core; a process that appeared meanwhile counts from zero."""
        used = {}
        for pid, (ticks, name) in self.last.items():
            used[name] = used.get(name, 0) + ticks - self.first.get(pid, (0, ""))[0]
        return {name: 100.0 * t / CLK_TCK / seconds for name, t in used.items()}

    def cpu_percent(self, seconds):
        return sum(self.cpu_by_name(seconds).values())

    def wakeups_by_thread(self, seconds):
        """Context switches per second of the root process's threads (its own, not its web processes'), by thread
        name; a thread that started meanwhile counts from zero."""
        rates = {}
        for tid, (count, name) in self.switches_last.items():
            made = count - self.switches_first.get(tid, (0, name))[0]
            rates[name] = rates.get(name, 0.0) + made / seconds
        return rates

    def wakeups_per_second(self, seconds):
        return sum(self.wakeups_by_thread(seconds).values())

    def pss_mib(self):
        return sum(self.pss_samples) / len(self.pss_samples) / 1024 if self.pss_samples else 0.0

    def uss_mib(self):
        return sum(self.uss_samples) / len(self.uss_samples) / 1024 if self.uss_samples else 0.0

    def breakdown(self):
        """Mean PSS per process name, in MiB, largest first."""
        means = {name: sum(v) / len(v) / 1024 for name, v in self.pss_by_name.items()}
        return sorted(means.items(), key=lambda item: -item[1])

    def web_processes(self):
        return sum(1 for _, name in self.last.values() if name.startswith("WebKitWebProces"))


def measure(label, roots, seconds, interval=0.5):
    """Samples every tree in `roots` ({name: pid}) together for `seconds`; returns one result row."""
    readings = {name: TreeReading(pid) for name, pid in roots.items()}
    busy0, total0 = machine_busy_ticks()
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        for reading in readings.values():
            reading.sample()
        time.sleep(interval)
    elapsed = time.monotonic() - start
    for reading in readings.values():
        reading.sample()
    busy1, total1 = machine_busy_ticks()
    cores = os.cpu_count() or 1
    row = {"state": label, "seconds": elapsed, "machine_busy_cores": cores * (busy1 - busy0) / max(1, total1 - total0)}
    for name, reading in readings.items():
        row[name] = {"cpu": reading.cpu_percent(elapsed), "cpu_by_name": reading.cpu_by_name(elapsed),
                     "pss": reading.pss_mib(), "uss": reading.uss_mib(), "breakdown": reading.breakdown(),
                     "wakeups": reading.wakeups_per_second(elapsed),
                     "wakeups_by_thread": reading.wakeups_by_thread(elapsed),
                     "web_processes": reading.web_processes()}
    return row


# ---------------------------------------------------------------------------------------------------------------
# Driving Tarnwick

def install_base_model(home):
    """Model files that pass the base tier's readiness test (model.bin a sparse file of the minimum size)."""
    folder = os.path.join(home, "Library", "Application Support", "Tarnwick", "models", "base")
    os.makedirs(folder, exist_ok=True)
    for name in ("config.json", "tokenizer.json", "vocabulary.txt"):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write("{}")
    with open(os.path.join(folder, "model.bin"), "wb") as f:
        f.truncate(100_000_000)


def write_settings(home, history):
    folder = os.path.join(home, ".config", "Tarnwick")
    os.makedirs(folder, exist_ok=True)
    config = {"mode": "gemini", "gemini_api_key": "bench-key", "claude_api_key": "", "openai_api_key": "",
              "hold_threshold_ms": 300, "system_prompt": "", "exit_behavior": "background"}
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f)
    with open(os.path.join(folder, "history.json"), "w", encoding="utf-8") as f:
        json.dump({"entries": history}, f)


def sample_history():
    now = int(time.time())
    texts = ["Refactor the parse_config function so it returns a Result instead of throwing.",
             "Send the quarterly numbers to the team by Friday.",
             "Remind me to review the pull request before the standup tomorrow morning."]
    return [{"id": str(i + 1), "text": t, "timestamp": now - 3600 * (i + 1), "word_count": len(t.split()),
             "mode": "gemini", "latency_ms": 800 + i} for i, t in enumerate(texts)]


class App:
    """The real binary on the private screen, its output in a file (never a pipe nobody reads)."""

    def __init__(self, binary, home, display, env):
        self.home = home
        full_env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        full_env.update(HOME=home, DISPLAY=display, TARNWICK_UPDATE_SERVER_URL=harness.CLOSED_PORT_URL,
                        TARNWICK_MODEL_HUB_URL=harness.CLOSED_PORT_URL)
        full_env.update(env)
        self.output = open(os.path.join(home, "output.txt"), "wb")
        self.proc = subprocess.Popen([binary], env=full_env, cwd=home, stdout=self.output, stderr=self.output)
        harness.wait_for_port(timeout=30.0, proc=self.proc)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.output.close()


def api(method, path, timeout=10.0):
    request = urllib.request.Request(BASE_URL + path, method=method, data=b"" if method == "POST" else None)
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return json.loads(reply.read() or b"null")


def wait_until(condition, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise TimeoutError(f"timed out waiting for {what}")


def main_window(windows):
    return windows.wait_for(lambda w: w.name == "Tarnwick" and w.width == 960, what="Tarnwick's window")


def hud_window(windows):
    return windows.wait_for(lambda w: w.name == "Tarnwick HUD", what="HUD panel")


def show_settings_tab(windows, keys):
    """Keyboard only, as a user without a mouse would: the second focusable element of the page is the Settings
    tab (Dashboard comes first)."""
    window = main_window(windows)
    windows.focus(window.id)
    wait_until(lambda: windows.focused() == window.id, "window focused", timeout=10)
    for key in ("Tab", "Tab", "Return"):
        keys.tap(key)
        time.sleep(0.3)


def dictate(windows, keys, gemini, on_shown):
    """One dictation: Right Ctrl (the hold key on X11) held for 1.5 s, the stand-in answers, the HUD goes away."""
    hud = hud_window(windows)
    gemini.push(200, json.dumps({"candidates": [{"content": {"parts": [{"text": "Benchmark dictation."}],
                                                             "role": "model"}}]}).encode())
    keys.press("Control_R")
    try:
        wait_until(lambda: windows.window(hud.id).viewable, "HUD shown", timeout=10)
        time.sleep(0.75)
        on_shown()
        time.sleep(0.75)
    finally:
        keys.release("Control_R")
    wait_until(lambda: len(gemini.received()) >= 1, "the clip to reach the engine", timeout=20)
    wait_until(lambda: not windows.window(hud.id).viewable, "HUD hidden", timeout=20)


def screenshot(display, shots, name):
    if shots:
        subprocess.run(["import", "-display", display, "-window", "root", os.path.join(shots, name + ".png")],
                       check=False, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ---------------------------------------------------------------------------------------------------------------

class Reference:
    """The idle reference tree, started for each CPU stretch and stopped again: it maps the same WebKit libraries,
    so while it runs it takes a share of their pages and Tarnwick's PSS would read lower than it is."""

    def __init__(self, x, windows):
        self.x, self.windows, self.proc = x, windows, None

    def start(self, settle=3.0, extra_env=None, size=REFERENCE_SIZE):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", REFERENCE_SCRIPT, *map(str, size)],
                                     env=dict(self.x.env(), **(extra_env or {})),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.windows.wait_for(lambda w: w.name == REFERENCE_TITLE and w.viewable, what="reference window")
        time.sleep(settle)
        return self.proc.pid

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self.proc = None


def measure_state(label, app, x, reference, seconds):
    """Memory with Tarnwick alone on the screen, then CPU beside the reference over the same stretch."""
    memory = measure(label, {"tarnwick": app.proc.pid}, min(seconds, 5.0))["tarnwick"]
    row = measure(label, {"tarnwick": app.proc.pid, "reference": reference.start(), "xvfb": x.proc.pid}, seconds)
    reference.stop()
    row["tarnwick"].update(pss=memory["pss"], uss=memory["uss"], breakdown=memory["breakdown"])
    return row


def measure_reference_memory(reference):
    """The memory anchor: the reference tree alone on the screen, painted the way WebKit chooses by itself and the
    way Tarnwick has it paint where no GPU is reachable (on the CPU); then at the size of Tarnwick's window, once as
    painted there and once without compositing, which would save GL's share but lose every backdrop blur."""
    cpu = {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1"}
    variants = (("WebKit's own choice", {}, REFERENCE_SIZE), ("CPU painting", cpu, REFERENCE_SIZE),
                ("CPU painting at %dx%d" % WINDOW_SIZE, cpu, WINDOW_SIZE),
                ("the same without compositing (no blur)", dict(cpu, WEBKIT_DISABLE_COMPOSITING_MODE="1"), WINDOW_SIZE))
    anchors = {}
    for label, extra_env, size in variants:
        pid = reference.start(extra_env=extra_env, size=size)
        anchors[label] = measure(label, {"reference": pid}, 5.0)["reference"]["pss"]
        reference.stop()
    return anchors


def run(binary, seconds, shots, settle):
    rows = []
    with contextlib.ExitStack() as stack:
        x = xvfb.Xvfb(width=SCREEN[0], height=SCREEN[1]).start()
        stack.callback(x.stop)
        windows = xwindows.XWindows(x.display)
        stack.callback(windows.close)
        keys = xkeys.KeyTool(x.display)
        stack.callback(keys.close)
        reference = Reference(x, windows)
        stack.callback(reference.stop)

        try:
            mic = virtual_mic.VirtualMic().start()
            stack.callback(mic.stop)
        except virtual_mic.VirtualMicUnavailable as e:
            print(f"no virtual microphone ({e}): the dictation state is left out", file=sys.stderr)
            mic = None
        gemini = MockCloud().__enter__()
        stack.callback(lambda: gemini.__exit__(None, None, None))

        anchors = measure_reference_memory(reference)

        # First run: offline files present, background mode remembered.
        home = tempfile.mkdtemp(prefix="tarnwick-idle-bench-")
        stack.callback(shutil.rmtree, home, True)
        install_base_model(home)
        write_settings(home, sample_history())
        env = dict(mic.env if mic else {}, TARNWICK_GEMINI_BASE_URL=gemini.base_url)
        app = App(binary, home, x.display, env)
        try:
            window = main_window(windows)
            wait_until(lambda: windows.window(window.id).viewable, "window shown")
            time.sleep(settle + 3)
            screenshot(x.display, shots, "dashboard")
            rows.append(measure_state("dashboard", app, x, reference, seconds))

            show_settings_tab(windows, keys)
            time.sleep(settle)
            screenshot(x.display, shots, "settings")
            rows.append(measure_state("settings", app, x, reference, seconds))

            api("POST", "/api/app/hide")
            wait_until(lambda: not windows.window(window.id).viewable, "window hidden")
            time.sleep(settle)
            rows.append(measure_state("window hidden", app, x, reference, seconds))

            if mic:
                dictate(windows, keys, gemini, lambda: screenshot(x.display, shots, "hud-shown"))
                time.sleep(settle)
                rows.append(measure_state("after a dictation", app, x, reference, seconds))
        finally:
            app.stop()

        # Second run: a first start without offline files; the model hub is unreachable, so the download fails.
        home = tempfile.mkdtemp(prefix="tarnwick-idle-bench-")
        stack.callback(shutil.rmtree, home, True)
        # The microphone too, or the page would read it missing and poll the permissions at its fast period.
        app = App(binary, home, x.display, mic.env if mic else {})
        try:
            wait_until(lambda: api("GET", "/api/setup/status").get("error") is not None, "the download to fail")
            time.sleep(settle)
            screenshot(x.display, shots, "setup-failed")
            rows.append(measure_state("setup failed", app, x, reference, seconds))
        finally:
            app.stop()
    return rows, anchors


def report(rows, anchors, seconds):
    print(f"CPU: share of one core over {seconds:.0f} s, Tarnwick's tree beside the idle reference tree in the same "
          "stretch, and the X server. PSS and USS (private pages only): Tarnwick's tree alone (the reference "
          "stopped), mean of the samples, MiB. 'busy': the whole machine over the stretch, in cores.")
    print("Wake-ups: context switches per second of the main process's own threads (tarnwick, and the reference's "
          "GTK process), not of their web processes.")
    print(f"{'state':<18} {'tarnwick CPU':>12} {'wake/s':>7} {'PSS':>8} {'USS':>8} {'web procs':>9} | "
          f"{'reference CPU':>13} {'wake/s':>7} | {'Xvfb CPU':>8} | {'busy':>5}")
    for r in rows:
        t, ref, xs = r["tarnwick"], r["reference"], r["xvfb"]
        print(f"{r['state']:<18} {t['cpu']:>11.1f}% {t['wakeups']:>7.1f} {t['pss']:>8.1f} {t['uss']:>8.1f} "
              f"{t['web_processes']:>9} | {ref['cpu']:>12.1f}% {ref['wakeups']:>7.1f} | {xs['cpu']:>7.1f}% | "
              f"{r['machine_busy_cores']:>5.2f}")
    print("\nMemory anchor, the idle reference tree alone (a GTK window with one WebKit view on a static page), PSS MiB:")
    for label, pss in anchors.items():
        print(f"  {label:<40} {pss:>6.1f}")
    print("\nTarnwick's tree by process: CPU % of one core / PSS MiB")
    for r in rows:
        cpu = r["tarnwick"]["cpu_by_name"]
        parts = ", ".join(f"{name} {cpu.get(name, 0.0):.1f}% / {mib:.1f}" for name, mib in r["tarnwick"]["breakdown"])
        print(f"  {r['state']:<18} {parts}")
    print("\nTarnwick's own threads that woke at least once a second: wake-ups per second by thread name")
    for r in rows:
        rates = sorted(r["tarnwick"]["wakeups_by_thread"].items(), key=lambda item: -item[1])
        parts = ", ".join(f"{name} {rate:.1f}" for name, rate in rates if rate >= 1.0)
        print(f"  {r['state']:<18} {parts or '-'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--seconds", type=float, default=20.0, help="length of each measuring stretch")
    parser.add_argument("--settle", type=float, default=5.0, help="wait after each change before measuring")
    parser.add_argument("--shots", help="folder for a screenshot of each state")
    args = parser.parse_args()
    if not harness.port_is_free():
        sys.exit(f"port {harness.PORT} is taken")
    if args.shots:
        os.makedirs(args.shots, exist_ok=True)
    rows, anchors = run(os.path.realpath(args.binary), args.seconds, args.shots, args.settle)
    report(rows, anchors, args.seconds)


if __name__ == "__main__":
    main()
