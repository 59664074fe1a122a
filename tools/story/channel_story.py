#!/usr/bin/python3
"""A key played from MIDI through an instrument's whole life: made, copied,
emptied, named and filled again.

1. A fresh start; a.wav (sox: a mono 440 Hz sine, 44.1 kHz 16 bits) is
   double-clicked in the browser: key 36 from jack_midiseq sounds at 440 Hz.
2. The mapping panel's zone menu on key 36: "Copy Zone"; on key 60: "Paste
   Zone". Keys 36 and 60 from MIDI both sound.
3. "Remove Zone" on key 60 and on key 36, each answered OK: the slot is
   empty, MIDI key 36 is silent, and the source panel shows what a first
   start shows (screenshot: no memory figure, no group menu, no mode
   switches, no sampler form).
4. A click in the empty name field, "Probe", Return: the panel shows Probe.
5. a.wav double-clicked again: MIDI key 36 sounds at 440 Hz, the instrument
   is the named one, and its channel shown in the panel is the one it
   listens on (traced).
6. Ctrl+Q ends the program with exit code 0.

    tools/story/channel_story.py [program] [--keep]

The screenshots go to build/story/channel/.
"""
import os
import re
import shutil
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, RATE, Story  # noqa: E402
from shell_story import MAIN  # noqa: E402
from mapping_story import key_centre, mapping_origin  # noqa: E402
from browser_story import DESKTOP_ROW, FIRST_ROW, INFO_SWITCH, ROW_STEP  # noqa: E402

# The source panel's name field (form 3, 250,57-545,77) in the main window.
SOURCE_AT = (194, 23)
NAME_FIELD = (SOURCE_AT[0] + 300, SOURCE_AT[1] + 67)
# Zone menu rows below the pointer: Remove Zone, Copy Zone, Paste Zone.
MENU_ROW = 20


def rms(x):
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64)))) if len(x) else 0.0


def main():
    check = Checks("channel")
    out = check.out

    with Story(binary=check.binary, keep=check.keep) as s:
        desk = os.path.join(s.folder, "desk")
        os.makedirs(desk)
        subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "1", os.path.join(desk, "a.wav"), "synth",
                        "3", "sine", "440", "vol", "0.5"], check=True)
        s.set_desktop(desk)

        s.start()
        window = s.wait_window(MAIN)
        s.close_about(window)
        wx, wy, _, _ = s.geometry(window)
        px, top = mapping_origin(s, window)

        def at(p):
            return wx + p[0], wy + p[1]

        def key_at(key):
            cx, _ = key_centre(key)
            return px + cx, top + 60

        def played(what, key, want_sound=True):
            take = s.record(2.0, midi=[(4800, key, 48000)], loop=96000)
            left = take[:, 0]
            level = rms(left)
            runs = [(a, b) for a, b in s.stretches(left) if b - a >= RATE // 5]
            pitches = [s.pitch(left, a, b) for a, b in runs]
            if want_sound:
                # A pasted zone may keep its root key (two octaves up on 60) or
                # take the key it lands on.
                wants = (440.0,) if key == 36 else (440.0, 440.0 * 2 ** ((key - 36) / 12))
                check(any(abs(p - w) <= w * 0.01 for p in pitches for w in wants) and level > 0.001,
                      "%s: MIDI key %d sounds (RMS %.4f) at %s Hz" % (
                          what, key, level, ", ".join("%.2f" % p for p in pitches) or "-"))
            else:
                check(level < 0.001, "%s: MIDI key %d is silent (RMS %.4f)" % (what, key, level))
            return level

        def zone_menu(key, row):
            kx, ky = key_at(key)
            s.click(kx, ky, button=3)
            time.sleep(0.5)
            s.click(kx + 30, ky + 2 + row * MENU_ROW + 10)
            time.sleep(0.5)

        def double_click_wav():
            s.click(*at(FIRST_ROW))
            s.click(*at(FIRST_ROW))
            time.sleep(1.0)

        def channel_lines():
            return [line for line in s.log().splitlines() if line.startswith("source panel: channel ")]

        shutil.copy(s.screenshot("start.png", window), out)
        s.click(*at(INFO_SWITCH))
        s.click(*at(DESKTOP_ROW))
        time.sleep(0.5)

        # 1. The first instrument.
        double_click_wav()
        shutil.copy(s.screenshot("loaded.png", window), out)
        played("after the double-click", 36)

        # 2. Copy the zone, paste it on key 60.
        zone_menu(36, 1)
        zone_menu(60, 2)
        shutil.copy(s.screenshot("pasted.png", window), out)
        played("after the paste", 36)
        played("after the paste", 60)

        # 3. Both zones removed, each after the question.
        for key in (60, 36):
            zone_menu(key, 0)
            time.sleep(0.5)
            s.key("Return")
            time.sleep(0.7)
        shot = s.screenshot("emptied.png", window)
        shutil.copy(shot, out)
        played("after both zones were removed", 36, want_sound=False)

        # 4. A name typed into the empty name field.
        s.click(*at(NAME_FIELD))
        shutil.copy(s.screenshot("name-clicked.png", window), out)
        s.type_text("Probe")
        s.key("Return")
        time.sleep(0.5)
        shutil.copy(s.screenshot("named.png", window), out)
        made = [line for line in s.log().splitlines() if line.startswith("source panel: named instrument")]
        check(bool(made) and made[-1].endswith('"Probe"'),
              "the name field made an instrument: " + (made[-1] if made else "-"))

        # 5. The sample again: the named instrument plays it from MIDI.
        double_click_wav()
        shutil.copy(s.screenshot("refilled.png", window), out)
        played("after the second double-click", 36)
        shown = channel_lines()
        m = re.match(r"source panel: channel shown (\d+), listening on (-?\d+)", shown[-1]) if shown else None
        check(m is not None and (m.group(1) == m.group(2) or (m.group(1) == "0" and m.group(2) == "-1")),
              "the panel shows the channel the instrument listens on: " + (shown[-1] if shown else "-"))

        s.quit(check, out)
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
