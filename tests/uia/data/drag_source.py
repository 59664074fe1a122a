#!/usr/bin/env python3
"""A small GTK drag source for the drop tests: a window at (x, y) whose whole
area drags the URIs given on the command line as text/uri-list. It quits when
the drag ends, or after 20 seconds."""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y = int(sys.argv[1]), int(sys.argv[2])
uris = sys.argv[3:]

window = Gtk.Window(title="drag source")
window.set_default_size(150, 150)
window.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()


def data_get(widget, context, data, info, time):
    data.set_uris(uris)


box.connect("drag-data-get", data_get)
box.connect("drag-end", lambda *args: GLib.timeout_add(200, Gtk.main_quit))
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *args: print("ready", flush=True))
GLib.timeout_add_seconds(20, Gtk.main_quit)
window.show_all()
Gtk.main()
