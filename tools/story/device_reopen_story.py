#!/usr/bin/python3
"""The device opened again: the notes sound as they did before.

A musician who opens the audio setup and leaves it with OK (or picks another
buffer size) has the device opened again, and the engine is handed the
device's rate once more. The instruments loaded before must play on as they
did: the envelopes keep their times, curves and steps, and the controller
assignments their depth, range and the controller's position.

1. A patch whose one zone plays a sox-made 110 Hz sawtooth at root key 60,
   with the pitch bend on the pitch as a new instrument has it and the
   modulation wheel (controller 1) on the volume at half depth, is dropped
   on the main window.
2. An XTest drag takes the volume envelope's ATT knob up (its first move
   switches the envelope on): the panel sends the attack time. The wheel is
   sent to its middle (64) and the bend to its top, and both are left there.
3. Key 60, held 0.9 s of each second, is recorded twice by the freewheel
   recorder: the rise (90 % of the loudest period), the loudest level, the
   level of every period of the note and its pitch are taken.
4. File > Setup opens "Audio Setup"; OK closes it and the device opens
   again (the program's trace shows the rate handed to the engine). While
   the dialog is up, a drag on the main window's ATT knob sends nothing: the
   dialog is modal to the main window. The OK button acts on its press; the
   release that follows reaches the main window, which never had the press,
   and is not taken: the keyboard panel's bend wheel, which springs back at
   a release over the panel, stays where the bend put it.
5. Key 60 recorded again the same way, the bend not sent again: it rises in
   the same time to the same level, its period levels follow the first
   take's within 0.5 dB, and it sounds at the same bent pitch.
6. Screenshots of the window before and after.

    tools/story/device_reopen_story.py [program] [--keep]

The screenshots, the takes and the log go to build/story/device_reopen/.
"""
import os
import shutil
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devices_story import open_setup, press_ok  # noqa: E402
from sound_story import ATTACK_KNOB, SAW, drag, start_with_saw  # noqa: E402
from story import Checks, RATE, Story, StoryError  # noqa: E402

# The patch's group has the modulation wheel (controller 1) on its volume at
# half depth, smoothed over 50 ms, as a player sets it up to swell notes, and
# the pitch bend on the pitch as a new instrument has it (a sixth of the
# range, 250 ms).
ASSIGNMENTS = ("1:0.5:50", "bend:%.8f:250" % (1.0 / 6.0))

# The trace line of the audio host when the device hands it a rate.
RATE_TRACE = "audio host: sample rate"


def period_levels(x):
    """The loudest sample of every period of the sawtooth, from the note's
    first sound on."""
    loud = np.flatnonzero(np.abs(x) > 1e-3)
    if loud.size == 0:
        return np.zeros(0)
    x = x[loud[0]:]
    period = int(RATE / SAW) + 1
    n = len(x) // period
    return np.abs(x[:n * period]).reshape(n, period).max(axis=1)


