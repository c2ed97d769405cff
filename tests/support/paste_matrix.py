"""The paste matrix: real X11 applications under one Xvfb and one window manager, each sent text through Tarnwick's
own paste (the built paste path: clipboard owner + XTest chord), with what arrived compared byte for byte.

Used by the e2e suite (tests/e2e/test_paste_matrix.py: one paste per cell) and by the paste reliability benchmark
(bench/paste_matrix_bench.py: N pastes per cell, with the paste's pauses given to the tool).

    with PasteMatrix(paste_tool) as matrix:
        result = matrix.run_cell(matrix.apps["xterm"], "us", texts, pastes=1)
        print(format_matrix([result, ...]))

Terminals run byte_recorder.py (raw mode, every byte kept); a terminal turns a pasted line break into a carriage
return (what the Return key sends), so that is the byte expected there. Single-line fields (GTK entry, Qt line edit)
get the text without a line break: they cannot hold one.
"""
import ctypes
import ctypes.util
import http.server
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

from support import xvfb

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"

MULTI_LINE_TEXT = "Hello, dictation: مرحبا بالعالم 👋🏽\nsecond line ✓"
SINGLE_LINE_TEXT = "Hello, dictation: مرحبا بالعالم 👋🏽 ✓"

# layout name -> (setxkbmap layouts, group to lock: 0 is the first)
LAYOUTS = {
    "us": ("us", 0),
    "us,ara (ara active)": ("us,ara", 1),
    "ara": ("ara", 0),
    "ru": ("ru", 0),
}


class CellResult:
    def __init__(self, app, layout, pastes):
        self.app, self.layout, self.pastes = app, layout, pastes
        self.failures = []  # (paste number, expected bytes, received bytes or a message)
        self.skipped = None
        self.seconds = []   # per paste: from the paste request to the text complete in the application
        self.notes = []     # per failed paste: what the application saw, where it can tell

    @property
    def ok(self):
        return self.skipped is None and not self.failures

    def verdict(self):
        if self.skipped is not None:
            return "skipped"
        if not self.failures:
            return "ok" if self.pastes == 1 else f"ok {self.pastes}/{self.pastes}"
        return f"FAIL {len(self.failures)}/{self.pastes}"


# ---- the applications ----

class App:
    """One application under test. content() is everything its field (or its terminal program) holds so far."""
    multi_line = True
    terminal = False

    def __init__(self, name, wm_class):
        self.name = name
        self.wm_class = wm_class  # as WM_CLASS reports it (instance or class), to know the window has the focus
        self.proc = None

    def available(self):
        return None  # or the reason it cannot run here

    def mark(self):
        pass  # a paste starts here: diagnosis() tells what came after

    def takes_keys(self, keyboard, timeout):
        """Returns once the application's field acts on typed keys; None, or why it never did."""
        time.sleep(0.3)  # let the application finish settling its focus before the first chord
        return None

    def diagnosis(self):
        return ""  # what the application saw of a paste that did not arrive, where it can tell

    def text_for(self, text):
        return text if self.multi_line else text.replace("\n", " ")

    def expected_bytes(self, text):
        data = self.text_for(text).encode()
        return data.replace(b"\n", b"\r") if self.terminal else data

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None and self.proc.stdout is not None:
            self.proc.stdout.close()
        self.proc = None


class TerminalApp(App):
    terminal = True

    def __init__(self, name, wm_class, argv_before_command):
        super().__init__(name, wm_class)
        self.argv = argv_before_command
        self.record = None

    def available(self):
        return None if shutil.which(self.argv[0]) else f"{self.argv[0]} is not installed"

    def start(self, env, workdir):
        if self.name == "xfce4-terminal":
            # Its "unsafe paste" dialog stops a paste with a line break for a question, like rxvt-unicode's.
            folder = os.path.join(env["XDG_CONFIG_HOME"], "xfce4", "terminal")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "terminalrc"), "w") as rc:
                rc.write("[Configuration]\nMiscShowUnsafePasteDialog=FALSE\n")
        self.record = os.path.join(workdir, f"{self.name}.bytes")
        if os.path.exists(self.record):
            os.unlink(self.record)
        command = [PYTHON, os.path.join(HERE, "byte_recorder.py"), self.record]
        self.proc = subprocess.Popen(self.argv + command, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=workdir)

    def ready(self):
        return os.path.exists(self.record)

    def content(self):
        with open(self.record, "rb") as f:
            return f.read()


