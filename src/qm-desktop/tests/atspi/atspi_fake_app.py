#!/usr/bin/python3
# An application on the accessibility bus without a toolkit, for the window listing's cases that
# a toolkit never shows: it registers with the registry as "qm-fake" and has four top-level
# children: a frame "Slow State" whose GetState answers only after 3 s, a showing frame "Zero"
# of zero size, a showing panel, and a frame that is neither showing nor active. Argument: the
# accessibility bus's address. Prints "ready" once the registry has it.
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
  </interface>
</node>
"""
SHOWING = 1 << 25
ROOT = "/org/a11y/atspi/accessible/root"
# path: (role, name, state bits, extents, answer delay in ms)
ELEMENTS = {
    ROOT: (75, "qm-fake", 0, (0, 0, 0, 0), 0),
    "/qm/slow": (23, "Slow State", SHOWING, (10, 10, 200, 100), 3000),
    "/qm/zero": (23, "Zero", SHOWING, (0, 0, 0, 0), 0),
    "/qm/panel": (39, "Panel", SHOWING, (0, 0, 50, 50), 0),
    "/qm/hidden": (23, "Hidden", 0, (0, 0, 50, 50), 0),
}

bus = Gio.DBusConnection.new_for_address_sync(
    sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
me = bus.get_unique_name()
info = Gio.DBusNodeInfo.new_for_xml(ACCESSIBLE)


def on_call(_conn, _sender, path, _iface, method, _params, invocation):
    role, _name, states, extents, delay = ELEMENTS[path]
    if method == "GetChildren":
        kids = [(me, p) for p in ELEMENTS if p != ROOT] if path == ROOT else []
        value = GLib.Variant("(a(so))", (kids,))
    elif method == "GetRole":
        value = GLib.Variant("(u)", (role,))
    elif method == "GetState":
        value = GLib.Variant("(au)", ([states & 0xFFFFFFFF, states >> 32],))
        if delay:
            GLib.timeout_add(delay, lambda: invocation.return_value(value) and False)
            return
    elif method == "GetInterfaces":
        value = GLib.Variant("(as)", (["org.a11y.atspi.Accessible", "org.a11y.atspi.Component"],))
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
