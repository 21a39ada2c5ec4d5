#!/usr/bin/python3
# The element search and the window listing of qm-desktop, done through libatspi (python3-gi,
# gir1.2-atspi-2.0), for the AT-SPI benchmark.
#   find <app filter> <name>: the applications whose name holds the filter, walked depth first to
#     depth 30 through shown elements only, each tested on name, description and text.
#   windows: the windows among the applications' children (alert, dialog, file chooser, frame,
#     window) that are active or showing, with their name, application, pid and extents.
# Prints "found <matches> seconds <wall time>" or "windows <count> seconds <wall time>".
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

S = Atspi.StateType
WINDOW_ROLES = {Atspi.Role.ALERT, Atspi.Role.DIALOG, Atspi.Role.FILE_CHOOSER, Atspi.Role.FRAME, Atspi.Role.WINDOW}


def find(app_filter, wanted):
    wanted = wanted.lower()
    desktop = Atspi.get_desktop(0)
    found = 0
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app_filter not in (app.get_name() or "").lower():
            continue
        stack = [(app, 0)]
        while stack:
            el, depth = stack.pop()
            try:
                states = el.get_state_set()
                if depth and not (states.contains(S.SHOWING) and states.contains(S.VISIBLE)):
                    continue
                texts = [el.get_name() or "", el.get_description() or ""]
                if "Text" in el.get_interfaces():
                    n = el.get_character_count()
                    if n >= 1:
                        texts.append(el.get_text(0, min(n, 300)))
                el.get_role_name()
                children = [el.get_child_at_index(c) for c in range(el.get_child_count())]
            except gi.repository.GLib.Error:
                continue
            if any(wanted in t.lower() for t in texts):
                found += 1
            if depth < 30:
                stack.extend((c, depth + 1) for c in reversed(children) if c is not None)
    return found


def windows():
    desktop = Atspi.get_desktop(0)
    out = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            app_name = app.get_name() or ""
            pid = app.get_process_id()
            children = [app.get_child_at_index(c) for c in range(app.get_child_count())]
        except gi.repository.GLib.Error:
            continue
        for w in children:
            try:
                if w is None or w.get_role() not in WINDOW_ROLES:
                    continue
                states = w.get_state_set()
                if not (states.contains(S.ACTIVE) or states.contains(S.SHOWING)):
                    continue
                e = w.get_extents(Atspi.CoordType.SCREEN)
                out.append((w.get_name(), app_name, pid, e.x, e.y, e.width, e.height))
            except gi.repository.GLib.Error:
                continue
    return out


start = time.monotonic()
if sys.argv[1] == "find":
    n = find(sys.argv[2].lower(), sys.argv[3])
    print(f"found {n} seconds {time.monotonic() - start:.4f}", flush=True)
else:
    n = len(windows())
    print(f"windows {n} seconds {time.monotonic() - start:.4f}", flush=True)
