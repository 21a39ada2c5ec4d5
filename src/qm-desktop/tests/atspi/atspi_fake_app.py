#!/usr/bin/python3
# An application on the accessibility bus without a toolkit, for the cases that a toolkit never
# shows. It registers with the registry as "qm-fake". Its top-level children: a frame "Slow
# State" whose GetState answers only after 3 s, a showing frame "Zero" of zero size, a showing
# panel, a frame that is neither showing nor active; panels for the point questions (at x 1000
# a chain where every element names a new child at the point, at x 1200 one that names itself,
# at x 1100 one whose child never answers in time; at x 1400 two of equal area, one wide and one
# tall, that name themselves); and buttons with the actions "activate" and
# "click" (accepted, printed as "did <name>"), with no actions, and with "press" refused.
# Arguments: the accessibility bus's address and, optionally, a depth N: then the application has
# only an active frame "Focus Window" over a chain of N showing panels, the last one focused.
# Prints "ready" once the registry has it.
import sys

from gi.repository import Gio, GLib

ACCESSIBLE = """
<node>
  <interface name="org.a11y.atspi.Accessible">
    <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
    <method name="GetRole"><arg direction="out" type="u"/></method>
    <method name="GetState"><arg direction="out" type="au"/></method>
    <method name="GetInterfaces"><arg direction="out" type="as"/></method>
    <property name="Name" type="s" access="read"/>
    <property name="Description" type="s" access="read"/>
  </interface>
  <interface name="org.a11y.atspi.Component">
    <method name="GetExtents"><arg direction="in" type="u"/><arg direction="out" type="(iiii)"/></method>
    <method name="GetAccessibleAtPoint">
      <arg direction="in" type="i"/><arg direction="in" type="i"/><arg direction="in" type="u"/>
      <arg direction="out" type="(so)"/>
    </method>
  </interface>
  <interface name="org.a11y.atspi.Action">
    <method name="GetActions"><arg direction="out" type="a(sss)"/></method>
    <method name="DoAction"><arg direction="in" type="i"/><arg direction="out" type="b"/></method>
  </interface>
</node>
"""
SHOWING = 1 << 25
ROOT = "/org/a11y/atspi/accessible/root"
NULL = "/org/a11y/atspi/null"
# path: (role, name, state bits, extents, answer delay in ms)
ELEMENTS = {
    ROOT: (75, "qm-fake", 0, (0, 0, 0, 0), 0),
    "/qm/slow": (23, "Slow State", SHOWING, (10, 10, 200, 100), 3000),
    "/qm/zero": (23, "Zero", SHOWING, (0, 0, 0, 0), 0),
    "/qm/panel": (39, "Panel", SHOWING, (0, 0, 50, 50), 0),
    "/qm/hidden": (23, "Hidden", 0, (0, 0, 50, 50), 0),
    "/qm/deep0": (39, "Deep 0", SHOWING, (1000, 600, 100, 100), 0),
    "/qm/self": (39, "Self", SHOWING, (1200, 600, 50, 50), 0),
    "/qm/stall": (39, "Stall", SHOWING, (1100, 700, 50, 50), 0),
    "/qm/tie_a": (39, "Tie A", SHOWING, (1400, 600, 100, 50), 0),
    "/qm/tie_b": (39, "Tie B", SHOWING, (1400, 600, 50, 100), 0),
    "/qm/two": (43, "Two", SHOWING, (0, 0, 0, 0), 0),
    "/qm/none": (43, "None", SHOWING, (0, 0, 0, 0), 0),
    "/qm/refuse": (43, "Refuse", SHOWING, (0, 0, 0, 0), 0),
}
TOP = list(ELEMENTS)[1:]
for i in range(1, 21):
    ELEMENTS[f"/qm/deep{i}"] = (39, f"Deep {i}", SHOWING, (1000, 600, 100, 100), 0)
