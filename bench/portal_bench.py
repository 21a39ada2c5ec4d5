#!/usr/bin/python3
"""The floors the portal benchmark compares against, measured with python3-dbus on the same bus
(DBUS_SESSION_BUS_ADDRESS) and the same fake portal:
  keysym <seconds>   the mean NotifyKeyboardKeysym round trip over 2000 calls
  write <seconds>    the median of the fake's own PNG write of a 1920x1080 picture (to argv[2])
"""
import os
import statistics
import sys
import time

import dbus

sys.path.insert(0, os.path.dirname(sys.argv[1]))
from fake_portal import write_png  # noqa: E402

bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
rd = dbus.Interface(bus.get_object("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop"),
                    "org.freedesktop.portal.RemoteDesktop")
session = dbus.ObjectPath("/org/freedesktop/portal/desktop/session/bench/s")
n = 2000
start = time.perf_counter()
for i in range(n):
    rd.NotifyKeyboardKeysym(session, dbus.Dictionary({}, signature="sv"), dbus.Int32(0x61), dbus.UInt32(1 - i % 2))
print(f"keysym {(time.perf_counter() - start) / n:.9f}")

times = []
for _ in range(9):
    start = time.perf_counter()
    write_png(sys.argv[2], 1920, 1080)
    times.append(time.perf_counter() - start)
print(f"write {statistics.median(times):.9f}")
