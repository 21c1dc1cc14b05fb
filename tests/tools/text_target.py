#!/usr/bin/python3
"""A small GTK text window that keystrokes and pastes are sent to in tests.

    text_target.py OUTPUT READY

Shows one multi-line text view, takes the keyboard focus, writes READY once it
has it, and rewrites OUTPUT (whole, through a rename) with the buffer's text
after every change.
"""
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def write_whole(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    output, ready = sys.argv[1], sys.argv[2]
    window = Gtk.Window(title="tessaroune text target")
    window.set_default_size(900, 500)
    window.connect("destroy", Gtk.main_quit)
    view = Gtk.TextView()
    window.add(view)
    buffer = view.get_buffer()
    write_whole(output, "")

    def changed(buf):
        start, end = buf.get_bounds()
        write_whole(output, buf.get_text(start, end, True))

    buffer.connect("changed", changed)

    def focus_in(*_):
        if view.has_focus() and not os.path.exists(ready):
            write_whole(ready, "ready")
        return False

    def take_focus():
        # No window manager here: ask the X server for the focus ourselves.
        gdk_window = window.get_window()
        if gdk_window is not None:
            gdk_window.focus(Gdk.CURRENT_TIME)
        view.grab_focus()
        if window.is_active() and view.has_focus():
            focus_in()
            return False
        return True

    window.connect("focus-in-event", focus_in)
    window.show_all()
    GLib.timeout_add(50, take_focus)
    Gtk.main()


if __name__ == "__main__":
    main()
