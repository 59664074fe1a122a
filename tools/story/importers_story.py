#!/usr/bin/python3
"""The importers' story: a SoundFont preset opened in the browser and played.

1. $HOME/.config/user-dirs.dirs points the desktop at a folder holding a
   copy of TimGM6mb.sf2; with the info panel on, a double-click opens
   "<desktop>" and another one "TimGM6mb (SF2 file)".
2. A click on "<Programs>" lists the bank's 136 presets (the program's
   trace names the first rows).
3. A double-click on the first melodic preset of those rows loads it into
   slot 0; key 60 from jack_midiseq is recorded through JACK (jackd -d
   dummy) and its pitch is within 2 cents of FluidSynth's render of the
   same preset and key (one estimator for both).

    tools/story/importers_story.py [program] [--keep]

The screenshots are copied to build/story/importers/.
"""
import os
import shutil
import struct
import subprocess
import sys
import time

import mido
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, RATE, Story, read_wav  # noqa: E402
from shell_story import MAIN  # noqa: E402

BANK = "/usr/share/sounds/sf2/TimGM6mb.sf2"
KEY = 60

# Places in the browser panel, relative to the main window's top-left corner
# (as the browser's story finds them).
INFO_SWITCH = (154, 35)
DESKTOP_ROW = (60, 77)
SF2_ROW = (90, 94)
PROGRAMS_ROW = (70, 111)
FIRST_ROW = (40, 309)
ROW_STEP = 18


def presets(path):
    """{name: (program, bank)} from the bank's "phdr" records."""
    data = open(path, "rb").read()
    at = data.find(b"phdr")
    size = struct.unpack("<I", data[at + 4:at + 8])[0]
    out = {}
    for i in range(size // 38 - 1):
        rec = data[at + 8 + 38 * i:at + 8 + 38 * (i + 1)]
        name = rec[:20].split(b"\0")[0].decode("latin-1")
        program, bank = struct.unpack("<HH", rec[20:24])
        out.setdefault(name, (program, bank))
    return out


def fluidsynth_take(folder, program, bank):
    """FluidSynth's render of KEY on the preset, as frames x 2 at RATE."""
    mid = mido.MidiFile(ticks_per_beat=480)
    track = mido.MidiTrack()
    mid.tracks.append(track)
    track.append(mido.Message("control_change", control=0, value=bank, time=0))
    track.append(mido.Message("program_change", program=program, time=0))
    track.append(mido.Message("note_on", note=KEY, velocity=100, time=0))
    track.append(mido.Message("note_off", note=KEY, velocity=0, time=960))
    track.append(mido.MetaMessage("end_of_track", time=480))
    path = os.path.join(folder, "fluid.mid")
    mid.save(path)
    wav = os.path.join(folder, "fluid.wav")
    subprocess.run(["fluidsynth", "-ni", "-R", "0", "-C", "0", "-r", str(RATE), "-F", wav, BANK, path],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read_wav(wav, folder)


def trace_lines(s, prefix):
    return [l for l in s.log().splitlines() if l.startswith(prefix)]


def main():
    check = Checks("importers")
    out = check.out
    table = presets(BANK)

    with Story(binary=check.binary, keep=check.keep) as s:
        desk = os.path.join(s.folder, "desk")
        os.makedirs(desk)
        shutil.copy(BANK, desk)
        config = os.path.join(s.folder, "home", ".config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DESKTOP_DIR="%s"\n' % desk)

        s.start()
        window = s.wait_window(MAIN)
        s.close_about(window)
        wx, wy, _, _ = s.geometry(window)

        def at(p):
            return wx + p[0], wy + p[1]

        s.click(*at(INFO_SWITCH))
        s.click(*at(DESKTOP_ROW))
        s.click(*at(DESKTOP_ROW))
        time.sleep(0.5)
        s.click(*at(SF2_ROW))
        s.click(*at(SF2_ROW))
        time.sleep(0.5)
        shutil.copy(s.screenshot("bank.png", window), out)
        s.click(*at(PROGRAMS_ROW))
        time.sleep(1.0)
        listed = trace_lines(s, "browser: ")
        last = listed[-1] if listed else "-"
        check(last.startswith("browser: 136 rows listed"), "TimGM6mb's <Programs> lists 136 rows: " + last[:90])
        shown = last.split(": ", 2)[2].split(", ") if last.count(": ") >= 2 else []
        melodic = [(i, n) for i, n in enumerate(shown) if n in table and table[n][1] != 128]
        check(bool(melodic), "a melodic preset among the first rows: %s" % (melodic[0][1] if melodic else "-"))
        if not melodic:
            return check.verdict()
        row, name = melodic[0]
        shutil.copy(s.screenshot("programs.png", window), out)

        place = (FIRST_ROW[0], FIRST_ROW[1] + ROW_STEP * row)
        s.click(*at(place))
        s.click(*at(place))
        time.sleep(2.0)
        take = s.record(4.0, midi=[(4800, KEY, 48000)], loop=96000)
        left = take[:, 0]
        notes = [(a, b) for a, b in s.stretches(left) if b - a >= RATE // 5]
        ours = [s.pitch(left, a, min(b, a + RATE)) for a, b in notes]
        program, bank = table[name]
        fluid = fluidsynth_take(s.folder, program, bank)[:, 0]
        theirs = [s.pitch(fluid, a, min(b, a + RATE)) for a, b in s.stretches(fluid) if b - a >= RATE // 5]
        cents = [1200 * np.log2(p / theirs[0]) for p in ours] if theirs else []
        check(bool(cents) and any(abs(c) <= 2.0 for c in cents),
              "%s key %d: %s Hz beside FluidSynth's %s Hz (%s cents)"
              % (name, KEY, ", ".join("%.2f" % p for p in ours), ", ".join("%.2f" % p for p in theirs),
                 ", ".join("%+.2f" % c for c in cents)))
        shutil.copy(s.screenshot("played.png", window), out)
        s.key("ctrl+q")
        code = s.wait_exit()
        check(code == 0, "Ctrl+Q exits with %d" % code)
        with open(os.path.join(out, "program.log"), "w") as f:
            f.write(s.log())
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
