"""Drives an app's menus and message boxes through the accessibility tree
(AT-SPI), as a screen reader does: by role and name, never by pixels.

usage: accessibility.py PID menu
       accessibility.py PID choose TITLE... (opens each menu on the path, then activates the last item)
       accessibility.py PID boxes
       accessibility.py PID press BOX_TITLE BUTTON [INDEX]
Prints one JSON value; exit status 3 when the app is not (yet) on the bus.
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

R = Atspi.Role
CONTAINERS = {R.FRAME, R.WINDOW, R.FILLER, R.PANEL, R.MENU_BAR, R.MENU, R.DIALOG, R.ALERT}
WINDOWS = {R.FRAME, R.WINDOW, R.DIALOG, R.ALERT}
ITEMS = {R.MENU_ITEM: "item", R.CHECK_MENU_ITEM: "check", R.SEPARATOR: "separator", R.MENU: "menu"}


def children(node):
    try:
        return [node.get_child_at_index(i) for i in range(node.get_child_count())]
    except Exception:
        return []


def app_of(pid):
    desktop = Atspi.get_desktop(0)
    for app in children(desktop):
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            pass
    return None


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
        if child is None:
            continue
        role = child.get_role()
        if role in want:
            found.append(child)
        if role in CONTAINERS and depth < 12:
            found.extend(walk(child, want, depth + 1))
    return found


def menu_bar(app):
    bars = walk(app, {R.MENU_BAR})
    return bars[0] if bars else None


def describe_menu(node):
    entries = []
    for child in children(node):
        kind = ITEMS.get(child.get_role())
        if kind is None:
            continue
        entry = {"kind": kind, "name": child.get_name(), **states(child)}
        if kind == "menu":
            entry["items"] = describe_menu(child)
        entries.append(entry)
    return entries


def find_named(node, name):
    for child in children(node):
        if child is not None and child.get_role() in ITEMS and child.get_name() == name:
            return child
    return None


def act(node):
    Atspi.Action.do_action(node, 0)


def choose(app, path):
    bar = menu_bar(app)
    if bar is None:
        return {"ok": False, "error": "no menu bar"}
    node = bar
    for i, name in enumerate(path):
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
        t = node.get_text_iface()
        if t is not None:
            return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    except Exception:
        pass
    return node.get_name()


def boxes(app):
    found = []
    for window in children(app):
        if window is None or window.get_role() not in {R.ALERT, R.DIALOG}:
            continue
        labels = [text_of(n) for n in walk(window, {R.LABEL})]
        buttons = [n.get_name() for n in walk(window, {R.PUSH_BUTTON})]
        found.append({"role": window.get_role_name(), "title": window.get_name(), "texts": labels,
                      "buttons": buttons, "showing": states(window)["showing"]})
    return found


def press(app, title, button, index):
    matching = [w for w in children(app) if w is not None and w.get_role() in {R.ALERT, R.DIALOG}
                and w.get_name() == title]
    if len(matching) <= index:
        return {"ok": False, "error": "no box titled %r" % title}
    for node in walk(matching[index], {R.PUSH_BUTTON}):
        if node.get_name() == button:
            act(node)
            return {"ok": True}
    return {"ok": False, "error": "no button %r" % button}


def main():
    pid, command, args = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    app = app_of(pid)
    if app is None:
        print(json.dumps({"ok": False, "error": "the app is not on the accessibility bus"}))
        return 3
    if command == "menu":
        bar = menu_bar(app)
        result = {"ok": bar is not None, "menus": describe_menu(bar) if bar is not None else []}
    elif command == "choose":
        result = choose(app, args)
    elif command == "boxes":
        result = {"ok": True, "boxes": boxes(app)}
    elif command == "press":
        result = press(app, args[0], args[1], int(args[2]) if len(args) > 2 else 0)
    else:
        result = {"ok": False, "error": "unknown command " + command}
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
