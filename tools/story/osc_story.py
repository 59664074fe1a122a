#!/usr/bin/python3
"""The OSC setup dialog's story: the port opened from the dialog, a message
from oscsend in the monitor, and a test message that reaches oscdump.

1. File > OSC opens "OSC Setup"; the local port field takes port P by
   typing, and Activate opens it (the program's trace names the port).
2. `oscsend 127.0.0.1 P /hello i 7` shows "/hello 7" in the monitor (the
   trace and a screenshot crop of the monitor).
3. A host "peer" at 127.0.0.1 port Q is entered and applied; with its row
   selected, the OSC Message "test" reaches `oscdump -L Q` as "/test".

    tools/story/osc_story.py [program] [--keep]

The screenshots are copied to build/story/osc/.
"""
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, Story  # noqa: E402
from shell_story import MAIN  # noqa: E402

# The main window's File menu and its OSC item (window coordinates).
FILE_MENU = (15, 10)
OSC_ITEM = (38, 54)
# Places in the dialog (its client area; the host list form is at its top).
LOCAL_PORT = (157, 67)
ACTIVATE = (135, 87)
HOST_IDENT = (438, 147)
HOST_ADDRESS = (438, 165)
HOST_PORT = (397, 183)
HOST_APPLY = (474, 183)
FIRST_HOST_ROW = (60, 164)
MESSAGE = (438, 229)
MONITOR = (8, 342, 504, 52)  # x, y, width, height
OK_BUTTON = (396, 415)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    check = Checks("osc")
    out = check.out
    with Story(binary=check.binary, keep=check.keep) as s:
        local, remote = free_port(), free_port()
        while remote == local:
            remote = free_port()
        s.start()
        window = s.wait_window(MAIN)
        s.close_about(window)
        wx, wy, _, _ = s.geometry(window)
        s.click(wx + FILE_MENU[0], wy + FILE_MENU[1])
        s.click(wx + OSC_ITEM[0], wy + OSC_ITEM[1])
        dialog = s.wait_window("OSC Setup")
        dx, dy, _, _ = s.geometry(dialog)

        def at(p):
            return dx + p[0], dy + p[1]

        def enter(place, text, number=False):
            # A number field edits on a double-click, its text selected.
            s.click(*at(place))
            if number:
                s.click(*at(place))
            s.type_text(text)
            s.key("Return")

        enter(LOCAL_PORT, str(local), number=True)
        s.click(*at(ACTIVATE))
        time.sleep(0.5)
        opened = [l for l in s.log().splitlines() if l.startswith("osc port ")]
        check(bool(opened) and opened[-1] == "osc port %d open, Activate 1" % local,
              "File > OSC, port typed, Activate: " + (opened[-1] if opened else "-"))

        subprocess.run(["oscsend", "127.0.0.1", str(local), "/hello", "i", "7"], check=True)
        try:
            s.wait_until(lambda: "osc monitor: /hello 7 " in s.log(), "the monitor line", 10)
            shown = True
        except Exception:
            shown = False
        shot = s.screenshot("monitor.png", dialog)
        crop = os.path.join(out, "monitor-crop.png")
        subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (MONITOR[2], MONITOR[3], MONITOR[0], MONITOR[1]),
                        crop], check=True)
        # The monitor's text is drawn: its crop holds more than one colour.
        colours = subprocess.run(["identify", "-format", "%k", crop], capture_output=True, text=True).stdout
        check(shown and colours.strip().isdigit() and int(colours) > 1,
              "oscsend /hello i 7 shows in the monitor (%s colours in the crop)" % colours.strip())
        shutil.copy(shot, out)

        dump_file = os.path.join(s.folder, "takes", "oscdump.txt")
        dump = subprocess.Popen(["oscdump", "-L", str(remote)], stdout=open(dump_file, "w"),
                                stderr=subprocess.STDOUT)
        time.sleep(0.5)
        enter(HOST_IDENT, "peer")
        enter(HOST_ADDRESS, "127.0.0.1")
        enter(HOST_PORT, str(remote), number=True)
        s.click(*at(HOST_APPLY))
        s.click(*at(FIRST_HOST_ROW))
        enter(MESSAGE, "test")
        try:
            s.wait_until(lambda: "/test" in open(dump_file).read(), "oscdump's line", 10)
        except Exception:
            pass
        dump.terminate()
        dump.wait(timeout=5)
        with open(dump_file) as f:
            dumped = f.read()
        sent = [l for l in s.log().splitlines() if l.startswith("osc test message ")]
        check("/test" in dumped, "host peer|127.0.0.1|%d, message test reaches oscdump: %s / %s" % (
            remote, dumped.strip().splitlines()[-1] if dumped.strip() else "-", sent[-1] if sent else "-"))
        shutil.copy(s.screenshot("hosts.png", dialog), out)

        s.click(*at(OK_BUTTON))
        s.wait_until(lambda: s.find_window("OSC Setup") is None, "the dialog to close", 5)
        s.move(wx + 500, wy + 300)  # keys go to the window under the pointer
        time.sleep(0.3)
        s.key("ctrl+q")
        code = s.wait_exit()
        check(code == 0, "OK closes the dialog, Ctrl+Q exits with %d" % code)
        with open(os.path.join(out, "program.log"), "w") as f:
            f.write(s.log())
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
