#!/usr/bin/python3
# The walk that qm-desktop's a11y_tree does, through libatspi (python3-gi, gir1.2-atspi-2.0), for
# the AT-SPI benchmark: the applications whose name contains the filter, depth first, with the
# same facts per element (role, name, description, states, interfaces, extents, action names,
# up to 300 characters of text, children), the same depth and node limits and the same rule of
# what is kept. Prints "walked <elements> kept <kept> seconds <wall time of the walk>".
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

FILTER = sys.argv[1].lower()
MAX_DEPTH = int(sys.argv[2])
MAX_NODES = int(sys.argv[3])
ALWAYS = {"alert", "application", "check box", "dialog", "entry", "file chooser", "frame", "menu bar",
          "password text", "radio button", "slider", "spin button", "status bar", "text", "tool bar", "window"}
SHOWING, VISIBLE = Atspi.StateType.SHOWING, Atspi.StateType.VISIBLE


def facts(el, depth):
    role = el.get_role_name()
    name = el.get_name() or ""
    description = el.get_description() or ""
    states = el.get_state_set()
    interfaces = el.get_interfaces()
    extents = None
    if "Component" in interfaces:
        e = el.get_extents(Atspi.CoordType.SCREEN)
        if e.width >= 1 and e.height >= 1 and not (e.x == 0 and e.y == 0 and depth >= 2):
            extents = (e.x, e.y, e.width, e.height)
    actions = []
    if "Action" in interfaces:
        actions = [el.get_action_name(i) for i in range(el.get_n_actions())]
    text = ""
    if "Text" in interfaces:
        n = el.get_character_count()
        if n >= 1:
            text = el.get_text(0, min(n, 300))
    shown = states.contains(SHOWING) and states.contains(VISIBLE)
    return role, name, description, extents, actions, text, shown


def main():
    desktop = Atspi.get_desktop(0)
    start = time.monotonic()
    walked = kept = 0
    for i in range(desktop.get_child_count()):
        if kept >= MAX_NODES:
            break
        app = desktop.get_child_at_index(i)
        if FILTER not in (app.get_name() or "").lower():
            continue
        stack = [(app, 0)]
        while stack and kept < MAX_NODES:
            el, depth = stack.pop()
            try:
                role, name, description, extents, actions, text, shown = facts(el, depth)
                children = [el.get_child_at_index(c) for c in range(el.get_child_count())]
            except gi.repository.GLib.Error:
                continue
            walked += 1
            if depth and not shown:
                continue
            if role != "application" and (name or text or actions or role in ALWAYS):
                kept += 1
            if depth < MAX_DEPTH:
                stack.extend((c, depth + 1) for c in reversed(children) if c is not None)
    print(f"walked {walked} kept {kept} seconds {time.monotonic() - start:.4f}", flush=True)


main()
