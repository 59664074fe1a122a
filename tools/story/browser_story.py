#!/usr/bin/python3
"""The file browser's story: a desktop folder of sox WAVs and a SoundFont.

1. $HOME/.config/user-dirs.dirs points the desktop at a folder holding
   a.wav (0.5 s of 440 Hz, mono, 16 bits), c.wav and a copy of
   TimGM6mb.sf2; the tree shows "<desktop>".
2. With the info panel on, a click on "<desktop>" lists the two WAVs (the
   program's trace names the rows).
3. With auto-play on, a click on a.wav shows 00:00.50 / 44100 Hz /
   1 Channel, 16 bits and its preview is heard (recorded from
   Zorvik:out_1 by jack_rec on jackd -d dummy: 440 Hz +- 1 %). The info
   panel in the screenshot equals, pixel for pixel, the panel painted
   headless by the browser's tests (tests/application/browser/golden).
3a. TOOLS > "add AKAI disk image..." and the image's path typed into the
   file chooser: the tree shows "<IMAGE akai.img>" open down to its
   partitions (the image is written by zorvik_akai_story_image, which
   akaiextract reads as volume SINES with A440 and SINE). "<all
   Partitions>" > SINES > "<Samples>" lists A440, and its preview sounds
   at 440 Hz. After the WAV steps, "<Programs>" lists SINE; a double-click
   loads it and key 69 sounds at 440 Hz.
4. A double-click on a.wav makes "New Instrument" with the sample on key
   36; key 36 from jack_midiseq sounds at 440 Hz +- 1 %.
5. After a restart (Ctrl+Q, start again) the desktop folder is listed
   again without a click; a.wav's row dragged from the list onto key 60 of
   the keyboard becomes a zone there, and key 60 from jack_midiseq sounds
   at 440 Hz +- 1 %.
6. A double-click opens "TimGM6mb (SF2 file)"; marking "<Samples>" lists
   its 520 samples, and a selected one is heard (auto-play).
7. "<desktop>" again, then TOOLS > show > "WAVE [.wav]" unticked: the
   WAVs leave the list.

    tools/story/browser_story.py [program] [--keep]

The screenshots are copied to build/story/browser/.
"""
import os
import shutil
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, RATE, Story, StoryError, read_wav  # noqa: E402
from shell_story import MAIN  # noqa: E402
from mapping_story import key_centre, mapping_origin  # noqa: E402
from Xlib import X  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

# Places in the browser panel, relative to the main window's top-left corner
# (the panel sits at the left edge below the menu band).
INFO_SWITCH = (154, 35)
DESKTOP_ROW = (60, 77)
AUTO_SWITCH = (80, 571)
# Tree rows once "<desktop>" and the bank's node are open.
SF2_ROW = (90, 94)
SAMPLES_ROW = (70, 128)
# The list's first row (info panel on) and the row pitch.
FIRST_ROW = (40, 309)
ROW_STEP = 18
# The list's first row with the info panel off.
FIRST_ROW_NO_INFO = (40, 350)
# The tools menu: its button, its rows, and the first row of its "show"
# sub-menu ("WAVE [.wav]").
TOOLS_BUTTON = (32, 35)
TOOLS_SHOW = (60, 71)
TOOLS_ADD_IMAGE = (60, 87)
SHOW_WAVE = (190, 75)
# Tree rows once an AKAI image was added below the open "<desktop>" (which
# shows the bank's node): "<all Partitions>", then its volume and the
# volume's "<Samples>" (below "<Programs>") as they open.
ALL_PARTITIONS_ROW = (60, 128)
VOLUME_ROW = (50, 145)
AKAI_PROGRAMS_ROW = (60, 162)
AKAI_SAMPLES_ROW = (60, 179)
GOLDEN_INFO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "application",
                           "browser", "golden", "info-a-wav.png")


