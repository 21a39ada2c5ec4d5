#!/usr/bin/python3
"""A scripted stand-in for the XDG desktop portal on a private session bus.

Owns org.freedesktop.portal.Desktop at /org/freedesktop/portal/desktop with the RemoteDesktop,
ScreenCast and Screenshot interfaces as the published standard shapes them, and the version
property of each. Request objects live at the standard path made from the caller's unique name
and its handle_token; each Response goes out only after the method's reply, as the real frontend
does. Tests steer it through org.quellmark.test.FakePortal at /org/quellmark/test:

  Configure(s json)  replaces the script and clears the log
  Log() -> as        every portal call so far, one line each

Script keys (all optional):
  interfaces     list of the portal interfaces offered (default all three)
  codes          {method: response code} (0 success, 1 denied, 2 cancelled)
  hang           [method, ...]: never reply to these calls
  silent         [method, ...]: reply, but never send the Response
  fail           [[method, arg, ...], ...]: an error reply when the call's leading arguments
                 (after the session handle and options) equal these
  streams        [[node, width, height], ...] given by Start (default [[42, 1920, 1080]]);
                 a width of null leaves the size out
  restore_token  a token Start gives back
  uri            the uri Screenshot answers instead of a picture it writes
  shot           [width, height] of the picture Screenshot writes (default [64, 48])
  impostor_uri   before the real Response, another connection sends one with this uri
  any_session    input calls accept any session handle (for a client that made none)
"""
import json
import os
import sys
import tempfile

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
RD = "org.freedesktop.portal.RemoteDesktop"
SC = "org.freedesktop.portal.ScreenCast"
SS = "org.freedesktop.portal.Screenshot"
VERSIONS = {RD: 2, SC: 4, SS: 2}
REQUEST = "org.freedesktop.portal.Request"


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    return str(value)


def write_png(path, width, height):
    # A picture with a known corner so the test can tell it was this one.
    from PIL import Image
    img = Image.new("RGBA", (width, height), (10, 200, 30, 255))
    img.putpixel((0, 0), (255, 0, 0, 255))
    img.save(path, "PNG")


