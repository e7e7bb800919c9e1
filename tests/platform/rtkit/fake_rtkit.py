#!/usr/bin/python3
"""A fake RealtimeKit (org.freedesktop.RealtimeKit1) for the tests, on the bus of
DBUS_SYSTEM_BUS_ADDRESS.

It answers as rtkit does: the properties MaxRealtimePriority (20), MinNiceLevel (-15) and
RTTimeUSecMax (200000); MakeThreadRealtimeWithPID(pid, tid, priority) refuses a priority above
the maximum and a process whose RLIMIT_RTTIME is unset or above RTTimeUSecMax, and otherwise makes
the thread SCHED_RR (reset on fork) at that priority, which needs the right to (root);
MakeThreadHighPriorityWithPID(pid, tid, nice) refuses a nice value below MinNiceLevel and
otherwise gives the thread that nice value (root too). Every request is recorded; the test reads them and can make the service refuse everything through the
interface org.vortell.test.FakeRealtimeKit.
"""

import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.RealtimeKit1"
PATH = "/org/freedesktop/RealtimeKit1"
TEST = "org.vortell.test.FakeRealtimeKit"
MAX_PRIORITY = 20
MIN_NICE = -15
RTTIME_MAX = 200000


def rttime_limit(pid):
    """The process's RLIMIT_RTTIME (soft, hard) in µs, None for unlimited."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max realtime timeout"):
                parts = line.split()
                soft, hard = parts[3], parts[4]
                return (None if soft == "unlimited" else int(soft), None if hard == "unlimited" else int(hard))
    return (None, None)


class Fake(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.calls = []
        self.raised = []
        self.refuse = False

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        values = {"MaxRealtimePriority": dbus.Int32(MAX_PRIORITY), "MinNiceLevel": dbus.Int32(MIN_NICE),
                  "RTTimeUSecMax": dbus.Int64(RTTIME_MAX)}
        if interface != NAME or prop not in values:
            raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")
        return values[prop]

    @dbus.service.method(NAME, in_signature="ttu", out_signature="")
    def MakeThreadRealtimeWithPID(self, pid, tid, priority):
        self.calls.append((int(pid), int(tid), int(priority)))
        if self.refuse:
            raise dbus.exceptions.DBusException("refused by the test", name="org.freedesktop.DBus.Error.AccessDenied")
        if priority > MAX_PRIORITY:
            raise dbus.exceptions.DBusException("priority too high", name="org.freedesktop.DBus.Error.AccessDenied")
        soft, hard = rttime_limit(pid)
        if soft is None or hard is None or soft > RTTIME_MAX or hard > RTTIME_MAX:
            raise dbus.exceptions.DBusException("RLIMIT_RTTIME not set", name="org.freedesktop.DBus.Error.AccessDenied")
        if not os.path.isdir(f"/proc/{pid}/task/{tid}"):
            raise dbus.exceptions.DBusException("no such thread", name="org.freedesktop.DBus.Error.InvalidArgs")
        try:
            os.sched_setscheduler(tid, os.SCHED_RR | os.SCHED_RESET_ON_FORK, os.sched_param(priority))
        except OSError as e:
            raise dbus.exceptions.DBusException(str(e), name="org.freedesktop.DBus.Error.AccessDenied")

    @dbus.service.method(NAME, in_signature="tti", out_signature="")
    def MakeThreadHighPriorityWithPID(self, pid, tid, nice):
        self.raised.append((int(pid), int(tid), int(nice)))
        if self.refuse:
            raise dbus.exceptions.DBusException("refused by the test", name="org.freedesktop.DBus.Error.AccessDenied")
        if nice < MIN_NICE:
            raise dbus.exceptions.DBusException("nice level too low", name="org.freedesktop.DBus.Error.AccessDenied")
        if not os.path.isdir(f"/proc/{pid}/task/{tid}"):
            raise dbus.exceptions.DBusException("no such thread", name="org.freedesktop.DBus.Error.InvalidArgs")
        try:
            os.setpriority(os.PRIO_PROCESS, tid, nice)
        except OSError as e:
            raise dbus.exceptions.DBusException(str(e), name="org.freedesktop.DBus.Error.AccessDenied")

    @dbus.service.method(TEST, in_signature="", out_signature="a(tti)")
    def Raised(self):
        return dbus.Array([dbus.Struct((dbus.UInt64(p), dbus.UInt64(t), dbus.Int32(n))) for p, t, n in self.raised],
                          signature="(tti)")

    @dbus.service.method(TEST, in_signature="b", out_signature="")
    def SetRefuse(self, refuse):
        self.refuse = bool(refuse)

    @dbus.service.method(TEST, in_signature="", out_signature="a(ttu)")
    def Calls(self):
        return dbus.Array([dbus.Struct((dbus.UInt64(p), dbus.UInt64(t), dbus.UInt32(r))) for p, t, r in self.calls],
                          signature="(ttu)")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    fake = Fake(bus)
    name = dbus.service.BusName(NAME, bus)  # owned from here on: the test may start
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
