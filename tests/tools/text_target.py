#!/usr/bin/python3
"""A small GTK text window that keystrokes and pastes are sent to in tests.

    text_target.py [--display D] [--terminal | --qt5 | --qt6 | --firefox] OUTPUT READY

Shows one multi-line text view, takes the keyboard focus, writes READY once it
has it, and rewrites OUTPUT (whole, through a rename) with the buffer's text
after every change.

With --terminal it shows a VTE terminal instead, whose shell passes every byte
it receives (raw mode, no echo) on to OUTPUT; READY is written once the terminal
has the focus and its shell is reading.

With --qt5 it shows a Qt 5 QPlainTextEdit instead (PyQt5), which keeps its own
keyboard state from the X server's XKB events rather than from each key event;
with --qt6 the same in Qt 6 (PyQt6).

With --firefox it runs Firefox ESR, with a fresh profile beside OUTPUT and no
network but 127.0.0.1, on a page with one text area: the page hands its text
to a server of this program on 127.0.0.1, which rewrites OUTPUT; READY is
written once the text area has the focus. Its menu bar opens on a lone Alt
tap, as Firefox's does for its users.
"""
import os
import signal
import sys
import time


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


FIREFOX_PAGE = """<!doctype html>
<meta charset="utf-8"><title>tessaroune text target</title>
<textarea id="t" style="width: 95vw; height: 90vh"></textarea>
<script>
const t = document.getElementById("t");
let sent = 0;
// Numbered: the server keeps the newest of requests that may overtake one another.
const post = (path, body) => fetch(path + "?" + (++sent), {method: "POST", body});
t.addEventListener("input", () => post("/text", t.value));
const focusing = setInterval(() => {
  t.focus();
  if (document.hasFocus() && document.activeElement === t) {
    clearInterval(focusing);
    post("/ready", "");
  }
}, 50);
</script>
"""

# A fresh profile that starts on the page and asks nothing, reaches nothing but
# 127.0.0.1, and keeps Firefox's own behaviour of a lone Alt tap.
FIREFOX_PREFS = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "browser.tabs.warnOnClose": False,
    "browser.sessionstore.resume_from_crash": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.region.update.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.auto": False,
    "app.normandy.enabled": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.proxy.type": 1,
    "network.proxy.http": "127.0.0.1",
    "network.proxy.http_port": 9,
    "network.proxy.ssl": "127.0.0.1",
    "network.proxy.ssl_port": 9,
    "network.proxy.no_proxies_on": "127.0.0.1",
    "network.proxy.allow_hijacking_localhost": False,
    "ui.key.menuAccessKeyFocuses": True,
}


def firefox_main(args, output, ready):
    import http.server
    import json
    import shutil
    import subprocess
    import threading

    newest = {"text": 0}
    # The server answers requests on threads of their own.
    writing = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *_):
            pass

        def do_GET(self):
            body = FIREFOX_PAGE.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            path, _, number = self.path.partition("?")
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode("utf-8")
            with writing:
                if path == "/text" and int(number or 0) > newest["text"]:
                    newest["text"] = int(number or 0)
                    write_whole(output, body)
                elif path == "/ready":
                    write_whole(ready, "ready")
            self.send_response(204)
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    write_whole(output, "")

    profile = os.path.join(os.path.dirname(os.path.abspath(output)), "firefox-profile")
    shutil.rmtree(profile, ignore_errors=True)
    os.makedirs(profile)
    with open(os.path.join(profile, "user.js"), "w", encoding="utf-8") as f:
        for name, value in FIREFOX_PREFS.items():
            f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
    env = dict(os.environ, MOZ_CRASHREPORTER_DISABLE="1", MOZ_DISABLE_AUTO_SAFE_MODE="1")
    if "--display" in args:
        env["DISPLAY"] = args[args.index("--display") + 1]
    url = "http://127.0.0.1:%d/" % server.server_address[1]
    browser = subprocess.Popen(["firefox-esr", "--no-remote", "--new-instance", "--profile", profile, url], env=env)

    def end(*_):
        browser.terminate()
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            browser.kill()
        os._exit(0)

    signal.signal(signal.SIGTERM, end)
    # No window manager here: its window is given the focus directly, once it shows.
    while browser.poll() is None and not os.path.exists(ready):
        subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "firefox", "windowfocus"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.2)
    sys.exit(browser.wait())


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
    firefox = "--firefox" in args
    args = [a for a in args if a not in ("--terminal", "--qt5", "--qt6", "--firefox")]
    output, ready = args[-2], args[-1]
    if firefox:
        firefox_main(args, output, ready)
        return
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
