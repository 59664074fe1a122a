#!/usr/bin/python3
"""SoundFonts reaching the program: damaged files, a drop, a refresh, and a
dropped WAV's level.

1. The desktop folder holds Cut.sf2 (the first 200000 bytes of
   TimGM6mb.sf2), Empty.sf2 (0 bytes), TimGM6mb.sf2 and a.wav (sox, 1 s of
   440 Hz at -6 dBFS). A double-click on "Empty (SF2 file)" shows one alert
   and no "<Programs>"/"<Samples>"; the same for "Cut (SF2 file)"; opening
   either again says nothing more.
2. TimGM6mb.sf2 opens as before: its "<Programs>" lists 136 rows.
3. Late.sf2 (a copy of TimGM6mb.sf2) is copied into the open desktop folder;
   TOOLS > "refresh browser..." shows it, and its "<Programs>" lists 136
   rows.
4. Bank.sf2 (another copy, in a folder of its own) dropped on the main
   window opens in the browser at its "<Programs>" (136 rows listed);
   Empty.sf2 dropped there gives the alert of step 1.
5. (first) a.wav dropped on key 36 makes "New Instrument"; key 36 from
   MIDI (velocity 64) is recorded and its level set beside the file's own.
6. Broken.sf2 (TimGM6mb.sf2 whose sample headers point past the sample
   data): a double-click on its first program, the sample alert answered
   "No"; the screenshot shows the panels with what the slot holds.

    tools/story/damaged_soundfont_story.py [program] [--keep]

The screenshots are copied to build/story/damaged_soundfont/.
"""
import os
import shutil
import struct
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, RATE, Story, StoryError, read_wav  # noqa: E402
from shell_story import MAIN  # noqa: E402
from mapping_story import key_centre, mapping_origin  # noqa: E402

SF2 = "/usr/share/sounds/sf2/TimGM6mb.sf2"
DESKTOP_ROW = (60, 77)
TREE_ROW = 17  # pitch of the tree's rows
FIRST_CHILD = 94  # the first row below an open "<desktop>"
FIRST_ROW = (40, 350)  # the file list's first row (info panel off)
TOOLS_BUTTON = (32, 35)
TOOLS_REFRESH = (60, 55)


def trace_lines(s, prefix):
    return [l for l in s.log().splitlines() if l.startswith(prefix)]


def rows_listed(s):
    lines = trace_lines(s, "browser: ")
    listed = [l for l in lines if " rows listed" in l]
    return listed[-1] if listed else "-"


def broken_copy(src, dst):
    """A copy whose sample headers all point past the end of the sample data."""
    data = bytearray(open(src, "rb").read())
    at = data.find(b"shdr")
    count = struct.unpack("<I", data[at + 4:at + 8])[0] // 46
    for i in range(count - 1):
        rec = at + 8 + 46 * i
        struct.pack_into("<II", data, rec + 20, 0x7FFFFF00, 0x7FFFFFF0)
    open(dst, "wb").write(bytes(data))


