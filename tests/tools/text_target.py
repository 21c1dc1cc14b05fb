#!/usr/bin/python3
"""A small GTK text window that keystrokes and pastes are sent to in tests.

    text_target.py [--display D] [--terminal | --qt5 | --qt6] OUTPUT READY

Shows one multi-line text view, takes the keyboard focus, writes READY once it
has it, and rewrites OUTPUT (whole, through a rename) with the buffer's text
after every change.

With --terminal it shows a VTE terminal instead, whose shell passes every byte
it receives (raw mode, no echo) on to OUTPUT; READY is written once the terminal
has the focus and its shell is reading.

With --qt5 it shows a Qt 5 QPlainTextEdit instead (PyQt5), which keeps its own
keyboard state from the X server's XKB events rather than from each key event;
with --qt6 the same in Qt 6 (PyQt6).
"""
import os
import sys


def write_whole(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def terminal_view(output, reading):
    import gi

    gi.require_version("Vte", "2.91")
    from gi.repository import GLib, Vte

    view = Vte.Terminal()
    # The shell says it reads by creating `reading`, then hands the terminal to cat.
    script = 'stty raw -echo; exec > "$1"; : > "$2"; exec cat'
    view.spawn_async(Vte.PtyFlags.DEFAULT, None, ["/bin/sh", "-c", script, "sh", output, reading],
                     None, GLib.SpawnFlags.DEFAULT, None, None, -1, None, None, None)
    return view


def qt_main(args, output, ready, version):
    if version == 6:
        from PyQt6.QtCore import QTimer
        from PyQt6.QtWidgets import QApplication, QPlainTextEdit
    else:
        from PyQt5.QtCore import QTimer
        from PyQt5.QtWidgets import QApplication, QPlainTextEdit

    qt_args = [sys.argv[0]]
    if "--display" in args:
        qt_args += ["-display", args[args.index("--display") + 1]]
    app = QApplication(qt_args)
    view = QPlainTextEdit()
    view.setWindowTitle("tessaroune text target")
    view.resize(900, 500)
    write_whole(output, "")
    view.textChanged.connect(lambda: write_whole(output, view.toPlainText()))
    view.show()

    def take_focus():
        # No window manager here: Qt then asks the X server for the focus itself.
        view.activateWindow()
        view.setFocus()
        if view.isActiveWindow() and view.hasFocus():
            write_whole(ready, "ready")
            timer.stop()

    timer = QTimer()
    timer.timeout.connect(take_focus)
    timer.start(50)
    app.exec()


def main():
    args = sys.argv[1:]
    terminal = "--terminal" in args
    qt = 6 if "--qt6" in args else 5 if "--qt5" in args else 0
    args = [a for a in args if a not in ("--terminal", "--qt5", "--qt6")]
    output, ready = args[-2], args[-1]
    if qt:
        qt_main(args, output, ready, qt)
        return

    import gi

    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, GLib, Gtk

    window = Gtk.Window(title="tessaroune text target")
    window.set_default_size(900, 500)
    window.connect("destroy", Gtk.main_quit)
    reading = ready + ".reading"
    if terminal:
        view = terminal_view(output, reading)
    else:
        view = Gtk.TextView()
        buffer = view.get_buffer()
        write_whole(output, "")

        def changed(buf):
            start, end = buf.get_bounds()
            write_whole(output, buf.get_text(start, end, True))

        buffer.connect("changed", changed)
    window.add(view)

    def focus_in(*_):
        if terminal and not os.path.exists(reading):
            return False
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
        return not os.path.exists(ready)

    window.connect("focus-in-event", focus_in)
    window.show_all()
    GLib.timeout_add(50, take_focus)
    Gtk.main()


if __name__ == "__main__":
    main()
