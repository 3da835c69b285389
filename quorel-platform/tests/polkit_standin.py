#!/usr/bin/python3
# A stand-in for polkit and logind on a private bus, for the quick-unlock tests. The test sets
# how polkit answers and what session the caller is in through org.quorel.Test.Control, and
# reads how many checks were asked. Prints "ready" once every name is owned.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

AUTHORITY = "org.freedesktop.PolicyKit1.Authority"
SESSION_PATH = "/org/freedesktop/login1/session/_31"

state = {
    "polkit": "yes",  # yes, challenge, dismissed, denied, unregistered, hang
    "session": ("31", True, False),  # id, active, remote
    "calls": 0,
    "interactive": 0,
    "action": "",
    "subject": "",
}
pending = []  # hung calls: never answered, kept so they are not dropped


class Authority(dbus.service.Object):
    @dbus.service.method(AUTHORITY, in_signature="(sa{sv})sa{ss}us", out_signature="(bba{ss})",
                         async_callbacks=("reply", "error"), sender_keyword="sender")
    def CheckAuthorization(self, subject, action, details, flags, cancel_id, reply, error, sender=None):
        state["calls"] += 1
        state["interactive"] += 1 if flags & 1 else 0
        state["action"] = str(action)
        name = str(subject[1].get("name", ""))
        state["subject"] = str(subject[0]) + ":" + ("the caller" if name == sender else name)
        mode = state["polkit"]
        if mode == "dismissed" and not flags & 1:
            mode = "challenge"  # only a dialog can be dismissed; without one polkit asks for it
        none = dbus.Dictionary({}, signature="ss")
        if mode == "yes":
            reply((True, False, none))
        elif mode == "challenge":
            reply((False, True, none))
        elif mode == "dismissed":
            reply((False, False, dbus.Dictionary({"polkit.dismissed": "true"}, signature="ss")))
        elif mode == "denied":
            reply((False, False, none))
        elif mode == "unregistered":
            error(dbus.exceptions.DBusException("Action %s is not registered" % action,
                                                name="org.freedesktop.PolicyKit1.Error.Failed"))
        else:
            pending.append((reply, error))

    @dbus.service.method(AUTHORITY, in_signature="s", out_signature="")
    def CancelCheckAuthorization(self, cancel_id):
        pass


class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        return dbus.ObjectPath(SESSION_PATH)


class Session(dbus.service.Object):
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        sid, active, remote = state["session"]
        return {"Id": dbus.String(sid), "Active": dbus.Boolean(active), "Remote": dbus.Boolean(remote)}


class Control(dbus.service.Object):
    @dbus.service.method("org.quorel.Test.Control", in_signature="s", out_signature="")
    def SetPolkit(self, mode):
        state["polkit"] = str(mode)

    @dbus.service.method("org.quorel.Test.Control", in_signature="sbb", out_signature="")
    def SetSession(self, sid, active, remote):
        state["session"] = (str(sid), bool(active), bool(remote))

    @dbus.service.method("org.quorel.Test.Control", in_signature="", out_signature="uuss")
    def Calls(self):
        return (state["calls"], state["interactive"], state["action"], state["subject"])


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    names = [dbus.service.BusName(n, bus) for n in
             ("org.freedesktop.PolicyKit1", "org.freedesktop.login1", "org.quorel.Test")]
    objects = [Authority(bus, "/org/freedesktop/PolicyKit1/Authority"), Manager(bus, "/org/freedesktop/login1"),
               Session(bus, SESSION_PATH), Control(bus, "/org/quorel/Test")]
    print("ready", flush=True)
    GLib.MainLoop().run()
    del names, objects


main()