ELEMENTS["/qm/stall2"] = (39, "Stall 2", SHOWING, (1100, 700, 50, 50), 0)
# path: what GetAccessibleAtPoint names (None: the null element), and after how many ms
AT_POINT = {f"/qm/deep{i}": (f"/qm/deep{i + 1}", 0) for i in range(20)}
AT_POINT.update({"/qm/self": ("/qm/self", 0), "/qm/tie_a": ("/qm/tie_a", 0), "/qm/tie_b": ("/qm/tie_b", 0), "/qm/stall": ("/qm/stall2", 0), "/qm/stall2": (None, 3000)})
CHILDREN = {ROOT: TOP}
if len(sys.argv) > 2:
    VISIBLE, ACTIVE, FOCUSED = 1 << 30, 1 << 1, 1 << 12
    depth = int(sys.argv[2])
    ELEMENTS = {ROOT: ELEMENTS[ROOT], "/qm/focus0": (23, "Focus Window", SHOWING | VISIBLE | ACTIVE, (0, 0, 300, 200), 0)}
    for i in range(1, depth + 1):
        ELEMENTS[f"/qm/focus{i}"] = (39, f"Level {i}", SHOWING | VISIBLE | (FOCUSED if i == depth else 0), (0, 0, 300, 200), 0)
    CHILDREN = {ROOT: ["/qm/focus0"]} | {f"/qm/focus{i}": [f"/qm/focus{i + 1}"] for i in range(depth)}
ACTIONS = {"/qm/two": (["activate", "click"], True), "/qm/none": ([], True), "/qm/refuse": (["press"], False)}

bus = Gio.DBusConnection.new_for_address_sync(
    sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
me = bus.get_unique_name()
info = Gio.DBusNodeInfo.new_for_xml(ACCESSIBLE)


def later(invocation, value, delay):
    if delay:
        GLib.timeout_add(delay, lambda: invocation.return_value(value) and False)
    else:
        invocation.return_value(value)


def on_call(_conn, _sender, path, _iface, method, params, invocation):
    role, _name, states, extents, delay = ELEMENTS[path]
    if method == "GetAccessibleAtPoint":
        target, wait = AT_POINT.get(path, (None, 0))
        return later(invocation, GLib.Variant("((so))", ((me, target or NULL),)), wait)
    if method == "GetActions":
        names = ACTIONS.get(path, ([], True))[0]
        return invocation.return_value(GLib.Variant("(a(sss))", ([(n, "", "") for n in names],)))
    if method == "DoAction":
        names, accept = ACTIONS.get(path, ([], False))
        index = params.unpack()[0]
        if accept and 0 <= index < len(names):
            print(f"did {names[index]}", flush=True)
        return invocation.return_value(GLib.Variant("(b)", (accept,)))
    if method == "GetChildren":
        kids = [(me, p) for p in CHILDREN.get(path, [])]
        value = GLib.Variant("(a(so))", (kids,))
    elif method == "GetRole":
        value = GLib.Variant("(u)", (role,))
    elif method == "GetState":
        return later(invocation, GLib.Variant("(au)", ([states & 0xFFFFFFFF, states >> 32],)), delay)
    elif method == "GetInterfaces":
        value = GLib.Variant("(as)", (["org.a11y.atspi.Accessible", "org.a11y.atspi.Component", "org.a11y.atspi.Action"],))
    else:
        value = GLib.Variant("((iiii))", (extents,))
    invocation.return_value(value)


def on_get(_conn, _sender, path, _iface, prop):
    return GLib.Variant("s", ELEMENTS[path][1] if prop == "Name" else "")


for path in ELEMENTS:
    for iface in info.interfaces:
        bus.register_object(path, iface, on_call, on_get, None)

bus.call_sync("org.a11y.atspi.Registry", ROOT, "org.a11y.atspi.Socket", "Embed",
              GLib.Variant("((so))", ((me, ROOT),)), None, Gio.DBusCallFlags.NONE, 5000, None)
print("ready", flush=True)
GLib.MainLoop().run()
