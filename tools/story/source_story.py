#!/usr/bin/python3
"""The source panel's story: a drum loop shown and played in two source modes.

1. A patch written by our patch writer, whose one zone plays loop.wav (sox:
   eight noise hits 0.25 s apart mixed with a 200 -> 1600 Hz sweep of
   2.0 s) at root key 60, is dropped on the main window.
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
import os
import shutil
import subprocess
import sys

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
        patch = os.path.join(s.folder, "Drum Loop.mvi")
        subprocess.run([os.path.join(s.tools, "zorvik_onezone_patch"), wav, patch, "60"], check=True)

        s.start()
        main_window = s.wait_window(MAIN)
        s.close_about(main_window)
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
