"""A stand-in for the desktop's remote-desktop portal on a private session bus, performing the keys it is sent
through mutter's own remote-desktop interface, so they reach the focused client of a headless mutter for real.

Run as a child: /usr/bin/python3 remote_desktop_portal.py RECORD_FILE [--version N]
It owns org.freedesktop.portal.Desktop on $DBUS_SESSION_BUS_ADDRESS and prints "ready" once it does. Every call it
gets is appended to RECORD_FILE as a JSON line ({"call": ..., "args": ...}), and so is every consent dialog it
"shows" ({"event": "consent"}) and every session that ends ({"event": "closed"}). The user's side is played by the
test through org.tarnwick.testing.PortalControl on the same object:
  SetAnswer(u)      what the dialog answers from now on: 0 allow, 1 decline (the portal's Response codes)
  ForgetGrants()    every restore token handed out so far is refused from now on (grants revoked)
  SetVersion(u)     the interface version it reports from now on (below 2 it keeps no grant)
  UserKeystroke()   the user presses and lets go of Shift on the seat's own keyboard (a mutter session the stand-in
                    keeps for its whole life, apart from every portal session): a window mapped on a headless mutter
                    gets the keyboard focus only with a key, as a user at a real desktop has already given it
Restore tokens are single use, as the portal documents them: a start honours a token and hands out a new one.
"""
import json
import sys
import uuid

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
MUTTER_NAME = "org.gnome.Mutter.RemoteDesktop"
MUTTER_PATH = "/org/gnome/Mutter/RemoteDesktop"
KEYBOARD = 1
KEY_LEFTSHIFT = 42  # a Linux input event code, as mutter takes them

INTERFACES = """
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keycode" direction="in"/><arg type="u" name="state" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/><arg type="u" name="state" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.tarnwick.testing.PortalControl">
    <method name="SetAnswer"><arg type="u" name="answer" direction="in"/></method>
    <method name="SetVersion"><arg type="u" name="version" direction="in"/></method>
    <method name="ForgetGrants"/>
    <method name="UserKeystroke"/>
  </interface>
</node>
"""

SESSION_INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}" name="details"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""


def sender_element(sender):
    return sender.lstrip(":").replace(".", "_")


class Session:
    def __init__(self, owner, path):
        self.owner = owner
        self.path = path
        self.devices = 0
        self.restore_token = None
        self.persist_mode = 0
        self.mutter = None  # the mutter session's object path once started
        self.registration = None


