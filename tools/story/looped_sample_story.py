#!/usr/bin/python3
"""A looped 44.1 kHz sample dropped on the window and held at 48 kHz: the
loop wraps without a click and the note keeps the file's pitch.

1. The story writes a 16-bit mono WAV at 44.1 kHz: a 441 Hz sine (100
   points a period, so that a wrap out of phase stands out in the second
   difference) of 0.5 s, then a loop of 3 periods
   (300 points, 326.53 frames at 48 kHz) in its smpl chunk, starting a
   quarter period into a period, then 0.1 s of a constant -0.6 after the
   loop, which the loop must never lead into.
2. The file is dropped on key 48 of the main window's keyboard (an XDND
   drag, as from a file manager): it becomes a one-key zone of a new
   instrument, that key its root (the screenshot shows the zone's bar).
3. jack_midiseq holds that key for 3.5 s into the program, recorded through
   JACK (jackd -d dummy, 48 kHz) over two loops of the schedule.
4. numpy: the note sounds for the whole hold (the file alone lasts 0.6 s,
   so the loop plays), the pitch of the looped part (from 0.7 s on) against
   441 Hz in cents, and the largest second-difference spike against its
   local level (1024 frames) in the looped part beside the same figure over
   the part before the loop (the same sine, no wraps).

    tools/story/looped_sample_story.py [program] [--keep]

The take, a screenshot and the log go to build/story/looped_sample/.
"""
import os
import shutil
import struct
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, RATE, Story  # noqa: E402
from mapping_story import key_centre, mapping_origin  # noqa: E402

MAIN = "Velmora Zorvik"
FILE_RATE = 44100
PERIOD = 100  # points: 441 Hz
LEAD = 22025  # points before the loop: 0.5 s, the loop starting a quarter period in
LOOP = 3 * PERIOD
TAIL = 4410
HZ = FILE_RATE / PERIOD
KEY = 48  # the key the file is dropped on: the zone's root
HOLD = 3.5
LOOP_SECONDS = 4.0


def write_looped_wav(path):
    n = np.arange(LEAD + LOOP)
    tone = 0.5 * np.sin(2 * np.pi * n / PERIOD)
    points = np.concatenate((tone, np.full(TAIL, -0.6)))
    data = np.round(points * 32767).astype("<i2").tobytes()
    fmt = struct.pack("<HHIIHH", 1, 1, FILE_RATE, FILE_RATE * 2, 2, 16)
    # smpl: manufacturer, product, period (ns), unity note, pitch fraction,
    # SMPTE format and offset, one loop, no sampler data; the loop: id,
    # forward, start, end (its last point), fraction, endless.
    smpl = struct.pack("<9I", 0, 0, 1000000000 // FILE_RATE, KEY, 0, 0, 0, 1, 0)
    smpl += struct.pack("<6I", 0, 0, LEAD, LEAD + LOOP - 1, 0, 0)
    body = b"WAVE"
    for tag, chunk in ((b"fmt ", fmt), (b"data", data), (b"smpl", smpl)):
        body += tag + struct.pack("<I", len(chunk)) + chunk + (b"\0" if len(chunk) & 1 else b"")
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def spike(x, start, end):
    """The largest |second difference| over its local RMS (1024 frames)."""
    d = np.abs(np.diff(x[start:end], 2))
    local = np.sqrt(np.convolve(d ** 2, np.ones(1024) / 1024, mode="same")) + 1e-12
    inner = slice(512, len(d) - 512)  # where the local level sees whole windows
    return float((d / local)[inner].max())


def main():
    check = Checks("looped_sample")
    out = check.out
    with Story(binary=check.binary, keep=check.keep) as s:
        wav = os.path.join(s.folder, "looped441.wav")
        write_looped_wav(wav)
        shutil.copy(wav, out)
        s.start()
        window = s.wait_window(MAIN)
        s.close_about(window)
        px, top = mapping_origin(s, window)
        cx, _ = key_centre(KEY)
        # Near the bottom of the key, above the root strip.
        s.drop([wav], px + cx, top + 107)
        time.sleep(1.5)
        shutil.copy(s.screenshot("dropped.png", window), out)

        loop = int(LOOP_SECONDS * RATE)
        take = s.record(2 * LOOP_SECONDS, midi=[(4800, KEY, int(HOLD * RATE))], loop=loop)
        np.save(os.path.join(out, "take.npy"), take)
        x = take[:, 0] + take[:, 1]
        runs = [(a, b) for a, b in s.stretches(x) if b - a >= RATE // 2]
        if not check(runs, "key %d sounds: peak %.3f" % (KEY, float(np.abs(x).max()))):
            return check.verdict()
        a, b = max(runs, key=lambda r: r[1] - r[0])
        check(b - a >= (HOLD - 0.2) * RATE, "the note sounds for the whole hold: %.2f s of %.1f" %
              ((b - a) / RATE, HOLD))

        looped = (a + int(0.7 * RATE), a + int((HOLD - 0.1) * RATE))
        hz = s.pitch(x, *looped)
        cents = 1200 * np.log2(hz / HZ)
        check(abs(cents) <= 0.5, "looped part at %.4f Hz: %+.2f cents from the file's %.1f Hz" % (hz, cents, HZ))
        lead = (a + int(0.1 * RATE), a + int(0.45 * RATE))
        ratios = {c: (spike(take[:, c], *lead), spike(take[:, c], *looped)) for c in (0, 1)}
        for c, side in enumerate(("left", "right")):
            before, wrapped = ratios[c]
            check(wrapped <= 1.5 * before,
                  "%s: largest second difference %.1fx its local level over the loop's passes, %.1fx before "
                  "the loop" % (side, wrapped, before))

        s.quit(check, out)
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
