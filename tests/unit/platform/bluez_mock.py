#!/usr/bin/python3
"""Drives python3-dbusmock's bluez5 template on the system bus that
DBUS_SYSTEM_BUS_ADDRESS names, for the Bluetooth tests.

usage: bluez_mock.py STEPS_JSON

STEPS_JSON is a list of steps, each a list:
  ["wait"]                              until org.bluez is on the bus (10 s at most)
  ["adapter", NAME, ALIAS]              an adapter such as "hci0"
  ["device", ADAPTER, ADDRESS, ALIAS]   a device as the template makes it
  ["object", PATH, INTERFACE, PROPS]    an object of our own (a device without Name, say)
  ["set", PATH, INTERFACE, PROPS]       new values for properties the object has
  ["add", PATH, INTERFACE, PROPS]       properties it does not have yet (Battery1, say)
  ["activate"]                          a call to org.bluez that may start it, whose
                                        answer does not matter
PROPS maps a property name to [TYPE, VALUE], TYPE one of s o u q y b.
Exits 1 with the D-Bus error when a step fails.
"""
import json
import sys
import time

import dbus

MOCK = "org.freedesktop.DBus.Mock"
BLUEZ_MOCK = "org.bluez.Mock"


def typed(props):
    make = {
        "s": dbus.String,
        "o": dbus.ObjectPath,
        "u": dbus.UInt32,
        "q": dbus.UInt16,
        "y": dbus.Byte,
        "b": dbus.Boolean,
    }
    return dbus.Dictionary({name: make[kind](value, variant_level=1) for name, (kind, value) in props.items()},
                           signature="sv")


def main():
    bus = dbus.SystemBus()
    for step in json.loads(sys.argv[1]):
        kind, args = step[0], step[1:]
        if kind == "wait":
            give_up = time.monotonic() + 10
            while not bus.name_has_owner("org.bluez"):
                if time.monotonic() > give_up:
                    sys.exit("org.bluez did not appear on the bus")
                time.sleep(0.02)
        elif kind == "adapter":
            bus.get_object("org.bluez", "/").AddAdapter(args[0], args[1], dbus_interface=BLUEZ_MOCK)
        elif kind == "device":
            bus.get_object("org.bluez", "/").AddDevice(args[0], args[1], args[2], dbus_interface=BLUEZ_MOCK)
        elif kind == "object":
            bus.get_object("org.bluez", "/").AddObject(args[0], args[1], typed(args[2]),
                                                       dbus.Array([], signature="(ssss)"), dbus_interface=MOCK)
        elif kind == "set":
            bus.get_object("org.bluez", args[0]).UpdateProperties(args[1], typed(args[2]), dbus_interface=MOCK)
        elif kind == "add":
            bus.get_object("org.bluez", args[0]).AddProperties(args[1], typed(args[2]), dbus_interface=MOCK)
        elif kind == "activate":
            try:
                bus.call_blocking("org.bluez", "/", "org.freedesktop.DBus.Peer", "Ping", "", [], timeout=5)
            except dbus.exceptions.DBusException:
                pass
        else:
            sys.exit(f"unknown step {kind}")


if __name__ == "__main__":
    try:
        main()
    except dbus.exceptions.DBusException as e:
        sys.exit(f"{e.get_dbus_name()}: {e.get_dbus_message()}")
