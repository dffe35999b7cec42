#!/usr/bin/python3
"""Finds a dialog of an application through the accessibility tree (AT-SPI)
and reads or answers it, as assistive technology would.

  atspi_dialog.py show  --app NAME [--timeout S]
      waits for a dialog and prints {"name", "texts", "buttons"} as JSON
  atspi_dialog.py press --app NAME --button LABEL [--timeout S]
      waits for a dialog with that button and activates the button
  atspi_dialog.py list  --app NAME
      prints every dialog of the application now, as "show" does

NAME is the application's name on the accessibility bus (its program name).
A GTK message box is an alert named after its kind ("Information"); its
window title is not in the tree.

Exit status 1 when the dialog (or the button) is not found in time.
"""
import argparse
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

DIALOG_ROLES = {Atspi.Role.DIALOG, Atspi.Role.ALERT, Atspi.Role.FRAME}


def children(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield child


def walk(node, depth=0):
    yield node
    if depth < 30:
        for child in children(node):
            yield from walk(child, depth + 1)


def applications(name):
    desktop = Atspi.get_desktop(0)
    for app in children(desktop):
        try:
            if app.get_name() == name:
                yield app
        except gi.repository.GLib.Error:
            continue


def dialogs(app_name):
    for app in applications(app_name):
        for window in children(app):
            try:
                if window.get_role() in DIALOG_ROLES:
                    yield window
            except gi.repository.GLib.Error:
                continue


def find_dialog(app_name, button, timeout):
    end = time.time() + timeout
    while True:
        for dialog in dialogs(app_name):
            try:
                if dialog.get_role() == Atspi.Role.FRAME:
                    continue
                if button is None or button in describe(dialog)["buttons"]:
                    return dialog
            except gi.repository.GLib.Error:
                continue
        if time.time() > end:
            return None
        time.sleep(0.2)


def describe(dialog):
    texts, buttons = [], []
    for node in walk(dialog):
        role = node.get_role()
        if role == Atspi.Role.PUSH_BUTTON:
            buttons.append(node.get_name())
        elif role == Atspi.Role.LABEL and node.get_name():
            texts.append(node.get_name())
    return {"name": dialog.get_name(), "texts": texts, "buttons": buttons}


def press(dialog, label):
    for node in walk(dialog):
        if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == label:
            action = node.get_action_iface()
            for i in range(action.get_n_actions()):
                if action.get_action_name(i) in ("click", "press", "activate"):
                    return action.do_action(i)
            return action.do_action(0)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["show", "press", "list"])
    parser.add_argument("--app", required=True)
    parser.add_argument("--button")
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args()
    if args.command == "list":
        print(json.dumps([describe(d) for d in dialogs(args.app) if d.get_role() != Atspi.Role.FRAME]))
        return 0
    dialog = find_dialog(args.app, args.button, args.timeout)
    if dialog is None:
        return 1
    if args.command == "show":
        print(json.dumps(describe(dialog)))
        return 0
    return 0 if press(dialog, args.button) else 1


if __name__ == "__main__":
    sys.exit(main())
