"""Drives an app's menus and message boxes through the accessibility tree
(AT-SPI), as a screen reader does: by role and name, never by pixels.

usage: accessibility.py PID menu
       accessibility.py PID choose TITLE... (opens each menu on the path, then activates the last item)
       accessibility.py PID boxes
       accessibility.py PID press BOX_TITLE BUTTON [INDEX]
Prints one JSON value; exit status 3 when the app is not (yet) on the bus.

The app is found by its process id. A GTK message box is an alert named
after its kind ("Question", "Information"): its window title is not in the
tree.
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

R = Atspi.Role
CONTAINERS = {R.FRAME, R.WINDOW, R.FILLER, R.PANEL, R.MENU_BAR, R.MENU, R.DIALOG, R.ALERT}
BOXES = {R.ALERT, R.DIALOG}
ITEMS = {R.MENU_ITEM: "item", R.CHECK_MENU_ITEM: "check", R.SEPARATOR: "separator", R.MENU: "menu"}


def children(node):
    try:
        return [c for c in (node.get_child_at_index(i) for i in range(node.get_child_count())) if c is not None]
    except GLib.Error:
        return []


def role(node):
    """The node's role; None for one that went away while it was read."""
    try:
        return node.get_role()
    except GLib.Error:
        return None


def apps_of(pid):
    """The app's entries on the bus: more than one for a moment after it
    ran a new executable in the same process."""
    found = []
    for app in children(Atspi.get_desktop(0)):
        try:
            if app.get_process_id() == pid:
                found.append(app)
        except GLib.Error:
            pass
    return found


def states(node):
    s = node.get_state_set()
    return {
        "checked": s.contains(Atspi.StateType.CHECKED),
        "enabled": s.contains(Atspi.StateType.SENSITIVE),
        "showing": s.contains(Atspi.StateType.SHOWING),
    }


def walk(node, want, depth=0):
    """Nodes below `node` whose role is in `want`, through containers only
    (never into a web view's document)."""
    found = []
    for child in children(node):
        r = role(child)
        if r in want:
            found.append(child)
        if r in CONTAINERS and depth < 12:
            found.extend(walk(child, want, depth + 1))
    return found


def menu_bar(apps):
    for app in apps:
        bars = walk(app, {R.MENU_BAR})
        if bars:
            return bars[0]
    return None


def describe_menu(node):
    entries = []
    for child in children(node):
        kind = ITEMS.get(role(child))
        if kind is None:
            continue
        entry = {"kind": kind, "name": child.get_name(), **states(child)}
        if kind == "menu":
            entry["items"] = describe_menu(child)
        entries.append(entry)
    return entries


def find_named(node, name):
    for child in children(node):
        if role(child) in ITEMS and child.get_name() == name:
            return child
    return None


def act(node):
    """Activates `node` by its click (press, activate) action."""
    action = node.get_action_iface()
    names = [action.get_action_name(i) for i in range(action.get_n_actions())]
    for wanted in ("click", "press", "activate"):
        if wanted in names:
            return action.do_action(names.index(wanted))
    return action.do_action(0)


def choose(apps, path):
    bar = menu_bar(apps)
    if bar is None:
        return {"ok": False, "error": "no menu bar"}
    node = bar
    for name in path:
        found = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            found = find_named(node, name)
            if found is not None:
                break
            time.sleep(0.1)
        if found is None:
            return {"ok": False, "error": "no item %r below %r" % (name, node.get_name())}
        act(found)
        node = found
    return {"ok": True}


def text_of(node):
    try:
        if node.get_text_iface() is not None:
            return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    except GLib.Error:
        pass
    return node.get_name()


def box_windows(apps):
    return [w for app in apps for w in children(app) if role(w) in BOXES]


def boxes(apps):
    found = []
    for window in box_windows(apps):
        try:
            # A message box also holds an empty label for a second text.
            texts = [t for t in (text_of(n) for n in walk(window, {R.LABEL})) if t]
            buttons = [n.get_name() for n in walk(window, {R.PUSH_BUTTON})]
            found.append({"role": window.get_role_name(), "title": window.get_name(), "texts": texts,
                          "buttons": buttons, "showing": states(window)["showing"]})
        except GLib.Error:
            continue  # closed while it was read
    return found


def press(apps, title, button, index):
    matching = [w for w in box_windows(apps) if w.get_name() == title]
    if len(matching) <= index:
        return {"ok": False, "error": "no box titled %r" % title}
    for node in walk(matching[index], {R.PUSH_BUTTON}):
        if node.get_name() == button:
            return {"ok": bool(act(node))}
    return {"ok": False, "error": "no button %r" % button}


def main():
    pid, command, args = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    apps = apps_of(pid)
    if not apps:
        print(json.dumps({"ok": False, "error": "the app is not on the accessibility bus"}))
        return 3
    if command == "menu":
        bar = menu_bar(apps)
        result = {"ok": bar is not None, "menus": describe_menu(bar) if bar is not None else []}
    elif command == "choose":
        result = choose(apps, args)
    elif command == "boxes":
        result = {"ok": True, "boxes": boxes(apps)}
    elif command == "press":
        result = press(apps, args[0], args[1], int(args[2]) if len(args) > 2 else 0)
    else:
        result = {"ok": False, "error": "unknown command " + command}
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