class FieldApp(App):
    """text_field_app.py: a GTK entry, a GTK text view or a Qt line edit."""

    def __init__(self, kind, multi_line, module):
        super().__init__(kind, f"tarnwick-field-{kind}")
        self.kind = kind
        self.multi_line = multi_line
        self.module = module
        self.messages = queue.Queue()
        self.text = ""
        self.is_ready = False

    def available(self):
        probe = subprocess.run([PYTHON, "-c", self.module], capture_output=True)
        return None if probe.returncode == 0 else f"{self.module!r} fails: {probe.stderr.decode()[-200:]}"

    def start(self, env, workdir):
        self.text, self.is_ready = "", False
        self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, "text_field_app.py"), self.kind], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, encoding="utf-8")
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()

    def _read(self, proc):
        for line in proc.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if message.get("event") == "ready":
                self.is_ready = True
            elif message.get("event") == "text":
                self.text = message["text"]

    def ready(self):
        return self.is_ready

    def content(self):
        return self.text.encode()


class PageServer:
    """A loopback page with one focused textarea; the page posts the textarea's whole value after every input, and
    a line for every key, paste and focus loss it sees (what a failed paste is explained with)."""
    PAGE = b"""<!doctype html><meta charset="utf-8"><title>tarnwick-field</title>
<textarea id="t" autofocus style="width:90%;height:200px"></textarea>
<script>
const t = document.getElementById("t");
function post(kind) { fetch("/" + kind, {method: "POST", body: t.value}); }
t.addEventListener("input", () => post("value"));
function note(text) { fetch("/event", {method: "POST", body: text}); }
t.addEventListener("keydown", e => note(`keydown ${e.code} "${e.key}"${e.ctrlKey ? " ctrl" : ""}${e.shiftKey ? " shift" : ""}`));
t.addEventListener("paste", e => note(`paste event, ${e.clipboardData.getData("text/plain").length} characters`));
window.addEventListener("blur", () => note("window lost the focus"));
function ready() { t.focus(); if (document.hasFocus() && document.activeElement === t) post("ready");
                   else setTimeout(ready, 200); }
ready();
</script>"""

    def __init__(self):
        self.values = {}
        self.events = {}  # browser -> the page's event lines, in arrival order
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(PageServer.PAGE)))
                self.end_headers()
                self.wfile.write(PageServer.PAGE)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                browser = self.headers.get("User-Agent", "")
                name = "firefox" if "Firefox" in browser else "chromium"
                if self.path == "/event":
                    server.events.setdefault(name, []).append(body.decode(errors="replace"))
                else:
                    server.values[(name, self.path)] = body
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class BrowserApp(App):
    def __init__(self, name, wm_class, executable, pages):
        super().__init__(name, wm_class)
        self.executable = executable
        self.pages = pages
        self.seen_before = 0  # how many of the page's event lines came before the current paste

    def available(self):
        return None if shutil.which(self.executable) else f"{self.executable} is not installed"

    def start(self, env, workdir):
        profile = tempfile.mkdtemp(prefix=f"{self.name}-", dir=workdir)
        for kind in ("/ready", "/value"):
            self.pages.values.pop((self.name, kind), None)
        self.pages.events.pop(self.name, None)
        env = dict(env, HOME=profile)
        if self.name == "chromium":
            argv = [self.executable, "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                    "--disable-gpu", "--password-store=basic", f"--user-data-dir={profile}",
                    "--disable-features=Translate", f"--app={self.pages.url}"]
        else:
            with open(os.path.join(profile, "user.js"), "w") as prefs:
                for key, value in (("browser.shell.checkDefaultBrowser", "false"),
                                   ("browser.aboutwelcome.enabled", "false"),
                                   ("browser.startup.homepage_override.mstone", '"ignore"'),
                                   ("datareporting.policy.dataSubmissionEnabled", "false"),
                                   ("toolkit.telemetry.reportingpolicy.firstRun", "false"),
                                   ("app.update.disabledForTesting", "true")):
                    prefs.write(f'user_pref("{key}", {value});\n')
            argv = [self.executable, "--new-instance", "--no-remote", "--profile", profile, self.pages.url]
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def ready(self):
        return (self.name, "/ready") in self.pages.values

    def content(self):
        return self.pages.values.get((self.name, "/value"), b"")

    def mark(self):
        self.seen_before = len(self.pages.events.get(self.name, []))

    def takes_keys(self, keyboard, timeout):
        # A browser just started can let its first keys go by although its page already holds the focus: on a
        # fresh Debian 12 Chromium's first paste 0.3 s after the focus never arrived (nor any of its keys), the
        # second did, and so did a first paste 3 s after. A user has long been typing there when a dictation
        # lands, so the test taps Shift, every half second, until the page has seen one.
        self.mark()
        saw_shift = lambda: any(line.startswith("keydown ShiftLeft") for line in self.seen())  # noqa: E731
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            keyboard.tap(XK_SHIFT_L)
            if poll(saw_shift, min(0.5, deadline - time.monotonic())):
                return None
        return f"the page saw no key in {timeout:.0f}s"

    def seen(self):
        return self.pages.events.get(self.name, [])[self.seen_before:]

    def diagnosis(self):
        seen = self.seen()
        return "the page saw " + ("; ".join(seen) if seen else "no key, paste or focus loss")


