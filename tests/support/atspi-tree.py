#!/usr/bin/python3
# Reads a program's accessible objects through AT-SPI, as a screen reader
# does, and prints them as JSON for the test that called it.
#
#   atspi-tree.py tree PID    every object of every window of process PID
#   atspi-tree.py focus PID   the one object that has the keyboard focus
#   atspi-tree.py events PID SECONDS
#                             the name and text changes that process PID
#                             announces within SECONDS: "type", "role" and
#                             "name" of each, after "listening" on standard
#                             error once the listener is registered
#
# Each object: "path" (child indexes from the application, "0.3.1"), "role",
# "name", "description", "states" (AT-SPI state names), "labelledBy" and
# "labelFor" (paths of the related objects) and "extents" (x, y, width,
# height on the screen). Exit code 2 when the process has no accessible
# application on the bus.
#
# Debian's interpreter on purpose: the AT-SPI bindings (python3-pyatspi,
# gir1.2-atspi-2.0) are installed for it.

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find_application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:  # an application that went away meanwhile
            continue
    return None


def path_of(obj, app):
    parts = []
    while obj is not None and obj != app:
        parts.append(obj.get_index_in_parent())
        obj = obj.get_parent()
    return ".".join(str(p) for p in reversed(parts))


def describe(obj, app, path):
    states = obj.get_state_set()
    names = sorted(s.value_nick for s in states.get_states())
    labelled_by, label_for = [], []
    for relation in obj.get_relation_set():
        kind = relation.get_relation_type()
        targets = [path_of(relation.get_target(i), app) for i in range(relation.get_n_targets())]
        if kind == Atspi.RelationType.LABELLED_BY:
            labelled_by += targets
        elif kind == Atspi.RelationType.LABEL_FOR:
            label_for += targets
    try:
        r = obj.get_extents(Atspi.CoordType.SCREEN)
        extents = [r.x, r.y, r.width, r.height]
    except Exception:
        extents = None
    return {
        "path": path,
        "role": obj.get_role_name(),
        "name": obj.get_name() or "",
        "description": obj.get_description() or "",
        "states": names,
        "labelledBy": labelled_by,
        "labelFor": label_for,
        "extents": extents,
    }


def walk(obj, app, path, out):
    out.append(describe(obj, app, path))
    for i in range(obj.get_child_count()):
        child = obj.get_child_at_index(i)
        if child is not None:
            walk(child, app, (path + "." if path else "") + str(i), out)


def listen(pid, seconds):
    from gi.repository import GLib

    events = []

    def on_event(event):
        try:
            source = event.source
            if source is None or source.get_process_id() != pid:
                return
            events.append({"type": event.type, "role": source.get_role_name(),
                           "name": source.get_name() or ""})
        except Exception:  # an object that went away meanwhile
            pass

    listener = Atspi.EventListener.new(on_event)
    for kind in ("object:property-change:accessible-name", "object:text-changed"):
        listener.register(kind)
    print("listening", file=sys.stderr, flush=True)
    GLib.timeout_add(int(seconds * 1000), lambda: Atspi.event_quit() or False)
    Atspi.event_main()
    json.dump(events, sys.stdout, ensure_ascii=False)
    print()
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "events":
        return listen(int(sys.argv[2]), float(sys.argv[3]))
    if len(sys.argv) != 3 or sys.argv[1] not in ("tree", "focus"):
        print(__doc__, file=sys.stderr)
        return 64
    pid = int(sys.argv[2])
    app = find_application(pid)
    if app is None:
        print("no accessible application for process %d" % pid, file=sys.stderr)
        return 2
    nodes = []
    for i in range(app.get_child_count()):
        window = app.get_child_at_index(i)
        if window is not None:
            walk(window, app, str(i), nodes)
    if sys.argv[1] == "focus":
        nodes = [n for n in nodes if "focused" in n["states"]]
    json.dump(nodes, sys.stdout, ensure_ascii=False)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
