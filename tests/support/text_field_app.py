"""A one-field window of a real toolkit, for the paste matrix: it reports the field's whole text after every change.

Run as a child: /usr/bin/python3 text_field_app.py gtk-entry | gtk-textview | qt-lineedit
Standard output, JSON lines: {"event": "shown"} once the GTK window is mapped, {"event": "ready"} once it is shown
with the field focused, then
{"event": "text", "text": "..."} after each change of the field. The window's class is "tarnwick-field-<kind>".
"""
import json
import sys


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def run_gtk(kind):
    import gi
    gi.require_version("Gtk", "3.0")
    from gi.repository import GLib, Gtk

    name = f"tarnwick-field-{kind}"
    GLib.set_prgname(name)
    # The field is focused again whenever the window gets the focus back (sway hands the focus out anew each time a
    # keyboard device joins the seat, as a virtual keyboard does for every paste); that must not select the text, or
    # the next paste would replace it.
    Gtk.Settings.get_default().set_property("gtk-entry-select-on-focus", False)
    window = Gtk.Window(title=name)
    window.set_wmclass(name, name)
    window.set_default_size(500, 200)
    if kind == "gtk-entry":
        field = Gtk.Entry()
        field.connect("changed", lambda entry: emit({"event": "text", "text": entry.get_text()}))
    else:
        field = Gtk.TextView()
        buffer = field.get_buffer()
        buffer.connect("changed", lambda b: emit(
            {"event": "text", "text": b.get_text(b.get_start_iter(), b.get_end_iter(), True)}))
    window.add(field)
    window.connect("destroy", Gtk.main_quit)

    def on_focus_in(*_args):
        field.grab_focus()
        emit({"event": "ready"})
        return False

    window.connect("focus-in-event", on_focus_in)
    # Mapped: a headless mutter gives a new window the keyboard focus only with a key, so a test there waits for
    # this, has a key pressed, then waits for "ready".
    window.connect("map-event", lambda *_args: emit({"event": "shown"}))
    window.show_all()
    Gtk.main()


def run_qt():
    from PyQt5.QtWidgets import QApplication, QLineEdit

    name = "tarnwick-field-qt-lineedit"
    app = QApplication([name, "-name", name])
    app.setApplicationName(name)
    field = QLineEdit()
    field.setWindowTitle(name)
    field.resize(500, 60)
    field.textChanged.connect(lambda text: emit({"event": "text", "text": text}))
    reported = []

    def on_focus_changed(_old, new):
        if new is field and not reported:
            reported.append(True)
            emit({"event": "ready"})

    app.focusChanged.connect(on_focus_changed)
    field.show()
    field.activateWindow()
    app.exec_()


if __name__ == "__main__":
    kind = sys.argv[1]
    run_qt() if kind == "qt-lineedit" else run_gtk(kind)
