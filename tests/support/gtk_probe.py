"""A GTK window with one text field, for tests that type or paste into a real X11 application.

Run as a child: /usr/bin/python3 gtk_probe.py [--wm-class NAME]. It prints JSON lines on standard output:
  {"event": "ready"}                              once the window is mapped and its field has the focus
  {"event": "key", "keyval": "v", "state": [...]} for every key press the field's window receives
  {"event": "button", "x": X, "y": Y}             for every mouse button press on the window (root coordinates)
  {"event": "text", "text": "..."}                in answer to the command "text" on standard input
  {"event": "clipboard", "text": "..." | null}    in answer to the command "clipboard"
Commands on standard input, one per line: "text", "clipboard", "focus", "quit".
"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def main():
    wm_class = "tarnwick-probe"
    if "--wm-class" in sys.argv:
        wm_class = sys.argv[sys.argv.index("--wm-class") + 1]
    GLib.set_prgname(wm_class)
    window = Gtk.Window(title="probe")
    window.set_wmclass(wm_class, wm_class)
    window.set_default_size(400, 100)
    entry = Gtk.Entry()
    window.add(entry)

    def on_key(_widget, event):
        names = []
        state = event.state
        for flag, name in ((Gdk.ModifierType.CONTROL_MASK, "control"), (Gdk.ModifierType.SHIFT_MASK, "shift"),
                           (Gdk.ModifierType.MOD1_MASK, "alt")):
            if state & flag:
                names.append(name)
        emit({"event": "key", "keyval": Gdk.keyval_name(event.keyval), "state": names})
        return False

    window.connect("key-press-event", on_key)

    def on_button(_widget, event):
        emit({"event": "button", "x": int(event.x_root), "y": int(event.y_root)})
        return False

    window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
    window.connect("button-press-event", on_button)
    entry.connect("button-press-event", on_button)
    window.connect("destroy", Gtk.main_quit)

    def focus():
        window.present()
        gdk_window = window.get_window()
        if gdk_window is not None:
            gdk_window.focus(Gdk.CURRENT_TIME)
        entry.grab_focus()

    def on_map(*_):
        focus()
        GLib.timeout_add(200, lambda: emit({"event": "ready"}) or False)

    window.connect("map-event", on_map)

    def on_stdin(source, _condition):
        line = source.readline()
        if not line:
            Gtk.main_quit()
            return False
        command = line.strip()
        if command == "text":
            emit({"event": "text", "text": entry.get_text()})
        elif command == "clipboard":
            clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
            emit({"event": "clipboard", "text": clipboard.wait_for_text()})
        elif command == "focus":
            focus()
            emit({"event": "focused"})
        elif command == "quit":
            Gtk.main_quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