def main():
    check = Checks("damaged_soundfont")
    out = check.out

    with Story(binary=check.binary, keep=check.keep) as s:
        desk = os.path.join(s.folder, "desk")
        os.makedirs(desk)
        shutil.copy(SF2, desk)
        with open(SF2, "rb") as f:
            head = f.read(200000)
        open(os.path.join(desk, "Cut.sf2"), "wb").write(head)
        open(os.path.join(desk, "Empty.sf2"), "wb").close()
        broken_copy(SF2, os.path.join(desk, "Broken.sf2"))
        wav = os.path.join(s.folder, "a.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-b", "16", "-c", "1", wav, "synth", "1", "sine", "440",
                        "vol", "0.5"], check=True)
        elsewhere = os.path.join(s.folder, "elsewhere")
        os.makedirs(elsewhere)
        shutil.copy(SF2, os.path.join(elsewhere, "Bank.sf2"))
        s.set_desktop(desk)

        s.start()
        window = s.wait_window(MAIN)
        s.close_about(window)
        wx, wy, ww, wh = s.geometry(window)

        def at(p):
            return wx + p[0], wy + p[1]

        def child(n):
            return at((90, FIRST_CHILD + TREE_ROW * n))

        def open_node(n):
            s.click(*child(n))
            s.click(*child(n))
            time.sleep(0.5)

        def alert_shows(name, timeout=5):
            try:
                s.wait_until(lambda: s.visible("Zorvik", window), "an alert", timeout)
            except StoryError:
                return False
            shutil.copy(s.screenshot(name), out)
            s.key("Return")
            s.wait_until(lambda: s.visible("Zorvik", window) is None, "the alert to close", 5)
            return True

        # 5 first: a.wav dropped on key 36 makes "New Instrument"; key 36 from MIDI.
        px, top = mapping_origin(s, window)
        kx, ky = key_centre(36)
        s.drop([wav], px + kx, top + ky)
        time.sleep(1.0)
        take = s.record(3.0, midi=[(4800, 36, 48000)], loop=96000)
        left = take[:, 0]
        notes = [(a, b) for a, b in s.stretches(left) if b - a >= RATE // 5]
        level, pitch = float("nan"), 0.0
        if notes:
            a, b = notes[0]
            mid = left[a + (b - a) // 4:a + 3 * (b - a) // 4].astype(np.float64)
            level = 20 * np.log10(max(float(np.sqrt(np.mean(mid ** 2))), 1e-9) / (0.5 / np.sqrt(2)))
            pitch = s.pitch(left, a, b)
        # jack_midiseq plays velocity 64: the new group's 0.5 and the
        # instrument's 0.5 (-12.04 dB), and the velocity's cube (-17.86 dB).
        expected = 20 * np.log10(0.25) + 60 * np.log10(64 / 127)
        check(abs(pitch - 440.0) <= 4.4 and abs(level - expected) <= 0.5,
              "a.wav dropped on key 36: %.2f Hz, %.2f dB against the file (expected %.2f)"
              % (pitch, level, expected))
        shutil.copy(s.screenshot("dropped-wav.png", window), out)

        # 1. The damaged SoundFonts: Broken, Cut, Empty, TimGM6mb below "<desktop>".
        s.click(*at(DESKTOP_ROW))
        s.click(*at(DESKTOP_ROW))
        time.sleep(0.5)
        for n, name in ((2, "Empty"), (1, "Cut")):
            open_node(n)
            shown = alert_shows("alert-%s.png" % name.lower())
            time.sleep(0.3)
            # Opening it again: the node is read once, nothing more is said.
            open_node(n)
            again = alert_shows("alert-%s-again.png" % name.lower(), 1.5)
            check(shown and not again, "%s.sf2: one alert on opening, none on the second try" % name)
        shutil.copy(s.screenshot("damaged.png", window), out)

        # 2. The sound one opens as before: "<Programs>" is its first folder.
        open_node(3)
        s.click(*child(4))
        time.sleep(1.0)
        listed = rows_listed(s)
        check(listed.startswith("browser: 136 rows listed"), "TimGM6mb's <Programs>: " + listed[:60])
        shutil.copy(s.screenshot("programs.png", window), out)

        # 6. Broken.sf2: its list reads, its first program's samples do not; "No".
        open_node(0)
        s.click(*child(1))
        time.sleep(1.0)
        s.click(*at(FIRST_ROW))
        s.click(*at(FIRST_ROW))
        try:
            box = s.wait_until(lambda: s.visible("Zorvik", window), "the sample alert", 10)
        except StoryError:
            box = None
        if box is not None:
            shutil.copy(s.screenshot("broken-alert.png"), out)
            s.key("Escape")  # "No"
            s.wait_until(lambda: s.visible("Zorvik", window) is None, "the alert to close", 5)
        time.sleep(1.0)
        shutil.copy(s.screenshot("after-no.png", window), out)
        check(box is not None, "Broken.sf2's first program: the sample alert, answered No (after-no.png)")

        # 3. A copy appears in the open folder; refresh shows it.
        s.click(*at(DESKTOP_ROW))
        time.sleep(0.5)
        shutil.copy(SF2, os.path.join(desk, "Late.sf2"))
        s.click(*at(TOOLS_BUTTON))
        time.sleep(0.3)
        s.click(*at(TOOLS_REFRESH))
        time.sleep(1.5)
        shutil.copy(s.screenshot("refreshed.png", window), out)
        # Broken, Cut, Empty, Late, TimGM6mb: Late's "<Programs>" is the row below it.
        open_node(3)
        s.click(*child(4))
        time.sleep(1.0)
        listed = rows_listed(s)
        check(listed.startswith("browser: 136 rows listed"),
              "after refresh Late.sf2 shows, its <Programs>: " + listed[:60])
        shutil.copy(s.screenshot("late.png", window), out)

        # 4. Drops on the main window, clear of the keyboard (its top band).
        drop_at = (wx + ww // 2, wy + 12)
        s.drop([os.path.join(elsewhere, "Bank.sf2")], *drop_at)
        time.sleep(1.5)
        opened = trace_lines(s, "browser: SoundFont opened at ")
        listed = rows_listed(s)
        check(bool(opened) and opened[-1].endswith("<Programs>") and listed.startswith("browser: 136 rows"),
              "Bank.sf2 dropped: %s, %s" % (opened[-1] if opened else "-", listed[:40]))
        shutil.copy(s.screenshot("dropped-sf2.png", window), out)
        s.drop([os.path.join(desk, "Empty.sf2")], *drop_at)
        check(alert_shows("alert-dropped-empty.png"), "Empty.sf2 dropped: the unreadable-file alert")

        s.quit(check, out)
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
