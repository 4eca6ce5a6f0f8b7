#!/usr/bin/python3
# A small window of another program that files can be dragged from, the way a desktop file manager
# offers them: text/uri-list over XDND. Usage: drag_source.py X Y URI... ; prints "ready" once shown.
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y, uris = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
win = Gtk.Window(title="kavrin-e2e-drag-source")
win.set_default_size(120, 80)
win.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="files"))
win.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
box.connect("drag-data-get", lambda _w, _ctx, data, _info, _time: data.set_uris(uris))
box.connect("drag-end", lambda *_: GLib.timeout_add(200, Gtk.main_quit))
win.connect("destroy", Gtk.main_quit)


def shown(*_):
    print("ready", flush=True)
    return False


win.connect("map-event", shown)
win.show_all()
Gtk.main()
