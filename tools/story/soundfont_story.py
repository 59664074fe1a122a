#!/usr/bin/python3
"""Debian's General MIDI bank as a new user hears it: FluidR3_GM.sf2 opened
in the browser with the program's default options, a stereo preset held.

1. $HOME/.config/user-dirs.dirs points the desktop at a folder holding a
   copy of FluidR3_GM.sf2; with the info panel on, a double-click opens
   "<desktop>", another one the bank, a click its "<Programs>".
2. A double-click on "Alto Sax" (one of the first rows; its samples are
   left/right halves whose links are 0) loads it into slot 0.
3. Key 60 at velocity 100 is held 5 s from jack_midiseq and recorded
   through JACK (jackd -d dummy). Checked beside FluidSynth's render of the
   same preset and note (-R 0 -C 0 -g 1.0, at the take's rate): the pitch
   of the strongest partial within 2 cents, no re-strike while the key is held, the left-right
   balance within 1.5 dB, and in each channel the largest jump of the
   second difference against its local level no more than twice
   FluidSynth's (a loop that clicks, or a left half joined to another
   sample, exceeds it many times).

    tools/story/soundfont_story.py [program] [--keep]

The screenshots are copied to build/story/soundfont/.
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

BANK = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
PRESET = "Alto Sax"
KEY = 60
HOLD = 5.0

# Places in the browser panel, relative to the main window's top-left corner
# (as the browser's story finds them).
INFO_SWITCH = (154, 35)
DESKTOP_ROW = (60, 77)
SF2_ROW = (90, 94)
PROGRAMS_ROW = (70, 111)
FIRST_ROW = (40, 309)
ROW_STEP = 18


def program_of(path, name):
    """(program, bank) of the first preset of that name."""
    data = open(path, "rb").read()
    at = data.find(b"phdr")
    size = struct.unpack("<I", data[at + 4:at + 8])[0]
    for i in range(size // 38 - 1):
        rec = data[at + 8 + 38 * i:at + 8 + 38 * (i + 1)]
        if rec[:20].split(b"\0")[0].decode("latin-1") == name:
            return struct.unpack("<HH", rec[20:24])
    return None


def fluidsynth_take(folder, program, bank):
    mid = mido.MidiFile(ticks_per_beat=480)  # 120 bpm: 960 ticks a second
    track = mido.MidiTrack()
    mid.tracks.append(track)
    track.append(mido.Message("control_change", control=0, value=bank, time=0))
    track.append(mido.Message("program_change", program=program, time=0))
    track.append(mido.Message("note_on", note=KEY, velocity=100, time=96))
    track.append(mido.Message("note_off", note=KEY, velocity=0, time=int(HOLD * 960)))
    track.append(mido.MetaMessage("end_of_track", time=960))
    path = os.path.join(folder, "fluid.mid")
    mid.save(path)
    wav = os.path.join(folder, "fluid.wav")
    subprocess.run(["fluidsynth", "-ni", "-R", "0", "-C", "0", "-g", "1.0", "-r", str(RATE), "-F", wav, BANK,
                    path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read_wav(wav, folder)


def held_note(x):
    """(start, end) of the first whole note: from a rise out of silence to
    the next silence."""
    level = np.abs(x).max(axis=1)
    loud = level > max(level.max(), 1e-9) * 1e-3
    rises = np.flatnonzero(loud[1:] & ~loud[:-1]) + 1
    start = int(rises[0]) if rises.size else 0
    quiet = np.flatnonzero(~loud[start:])
    gaps = [q for q in quiet if not loud[start + q:start + q + RATE // 20].any()]
    return start, start + (int(gaps[0]) if gaps else len(x) - start)


def restrikes(x, start, end):
    """Rises of 6 dB or more within 30 ms (10 ms blocks) while the key is
    held, past the attack."""
    w = RATE // 100
    e = (x[start:end] ** 2).sum(axis=1)
    level = np.array([10 * np.log10(e[i:i + w].mean() + 1e-20) for i in range(0, len(e) - w, w)])
    rises = (level[3:] - level[:-3] > 6.0) & (level[3:] > level.max() - 40.0)
    rises[:20] = False  # the attack
    return int(np.count_nonzero(np.diff(rises.astype(int)) == 1))


def spike(x, c, start, end):
    """The largest |second difference| over its local RMS (1024 frames)."""
    d = np.abs(np.diff(x[start:end, c], 2))
    local = np.sqrt(np.convolve(d ** 2, np.ones(1024) / 1024, mode="same")) + 1e-12
    return float((d / local).max())


def figures(s, x):
    start, end = held_note(x)
    start += RATE // 5
    end = min(end, start + int((HOLD - 0.5) * RATE))
    left, right = (float(np.sqrt((x[start:end, c] ** 2).mean())) for c in (0, 1))
    return {
        "pitch": s.pitch(x[:, 0], start, min(end, start + RATE)),
        "restrikes": restrikes(x, start - RATE // 5, end),
        "spike": [spike(x, c, start, end) for c in (0, 1)],
        "balance": 20 * np.log10(max(left, 1e-12) / max(right, 1e-12)),
    }


def trace_lines(s, prefix):
    return [line for line in s.log().splitlines() if line.startswith(prefix)]


def open_programs(s, bank):
    """Starts the program with `bank` alone on the desktop and opens the
    bank's <Programs> in the browser, as a user does: the info panel off, a
    double-click on the desktop and on the bank, a click on <Programs>.
    Answers the main window and a function from a place in the window to a
    place on the screen."""
    desk = os.path.join(s.folder, "desk")
    os.makedirs(desk)
    shutil.copy(bank, desk)
    s.set_desktop(desk)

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
    time.sleep(1.0)
    s.click(*at(PROGRAMS_ROW))
    time.sleep(2.0)
    return window, at


def main():
    check = Checks("soundfont")
    out = check.out
    found = program_of(BANK, PRESET)
    if found is None:
        check(False, "%s holds %s" % (BANK, PRESET))
        return check.verdict()

    with Story(binary=check.binary, keep=check.keep) as s:
        window, at = open_programs(s, BANK)
        listed = trace_lines(s, "browser: ")
        last = listed[-1] if listed else "-"
        shown = last.split(": ", 2)[2].split(", ") if last.count(": ") >= 2 else []
        check(PRESET in shown, "%s among the first rows of <Programs>: %s" % (PRESET, last[:100]))
        if PRESET not in shown:
            return check.verdict()
        shutil.copy(s.screenshot("programs.png", window), out)
        place = (FIRST_ROW[0], FIRST_ROW[1] + ROW_STEP * shown.index(PRESET))
        s.click(*at(place))
        s.click(*at(place))
        time.sleep(8.0)  # a 140 MB bank

        # Two loops of the note player: the note sounds whole once.
        loop = HOLD + 2.0
        take = s.record(2 * loop, midi=[(4800, KEY, int(HOLD * RATE))], loop=int(loop * RATE))
        np.save(os.path.join(out, "take.npy"), take)
        shutil.copy(s.screenshot("played.png", window), out)
        fluid = fluidsynth_take(s.folder, *found)
        ours, theirs = figures(s, take), figures(s, fluid)
        cents = 1200 * np.log2(ours["pitch"] / theirs["pitch"])
        check(abs(cents) <= 2.0, "%s key %d: strongest partial %.2f Hz beside FluidSynth's %.2f Hz (%+.2f cents)"
              % (PRESET, KEY, ours["pitch"], theirs["pitch"], cents))
        check(ours["restrikes"] == 0, "%s key %d held %.0f s: %d re-strikes (FluidSynth %d)"
              % (PRESET, KEY, HOLD, ours["restrikes"], theirs["restrikes"]))
        check(abs(ours["balance"] - theirs["balance"]) <= 1.5, "%s key %d: left-right %+.1f dB (FluidSynth %+.1f dB)"
              % (PRESET, KEY, ours["balance"], theirs["balance"]))
        for c, side in enumerate(("left", "right")):
            check(ours["spike"][c] <= 2.0 * theirs["spike"][c],
                  "%s key %d %s: largest second-difference jump %.1fx its local level (FluidSynth %.1fx)"
                  % (PRESET, KEY, side, ours["spike"][c], theirs["spike"][c]))

        s.quit(check, out)
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
