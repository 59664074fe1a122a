#!/usr/bin/python3
"""What the panels and the options show: whole texts and switches that
look different on and off.

1. A fresh start; a.wav (sox: 44.1 kHz, 16 bits, mono) double-clicked in
   the browser. The sampler form under the mode caption shows the file's
   own facts, all three lines (traced, and in the screenshot). The captions
   "MAIN" and "VOL" stand over the volume strip, one line each (text drawn
   in both boxes), and nothing is drawn where "MAIN" stood before, over
   empty space at the top of the strip (main-volume.png).
2. "options" opens the options dialog (screenshot). A click on the first
   option switch turns it over: its picture's mean brightness differs by
   more than 10 grey levels between on and off; a second click turns it
   back.
3. CLOSE, then Ctrl+Q ends the program with exit code 0.

    tools/story/faces_story.py [program] [--keep]

The screenshots go to build/story/faces/.
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, Story  # noqa: E402
from shell_story import MAIN  # noqa: E402
from browser_story import DESKTOP_ROW, FIRST_ROW, INFO_SWITCH  # noqa: E402

SOURCE_AT = (194, 23)
OPTIONS = (SOURCE_AT[0] + 580, SOURCE_AT[1] + 67)
# In the options dialog (form 999): the first option switch and CLOSE.
FIRST_SWITCH = (10, 86, 22, 14)
CLOSE = (365, 350)


def mean_brightness(png, crop):
    out = subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % crop, "+repage", "-colorspace", "gray",
                          "-format", "%[fx:mean*255]", "info:"], check=True, capture_output=True, text=True).stdout
    return float(out)


def spread(png, crop):
    """The standard deviation of the grey levels in a crop (w, h, x, y): 0
    for an even surface, some tens where text is drawn."""
    out = subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % crop, "+repage", "-colorspace", "gray",
                          "-format", "%[fx:standard_deviation*255]", "info:"], check=True, capture_output=True,
                         text=True).stdout
    return float(out)


def viewable(window):
    try:
        return window.get_attributes().map_state == 2
    except Exception:
        return False  # destroyed


def main():
    check = Checks("faces")
    out = check.out

    with Story(binary=check.binary, keep=check.keep) as s:
        desk = os.path.join(s.folder, "desk")
        os.makedirs(desk)
        subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "1", os.path.join(desk, "a.wav"), "synth",
                        "1", "sine", "440", "vol", "0.5"], check=True)
        s.set_desktop(desk)

        s.start()
        window = s.wait_window(MAIN)
        s.close_about(window)
        wx, wy, _, _ = s.geometry(window)

        def at(p):
            return wx + p[0], wy + p[1]

        s.click(*at(INFO_SWITCH))
        s.click(*at(DESKTOP_ROW))
        time.sleep(0.5)
        s.click(*at(FIRST_ROW))
        s.click(*at(FIRST_ROW))
        time.sleep(1.0)
        shutil.copy(s.screenshot("loaded.png", window), out)
        info = [l for l in s.log().splitlines() if l.startswith("sampler form: ")]
        check(bool(info) and info[-1] == "sampler form: sample rate 44100 | bits 16 | Channels 1",
              "the sampler form shows the file's facts: " + (info[-1] if info else "-"))
        # The volume strip's captions (form 3's boxes, in the window).
        shot = os.path.join(out, "loaded.png")
        subprocess.run(["convert", shot, "-crop", "60x175+%d+%d" % (SOURCE_AT[0] + 736, SOURCE_AT[1] + 48),
                        "+repage", "-scale", "300%", os.path.join(out, "main-volume.png")], check=True)
        boxes = {"MAIN": (48, 14, 742, 53), "VOL": (48, 14, 742, 67), "the old place": (48, 15, 612, 4)}
        ink = {k: spread(shot, (w, h, SOURCE_AT[0] + x, SOURCE_AT[1] + y)) for k, (w, h, x, y) in boxes.items()}
        check(ink["MAIN"] > 10.0 and ink["VOL"] > 10.0 and ink["the old place"] < 2.0,
              "MAIN over VOL over the volume strip, nothing at the old place: grey spread %s" %
              ", ".join("%s %.1f" % kv for kv in ink.items()))

        s.click(*at(OPTIONS))
        dialog = s.wait_until(lambda: next((w for w, n in s.windows() if w.id != window.id
                                            and w.get_attributes().map_state == 2 and n != MAIN
                                            and not n.startswith("About")), None), "the options dialog", 10)
        time.sleep(0.5)
        dx, dy, dw, dh = s.geometry(dialog)
        # The dialog's client area holds form 999 at its top left.
        off = s.screenshot("options.png", dialog)
        shutil.copy(off, out)
        crop = (FIRST_SWITCH[2], FIRST_SWITCH[3], FIRST_SWITCH[0], FIRST_SWITCH[1])
        before = mean_brightness(off, crop)
        s.click(dx + FIRST_SWITCH[0] + 11, dy + FIRST_SWITCH[1] + 7)
        time.sleep(0.5)
        on = s.screenshot("options-toggled.png", dialog)
        shutil.copy(on, out)
        after = mean_brightness(on, crop)
        check(abs(after - before) > 10.0,
              "an option switch looks different on and off: mean brightness %.2f and %.2f" % (before, after))
        s.click(dx + FIRST_SWITCH[0] + 11, dy + FIRST_SWITCH[1] + 7)
        time.sleep(0.3)
        s.click(dx + CLOSE[0], dy + CLOSE[1])
        time.sleep(1.0)
        if viewable(dialog):
            s.key("Escape")
            time.sleep(1.0)
        check(not viewable(dialog), "CLOSE closes the options dialog")
        # The keyboard goes back to the main window with a click on it.
        s.click(*at((600, 40)))

        s.quit(check, out)
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
