"""A private headless GNOME compositor (mutter) for the Wayland suites (Python standard library only).

    with headless_mutter.HeadlessMutter() as mutter:   # skips the test program when mutter is not installed
        env = mutter.env()                             # a client environment: its Wayland and XWayland displays,
                                                       # its private session bus, a GNOME Wayland session

mutter runs on a session bus of its own (a private dbus-daemon), where it registers org.gnome.Mutter.RemoteDesktop,
and on a runtime folder of its own, headless with one virtual monitor, XWayland started with it. mutter accepts
root, so it runs as the test's user; its clients share its runtime folder. Nothing of the machine's own display,
keyboard or session bus is touched.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time

from support import harness

REMOTE_DESKTOP = "org.gnome.Mutter.RemoteDesktop"


def require(*tools):
    """Skips the calling test program (a failure under CI) when mutter or one of `tools` is missing."""
    for tool in ("mutter", "dbus-daemon", "gdbus", "Xwayland") + tools:
        if shutil.which(tool) is None:
            harness.skip(f"{tool} is not installed (apt-get install mutter xwayland dbus-daemon libglib2.0-bin)")


def _stop(proc):
    if proc is None or proc.poll() is not None:
        return
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


class HeadlessMutter:
    def __init__(self, start_timeout=30.0):
        self.start_timeout = start_timeout
        self.folder = None
        self.runtime = None
        self.bus_address = None
        self.session_env = {}
        self.bus_proc = None
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.folder = tempfile.mkdtemp(prefix="tarnwick-mutter-")
        self.runtime = os.path.join(self.folder, "runtime")
        os.mkdir(self.runtime, 0o700)
        try:
            self._start_bus()
            self._start_mutter()
        except BaseException:
            self.stop()
            raise
        return self

    def _start_bus(self):
        socket = os.path.join(self.folder, "bus")
        self.bus_proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                          f"--address=unix:path={socket}"], stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.bus_address = self.bus_proc.stdout.readline().strip()
        if not self.bus_address:
            raise RuntimeError("the private dbus-daemon did not start")

    def _start_mutter(self):
        # mutter hands the session's variables (its displays, XWayland's authority file) to the program it starts;
        # that program writes them down for the clients and stays, since mutter ends with it.
        env_file = os.path.join(self.folder, "session.env")
        report = f"env -0 > {env_file}.part && mv {env_file}.part {env_file} && exec sleep infinity"
        env = {"HOME": self.runtime, "XDG_RUNTIME_DIR": self.runtime, "PATH": "/usr/bin:/bin",
               "DBUS_SESSION_BUS_ADDRESS": self.bus_address, "XDG_SESSION_TYPE": "wayland",
               "XDG_CURRENT_DESKTOP": "GNOME", "GSETTINGS_BACKEND": "memory"}
        self.log_path = os.path.join(self.folder, "mutter.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(["mutter", "--headless", "--wayland", "--virtual-monitor", "1280x720",
                                          "--", "sh", "-c", report], env=env, stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        deadline = time.monotonic() + self.start_timeout
        while not os.path.exists(env_file) or not self._owns_remote_desktop():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"headless mutter did not start: {self.log_tail()}")
            time.sleep(0.1)
        with open(env_file, "rb") as f:
            pairs = [item.decode(errors="replace").split("=", 1) for item in f.read().split(b"\0") if b"=" in item]
        self.session_env = {name: value for name, value in pairs
                            if name in ("WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY")}
        if set(self.session_env) != {"WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY"}:
            raise RuntimeError(f"mutter gave its program no displays: {self.session_env}")

    def _owns_remote_desktop(self):
        answer = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                 REMOTE_DESKTOP],
                                env={"DBUS_SESSION_BUS_ADDRESS": self.bus_address, "PATH": "/usr/bin:/bin"},
                                capture_output=True, text=True, timeout=10).stdout
        return answer.strip() == "(true,)"

    def log_tail(self):
        try:
            with open(self.log_path, errors="replace") as log:
                return log.read()[-3000:]
        except OSError:
            return ""

    def env(self, base=None, **extra):
        """A client environment: this compositor's displays and bus, a GNOME Wayland session."""
        env = dict(os.environ if base is None else base)
        for name in ("WAYLAND_SOCKET", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "AT_SPI_BUS_ADDRESS"):
            env.pop(name, None)
        env.update(self.session_env)
        env.update({"XDG_RUNTIME_DIR": self.runtime, "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
                    "XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": "GNOME", "GDK_BACKEND": "wayland"})
        env.update(extra)
        return env

    def stop(self):
        _stop(self.proc)
        self.proc = None
        _stop(self.bus_proc)
        self.bus_proc = None
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None
