#!/usr/bin/python3
"""The source panel's story: a drum loop shown and played in two source modes.

1. A patch written by our patch writer, whose one zone plays loop.wav (sox:
   eight noise hits 0.25 s apart mixed with a 200 -> 1600 Hz sweep of
   2.0 s) at root key 60, lies at <content>/Instruments/Loops/Drum Loop.mvi;
   a first start writes the settings, the content folder is set in them
   and the program starts again. The instrument menu lists Loops with
   Drum Loop in it, and choosing it loads the patch (the patch is dropped
   on the window instead when the menu does not show).
2. The screenshot shows the sample editor with the waveform: pixels of the
   waveform colour spread over the editor's width.
3. Key 72 in the sampler mode sounds for about 1.0 s (the sample an octave
   up plays twice as fast).
4. A click on the "time stretch" switch sends the group's playback mode
   (traced); key 72 then sounds for about the sample's 2.0 s.
5. Ctrl+Q ends the program with exit code 0.

    tools/story/source_story.py [program] [--keep]

The screenshots and the program's log go to build/story/source/.
"""
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, RATE, Story, StoryError  # noqa: E402

MAIN = "Velmora Zorvik"
WAVE = (0x95, 0xD4, 0xDC)
EDITOR_BACKGROUND = (0x00, 0x16, 0x1A)
# The sample editor's and the time-stretch switch's places in the panel.
EDITOR_AT = (191, 81)
EDITOR_SIZE = (421, 135)
STRETCH_SWITCH = (82, 208)
INSTRUMENT_MENU = (218, 67)
# The editor's place on the main window when the window sits as it does
# under Xvfb (found again from the screenshot once something is loaded).
EDITOR_IN_WINDOW = (385, 104)




def read_png(path):
    out = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    size = subprocess.run(["identify", "-format", "%w %h", path], check=True, capture_output=True,
                          text=True).stdout.split()
    w, h = int(size[0]), int(size[1])
    return np.frombuffer(out, dtype=np.uint8).reshape(h, w, 3)


def find_editor(image):
    """The top-left corner of the editor: the first run of its background
    colour at least 300 pixels wide."""
    bg = np.all(image == EDITOR_BACKGROUND, axis=2)
    for y in range(bg.shape[0]):
        row = bg[y]
        if row.sum() < 300:
            continue
        x = int(np.argmax(row))
        if row[x:x + 300].all():
            return x, y
    return None


def sounding_length(s, take):
    """The longest stretch of sound in the take, in seconds (the sequencer
    loops, so the note may be cut at the take's edges once)."""
    stretches = s.stretches(take[:, 0])
    return max(((b - a) / RATE for a, b in stretches), default=0.0)


def menu_colour_at(image, x, y):
    return tuple(int(v) for v in image[y, x])


def choose_from_instrument_menu(s, main_window):
    """Opens the source panel's instrument menu, points at its third row
    (Delete Instrument, the separator, Loops) and clicks the first row of
    the sub-menu that opens beside it (Drum Loop). Menus drop below the
    button in rows of 16 pixels; a sub-menu opens at its row, right of the
    menu. True when the sub-menu showed (its row differs from the editor's
    background under it)."""
    wx, wy, _, _ = s.geometry(main_window)
    px = wx + EDITOR_IN_WINDOW[0] - EDITOR_AT[0] + INSTRUMENT_MENU[0]
    py = wy + EDITOR_IN_WINDOW[1] - EDITOR_AT[1] + INSTRUMENT_MENU[1]
    s.click(px, py)
    time.sleep(0.6)
    s.screenshot("menu.png")
    loops = (px + 24, py + 53)
    s.move(*loops)
    s.click(*loops)
    time.sleep(0.6)
    shot = read_png(s.screenshot("submenu.png"))
    item = (px + 122, py + 56)
    if menu_colour_at(shot, *item) == EDITOR_BACKGROUND:
        return False
    s.click(*item)
    return True