def note(s, out, name):
    """Key 60 held 0.9 s of each second, three seconds from the freewheel
    recorder; the first whole note's period levels (the note's last tenth of
    a second left out, where the release begins) and its pitch."""
    take = s.record(3, midi=[(0, 60, RATE * 9 // 10)], loop=RATE)
    path = os.path.join(out, name + ".wav")
    subprocess.run(["sox", "-t", "f32", "-r", str(RATE), "-c", str(take.shape[1]), "-", path],
                   input=take.astype(np.float32).tobytes(), check=True)
    # A whole note: silence before and after it within the take (the take
    # may begin inside a note).
    runs = [r for r in s.stretches(take[:, 0]) if r[1] - r[0] > RATE // 2 and r[0] > 0 and r[1] < len(take)]
    if not runs:
        return np.zeros(0), 0.0
    start, end = runs[0]
    return period_levels(take[start:end - RATE // 10, 0]), s.pitch(take[:, 0], start, end)


def rise(levels):
    """Seconds to the first period at 90 % of the loudest one, and that level."""
    if levels.size == 0:
        return 0.0, 0.0
    top = float(levels.max())
    period = (int(RATE / SAW) + 1) / RATE
    return int(np.argmax(levels >= 0.9 * top)) * period, top


def main():
    check = Checks("device_reopen")
    out = check.out

    with Story(binary=check.binary, keep=check.keep) as s:
        # 1. The patch.
        _, main_window, wx, wy = start_with_saw(s, ASSIGNMENTS)

        # 2. The attack.
        traced = len(s.log())
        drag(s, wx + ATTACK_KNOB[0], wy + ATTACK_KNOB[1], -24, steps=12)
        time.sleep(0.5)
        sent = [line for line in s.log()[traced:].splitlines() if "sets parameter 123 = " in line]
        check(len(sent) >= 3, "the drag sent %d attack times (parameter 123)" % len(sent))
        shutil.copy(s.screenshot("before.png", main_window), out)
        for controller, value in (("1", "64:64:100"), ("bend", "127:127:100")):
            subprocess.run([os.path.join(s.tools, "zorvik_jack_cc"), "Zorvik:midi_in", "1", controller, value],
                           env=s.env, check=True, stdout=subprocess.DEVNULL, timeout=60)

        # 3. Two takes of key 60 before the setup.
        first, first_pitch = note(s, out, "before")
        again, again_pitch = note(s, out, "before-again")

        # 4. File > Setup, OK: the device opens again.
        rates_before = s.log().count(RATE_TRACE)
        dialog = open_setup(s, out, "setup.png")
        traced = len(s.log())
        drag(s, wx + ATTACK_KNOB[0], wy + ATTACK_KNOB[1], 24, steps=12)
        time.sleep(0.5)
        sent = [line for line in s.log()[traced:].splitlines() if "sets parameter 123 = " in line]
        check(not sent, "a drag on the main window while the setup dialog is up sends %d attack times" % len(sent))
        check(press_ok(s, dialog), "OK closes the setup dialog")
        try:
            s.wait_until(lambda: s.log().count(RATE_TRACE) > rates_before, "the rate handed on", 10)
            s.wait_until(lambda: "Zorvik:out_1" in s.jack_ports(), "Zorvik:out_1", 10)
            reopened = True
        except StoryError:
            reopened = False
        check(reopened, "the device opens again and hands the engine its rate")
        time.sleep(1.0)

        # 5. Key 60 after the setup, the bend left where it was.
        after, after_pitch = note(s, out, "after")
        shutil.copy(s.screenshot("after.png", main_window), out)

        takes = {"before": first, "before again": again, "after": after}
        rises = {name: rise(levels) for name, levels in takes.items()}
        with open(os.path.join(out, "rises.txt"), "w") as fh:
            fh.writelines("%s: 90 %% after %.1f ms, loudest %.4f, %d periods\n"
                          % (name, 1000 * r, top, takes[name].size) for name, (r, top) in rises.items())
        print("rises: %s" % ", ".join("%s %.1f ms / %.4f" % (n, 1000 * r, t) for n, (r, t) in rises.items()),
              flush=True)
        check(all(levels.size > 50 for levels in takes.values()), "every take holds a whole note of key 60")
        if not all(levels.size > 50 for levels in takes.values()):
            return check.verdict()
        pitches = {"before": first_pitch, "before again": again_pitch, "after": after_pitch}
        print("pitches: %s" % ", ".join("%s %.2f Hz" % item for item in pitches.items()), flush=True)
        check(first_pitch > SAW * 1.05, "the bend at its top raises key 60 to %.2f Hz (unbent %.2f Hz)"
              % (first_pitch, SAW))
        for name in ("before again", "after"):
            check(abs(pitches[name] / first_pitch - 1) <= 0.005,
                  "%s: key 60 sounds at %.2f Hz, as before (%.2f Hz)" % (name, pitches[name], first_pitch))
        r0, top0 = rises["before"]
        check(r0 >= 0.01, "the attack set by the drag takes %.1f ms to 90 %%" % (1000 * r0))
        for name in ("before again", "after"):
            r, top = rises[name]
            check(abs(r - r0) <= 0.005 and abs(top / top0 - 1) <= 0.05,
                  "%s: 90 %% after %.1f ms at %.4f, as before (%.1f ms at %.4f)" % (name, 1000 * r, top, 1000 * r0,
                                                                                  top0))
            n = min(first.size, takes[name].size)
            floor = 0.05 * top0
            both = (first[:n] > floor) & (takes[name][:n] > floor)
            worst = float(np.max(np.abs(20 * np.log10(takes[name][:n][both] / first[:n][both])))) if both.any() \
                else 99.0
            check(worst <= 0.5, "%s: its period levels follow the first take's within %.2f dB" % (name, worst))

        s.quit(check, out)
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