class Portal:
    def __init__(self, bus, record_path, version):
        self.bus = bus
        self.record_path = record_path
        self.version = version
        self.answer = 0
        self.grants = set()
        self.sessions = {}
        self.user_keyboard = None  # the mutter session standing for the user's own keyboard, once used
        node = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
        self.session_info = Gio.DBusNodeInfo.new_for_xml(SESSION_INTERFACE).interfaces[0]
        for info in node.interfaces:
            bus.register_object(PORTAL_PATH, info, self.on_call, self.on_get_property, None)

    def record(self, entry):
        with open(self.record_path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def on_get_property(self, _bus, _sender, _path, _interface, name):
        return GLib.Variant("u", KEYBOARD if name == "AvailableDeviceTypes" else self.version)

    def on_call(self, _bus, sender, _path, interface, method, parameters, invocation):
        args = parameters.unpack()
        if interface == "org.tarnwick.testing.PortalControl":
            if method == "SetAnswer":
                self.answer = args[0]
            elif method == "SetVersion":
                self.version = args[0]
            elif method == "UserKeystroke":
                self.user_keystroke()
            else:
                self.grants.clear()
            invocation.return_value(None)
            return
        self.record({"call": method, "sender": sender, "args": args})
        try:
            getattr(self, method)(sender, invocation, *args)
        except Exception as error:  # the caller sees why, the test sees it in the record
            self.record({"event": "error", "call": method, "error": str(error)})
            invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", str(error))

    # A request's answer comes as a Response signal on the Request object, after the method returned its path.
    def answer_request(self, sender, invocation, options, response, results):
        path = f"{PORTAL_PATH}/request/{sender_element(sender)}/{options['handle_token']}"
        invocation.return_value(GLib.Variant("(o)", (path,)))

        def emit():
            self.bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                                 GLib.Variant("(ua{sv})", (response, results)))
            return False
        GLib.idle_add(emit)

    def owned_session(self, sender, handle):
        session = self.sessions.get(handle)
        if session is None or session.owner != sender:
            raise ValueError(f"no session {handle} of {sender}")
        return session

    def CreateSession(self, sender, invocation, options):
        path = f"{PORTAL_PATH}/session/{sender_element(sender)}/{options['session_handle_token']}"
        session = Session(sender, path)
        session.registration = self.bus.register_object(path, self.session_info, self.on_session_call,
                                                        lambda *_: GLib.Variant("u", 1), None)
        self.sessions[path] = session
        self.answer_request(sender, invocation, options, 0, {"session_handle": GLib.Variant("s", path)})

    def SelectDevices(self, sender, invocation, handle, options):
        session = self.owned_session(sender, handle)
        session.devices = options.get("types", KEYBOARD) & KEYBOARD
        session.restore_token = options.get("restore_token")
        session.persist_mode = options.get("persist_mode", 0) if self.version >= 2 else 0
        self.answer_request(sender, invocation, options, 0, {})

    def Start(self, sender, invocation, handle, _parent_window, options):
        session = self.owned_session(sender, handle)
        if session.restore_token in self.grants:
            self.grants.discard(session.restore_token)  # single use: a new one is handed out below
        else:
            self.record({"event": "consent", "answer": self.answer})
            if self.answer != 0:
                self.answer_request(sender, invocation, options, self.answer, {})
                return
        session.mutter = self.start_mutter_session()
        results = {"devices": GLib.Variant("u", session.devices)}
        if session.persist_mode == 2:
            token = uuid.uuid4().hex
            self.grants.add(token)
            results["restore_token"] = GLib.Variant("s", token)
        self.answer_request(sender, invocation, options, 0, results)

    def NotifyKeyboardKeycode(self, sender, invocation, handle, _options, keycode, state):
        self.forward(sender, handle, "NotifyKeyboardKeycode", keycode, state)
        invocation.return_value(None)

    def NotifyKeyboardKeysym(self, sender, invocation, handle, _options, keysym, state):
        self.forward(sender, handle, "NotifyKeyboardKeysym", keysym, state)
        invocation.return_value(None)

    def forward(self, sender, handle, method, code, state):
        session = self.owned_session(sender, handle)
        if session.mutter is None or not session.devices & KEYBOARD:
            raise ValueError("the session has no started keyboard")
        self.mutter_call(session.mutter, f"{MUTTER_NAME}.Session", method, GLib.Variant("(ub)", (code, state != 0)))

    def on_session_call(self, _bus, sender, path, _interface, method, _parameters, invocation):
        self.record({"call": f"Session.{method}", "sender": sender, "args": [path]})
        session = self.sessions.pop(path, None)
        if session is not None:
            if session.mutter is not None:
                self.mutter_call(session.mutter, f"{MUTTER_NAME}.Session", "Stop", None)
            self.bus.unregister_object(session.registration)
            self.record({"event": "closed", "session": path})
        invocation.return_value(None)

    def user_keystroke(self):
        if self.user_keyboard is None:
            self.user_keyboard = self.start_mutter_session()
        for pressed in (True, False):
            self.mutter_call(self.user_keyboard, f"{MUTTER_NAME}.Session", "NotifyKeyboardKeycode",
                             GLib.Variant("(ub)", (KEY_LEFTSHIFT, pressed)))

    def start_mutter_session(self):
        reply = self.mutter_call(MUTTER_PATH, MUTTER_NAME, "CreateSession", None)
        path = reply.unpack()[0]
        self.mutter_call(path, f"{MUTTER_NAME}.Session", "Start", None)
        return path

    def mutter_call(self, path, interface, method, parameters):
        return self.bus.call_sync(MUTTER_NAME, path, interface, method, parameters, None,
                                  Gio.DBusCallFlags.NONE, 10_000, None)


def main():
    record_path = sys.argv[1]
    version = int(sys.argv[sys.argv.index("--version") + 1]) if "--version" in sys.argv else 2
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()
    Portal(bus, record_path, version)

    def acquired(*_):
        print("ready", flush=True)

    def lost(*_):
        print("lost the portal's name", file=sys.stderr, flush=True)
        loop.quit()
    Gio.bus_own_name_on_connection(bus, PORTAL_NAME, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    loop.run()


if __name__ == "__main__":
    main()
