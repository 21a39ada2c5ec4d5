#!/usr/bin/python3
# A small GTK 3 window for desktop tests: an entry, a button and a painted rectangle of a known
# colour. It prints on standard output what the toolkit received:
#   ready <window id>            once the window is mapped and painted
#   geometry <name> x y w h      root coordinates of entry, button and area
#   press <keycode> <keyname> / release <keycode> <keyname>
#   button <n> / unbutton <n>    a pointer button pressed / released over the area
#   scroll <up|down|left|right>  a wheel click over the area
#   clicked                      the button was activated
#   text <json>                  answer to the command "text" on standard input
# Commands on standard input: text, clear, focus, quit.
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

COLOUR = (0x30, 0x20, 0x10)
TITLE = sys.argv[1] if len(sys.argv) > 1 else "qm test window"


def say(*words):
    print(*words, flush=True)


win = Gtk.Window(title=TITLE)
win.set_default_size(400, 300)
win.move(0, 0)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
entry = Gtk.Entry()
button = Gtk.Button(label="Press me")
area = Gtk.DrawingArea()
area.set_size_request(200, 120)
area.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK | Gdk.EventMask.SCROLL_MASK)
box.pack_start(entry, False, False, 0)
box.pack_start(button, False, False, 0)
box.pack_start(area, True, True, 0)
win.add(box)


def draw(_widget, cr):
    cr.set_source_rgb(COLOUR[0] / 255, COLOUR[1] / 255, COLOUR[2] / 255)
    cr.paint()
    return False


def key(_widget, event, word):
    say(word, event.hardware_keycode, Gdk.keyval_name(event.keyval))
    return False


def pressed(_widget, event):
    say("button", event.button)
    return True


def released(_widget, event):
    say("unbutton", event.button)
    return True


def scrolled(_widget, event):
    names = {Gdk.ScrollDirection.UP: "up", Gdk.ScrollDirection.DOWN: "down",
             Gdk.ScrollDirection.LEFT: "left", Gdk.ScrollDirection.RIGHT: "right"}
    if event.direction in names:
        say("scroll", names[event.direction])
    return True


def geometry(name, widget):
    ox, oy = widget.get_window().get_origin()[1:]
    a = widget.get_allocation()
    if widget.get_has_window() and widget is not win:
        say("geometry", name, ox, oy, a.width, a.height)
    else:
        say("geometry", name, ox + a.x, oy + a.y, a.width, a.height)


def announce():
    geometry("entry", entry)
    geometry("button", button)
    geometry("area", area)
    say("ready", hex(win.get_window().get_xid()))
    return False


def command(source, _condition):
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    word = line.strip()
    # Everything the X server sent before this command is handled before it is answered.
    Gdk.Display.get_default().sync()
    while Gtk.events_pending():
        Gtk.main_iteration()
    if word == "text":
        say("text", json.dumps(entry.get_text(), ensure_ascii=False))
    elif word == "clear":
        entry.set_text("")
        say("cleared")
    elif word == "focus":
        win.present()
        entry.grab_focus()
        say("focused")
    elif word == "quit":
        Gtk.main_quit()
        return False
    return True


area.connect("draw", draw)
area.connect("button-press-event", pressed)
area.connect("button-release-event", released)
area.connect("scroll-event", scrolled)
win.connect("key-press-event", key, "press")
win.connect("key-release-event", key, "release")
button.connect("clicked", lambda _b: say("clicked"))
win.connect("destroy", Gtk.main_quit)
win.connect("map-event", lambda *_: GLib.timeout_add(200, announce) and False)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, lambda s, c: command(sys.stdin, c))
win.show_all()
entry.grab_focus()
Gtk.main()
