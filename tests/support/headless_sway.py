"""A private headless sway compositor for the Wayland suites (Python standard library only).

    with headless_sway.HeadlessSway() as sway:   # skips the test program when sway is not installed
        env = sway.env()                         # a client environment: WAYLAND_DISPLAY, SWAYSOCK, no DISPLAY
        sway.focused_app_id()

HeadlessSway(keyboard=True) gives the seat a keyboard for its whole life, as a user's session has: without one a
client starts with no keyboard at all and only meets one when a paste tool's virtual keyboard appears (GTK then
keeps a default keymap that never follows the compositor's). The keyboard is a wtype virtual keyboard that waits.

HeadlessSway(xwayland=True) lets sway start XWayland for X11 clients; x_display() names its display and, when the
compositor runs as another user, lets the test's own user in: XWayland admits only its own user unless one of its
clients adds another (xhost +si:localuser:NAME, run through sway so it is that client).

sway refuses to run as root, so under root it runs as the unprivileged user 65534 in a runtime folder of its own;
its two sockets are then opened to other users, so the test's clients (and Tarnwick) run as the test's own user
with a private runtime folder and reach the compositor by the sockets' full paths. Headless, without input devices,
rendered in software: nothing of the machine's own display or keyboard is touched.
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

from support import harness

NOBODY = 65534


def require(*tools):
    """Skips the calling test program (a failure under CI) when sway or one of `tools` is missing."""
    for tool in ("sway", "swaymsg") + tools:
        if shutil.which(tool) is None:
            harness.skip(f"{tool} is not installed (apt-get install sway wl-clipboard wtype foot)")


def _with_shared_memory_for_others(command):
    """`command`, given a /dev/shm the unprivileged user can write when this machine's is not (a chroot whose /dev
    is bound without its submounts). The compositor shares keymaps and buffers with clients through POSIX shared
    memory; without it sway fails every buffer and crashes when a keyboard is plugged. The private tmpfs lives in a
    mount namespace of the compositor's own, so nothing of the machine's mounts changes."""
    shm = os.stat("/dev/shm")
    if shm.st_mode & 0o002:
        return command
    script = 'mount --make-rprivate /dev && mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"'
    return ["unshare", "--mount", "--propagation", "unchanged", "sh", "-c", script, "sh"] + command


class HeadlessSway:
    def __init__(self, start_timeout=15.0, keyboard=False, xwayland=False):
        self.start_timeout = start_timeout
        self.keyboard = keyboard
        self.xwayland = xwayland
        self.keyboard_proc = None
        self.proc = None
        self.folder = None
        self.display = None
        self.ipc_socket = None
        self.client_runtime = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.folder = tempfile.mkdtemp(prefix="tarnwick-sway-")
        compositor_runtime = os.path.join(self.folder, "compositor")
        self.client_runtime = os.path.join(self.folder, "client")
        os.mkdir(compositor_runtime, 0o700)
        os.mkdir(self.client_runtime, 0o700)
        config = os.path.join(self.folder, "config")
        with open(config, "w") as out:
            # One output, XWayland only when asked (the paste suites drive native clients), no bar or wallpaper.
            out.write(f"output HEADLESS-1 resolution 1280x720\nxwayland {'enable' if self.xwayland else 'disable'}\n"
                      "default_border none\nfocus_on_window_activation focus\n")
        os.chmod(self.folder, 0o755)
        os.chmod(config, 0o644)
        env = {"HOME": compositor_runtime, "XDG_RUNTIME_DIR": compositor_runtime, "PATH": "/usr/bin:/bin",
               "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"}
        command = ["sway", "-c", config]
        if os.geteuid() == 0:
            os.chown(compositor_runtime, NOBODY, NOBODY)
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + command
            command = _with_shared_memory_for_others(command)
        self.log_path = os.path.join(self.folder, "sway.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            displays = glob.glob(os.path.join(compositor_runtime, "wayland-[0-9]"))
            sockets = glob.glob(os.path.join(compositor_runtime, "sway-ipc.*.sock"))
            if displays and sockets and self.proc.poll() is None:
                self.display, self.ipc_socket = displays[0], sockets[0]
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if self.display is None:
            self.stop()
            raise RuntimeError(f"headless sway did not start: {self._log_tail()}")
        if os.geteuid() == 0:
            os.chmod(compositor_runtime, 0o711)
            os.chmod(self.display, 0o666)
            os.chmod(self.ipc_socket, 0o666)
        self.swaymsg("-t", "get_version")  # the IPC answers: the compositor is up
        if self.keyboard:
            self._plug_keyboard()
        return self

    def _plug_keyboard(self):
        self.keyboard_proc = subprocess.Popen(["wtype", "-s", "86400000"], env=self.env(),
                                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline and self.keyboard_proc.poll() is None:
            if '"type": "keyboard"' in self.swaymsg("-t", "get_inputs"):
                return
            time.sleep(0.05)
        error = self.keyboard_proc.stderr.read() if self.keyboard_proc.poll() is not None else "no keyboard listed"
        self.stop()
        raise RuntimeError(f"the seat's keyboard did not appear: {error}")

    def x_display(self):
        """XWayland's display name (sway starts XWayland when its first X11 client comes), open to this user."""
        answer = os.path.join(os.path.dirname(self.display), "x-display")
        grant = ""
        if os.geteuid() == 0:
            grant = "xhost +si:localuser:root >/dev/null && "
        self.swaymsg("exec", f"{grant}printf %s \"$DISPLAY\" > {answer}.part && mv {answer}.part {answer}")
        deadline = time.monotonic() + self.start_timeout
        while not os.path.exists(answer) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not os.path.exists(answer):
            raise RuntimeError(f"XWayland did not come up under sway: {self._log_tail()}")
        with open(answer) as f:
            return f.read()

    def _log_tail(self):
        try:
            with open(self.log_path, errors="replace") as log:
                return log.read()[-2000:]
        except OSError:
            return ""

    def env(self, base=None, **extra):
        """A client environment: this compositor's sockets, a Wayland session of the given desktop, no X display."""
        env = dict(os.environ if base is None else base)
        for name in ("DISPLAY", "HYPRLAND_INSTANCE_SIGNATURE", "WAYLAND_SOCKET"):
            env.pop(name, None)
        env.update({"WAYLAND_DISPLAY": self.display, "SWAYSOCK": self.ipc_socket,
                    "XDG_RUNTIME_DIR": self.client_runtime, "XDG_SESSION_TYPE": "wayland",
                    "XDG_CURRENT_DESKTOP": "sway", "GDK_BACKEND": "wayland"})
        env.update(extra)
        return env

    def swaymsg(self, *args):
        return subprocess.run(["swaymsg", "-s", self.ipc_socket, *args], check=True, capture_output=True,
                              text=True, timeout=10).stdout

    def focused_app_id(self):
        def find(node):
            if node.get("focused"):
                return node.get("app_id") or ""
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                found = find(child)
                if found is not None:
                    return found
            return None
        return find(json.loads(self.swaymsg("-t", "get_tree")))

    def wait_for_focus(self, app_id, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.focused_app_id() == app_id:
                return
            time.sleep(0.05)
        raise TimeoutError(f"{app_id} never got the focus (focused: {self.focused_app_id()!r})")

    def stop(self):
        if self.keyboard_proc is not None:
            self.keyboard_proc.kill()
            self.keyboard_proc.wait()
            self.keyboard_proc.stderr.close()
            self.keyboard_proc = None
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None
