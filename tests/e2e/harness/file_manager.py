#!/usr/bin/python3
"""A file manager for the end-to-end tests: owns org.freedesktop.FileManager1
on the session bus and records each call, one JSON line per call, in the file
named by its argument. Prints "ready" once it owns the name."""
import json
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"
METHODS = ("ShowFolders", "ShowItems", "ShowItemProperties")
XML = "<node><interface name='%s'>%s</interface></node>" % (NAME, "".join(
    "<method name='%s'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>" % m for m in METHODS))

record_path = sys.argv[1]
interface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
loop = GLib.MainLoop()


def on_call(connection, sender, path, iface, method, parameters, invocation):
    uris, startup_id = parameters.unpack()
    with open(record_path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"t": time.time(), "method": method, "uris": uris, "startup_id": startup_id}) + "\n")
    invocation.return_value(None)


def on_bus(connection, name):
    connection.register_object(PATH, interface, on_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


def on_lost(connection, name):
    print("lost", flush=True)
    loop.quit()


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, on_bus, on_name, on_lost)
loop.run()
