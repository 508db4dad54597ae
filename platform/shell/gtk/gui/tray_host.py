#!/usr/bin/python3
"""A stand-in status-notifier host on the test's private session bus, for the tray test.

It runs a fake org.kde.StatusNotifierWatcher (python-dbusmock) and a dbus-monitor of the launcher-count
signal, then answers one JSON line per command read from standard input:
  item <pid>        the tray item the process <pid> registered: {"label", "title", "id", "menu": [labels]}
  click <label>     a dbusmenu click on the item's menu entry <label>: {"clicked": id}
  launcher          the last launcher-count signal: {"uri", "count", "visible"} or {}
Every wait is bounded (30 s); a failure answers {"error": text}.
"""
import json
import os
import re
import subprocess
import sys
import time

import dbus

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
MOCK = "org.freedesktop.DBus.Mock"


def bounded(check, what, seconds=30.0):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.05)


def start(workdir):
    bus = dbus.SessionBus()
    daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
    watcher = subprocess.Popen(
        [sys.executable, "-m", "dbusmock", "--session", WATCHER, "/StatusNotifierWatcher", WATCHER],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(workdir, "watcher.log"), "w"))
    bounded(lambda: bus.name_has_owner(WATCHER), "the watcher's name")
    mock = dbus.Interface(bus.get_object(WATCHER, "/StatusNotifierWatcher"), MOCK)
    mock.AddMethod(WATCHER, "RegisterStatusNotifierItem", "s", "", "")
    mock.AddMethod(WATCHER, "RegisterStatusNotifierHost", "s", "", "")
    mock.AddProperties(WATCHER, {
        "IsStatusNotifierHostRegistered": dbus.Boolean(True),
        "ProtocolVersion": dbus.Int32(0),
        "RegisteredStatusNotifierItems": dbus.Array([], signature="s"),
    })
    monitor_log = open(os.path.join(workdir, "launcher.log"), "w")
    monitor = subprocess.Popen(
        ["dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
        stdout=monitor_log, stderr=subprocess.DEVNULL)
    return bus, daemon, mock, [watcher, monitor]


def registered_item(bus, daemon, mock, pid):
    """The (bus name, path) of the item the process `pid` registered with the watcher."""
    def find():
        calls = [c for c in mock.GetCalls() if c[1] == "RegisterStatusNotifierItem"]
        if not calls:
            return None
        for name in bus.list_names():
            if not name.startswith(":"):
                continue
            try:
                if int(daemon.GetConnectionUnixProcessID(name)) != pid:
                    continue
            except dbus.DBusException:
                continue
            for call in calls:
                service = str(call[2][0])
                path = service if service.startswith("/") else "/StatusNotifierItem"
                try:
                    bus.get_object(name, path).Get(ITEM, "Id", dbus_interface=dbus.PROPERTIES_IFACE)
                    return name, path
                except dbus.DBusException:
                    continue
        return None
    return bounded(find, "the tray item's registration")


def menu_entries(bus, name, menu_path):
    menu = dbus.Interface(bus.get_object(name, menu_path), MENU)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    entries = []
    for child in layout[2]:
        props = child[1]
        if "label" in props:
            entries.append((int(child[0]), str(props["label"])))
    return menu, entries


def item_state(bus, daemon, mock, pid):
    name, path = registered_item(bus, daemon, mock, pid)
    props = dbus.Interface(bus.get_object(name, path), dbus.PROPERTIES_IFACE)
    everything = props.GetAll(ITEM)
    menu_path = str(everything["Menu"])
    _, entries = menu_entries(bus, name, menu_path)
    return {
        "id": str(everything.get("Id", "")),
        "title": str(everything.get("Title", "")),
        "label": str(everything.get("XAyatanaLabel", "")),
        "menu": [label for _, label in entries],
    }


def click(bus, daemon, mock, pid, label):
    name, path = registered_item(bus, daemon, mock, pid)
    props = dbus.Interface(bus.get_object(name, path), dbus.PROPERTIES_IFACE)
    menu, entries = menu_entries(bus, name, str(props.Get(ITEM, "Menu")))
    for entry_id, entry_label in entries:
        if entry_label == label:
            menu.Event(dbus.Int32(entry_id), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
            return {"clicked": entry_id}
    raise RuntimeError("no menu entry " + label)


def last_launcher(workdir):
    with open(os.path.join(workdir, "launcher.log")) as log:
        text = log.read()
    signals = text.split("member=Update")
    if len(signals) < 2:
        return {}
    last = signals[-1]
    uri = re.search(r'string "(application://[^"]*)"', last)
    count = re.search(r'string "count"\s+variant\s+int64 (-?\d+)', last)
    visible = re.search(r'string "count-visible"\s+variant\s+boolean (true|false)', last)
    return {
        "uri": uri.group(1) if uri else None,
        "count": int(count.group(1)) if count else None,
        "visible": visible.group(1) == "true" if visible else None,
    }


def main():
    workdir = sys.argv[1]
    pid = None
    bus, daemon, mock, children = start(workdir)
    print(json.dumps({"ready": True}), flush=True)
    try:
        for line in sys.stdin:
            words = line.strip().split(" ", 1)
            try:
                if words[0] == "item":
                    pid = int(words[1])
                    answer = item_state(bus, daemon, mock, pid)
                elif words[0] == "click":
                    answer = click(bus, daemon, mock, pid, words[1])
                elif words[0] == "launcher":
                    answer = last_launcher(workdir)
                else:
                    answer = {"error": "unknown command " + words[0]}
            except (RuntimeError, dbus.DBusException, ValueError, IndexError, TypeError) as error:
                answer = {"error": str(error)}
            print(json.dumps(answer, ensure_ascii=False), flush=True)
    finally:
        for child in children:
            child.terminate()
            child.wait(timeout=10)


if __name__ == "__main__":
    main()