def all_apps(pages):
    # Each terminal runs the recorder as its command; st's class is "st-256color", xfce4-terminal gets its own
    # process (--disable-server) so it ends with the test. rxvt-unicode's default "confirm-paste" extension and
    # xfce4-terminal's unsafe-paste dialog stop a paste with a line break for a question (a user answers it; the
    # text then arrives as checked here), so both are turned off for the unattended check.
    apps = [
        TerminalApp("xterm", "xterm", ["xterm", "-e"]),
        TerminalApp("uxterm", "uxterm", ["uxterm", "-e"]),
        TerminalApp("rxvt-unicode", "urxvt", ["urxvt", "-perl-ext-common", "default,-confirm-paste", "-e"]),
        TerminalApp("st", "st-256color", ["stterm", "-e"]),
        TerminalApp("xfce4-terminal", "xfce4-terminal", ["xfce4-terminal", "--disable-server", "-x"]),
        TerminalApp("kitty", "kitty", ["kitty", "-o", "confirm_os_window_close=0"]),
        FieldApp("gtk-entry", False, "import gi; gi.require_version('Gtk', '3.0')"),
        FieldApp("gtk-textview", True, "import gi; gi.require_version('Gtk', '3.0')"),
        FieldApp("qt-lineedit", False, "import PyQt5.QtWidgets"),
        BrowserApp("chromium", "chromium", "chromium", pages),
        BrowserApp("firefox", "firefox-esr", "firefox-esr", pages),
    ]
    return {app.name: app for app in apps}


# ---- the display ----

XK_SHIFT_L = 0xFFE1


class Keyboard:
    """Sets the X server's keyboard layout and locks a group, as a user switching layouts does; taps a key as a
    user does."""

    def __init__(self, display):
        self.display = display
        self._x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self._x11.XOpenDisplay.restype = ctypes.c_void_p
        self._x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._x11.XkbLockGroup.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
        self._x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self._x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self._x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self._xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        self._xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

    def tap(self, keysym):
        dpy = self._x11.XOpenDisplay(self.display.encode())
        try:
            code = self._x11.XKeysymToKeycode(dpy, keysym)
            for pressed in (1, 0):
                self._xtst.XTestFakeKeyEvent(dpy, code, pressed, 0)
            self._x11.XSync(dpy, 0)
        finally:
            self._x11.XCloseDisplay(dpy)

    def set_layout(self, layouts, group):
        subprocess.run(["setxkbmap", "-display", self.display, "-layout", layouts], check=True, timeout=20)
        dpy = self._x11.XOpenDisplay(self.display.encode())
        try:
            self._x11.XkbLockGroup(dpy, 0x100, group)  # XkbUseCoreKbd
            self._x11.XSync(dpy, 0)
        finally:
            self._x11.XCloseDisplay(dpy)