def rgb(png):
    """The picture's pixels as a height x width x 3 array (ImageMagick)."""
    size = subprocess.run(["identify", "-format", "%w %h", png], capture_output=True, text=True, check=True)
    w, h = (int(v) for v in size.stdout.split())
    raw = subprocess.run(["convert", png, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(h, w, 3)


def find_exactly(shot, part):
    """The top-left corner where part shows pixel for pixel in shot, else
    None; also the share of equal pixels at the best place tried."""
    h, w = part.shape[:2]
    area = shot[:shot.shape[0] - h + 1, :shot.shape[1] - w + 1]
    ys, xs = np.nonzero(np.all(area == part[0, 0], axis=2))
    best = 0.0
    for y, x in zip(ys[:20000], xs[:20000]):
        if not np.array_equal(shot[y + h // 2, x + w // 2], part[h // 2, w // 2]):
            continue
        equal = float(np.all(shot[y:y + h, x:x + w] == part, axis=2).mean())
        if equal == 1.0:
            return (int(x), int(y)), 1.0
        best = max(best, equal)
    return None, best




def type_path(s, path):
    """Types a path into the focused field (the harness's typing shifts only
    capitals; a temporary folder's name may hold '_')."""
    for ch in path:
        s.key("shift+underscore" if ch == "_" else "shift+" + ch if ch.isupper() else ch)


def trace_lines(s, prefix):
    return [l for l in s.log().splitlines() if l.startswith(prefix)]


def main():
    check = Checks("browser")
    out = check.out

    with Story(binary=check.binary, keep=check.keep) as s:
        desk = os.path.join(s.folder, "desk")
        os.makedirs(desk)
        subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "1", os.path.join(desk, "a.wav"), "synth",
                        "0.5", "sine", "440", "vol", "0.5"], check=True)
        subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "1", os.path.join(desk, "c.wav"), "synth",
                        "0.5", "sine", "220", "vol", "0.5"], check=True)
        shutil.copy("/usr/share/sounds/sf2/TimGM6mb.sf2", desk)
        s.set_desktop(desk)
        image = os.path.join(s.folder, "akai.img")
        subprocess.run([os.path.join(s.tools, "zorvik_akai_story_image"), image], check=True)
        # The list shows the folder in the order the file system gives it.
        wavs = [n for n in os.listdir(desk) if n.lower().endswith(".wav")]

        s.start()
        window = s.wait_window(MAIN)
        s.close_about(window)
        wx, wy, _, _ = s.geometry(window)

        def at(p):
            return wx + p[0], wy + p[1]

        s.click(*at(INFO_SWITCH))
        s.click(*at(DESKTOP_ROW))
        time.sleep(0.5)
        listed = trace_lines(s, "browser: ")
        check(bool(listed) and listed[-1].startswith("browser: 2 rows listed") and
              all(w in listed[-1] for w in wavs), "<desktop> lists the WAVs: " + (listed[-1] if listed else "-"))

        s.click(*at(AUTO_SWITCH))
        row = (FIRST_ROW[0], FIRST_ROW[1] + ROW_STEP * wavs.index("a.wav"))
        # The preview is recorded in real time by jack_rec (the freewheel
        # recorder would run ahead of the click).
        rec_wav = os.path.join(s.folder, "takes", "preview.wav")
        rec = subprocess.Popen(["jack_rec", "-f", rec_wav, "-d", "4", "Zorvik:out_1"], env=s.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        s.click(*at(row))
        rec.wait(timeout=30)
        take = read_wav(rec_wav, s.folder)
        info = trace_lines(s, "browser info: ")
        check(bool(info) and info[-1] == "browser info: 00:00.50 | 44100 Hz | 1 Channel, 16 bits | ",
              "a.wav's info: " + (info[-1] if info else "-"))
        shot = s.screenshot("info.png", window)
        shutil.copy(shot, out)
        where, share = find_exactly(rgb(shot), rgb(GOLDEN_INFO))
        if where:
            subprocess.run(["convert", shot, "-crop", "190x58+%d+%d" % where, "+repage",
                            os.path.join(out, "info-crop.png")], check=True)
        check(where is not None, "the info panel's crop equals the headless paint: %s" % (
            "190x58 at %d,%d" % where if where else "not found (best %.1f%% equal)" % (100 * share)))
        left = take[:, 0]
        notes = [(a, b) for a, b in s.stretches(left) if b - a >= RATE // 5]
        pitches = [s.pitch(left, a, b) for a, b in notes]
        check(any(abs(p - 440.0) <= 4.4 for p in pitches),
              "auto-play preview at 440 Hz +- 1%%: %s" % ", ".join("%.2f" % p for p in pitches))

        # An AKAI disk image through the tools menu and the file chooser.
        s.click(*at(TOOLS_BUTTON))
        s.click(*at(TOOLS_ADD_IMAGE))
        s.wait_window("select AKAI disk image")
        time.sleep(0.5)
        type_path(s, image)
        s.key("Return")
        s.wait_gone("select AKAI disk image")
        time.sleep(0.5)
        added = trace_lines(s, "browser: AKAI disk image added as ")
        check(bool(added) and added[-1].endswith("<IMAGE akai.img>"),
              "tools > add AKAI disk image: " + (added[-1] if added else "-"))
        s.click(*at(ALL_PARTITIONS_ROW))
        s.click(*at(ALL_PARTITIONS_ROW))
        time.sleep(0.3)
        s.click(*at(VOLUME_ROW))
        s.click(*at(VOLUME_ROW))
        time.sleep(0.3)
        s.click(*at(AKAI_SAMPLES_ROW))
        time.sleep(0.5)
        listed = trace_lines(s, "browser: ")
        shutil.copy(s.screenshot("akai.png", window), out)
        rec_wav = os.path.join(s.folder, "takes", "akai.wav")
        rec = subprocess.Popen(["jack_rec", "-f", rec_wav, "-d", "4", "Zorvik:out_1"], env=s.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        s.click(*at(FIRST_ROW))
        rec.wait(timeout=30)
        take = read_wav(rec_wav, s.folder)
        left = take[:, 0]
        notes = [(a, b) for a, b in s.stretches(left) if b - a >= RATE // 5]
        pitches = [s.pitch(left, a, b) for a, b in notes]
        check(bool(listed) and listed[-1] == "browser: 1 rows listed: A440" and
              any(abs(p - 440.0) <= 4.4 for p in pitches),
              "<all Partitions> > SINES > <Samples> (%s), A440's preview at 440 Hz +- 1%%: %s" % (
                  listed[-1] if listed else "-", ", ".join("%.2f" % p for p in pitches)))
        # Back to the desktop for what follows.
        s.click(*at(DESKTOP_ROW))
        time.sleep(0.5)

        # Double-click: a new instrument with the sample on key 36.
        s.click(*at(row))
        s.click(*at(row))
        time.sleep(1.0)
        take = s.record(4.0, midi=[(4800, 36, 48000)], loop=96000)
        left = take[:, 0]
        notes = [(a, b) for a, b in s.stretches(left) if b - a >= RATE // 5]
        pitches = [s.pitch(left, a, b) for a, b in notes]
        check(any(abs(p - 440.0) <= 4.4 for p in pitches),
              "double-click, then key 36 at 440 Hz +- 1%%: %s" % ", ".join("%.2f" % p for p in pitches))
        shutil.copy(s.screenshot("loaded.png", window), out)

        # The image's program: "<Programs>" lists SINE; a double-click loads
        # it, and key 69 (A440's root) sounds at 440 Hz.
        s.click(*at(AKAI_PROGRAMS_ROW))
        time.sleep(0.5)
        listed = trace_lines(s, "browser: ")
        s.click(*at(FIRST_ROW))
        s.click(*at(FIRST_ROW))
        time.sleep(1.0)
        take = s.record(3.0, midi=[(4800, 69, 48000)], loop=96000)
        left = take[:, 0]
        notes = [(a, b) for a, b in s.stretches(left) if b - a >= RATE // 5]
        pitches = [s.pitch(left, a, b) for a, b in notes]
        shutil.copy(s.screenshot("akai-program.png", window), out)
        check(bool(listed) and listed[-1] == "browser: 1 rows listed: SINE" and
              any(abs(p - 440.0) <= 4.4 for p in pitches),
              "<Programs> (%s), SINE double-clicked, key 69 at 440 Hz +- 1%%: %s" % (
                  listed[-1] if listed else "-", ", ".join("%.2f" % p for p in pitches)))
        # The desktop is the location to reopen at the next start.
        s.click(*at(DESKTOP_ROW))
        time.sleep(0.5)

        s.key("ctrl+q")
        code = s.wait_exit()
        check(code == 0, "Ctrl+Q exits with %d" % code)
        first_log = s.log()

        # The marked folder is remembered for the next start.
        s.start()
        window = s.wait_window(MAIN)
        s.close_about(window)
        time.sleep(0.5)
        listed = trace_lines(s, "browser: ")
        check(bool(listed) and listed[-1].startswith("browser: 2 rows listed"),
              "after a restart the desktop is listed again: " + (listed[-1] if listed else "-"))
        shutil.copy(s.screenshot("restart.png", window), out)

        # a.wav's row dragged onto key 60: pressed, moved off a few pixels
        # (the list starts the drag), then carried to the key in steps.
        wx, wy, _, _ = s.geometry(window)
        row = (wx + FIRST_ROW_NO_INFO[0], wy + FIRST_ROW_NO_INFO[1] + ROW_STEP * wavs.index("a.wav"))
        px, top = mapping_origin(s, window)
        kx, ky = key_centre(60)
        target = (px + kx, top + ky)
        s.move(*row)
        time.sleep(0.3)
        xtest.fake_input(s.dpy, X.ButtonPress, 1)
        s.dpy.sync()
        time.sleep(0.3)
        for i in range(1, 6):
            s.move(row[0] + 3 * i, row[1] + 2 * i)
        for i in range(1, 11):
            s.move(row[0] + 15 + (target[0] - row[0] - 15) * i // 10, row[1] + 10 + (target[1] - row[1] - 10) * i // 10)
        time.sleep(0.2)
        xtest.fake_input(s.dpy, X.ButtonRelease, 1)
        s.dpy.sync()
        time.sleep(1.0)
        dragged = trace_lines(s, "browser: dragging")
        shutil.copy(s.screenshot("dragged.png", window), out)
        take = s.record(3.0, midi=[(4800, 60, 48000)], loop=96000)
        left = take[:, 0]
        notes = [(a, b) for a, b in s.stretches(left) if b - a >= RATE // 5]
        pitches = [s.pitch(left, a, b) for a, b in notes]
        check(bool(dragged) and any(abs(p - 440.0) <= 4.4 for p in pitches),
              "a.wav's row dragged onto key 60 (%s), key 60 at 440 Hz +- 1%%: %s" % (
                  dragged[-1] if dragged else "no drag", ", ".join("%.2f" % p for p in pitches)))

        # The SoundFont: the reopened "<desktop>" shows the bank's node; a
        # double-click opens it, and "<Samples>" lists every sample.
        wx, wy, _, _ = s.geometry(window)
        s.click(*at(INFO_SWITCH))
        s.click(*at(AUTO_SWITCH))
        s.click(*at(SF2_ROW))
        s.click(*at(SF2_ROW))
        time.sleep(0.5)
        s.click(*at(SAMPLES_ROW))
        time.sleep(1.0)
        listed = trace_lines(s, "browser: ")
        check(bool(listed) and listed[-1].startswith("browser: 520 rows listed"),
              "TimGM6mb's <Samples> lists 520 rows: " + (listed[-1][:70] if listed else "-"))
        shutil.copy(s.screenshot("soundfont.png", window), out)
        rec_wav = os.path.join(s.folder, "takes", "sf2.wav")
        rec = subprocess.Popen(["jack_rec", "-f", rec_wav, "-d", "3", "Zorvik:out_1"], env=s.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        s.click(*at(FIRST_ROW))
        rec.wait(timeout=30)
        take = read_wav(rec_wav, s.folder)
        peak = float(abs(take[:, 0]).max())
        check(peak > 0.01, "a selected SoundFont sample is heard with auto-play (peak %.3f)" % peak)

        # The WAVE filter: "<desktop>" lists the WAVs until it is unticked.
        s.click(*at(DESKTOP_ROW))
        time.sleep(0.5)
        before = trace_lines(s, "browser: ")
        # Under load the sub-menu can open after the click meant for it: the
        # menu is walked once more when the list has not changed.
        for attempt in range(2):
            s.click(*at(TOOLS_BUTTON))
            s.move(*at(TOOLS_SHOW))
            s.move(*at((SHOW_WAVE[0], TOOLS_SHOW[1])))
            time.sleep(0.3 + attempt)
            s.click(*at(SHOW_WAVE))
            try:
                s.wait_until(lambda: trace_lines(s, "browser: ")[-1:] == ["browser: 0 rows listed"],
                             "the list without WAVE files", 5)
                break
            except StoryError:
                s.key("Escape")
        after = trace_lines(s, "browser: ")
        shutil.copy(s.screenshot("no-wave.png", window), out)
        check(bool(before) and before[-1].startswith("browser: 2 rows listed") and bool(after) and
              after[-1] == "browser: 0 rows listed",
              "WAVE [.wav] unticked: %s, then %s" % (before[-1] if before else "-", after[-1] if after else "-"))
        s.key("ctrl+q")
        s.wait_exit()
        with open(os.path.join(out, "program.log"), "w") as f:
            f.write(first_log + "\n--- restart ---\n" + s.log())
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
