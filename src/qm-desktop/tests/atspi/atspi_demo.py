#!/usr/bin/python3
# A GTK 3 application for the accessibility tests, seen by them only through the accessibility
# bus. Arguments: the application name, the window title, optionally the number of extra
# labels (a large tree), and optionally "rich" for the widgets of the element queries. The window holds an unnamed panel with the buttons "Send", "Delete
# account" and "Slow" (its handler sleeps 7 s), an entry, a label of 1000 characters, the extra
# labels, and a section "QM Hidden" that is never shown (the toolkit lists it and its button,
# neither showing nor visible; it lists no hidden top-level window at all). "Send" prints
# "clicked". The rich form stands at x 600 and adds a button "OK", a button "Help" described
# "Click OK", an unnamed entry holding "book" that takes the focus, a toggle and a radio button,
# a hidden second window, and a small window "QM Small" (120x80 at 700, 200) over the main one.
# Prints "ready" once the window is on the screen; "quit" on standard input ends it.
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

APP = sys.argv[1] if len(sys.argv) > 1 else "qm-demo"
TITLE = sys.argv[2] if len(sys.argv) > 2 else "QM Demo"
EXTRA = int(sys.argv[3]) if len(sys.argv) > 3 else 0
RICH = len(sys.argv) > 4 and sys.argv[4] == "rich"

GLib.set_prgname(APP)
GLib.set_application_name(APP)

win = Gtk.Window(title=TITLE)
win.move(600 if RICH else 0, 0)
# A frame without a label is an unnamed panel on the accessibility bus.
outer = Gtk.Frame()
outer.set_shadow_type(Gtk.ShadowType.NONE)
panel = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=2)
outer.add(panel)
send = Gtk.Button(label="Send")
send.connect("clicked", lambda _b: print("clicked", flush=True))
panel.pack_start(send, False, False, 0)
panel.pack_start(Gtk.Button(label="Delete account"), False, False, 0)
slow = Gtk.Button(label="Slow")
slow.connect("clicked", lambda _b: time.sleep(7))
panel.pack_start(slow, False, False, 0)
panel.pack_start(Gtk.Entry(), False, False, 0)
long_label = Gtk.Label(label="x" * 1000)
long_label.set_max_width_chars(40)
long_label.set_ellipsize(3)  # end: the text stays whole, only its drawing is cut
panel.pack_start(long_label, False, False, 0)
if EXTRA:
    grid = Gtk.Grid()
    for i in range(EXTRA):
        grid.attach(Gtk.Label(label=f"item {i}"), i % 25, i // 25, 1, 1)
    panel.pack_start(grid, False, False, 0)
focus_entry = None
if RICH:
    ok = Gtk.Button(label="OK")
    ok.connect("clicked", lambda _b: print("clicked", flush=True))
    panel.pack_start(ok, False, False, 0)
    helper = Gtk.Button(label="Help")
    helper.get_accessible().set_description("Click OK")
    panel.pack_start(helper, False, False, 0)
    focus_entry = Gtk.Entry()
    focus_entry.set_text("book")
    panel.pack_start(focus_entry, False, False, 0)
    panel.pack_start(Gtk.ToggleButton(label="Bold"), False, False, 0)
    panel.pack_start(Gtk.RadioButton(label="Left"), False, False, 0)
    panel.pack_start(Gtk.Label(label="Plain words"), False, False, 0)
hidden = Gtk.Frame(label="QM Hidden")
hidden.add(Gtk.Button(label="Hidden button"))
hidden.set_no_show_all(True)
panel.pack_start(hidden, False, False, 0)
win.add(outer)
win.connect("destroy", Gtk.main_quit)


def on_map(*_args):
    print("ready", flush=True)
    return False


def on_input(source, _condition):
    line = source.readline()
    if not line or line.strip() == "quit":
        Gtk.main_quit()
        return False
    return True


win.connect("map-event", on_map)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
win.show_all()
if RICH:
    focus_entry.grab_focus()
    hidden_window = Gtk.Window(title="QM Hidden Window")
    hidden_window.add(Gtk.Button(label="Hidden window button"))
    small = Gtk.Window(title="QM Small")
    small.set_default_size(120, 80)
    small.set_resizable(False)
    small.add(Gtk.Button(label="Small"))
    small.move(700, 200)
    small.show_all()
    win.present()
Gtk.main()
