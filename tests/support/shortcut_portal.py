"""A stand-in for the desktop's shortcut portal on a private session bus, in the role a desktop's portal plays:
it owns org.freedesktop.portal.Desktop and serves org.freedesktop.portal.GlobalShortcuts and
org.freedesktop.host.portal.Registry at /org/freedesktop/portal/desktop. It stands in for the desktop's dialog too:
BindShortcuts binds every shortcut to the trigger given on the command line (the user's choice), whatever was
preferred.

Run as a program (`python3 shortcut_portal.py <calls.jsonl> <triggers as JSON>`): it prints "ready" once the name is
owned and appends every call it gets, with its sender and arguments, to the calls file as one JSON line. Each
Request's Response is sent before the call's reply, as a portal may: a client that subscribes after the call returns
misses it. Register is refused once another call came first or when it comes twice, as the real registry does.
Commands on standard input, one a line:
    activate <id> / deactivate <id>   the bound shortcut's key went down / up (to the session's owner)
    change <id> [<trigger>]           the user picked another trigger or cleared it (ShortcutsChanged)

PrivateBus and StandInPortal below run both halves from a test.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

BUS_NAME = "org.freedesktop.portal.Desktop"
OBJECT_PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REGISTRY = "org.freedesktop.host.portal.Registry"
SYSTEM_PYTHON = "/usr/bin/python3"

INTERFACES = f"""
<node>
  <interface name="{SHORTCUTS}">
    <method name="CreateSession">
      <arg name="options" type="a{{sv}}" direction="in"/><arg name="handle" type="o" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg name="session_handle" type="o" direction="in"/><arg name="shortcuts" type="a(sa{{sv}})" direction="in"/>
      <arg name="parent_window" type="s" direction="in"/><arg name="options" type="a{{sv}}" direction="in"/>
      <arg name="request_handle" type="o" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg name="session_handle" type="o" direction="in"/><arg name="options" type="a{{sv}}" direction="in"/>
      <arg name="request_handle" type="o" direction="out"/>
    </method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{{sv}}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{{sv}}"/></signal>
    <signal name="ShortcutsChanged"><arg type="o"/><arg type="a(sa{{sv}})"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="{REGISTRY}">
    <method name="Register">
      <arg name="app_id" type="s" direction="in"/><arg name="options" type="a{{sv}}" direction="in"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>"""


def sender_element(sender):
    return sender.lstrip(":").replace(".", "_")


def serve(calls_path, triggers):
    from gi.repository import Gio, GLib

    sessions = {}  # session path -> {"owner": sender, "shortcuts": {id: description}}
    portal_callers = set()  # senders that made a portal call (Register must come first)
    registered = set()

    def record(sender, method, args):
        with open(calls_path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"sender": sender, "method": method, "args": args}) + "\n")

    def bound_list(session):
        return [(sid, {"description": GLib.Variant("s", desc),
                       "trigger_description": GLib.Variant("s", triggers.get(sid, ""))})
                for sid, desc in session["shortcuts"].items() if sid in triggers]

    def respond(connection, sender, token, results):
        path = f"{OBJECT_PATH}/request/{sender_element(sender)}/{token}"
        connection.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                               GLib.Variant("(ua{sv})", (0, results)))
        return path

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        args = parameters.unpack()
        record(sender, method, args)
        if interface == REGISTRY:
            if sender in registered or sender in portal_callers:
                invocation.return_dbus_error("org.freedesktop.portal.Error.Failed",
                                             "Register must come once, before any portal call")
                return
            registered.add(sender)
            invocation.return_value(None)
            return
        portal_callers.add(sender)
        options = args[-1]
        token = options.get("handle_token", f"t{time.monotonic_ns()}")
        if method == "CreateSession":
            session_path = f"{OBJECT_PATH}/session/{sender_element(sender)}/{options.get('session_handle_token', 's')}"
            sessions[session_path] = {"owner": sender, "shortcuts": {}}
            results = {"session_handle": GLib.Variant("s", session_path)}
        else:
            session = sessions.get(args[0])
            if session is None or session["owner"] != sender:
                invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such session")
                return
            if method == "BindShortcuts":
                session["shortcuts"] = {sid: details.get("description", "") for sid, details in args[1]}
            results = {"shortcuts": GLib.Variant("a(sa{sv})", bound_list(session))}
        request = respond(connection, sender, token, results)
        invocation.return_value(GLib.Variant("(o)", (request,)))

    def on_property(connection, sender, path, interface, name):
        return GLib.Variant("u", 2 if interface == SHORTCUTS else 1)

    def emit_to_sessions(connection, member, shortcut_id):
        for session_path, session in sessions.items():
            if member == "ShortcutsChanged":
                body = GLib.Variant("(oa(sa{sv}))", (session_path, bound_list(session)))
            else:
                body = GLib.Variant("(osta{sv})", (session_path, shortcut_id, time.monotonic_ns() // 1000, {}))
            connection.emit_signal(session["owner"], OBJECT_PATH, SHORTCUTS, member, body)
        connection.flush_sync(None)

    def on_stdin(channel, condition, connection):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if words[0] in ("activate", "deactivate"):
            emit_to_sessions(connection, "Activated" if words[0] == "activate" else "Deactivated", words[1])
        elif words[0] == "change":
            triggers[words[1]] = words[2] if len(words) > 2 else ""
            emit_to_sessions(connection, "ShortcutsChanged", None)
        print("sent", flush=True)
        return True

    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
    for interface in info.interfaces:
        connection.register_object(OBJECT_PATH, interface, on_call, on_property, None)

    loop = GLib.MainLoop()

    def acquired(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(connection, BUS_NAME, Gio.BusNameOwnerFlags.NONE, acquired, None)
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN,
                      on_stdin, connection)
    loop.run()


class PrivateBus:
    """A session bus of our own (dbus-daemon), reachable through `address`."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="tarnwick-bus-")
        self.address = f"unix:path={self.folder}/bus"
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--address={self.address}",
                                        "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       text=True)
        if not self.daemon.stdout.readline().strip():
            self.daemon.kill()
            raise RuntimeError("dbus-daemon printed no address")

    def close(self):
        self.daemon.terminate()
        self.daemon.wait(timeout=10)
        shutil.rmtree(self.folder, ignore_errors=True)


class StandInPortal:
    """This file run as the portal on `bus`; `calls()` are the calls it received, in order."""

    def __init__(self, bus, triggers):
        self.calls_path = os.path.join(bus.folder, f"calls-{time.monotonic_ns()}.jsonl")
        open(self.calls_path, "w").close()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.proc = subprocess.Popen([SYSTEM_PYTHON, os.path.abspath(__file__), self.calls_path,
                                      json.dumps(triggers)], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.proc.kill()
            raise RuntimeError("the stand-in portal did not start")

    def calls(self):
        with open(self.calls_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_for_call(self, method, count=1, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [c for c in self.calls() if c["method"] == method]
            if len(found) >= count:
                return found
            time.sleep(0.02)
        raise AssertionError(f"{method} x{count} not called within {timeout}s: {self.calls()}")

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline().strip() != "sent":
            raise RuntimeError(f"the stand-in portal did not send {line!r}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.terminate()
            self.proc.wait(timeout=10)


def require():
    from support import harness
    if not shutil.which("dbus-daemon"):
        harness.skip("dbus-daemon not found (Debian package dbus-daemon)")
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "from gi.repository import Gio"], capture_output=True)
    if probe.returncode != 0:
        harness.skip("GIO from Python is unavailable (Debian package python3-gi)")


if __name__ == "__main__":
    serve(sys.argv[1], json.loads(sys.argv[2]))