class Portal(dbus.service.Object):
    def __init__(self, bus, address, shot_dir):
        super().__init__(bus, PATH)
        self.bus = bus
        self.address = address
        self.shot_dir = shot_dir
        self.script = {}
        self.log = []
        self.sessions = set()
        self.shots = 0

    # --- requests ---
    def record(self, line):
        self.log.append(line)

    def request(self, method, sender, options, results, reply, error, extra_ok=None):
        opts = {str(k): (True if str(k) in ("handle_token", "session_handle_token") else plain(v)) for k, v in options.items()}
        self.record(f"{method} {json.dumps(opts, sort_keys=True)}")
        if method in self.script.get("hang", []):
            return
        token = str(options.get("handle_token", "t"))
        path = f"{PATH}/request/{sender[1:].replace('.', '_')}/{token}"
        reply(dbus.ObjectPath(path))
        if method in self.script.get("silent", []):
            return
        code = int(self.script.get("codes", {}).get(method, 0))
        body = results() if code == 0 else {}

        def send():
            if method == "Screenshot" and "impostor_uri" in self.script:
                other = dbus.bus.BusConnection(self.address)
                self.emit(other, path, sender, 0, {"uri": dbus.String(self.script["impostor_uri"])})
                other.flush()
                other.close()
            self.emit(self.bus, path, sender, code, body)
            return False
        GLib.idle_add(send)

    def emit(self, bus, path, sender, code, results):
        msg = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
        msg.set_destination(sender)
        msg.append(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"), signature="ua{sv}")
        bus.send_message(msg)

    def check_call(self, method, args, session, error):
        if method in self.script.get("hang", []):
            self.record(f"{method} {' '.join(str(plain(a)) for a in args)}")
            return False
        self.record(f"{method} {' '.join(str(plain(a)) for a in args)}")
        if not self.script.get("any_session") and str(session) not in self.sessions:
            error(dbus.DBusException("unknown session", name="org.freedesktop.DBus.Error.AccessDenied"))
            return False
        for rule in self.script.get("fail", []):
            if rule[0] == method and [plain(a) for a in args[: len(rule) - 1]] == rule[1:]:
                error(dbus.DBusException(f"{method} refused", name="org.freedesktop.DBus.Error.Failed"))
                return False
        return True

    # --- RemoteDesktop ---
    @dbus.service.method(RD, in_signature="a{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def CreateSession(self, options, sender, reply, error):
        handle = f"{PATH}/session/{sender[1:].replace('.', '_')}/{options.get('session_handle_token', 's')}"

        def results():
            self.sessions.add(handle)
            return {"session_handle": dbus.String(handle)}
        self.request("CreateSession", sender, options, results, reply, error)

    @dbus.service.method(RD, in_signature="oa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def SelectDevices(self, session, options, sender, reply, error):
        self.request("SelectDevices", sender, options, lambda: {}, reply, error)

    @dbus.service.method(RD, in_signature="osa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def Start(self, session, parent, options, sender, reply, error):
        def results():
            streams = []
            for node, w, h in self.script.get("streams", [[42, 1920, 1080]]):
                props = {} if w is None else {"size": dbus.Struct((dbus.Int32(w), dbus.Int32(h)), signature="ii")}
                streams.append(dbus.Struct((dbus.UInt32(node), dbus.Dictionary(props, signature="sv")), signature="ua{sv}"))
            out = {"devices": dbus.UInt32(3), "streams": dbus.Array(streams, signature="(ua{sv})")}
            if "restore_token" in self.script:
                out["restore_token"] = dbus.String(self.script["restore_token"])
            return out
        self.request("Start", sender, dict(options, parent=parent), results, reply, error)

    def notify(self, method, session, args, reply, error):
        if self.check_call(method, args, session, error):
            reply()

    @dbus.service.method(RD, in_signature="oa{sv}udd", async_callbacks=("reply", "error"))
    def NotifyPointerMotionAbsolute(self, session, options, stream, x, y, reply, error):
        self.notify("NotifyPointerMotionAbsolute", session, [stream, x, y], reply, error)

    @dbus.service.method(RD, in_signature="oa{sv}iu", async_callbacks=("reply", "error"))
    def NotifyPointerButton(self, session, options, button, state, reply, error):
        self.notify("NotifyPointerButton", session, [button, state], reply, error)

    @dbus.service.method(RD, in_signature="oa{sv}ui", async_callbacks=("reply", "error"))
    def NotifyPointerAxisDiscrete(self, session, options, axis, steps, reply, error):
        self.notify("NotifyPointerAxisDiscrete", session, [axis, steps], reply, error)

    @dbus.service.method(RD, in_signature="oa{sv}iu", async_callbacks=("reply", "error"))
    def NotifyKeyboardKeysym(self, session, options, keysym, state, reply, error):
        self.notify("NotifyKeyboardKeysym", session, [keysym, state], reply, error)

    # --- ScreenCast ---
    @dbus.service.method(SC, in_signature="oa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def SelectSources(self, session, options, sender, reply, error):
        self.request("SelectSources", sender, options, lambda: {}, reply, error)

    # --- Screenshot ---
    @dbus.service.method(SS, in_signature="sa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def Screenshot(self, parent, options, sender, reply, error):
        def results():
            if "uri" in self.script:
                return {"uri": dbus.String(self.script["uri"])}
            self.shots += 1
            path = os.path.join(self.shot_dir, f"Screenshot {self.shots}.png")
            w, h = self.script.get("shot", [64, 48])
            write_png(path, w, h)
            return {"uri": dbus.String("file://" + path.replace(" ", "%20"))}
        self.request("Screenshot", sender, dict(options, parent=parent), results, reply, error)

    # --- properties ---
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        offered = self.script.get("interfaces", [RD, SC, SS])
        if interface not in offered or name != "version":
            raise dbus.DBusException(f"no property {interface}.{name}", name="org.freedesktop.DBus.Error.UnknownProperty")
        return dbus.UInt32(VERSIONS[interface], variant_level=1)


class Control(dbus.service.Object):
    def __init__(self, bus, portal):
        super().__init__(bus, "/org/quellmark/test")
        self.portal = portal

    @dbus.service.method("org.quellmark.test.FakePortal", in_signature="s")
    def Configure(self, script):
        self.portal.script = json.loads(script)
        self.portal.log = []

    @dbus.service.method("org.quellmark.test.FakePortal", out_signature="as")
    def Log(self):
        return dbus.Array(self.portal.log, signature="s")


def main():
    DBusGMainLoop(set_as_default=True)
    address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    shot_dir = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp()
    bus = dbus.bus.BusConnection(address)
    portal = Portal(bus, address, shot_dir)
    Control(bus, portal)
    bus.request_name("org.freedesktop.portal.Desktop", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    bus.request_name("org.quellmark.test.FakePortal", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