def poll(condition, timeout, step=0.02):
    """Whether `condition()` came true within `timeout` seconds, asked every `step` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def focused_wm_class(env):
    """The WM_CLASS text of the window the window manager made active ("" when none)."""
    try:
        active = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], env=env, capture_output=True, text=True,
                                timeout=5).stdout
        wid = active.split()[-1]
        if not wid.startswith("0x") or int(wid, 16) == 0:
            return ""
        return subprocess.run(["xprop", "-id", wid, "WM_CLASS"], env=env, capture_output=True, text=True,
                              timeout=5).stdout.lower()
    except (OSError, subprocess.TimeoutExpired, IndexError, ValueError):
        return ""


class PasteTool:
    """The built paste tool in its line mode: one paste per request, the answer "pasted" or "error: ..."."""

    def __init__(self, path, env, pauses=None):
        argv = [path, "--lines"] + (["--pauses", pauses] if pauses else [])
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     encoding="utf-8")
        self.log = []

    def paste(self, text, timeout=15.0):
        self.proc.stdin.write(text.encode().hex() + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                return "error: the paste tool ended"
            line = line.strip()
            if line == "pasted" or line.startswith("error:"):
                return line
            self.log.append(line)
        return "error: no answer"

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class PasteMatrix:
    """One Xvfb and one window manager (openbox) for the whole matrix."""

    def __init__(self, paste_tool_path, pauses=None):
        self.paste_tool_path = paste_tool_path
        self.pauses = pauses
        self.x = None
        self.wm = None
        self.pages = None
        self.workdir = None
        self.apps = {}

    def start(self):
        xvfb.require()
        # A set-up that fails part way (a helper not built, a window manager that never comes up) stops what it had
        # started: the caller's `with` never reaches __exit__, and a server left running outlives the suite.
        try:
            return self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        self.workdir = tempfile.mkdtemp(prefix="paste-matrix-")
        self.x = xvfb.Xvfb(width=1280, height=800).start()
        self.env = self.x.env()
        self.env.update(LANG="C.UTF-8", LC_ALL="C.UTF-8", NO_AT_BRIDGE="1", GTK_A11Y="none",
                        XDG_CONFIG_HOME=os.path.join(self.workdir, "config"),
                        XDG_CACHE_HOME=os.path.join(self.workdir, "cache"),
                        XDG_RUNTIME_DIR=self.workdir, LIBGL_ALWAYS_SOFTWARE="1")
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self._wait(lambda: subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                          capture_output=True, text=True).stdout.count("window id") > 0,
                   15, "the window manager")
        self.keyboard = Keyboard(self.x.display)
        self.pages = PageServer()
        self.apps = all_apps(self.pages)
        self.tool = PasteTool(self.paste_tool_path, self.env, self.pauses)
        return self

    def stop(self):
        for app in self.apps.values():
            app.close()
        if getattr(self, "tool", None):
            self.tool.close()
        if self.pages:
            self.pages.close()
        if self.wm and self.wm.poll() is None:
            self.wm.terminate()
            self.wm.wait(timeout=5)
        if self.x:
            self.x.__exit__(None, None, None)  # stops the server and closes its log
        if self.workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @staticmethod
    def _wait(condition, timeout, what):
        if not poll(condition, timeout, step=0.1):
            raise TimeoutError(f"no {what} after {timeout}s")

    def run_cell(self, app, layout, text=MULTI_LINE_TEXT, pastes=1, start_timeout=60.0, text_timeout=5.0):
        """Starts the application under the layout, pastes `pastes` times and checks every paste byte for byte."""
        result = CellResult(app.name, layout, pastes)
        reason = app.available()
        if reason:
            result.skipped = reason
            return result
        layouts, group = LAYOUTS[layout]
        self.keyboard.set_layout(layouts, group)
        app.start(self.env, self.workdir)
        try:
            try:
                self._wait(lambda: app.proc.poll() is None and app.ready(), start_timeout, f"{app.name} window")
                self._wait(lambda: app.wm_class in focused_wm_class(self.env), 10, f"focus on {app.name}")
            except TimeoutError as error:
                ended = app.proc.poll()
                result.skipped = f"{error}" + (f" (it ended with status {ended})" if ended is not None else "")
                return result
            never = app.takes_keys(self.keyboard, 20.0)
            if never:
                result.failures.append((1, app.expected_bytes(text), f"nothing pasted: {never}"))
                return result
            for number in range(1, pastes + 1):
                self._paste_once(app, text, number, result, text_timeout)
        finally:
            app.close()
        return result

    def _paste_once(self, app, text, number, result, text_timeout):
        before = app.content()
        app.mark()
        expected = app.expected_bytes(text)
        started = time.monotonic()
        answer = self.tool.paste(app.text_for(text))
        if answer != "pasted":
            result.failures.append((number, expected, answer))
            return
        deadline = time.monotonic() + text_timeout
        while True:
            now = app.content()
            if now == before + expected:
                result.seconds.append(time.monotonic() - started)
                return
            if time.monotonic() > deadline:
                result.failures.append((number, expected, now[len(before):] if now.startswith(before) else now))
                diagnosis = app.diagnosis()
                if diagnosis:
                    result.notes.append(f"paste {number}: {diagnosis}")
                return
            time.sleep(0.02)


def format_matrix(results, layouts):
    """A text table: one row per application, one column per layout."""
    apps = []
    for r in results:
        if r.app not in apps:
            apps.append(r.app)
    cells = {(r.app, r.layout): r.verdict() for r in results}
    width = max(len(a) for a in apps) + 2
    columns = [max(len(l), 12) + 2 for l in layouts]
    lines = ["".ljust(width) + "".join(l.ljust(c) for l, c in zip(layouts, columns))]
    for app in apps:
        lines.append(app.ljust(width) + "".join(cells.get((app, l), "-").ljust(c) for l, c in zip(layouts, columns)))
    details = []
    for r in results:
        if r.skipped:
            details.append(f"{r.app} / {r.layout}: skipped: {r.skipped}")
        for number, expected, received in r.failures[:3]:
            details.append(f"{r.app} / {r.layout}: paste {number}: expected {expected!r}, received {received!r}")
        details.extend(f"{r.app} / {r.layout}: {note}" for note in r.notes[:3])
    return "\n".join(lines + [""] + details)