def main():
    check = Checks("source")
    out = check.out

    with Story(binary=check.binary, keep=check.keep) as s:
        hits = os.path.join(s.folder, "hits.wav")
        sweep = os.path.join(s.folder, "sweep.wav")
        wav = os.path.join(s.folder, "loop.wav")
        hit = ["synth", "0.03", "whitenoise", "vol", "0.6", "pad", "0", "0.22"]
        subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "1", hits] + hit
                       + ["repeat", "7", "trim", "0", "2.0"], check=True)
        subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "1", sweep, "synth", "2.0", "sine",
                        "200-1600", "vol", "0.3"], check=True)
        subprocess.run(["sox", "-m", hits, sweep, wav], check=True)
        content = os.path.join(s.folder, "content")
        os.makedirs(os.path.join(content, "Instruments", "Loops"))
        patch = os.path.join(content, "Instruments", "Loops", "Drum Loop.mvi")
        subprocess.run([os.path.join(s.tools, "zorvik_onezone_patch"), wav, patch, "60"], check=True)

        # A first start writes the settings; the content folder goes into them.
        s.start()
        main_window = s.wait_window(MAIN)
        s.close_about(main_window)
        s.key("ctrl+q")
        s.wait_exit()
        settings_file = None
        for folder, _, files in os.walk(os.path.join(s.folder, "config")):
            settings_file = settings_file or next((os.path.join(folder, f) for f in files if f.endswith(".json")),
                                                  None)
        if settings_file:
            with open(settings_file) as f:
                settings = json.load(f)
            settings.setdefault("values", {})["ContentDir"] = {"text": content + "/"}
            with open(settings_file, "w") as f:
                json.dump(settings, f, indent=2)

        s.start()
        main_window = s.wait_window(MAIN)
        s.close_about(main_window)
        # Delete Instrument, the separator, Loops; in Loops: Drum Loop.
        chosen = choose_from_instrument_menu(s, main_window)
        for name in ("menu.png", "submenu.png"):
            if os.path.exists(os.path.join(s.folder, "shots", name)):
                shutil.copy(os.path.join(s.folder, "shots", name), out)
        loaded = False
        try:
            s.wait_until(lambda: "Drum Loop.mvi" in s.log(), "the chosen patch to load", 10)
            loaded = True
        except StoryError:
            pass
        check(chosen and loaded, "the instrument menu's Loops > Drum Loop loads the patch")
        if not chosen:
            s.key("Escape")
            s.key("Escape")
            s.drop([patch], *s.centre(main_window))
        try:
            s.wait_until(lambda: "loads" in s.log() or "load" in s.log(), "the patch to load", 10)
        except StoryError:
            pass
        s.record(0.5)  # lets the panel catch up with the load

        shot = s.screenshot("loaded.png", main_window)
        shutil.copy(shot, out)
        image = read_png(shot)
        corner = find_editor(image)
        check(corner is not None, "the sample editor is on screen at %s" % (corner,))
        if corner is not None:
            x0, y0 = corner
            editor = image[y0:y0 + EDITOR_SIZE[1], x0:x0 + EDITOR_SIZE[0]]
            wave = np.all(editor == WAVE, axis=2)
            columns = np.nonzero(wave.any(axis=0))[0]
            check(len(columns) > 300, "waveform pixels in %d columns of the editor" % len(columns))

        take = s.record(6.0, midi=[(4800, 72, 100000)], loop=144000)
        sampler = sounding_length(s, take)
        check(abs(sampler - 1.0) < 0.05, "key 72 in the sampler mode sounds %.3f s" % sampler)

        if corner is not None:
            wx, wy, _, _ = s.geometry(main_window)
            px = wx + corner[0] - EDITOR_AT[0] + STRETCH_SWITCH[0]
            py = wy + corner[1] - EDITOR_AT[1] + STRETCH_SWITCH[1]
            s.click(px, py)
            s.record(0.3)
            traced = "sets parameter 189 = 0x00000005" in s.log()
            check(traced, "the time-stretch switch sends playback mode 5")
            shutil.copy(s.screenshot("stretch.png", main_window), out)
            take = s.record(7.0, midi=[(4800, 72, 110000)], loop=168000)
            stretched = sounding_length(s, take)
            check(abs(stretched - 2.0) < 0.15, "key 72 in the time-stretch mode sounds %.3f s" % stretched)

        s.key("ctrl+q")
        code = s.wait_exit()
        check(code == 0, "Ctrl+Q exits with %d" % code)
        with open(os.path.join(out, "program.log"), "w") as f:
            f.write(s.log())
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
