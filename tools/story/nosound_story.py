#!/usr/bin/python3
"""A start with no sound at all: no JACK server and an ALSA default that
cannot open.

1. A fresh start: the ALSA open failure shows in an alert, and the main
   window is drawn behind it (screenshot: the panels, not a black window).
2. OK: "Audio Setup" opens by itself, once; it shows no "ASIO Config"
   button (no device here has a control panel).
3. Cancel: the program says once that it runs without sound; OK. The
   About dialog of every start follows and is closed; no further alert
   follows, the setup does not come back, and the main
   window is drawn where the dialog was.
4. File > Setup (Ctrl+E) opens the setup again on request; Cancel.
5. Ctrl+Q ends the program with exit code 0.

    tools/story/nosound_story.py [program] [--keep]

Screenshots go to build/story/nosound/.
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, Story, StoryError, _end  # noqa: E402
from shell_story import MAIN  # noqa: E402

SETUP = "Audio Setup"


def mean_brightness(png, crop=None):
    args = ["convert", png]
    if crop:
        args += ["-crop", "%dx%d+%d+%d" % crop, "+repage"]
    out = subprocess.run(args + ["-colorspace", "gray", "-format", "%[fx:mean*255]", "info:"], check=True,
                         capture_output=True, text=True).stdout
    return float(out)


def cancel(s, setup):
    """Cancel in the setup's button bar (form 1002, the bottom 40 rows)."""
    x, y, w, h = s.geometry(setup)
    s.click(x + 347, y + h - 20)
    s.wait_gone(SETUP)


def main():
    check = Checks("nosound")
    out = check.out

    with Story(binary=check.binary, keep=check.keep) as s:
        # No JACK server: the story's own is stopped before the start.
        _end(s.jackd)
        s.jackd = None
        conf = os.path.join(s.folder, "asound.conf")
        with open(conf, "w") as f:
            f.write('pcm.!default { type hw card 77 }\nctl.!default { type hw card 77 }\n')
        s.env["ALSA_CONFIG_PATH"] = conf

        s.start()
        main_window = s.wait_window(MAIN)
        # 1. The alert over a drawn window. The alert has the program's name
        # as its title; the main window is the one with the panels.
        alert = s.wait_until(lambda: next((w for w, n in s.windows() if w.id != main_window.id
                                           and w.get_attributes().map_state == 2
                                           and n.startswith("Velmora") and n != MAIN), None)
                             or s.visible("Zorvik", main_window), "the device alert", 20)
        time.sleep(0.5)
        shot = s.screenshot("alert.png")
        shutil.copy(shot, out)
        x, y, w, h = s.geometry(main_window)
        ax, ay, aw, ah = s.geometry(alert)
        # The window's part left of the alert.
        strip = (max(1, min(ax - x, w)), h, x, y) if ax > x + 40 else (w, max(1, ay - y), x, y)
        level = mean_brightness(shot, strip)
        check(level > 8.0, "the main window is drawn behind the alert (mean brightness %.1f of its part "
                           "beside the alert)" % level)
        s.key("Return")

        # 2. The setup by itself.
        try:
            setup = s.wait_until(lambda: s.visible(SETUP), "the setup dialog", 20)
        except StoryError:
            setup = None
        check(setup is not None, "the setup opens after the failed device")
        if setup is not None:
            shot = s.screenshot("setup.png")
            shutil.copy(shot, out)
            traced = [l for l in s.log().splitlines() if l.startswith("audio setup: ")]
            check(not any("control panel shown" in l for l in traced),
                  "no control panel button in the setup: " + ("; ".join(traced) or "-"))
            cancel(s, setup)

        # 3. One notice that the program runs without sound.
        notice = s.wait_until(lambda: next((w for w, n in s.windows() if w.id != main_window.id
                                            and w.get_attributes().map_state == 2
                                            and n not in (MAIN, SETUP)), None), "the notice", 20)
        time.sleep(0.5)
        shot = s.screenshot("notice.png")
        shutil.copy(shot, out)
        s.key("Return")
        # The About dialog of every start follows; then nothing more.
        s.close_about(main_window)
        time.sleep(3.0)
        others = [n for w, n in s.windows() if w.get_attributes().map_state == 2 and w.id != main_window.id
                  and n != MAIN and w.query_tree().parent == s.dpy.screen().root]
        check(not others and s.program.poll() is None,
              "after Cancel and the one notice the program runs with no further window: %s" % (others or "-"))
        shot = s.screenshot("after.png", main_window)
        shutil.copy(shot, out)
        alerts = [l for l in s.log().splitlines() if l.startswith("alert: ")]
        check(sum("Could not open ALSA output device" in l for l in alerts) == 1
              and sum("runs without sound" in l for l in alerts) == 1,
              "the failure and the silence are each said once: " + " | ".join(alerts))

        # 4. Setup on request.
        s.key("ctrl+e")
        again = s.wait_until(lambda: s.visible(SETUP), "the setup on request", 20)
        check(again is not None, "File > Setup opens the setup on request")
        cancel(s, again)
        time.sleep(1.0)

        s.quit(check, out)
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
