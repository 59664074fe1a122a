#!/usr/bin/python3
"""The sound panels' story: the filter shapes a sawtooth while it plays.

1. A patch whose one zone plays a sox-made 110 Hz sawtooth at root key 60 is
   dropped on the main window.
2. A click on LP4 of the filter panel sets the four-pole low-pass; the filter
   head's switch shows the filter on.
3. The cutoff knob is taken to its top; then jack_midiseq holds key 60 for
   8 s while jack_rec records in real time, and 4 s in an XTest drag takes
   the knob down to about a quarter.
4. numpy (4096-point frames): at the sawtooth's harmonics the spectrum after
   the drag over the one before matches the engine's own filter response for
   the two traced cutoffs (the panel traces each curve it draws) within
   +-3 dB down to -40 dB, and is at least 30 dB down two octaves above the
   new cutoff; the take holds no NaN and no click at the change.
5. Screenshots of the panels before and after.
6. Ctrl+click on the cutoff knob opens the automation dialog ("MIDI CC#");
   zorvik_jack_cc sends controller 74 over 10..39 (the dialog stays), then
   over 10..40 (it learns 74 and closes; opened again, row 74 maps to the
   cutoff and is selected). With soft take-over the controller,
   above the knob, moves nothing until it comes down to the knob; from there
   it takes the knob to the bottom, and a sweep from 0 to 127 takes it to the
   top: the trace shows the knob following each value. Then, while key 60
   plays, the controller holds 100, 75 and 50 for 2 s each: in each hold
   the recorded spectrum over the one before the steps (cutoff at the top)
   matches the ratio of the curves traced for the two cutoffs within +-3 dB
   down to -40 dB (harmonics left above -70 dB of the strongest one).
7. With a content library of module presets (zorvik_preset_library) named
   in the settings, the preset buttons of the lofi, delay and master filter
   panels show (compared with the same places in lp4.png).
8. A click on the lofi preset button opens its menu; a click on its second
   row loads "Telephone" (12 bits, 8 kHz) into the group: the panel's fields
   (traced) show it, and a take of key 60 after it holds at least 6 dB more
   of its energy between the sawtooth's harmonics than one before it.
9. Key 60 starts every second while an XTest drag takes the envelope's ATT
   knob up (its first move switches the envelope on, with the engine stopped
   for a moment, which ends the note that plays then): every other note
   sounds its 0.7 s, those before the drag rise at once, those after it rise
   alike through the new attack.

    tools/story/sound_story.py [program] [--keep]

The screenshots, the take and the log go to build/story/sound/.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, RATE, Story, StoryError, read_wav  # noqa: E402

MAIN = "Velmora Zorvik"
# Window coordinates of the main panel's places (menu band 23 rows, the
# browser's place 194 columns, then source 222, switch bar 15, modulation 95,
# effect heads 15 rows).
PANEL_X, PANEL_Y = 194, 23
FILTER = (PANEL_X + 28, PANEL_Y + 222 + 15 + 95 + 15)
FILTER_HEAD = (PANEL_X + 28, PANEL_Y + 222 + 15 + 95)
LP4 = (FILTER[0] + 46, FILTER[1] + 11)
CUTOFF_KNOB = (FILTER[0] + 24, FILTER[1] + 84)
HEAD_LAMP = (FILTER_HEAD[0] + 7, FILTER_HEAD[1] + 8)
# The preset buttons of the lofi, delay and master filter panels (x, y, w, h).
PRESET_BUTTONS = {"lofi": (FILTER[0] - 28 + 206 + 6, FILTER[1] + 5, 80, 15),
                  "delay": (FILTER[0] - 28 + 430 + 6, FILTER[1] + 5, 38, 15),
                  "master filter": (FILTER[0] - 28 + 543 + 12, FILTER[1] + 5, 55, 15)}
# The ATT knob of the AHDSR envelope (slot 0, routed to the volume).
ATTACK_KNOB = (PANEL_X + 209, PANEL_Y + 222 + 15 + 63)
FRAME = 4096
SAW = 110.0




def drag(s, x, y, dy, steps=28, pause=0.02):
    """Presses at (x, y), moves dy pixels in steps, releases."""
    from Xlib import X
    from Xlib.ext import xtest
    s.move(x, y)
    xtest.fake_input(s.dpy, X.ButtonPress, 1)
    s.dpy.sync()
    time.sleep(0.05)
    for i in range(1, steps + 1):
        s.move(x, y + dy * i / steps)
        time.sleep(pause)
    xtest.fake_input(s.dpy, X.ButtonRelease, 1)
    s.dpy.sync()
    time.sleep(0.1)


def ctrl_click(s, x, y):
    from Xlib import X
    from Xlib.ext import xtest
    ctrl = s._keycode("ctrl")
    xtest.fake_input(s.dpy, X.KeyPress, ctrl)
    s.dpy.sync()
    time.sleep(0.05)
    s.click(x, y)
    xtest.fake_input(s.dpy, X.KeyRelease, ctrl)
    s.dpy.sync()
    time.sleep(0.1)


def send_cc(s, *ramps):
    """zorvik_jack_cc on channel 1, controller 74, to the program's MIDI input."""
    subprocess.run([os.path.join(s.tools, "zorvik_jack_cc"), "Zorvik:midi_in", "1", "74", *ramps], env=s.env,
                   check=True, stdout=subprocess.DEVNULL, timeout=60)


def knob_moves(log, control=4):
    return [float(m.group(1)) for m in re.finditer(r"automation moves control %d to ([-0-9.e]+)" % control, log)]


def responses(log):
    """The traced curves in order: [(cutoff control, Hz, type, values)]."""
    out = []
    current = None
    for line in log.splitlines():
        m = re.search(r"filter response cutoff ([-0-9.e]+) \(([-0-9.e]+) Hz\) type (-?\d+)", line)
        if m:
            current = (float(m.group(1)), float(m.group(2)), int(m.group(3)), [])
            out.append(current)
            continue
        m = re.search(r"filter response \d+:(.*)", line)
        if m and current is not None:
            current[3].extend(float(v) for v in m.group(1).split())
    return [c for c in out if len(c[3]) == 103]


def curve_at(values, f, rate=RATE):
    """The engine's curve at frequency f, interpolated in octaves: point i
    lies at 2^(10 i / n + 4.4285) Hz on the 44.1 kHz scale, that is at the
    same fraction of the sample rate at `rate`."""
    n = len(values)
    pos = (np.log2(f * 44100.0 / rate) - 4.4285) * n / 10.0
    return np.interp(pos, np.arange(n), np.asarray(values))


def spectrum(x):
    window = np.hanning(FRAME)
    frames = [np.abs(np.fft.rfft(x[i:i + FRAME] * window)) for i in range(0, len(x) - FRAME, FRAME // 2)]
    return np.mean(frames, axis=0)


def harmonic_levels(spec, top):
    out = []
    for k in range(1, int(top / SAW) + 1):
        b = int(round(k * SAW * FRAME / RATE))
        out.append((k * SAW, spec[max(b - 2, 0):b + 3].max()))
    return out


def mean_level(shot, box):
    x, y, w, h = box
    return float(subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-format",
                                 "%[fx:mean]", "info:"], capture_output=True, text=True).stdout or "nan")


def changed_share(shot, before, box):
    """The share of the box's pixels whose grey level differs by more than a
    tenth between two screenshots."""
    x, y, w, h = box

    def grey(path):
        raw = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                              "-colorspace", "gray", "-depth", "8", "gray:-"], capture_output=True).stdout
        return np.frombuffer(raw, dtype=np.uint8).astype(float) / 255.0

    a, b = grey(shot), grey(before)
    if a.size == 0 or a.size != b.size:
        return 0.0
    return float(np.mean(np.abs(a - b) > 0.1))


def off_harmonic_share(x):
    """The share of the take's spectrum (up to 20 kHz) that lies away from the
    sawtooth's harmonics (more than 2 bins from each), in dB."""
    spec = spectrum(x) ** 2
    top = int(20000 * FRAME / RATE)
    on = np.zeros(top, dtype=bool)
    for k in range(1, int(20000 / SAW) + 1):
        b = int(round(k * SAW * FRAME / RATE))
        on[max(b - 2, 0):b + 3] = True
    total = spec[:top].sum()
    return 10 * np.log10(max(spec[:top][~on].sum(), 1e-30) / max(total, 1e-30))


def sounding(s):
    """A second of key 60 (the note held 0.9 s of each 1 s loop, two loops)
    from the freewheel recorder: the first channel, the note's middle."""
    take = s.record(2, midi=[(0, 60, RATE * 9 // 10)], loop=RATE)[:, 0]
    runs = [r for r in s.stretches(take) if r[1] - r[0] > RATE // 2]
    if not runs:
        return None
    start, end = runs[0]
    return take[start + RATE // 10:end - RATE // 20]


def rise_time(x):
    """Seconds from the start of a note to the first period that reaches 90 %
    of its loudest one, that loudest level, and the seconds it sounds above
    a tenth of it."""
    period = int(RATE / SAW) + 1
    n = len(x) // period
    if n == 0:
        return 0.0, 0.0, 0.0
    levels = np.abs(x[:n * period]).reshape(n, period).max(axis=1)
    top = float(levels.max())
    return (int(np.argmax(levels >= 0.9 * top)) * period / RATE, top,
            int(np.count_nonzero(levels > 0.1 * top)) * period / RATE)


def start_with_saw(s, assignments=()):
    """Starts the program and drops on its window a patch whose one zone plays
    a sox-made 10 s sawtooth of SAW Hz at root key 60 (longer than any held
    key, so the zone needs no loop), with the group's `assignments` as
    zorvik_onezone_patch takes them ("cc:amount:smoothing ms" on the volume,
    "bend:amount:smoothing ms" on the pitch).
    Answers the patch, the main window and its place."""
    wav = os.path.join(s.folder, "saw.wav")
    subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", wav, "synth", "10", "sawtooth", str(SAW),
                    "vol", "0.5"], check=True)
    patch = os.path.join(s.folder, "saw.mvi")
    subprocess.run([os.path.join(s.tools, "zorvik_onezone_patch"), wav, patch, "60", *assignments], check=True)
    s.start()
    main_window = s.wait_window(MAIN)
    s.close_about(main_window)
    wx, wy, _, _ = s.geometry(main_window)
    s.drop([patch], *s.centre(main_window))
    time.sleep(1.0)
    return patch, main_window, wx, wy


def attack_while_playing(s, check, out, wx, wy):
    """Step 9: key 60 starts every second while an XTest drag takes the
    envelope's ATT knob up. Every note starts whole; those before the drag
    rise at once, those after it take about the attack time the panel sent."""
    traced = len(s.log())
    take = os.path.join(out, "attack.wav")
    rec = subprocess.Popen(["jack_rec", "-f", take, "-d", "10", "Zorvik:out_1", "Zorvik:out_2"], env=s.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started = time.monotonic()
    # Notes of 0.7 s from the sequencer's first second on, one a second.
    seq = s.midi([(RATE + i * RATE, 60, RATE * 7 // 10) for i in range(9)], 20 * RATE)
    timer = threading.Timer(4.3 - (time.monotonic() - started),
                            lambda: drag(s, wx + ATTACK_KNOB[0], wy + ATTACK_KNOB[1], -24, steps=12))
    timer.start()
    rec.wait(timeout=30)
    timer.join()
    s.stop_midi(seq)
    sent = [float(v) for v in re.findall(r"sets parameter 123 = ([-0-9.e]+) \(0x[0-9A-F]+\) index 0 group 0",
                                         s.log()[traced:])]
    check(len(sent) >= 3, "the drag sent %d attack times (parameter 123)" % len(sent))
    y = read_wav(take, s.folder)[:, 0]
    check(bool(np.all(np.isfinite(y))), "no NaN or infinity in the attack take")
    # The notes lie a second apart from the first one's onset (which the drag
    # has not reached yet), each 0.7 s long.
    loud = np.flatnonzero(np.abs(y) > 1e-3)
    first = int(loud[0]) if loud.size else len(y)
    notes = [(first + i * RATE, first + i * RATE + RATE * 7 // 10) for i in range(9)]
    rises = [(start / RATE,) + rise_time(y[start:end]) for start, end in notes if end <= len(y)]
    with open(os.path.join(out, "attack.txt"), "w") as fh:
        fh.write("attack times sent (ms): %s\n" % " ".join("%.1f" % v for v in sent))
        fh.writelines("note at %.3f s: 90 %% after %.1f ms, peak %.3f, sounds %.3f s\n" % (t, r * 1000, p, d)
                      for t, r, p, d in rises)
    print("attack sent %s ms; rises %s" % (sent[-1:], ["%.3f:%.0fms:%.2fs" % (t, r * 1000, d)
                                                         for t, r, _, d in rises]), flush=True)
    check(len(rises) >= 7, "the take holds %d whole notes of key 60" % len(rises))
    if len(sent) < 3 or len(rises) < 7:
        return
    last = sent[-1]
    log = s.log()[traced:]
    check(re.search(r"sets parameter 244 = 0 \(0x00000000\) index 0 group 0", log) is not None,
          "the first move of the knob switches the envelope on (parameter 244 = 0)")
    check(last >= 100.0, "the drag took the attack to %.0f ms" % last)
    # The panel switches the module on with the engine stopped for a moment,
    # which ends the note that plays then; every other note sounds its 0.7 s
    # at the same peak.
    peaks = [p for _, _, p, _ in rises]
    check(min(peaks) > 0.5 * max(peaks), "every note sounds (peaks %.3f..%.3f)" % (min(peaks), max(peaks)))
    short = [t for t, _, _, d in rises if d < 0.65]
    check(len(short) <= 1 and all(3.0 < t < 5.0 for t in short),
          "every note but the one at the switch sounds 0.7 s (shorter: %s)" % ["%.2f s" % t for t in short])
    early = [r for t, r, _, _ in rises if t < 4.0]
    late = [r for t, r, _, _ in rises if t > 5.5]
    check(bool(early) and max(early) < 0.01, "notes before the drag (envelope off) reach 90 %% within %.1f ms"
          % (1000 * max(early or [0.0])))
    # The attack curve is bent and the amount knob stands below the top, so
    # 90 % comes well before the attack's end; each note takes the same.
    check(bool(late) and min(late) >= 0.01 and max(late) - min(late) <= 0.01,
          "notes after it rise alike: 90 %% after %s ms" % "/".join("%.0f" % (1000 * r) for r in late))


def preset_from_menu(s, check, out, main_window, before_shot):
    """Step 8: the lofi preset button opens its menu; "Telephone" (12 bits,
    8 kHz) goes into the group. The panel's fields (traced) show the
    preset's values, and the note, clean before, now carries the images of
    the lower rate between the sawtooth's harmonics."""
    wx, wy, _, _ = s.geometry(main_window)
    clean = sounding(s)
    x, y, w, h = PRESET_BUTTONS["lofi"]
    s.click(wx + x + w // 2, wy + y + h // 2)
    time.sleep(0.5)
    menu_shot = s.screenshot("preset_menu.png", main_window)
    shutil.copy(menu_shot, out)
    # The menu opens under the button: rows of 16 pixels after a 4-pixel edge.
    rows = (x, y + h + 1, w, 3 * 16 + 8)
    changed = changed_share(menu_shot, before_shot, rows)
    check(changed > 0.15, "a click on the lofi preset button opens its menu (%.0f %% of the place under "
          "the button changed)" % (100 * changed))
    s.click(wx + x + 20, wy + y + h + 1 + 4 + 16 + 8)  # the second row
    try:
        line = s.wait_until(lambda: re.search(r"panel FRM 12 fields after preset:(.*)", s.log()),
                            "the lofi panel's fields after the preset", timeout=10)
    except StoryError:
        line = None
    fields = line.group(1).strip() if line else ""
    check("9='12.00'" in fields and "10='8.0kHz'" in fields,
          "choosing Telephone shows 12 bits and 8 kHz: " + fields)
    loaded_shot = s.screenshot("preset_loaded.png", main_window)
    shutil.copy(loaded_shot, out)
    after = sounding(s)
    if clean is None or after is None:
        check(False, "the note sounds before and after the preset")
        return
    a, b = off_harmonic_share(clean), off_harmonic_share(after)
    check(np.isfinite(after).all() and b - a > 6,
          "the preset sounds: energy between the harmonics %.1f dB of the whole, was %.1f dB" % (b, a))


def main():
    check = Checks("sound")
    out = check.out

    with Story(binary=check.binary, keep=check.keep) as s:
        patch, main_window, wx, wy = start_with_saw(s)

        s.click(wx + LP4[0], wy + LP4[1])
        time.sleep(0.5)
        shot = s.screenshot("lp4.png", main_window)
        shutil.copy(shot, out)
        log = s.log()
        check("sets parameter 184 = " in log and re.search(r"parameter 184 = .*\(0x00000006\)", log) is not None,
              "LP4 sends parameter 184 = 6")
        lamp = subprocess.run(["convert", shot, "-format", "%%[pixel:p{%d,%d}]" % HEAD_LAMP, "info:"],
                              capture_output=True, text=True).stdout.strip()
        check(lamp.startswith("srgb(48,209,88") or lamp.startswith("srgba(48,209,88"),
              "the filter head's lamp is lit: " + lamp)

        drag(s, wx + CUTOFF_KNOB[0], wy + CUTOFF_KNOB[1], -120)  # to the top
        time.sleep(0.5)

        take = os.path.join(out, "take.wav")
        rec = subprocess.Popen(["jack_rec", "-f", take, "-d", "9", "Zorvik:out_1", "Zorvik:out_2"], env=s.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = time.monotonic()
        # The note starts a second into the sequencer's loop, after its port
        # is connected, and is held 8 s.
        seq = s.midi([(RATE, 60, 8 * RATE)], 20 * RATE)
        timer = threading.Timer(4.0 - (time.monotonic() - started),
                                lambda: drag(s, wx + CUTOFF_KNOB[0], wy + CUTOFF_KNOB[1], 56))
        timer.start()
        rec.wait(timeout=30)
        timer.join()
        s.stop_midi(seq)
        print("take of %.1f s" % (time.monotonic() - started), flush=True)
        shutil.copy(s.screenshot("after.png", main_window), out)

        x = read_wav(take, s.folder)[:, 0]
        log = s.log()
        curves = responses(log)
        check(len(curves) >= 2, "the panel traced %d response curves" % len(curves))
        check(bool(np.all(np.isfinite(x))), "no NaN or infinity in the take")
        if len(curves) >= 2:
            before = next(c for c in curves if c[2] == 6 and c[0] >= 0.999)
            after = curves[-1]
            print("cutoff before %.4f (%.1f Hz), after %.4f (%.1f Hz)" % (before[0], before[1], after[0], after[1]),
                  flush=True)
            check(0.15 <= after[0] <= 0.35, "the drag took the cutoff to about a quarter: %.4f" % after[0])
            onset = int(np.argmax(np.abs(x) > 1e-3))
            print("note onset at %.3f s" % (onset / RATE), flush=True)
            check(onset > 0 and onset < 3 * RATE, "the note sounds from %.2f s" % (onset / RATE))
            a = spectrum(x[onset + int(0.3 * RATE):int(3.8 * RATE)])
            # The drag takes about 1.5 s from 4 s on: the after window starts at 6 s.
            b = spectrum(x[int(6.0 * RATE):int(8.6 * RATE)])
            worst = 0.0
            rows = []
            for (f, la), (_, lb) in zip(harmonic_levels(a, 20000), harmonic_levels(b, 20000)):
                expected = 20 * np.log10(curve_at(after[3], f) / curve_at(before[3], f))
                if expected < -40:
                    continue
                measured = 20 * np.log10(lb / la)
                worst = max(worst, abs(measured - expected))
                rows.append("%7.0f Hz expected %6.1f measured %6.1f" % (f, expected, measured))
            with open(os.path.join(out, "response.txt"), "w") as fh:
                fh.write("\n".join(rows) + "\n")
            check(worst <= 3.0, "after/before within +-3 dB of filterResponse down to -40 dB at %d harmonics "
                  "(worst %.2f dB)" % (len(rows), worst))
            fc = after[1]
            f2 = 4 * fc
            k = int(round(f2 / SAW))
            la = dict(harmonic_levels(a, 20000))[k * SAW]
            lb = dict(harmonic_levels(b, 20000))[k * SAW]
            down = 20 * np.log10(lb / la)
            check(down <= -30.0, "two octaves above %.0f Hz (%.0f Hz) the take is %.1f dB down" % (fc, k * SAW, down))
            # No click: around the change the level stays within the sawtooth's own peaks.
            peak_before = np.max(np.abs(x[onset + int(0.3 * RATE):int(3.8 * RATE)]))
            peak_change = np.max(np.abs(x[int(3.8 * RATE):int(5.5 * RATE)]))
            check(peak_change <= peak_before * 1.12,
                  "no click at the change: peak %.3f against %.3f before" % (peak_change, peak_before))

        # Step 6: the automation dialog learns controller 74 for the cutoff.
        ctrl_click(s, wx + CUTOFF_KNOB[0], wy + CUTOFF_KNOB[1])
        try:
            s.wait_window("MIDI CC#", timeout=10)
            opened = True
        except Exception:  # noqa: BLE001 - reported as a failed check
            opened = False
        check(opened, "Ctrl+click on the cutoff knob opens the automation dialog")
        if opened:
            send_cc(s, "10:39:50")
            time.sleep(0.5)
            check(s.find_window("MIDI CC#") is not None, "controller 74 over 10..39 is not learned")
            send_cc(s, "10:40:50")
            try:
                s.wait_gone("MIDI CC#", timeout=5)
                closed = True
            except Exception:  # noqa: BLE001
                closed = False
            check(closed, "over 10..40 it is learned and the dialog closes")
            # Soft take-over: the controller, left at 40 by the learning,
            # stands above the knob (at about a quarter, 31.5 of 127) and
            # moves nothing until it comes down to it.
            before = len(knob_moves(s.log()))
            send_cc(s, "40:32:40")
            time.sleep(0.5)
            above = knob_moves(s.log())[before:]
            check(not above, "controller 74 above the knob (40..32) moves nothing: %s" % above[:3])
            before = len(knob_moves(s.log()))
            send_cc(s, "31:0:40")
            time.sleep(0.5)
            down = knob_moves(s.log())[before:]
            print("knob moves on the way down: %d, %s .. %s" % (len(down), down[:1], down[-1:]), flush=True)
            check(len(down) >= 5 and down[-1] < 0.02 and down == sorted(down, reverse=True),
                  "once it reaches the knob the controller takes it down to the bottom (%d moves)" % len(down))
            before = len(knob_moves(s.log()))
            send_cc(s, "0:127:20")
            time.sleep(1.0)
            moves = knob_moves(s.log())[before:]
            print("knob moves after the sweep up: %d, %s .. %s" % (len(moves), moves[:1], moves[-1:]), flush=True)
            check(len(moves) >= 5 and moves[-1] > 0.95 and moves == sorted(moves),
                  "the swept controller moves the cutoff knob up to the top (%d moves)" % len(moves))
            shutil.copy(s.screenshot("learned.png", main_window), out)

            # The controller steps the cutoff down while the note plays: in
            # each hold the take follows the curve traced for that cutoff.
            # The reference is the same take's first second and a half, the
            # cutoff still where the sweep left it (its last traced curve).
            traced_so_far = responses(s.log())
            if traced_so_far:
                open_curve = traced_so_far[-1]
                traced_before = len(traced_so_far)
                take = os.path.join(out, "sweep.wav")
                rec = subprocess.Popen(["jack_rec", "-f", take, "-d", "10", "Zorvik:out_1", "Zorvik:out_2"],
                                       env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                started = time.monotonic()
                seq = s.midi([(RATE, 60, 9 * RATE)], 20 * RATE)
                time.sleep(max(0.0, 2.5 - (time.monotonic() - started)))
                steps = [100, 75, 50]
                sent = time.monotonic() - started
                # The last value is sent twice: the tool's final message can
                # leave with its exit.
                send_cc(s, *["%d:%d:2000" % (v, v) for v in steps], "%d:%d:100" % (steps[-1], steps[-1]))
                rec.wait(timeout=30)
                s.stop_midi(seq)
                y = read_wav(take, s.folder)[:, 0]
                check(bool(np.all(np.isfinite(y))), "no NaN or infinity in the swept take")
                onset = int(np.argmax(np.abs(y) > 1e-3))
                check(0 < onset < int(2.0 * RATE), "the note of the swept take sounds from %.2f s" % (onset / RATE))
                open_spectrum = spectrum(y[onset + int(0.2 * RATE):int(sent * RATE)])
                print("reference: cutoff %.4f (%.0f Hz) over %.2f..%.2f s" % (open_curve[0], open_curve[1],
                                                                             onset / RATE + 0.2, sent), flush=True)
                traced = responses(s.log())[traced_before:]
                worst = 0.0
                compared = 0
                for i, v in enumerate(steps):
                    target = v / 127.0
                    # The glide stops within 1/128 of the controller's value.
                    curve = sorted((abs(c[0] - target), n) for n, c in enumerate(traced) if abs(c[0] - target) < 0.01)
                    if not curve:
                        check(False, "a response is traced for CC 74 = %d (cutoff %.3f)" % (v, target))
                        continue
                    c = traced[curve[0][1]]
                    # The tool starts up and the glide settles within the
                    # first second of each hold: the window is its second.
                    t0 = sent + 2.0 * i + 1.0
                    b = spectrum(y[int(t0 * RATE):int((t0 + 0.9) * RATE)])
                    rows = []
                    hold_worst = 0.0
                    top = open_spectrum.max()
                    for (f, la), (_, lb) in zip(harmonic_levels(open_spectrum, 20000), harmonic_levels(b, 20000)):
                        expected = 20 * np.log10(curve_at(c[3], f) / curve_at(open_curve[3], f))
                        # Harmonics filtered below -70 dB of the strongest one
                        # sit in the window's leakage and the noise floor.
                        if expected < -40 or 20 * np.log10(la / top) + expected < -70:
                            continue
                        measured = 20 * np.log10(lb / la)
                        hold_worst = max(hold_worst, abs(measured - expected))
                        rows.append(f)
                    worst = max(worst, hold_worst)
                    compared += 1
                    print("CC 74 = %d: traced cutoff %.4f (%.0f Hz), %d harmonics, worst %.2f dB"
                          % (v, c[0], c[1], len(rows), hold_worst), flush=True)
                check(compared == len(steps) and worst <= 3.0,
                      "in each hold the take follows the traced cutoff within +-3 dB down to -40 dB "
                      "(%d holds, worst %.2f dB)" % (compared, worst))

            # Opened again (after the recording: a Ctrl+click also sets the
            # knob, which arms the soft take-over anew), the dialog lists
            # controller 74 as driving the cutoff and has its row selected.
            traced = len(s.log())
            ctrl_click(s, wx + CUTOFF_KNOB[0], wy + CUTOFF_KNOB[1])
            try:
                dialog = s.wait_window("MIDI CC#", timeout=10)
            except Exception:  # noqa: BLE001
                dialog = None
            check(dialog is not None, "Ctrl+click opens the dialog again")
            if dialog is not None:
                time.sleep(0.5)
                rows = re.findall(r"automation dialog row 74: (.*) group (-?\d+)", s.log()[traced:])
                check(bool(rows) and "cutoff" in rows[-1][0].lower(),
                      "row 74 maps to the cutoff: %s" % (rows[-1:],))
                check("automation dialog selects row 74" in s.log()[traced:], "row 74 is the selected row")
                shutil.copy(s.screenshot("reopened.png", dialog), out)
                dx, dy, _, _ = s.geometry(dialog)
                s.click(dx + 280, dy + 312)  # close
                try:
                    s.wait_gone("MIDI CC#", timeout=5)
                    gone = True
                except Exception:  # noqa: BLE001
                    gone = False
                check(gone, "close leaves the assignment as it was")
                time.sleep(0.5)

        attack_while_playing(s, check, out, wx, wy)
        shutil.copy(s.screenshot("attack.png", main_window), out)

        s.key("ctrl+q")
        s.wait_exit()
        with open(os.path.join(out, "program.log"), "w") as f:
            f.write(s.log())

        # Step 7: a content library with module presets shows the preset
        # buttons (they were hidden without one, as in lp4.png).
        library = os.path.join(s.folder, "content")
        os.makedirs(library, exist_ok=True)
        subprocess.run([os.path.join(s.tools, "zorvik_preset_library"), os.path.join(library, "Presets.mvs")],
                       check=True)
        settings_file = None
        for folder, _, files in os.walk(os.path.join(s.folder, "config")):
            settings_file = settings_file or next((os.path.join(folder, f) for f in files if f.endswith(".json")),
                                                  None)
        check(settings_file is not None, "the first run wrote its settings")
        if settings_file:
            with open(settings_file) as f:
                settings = json.load(f)
            values = settings.setdefault("values", {})
            values["ContentDir"] = {"text": library + "/"}
            values["ContentFile"] = {"text": "Presets.mvs"}
            with open(settings_file, "w") as f:
                json.dump(settings, f, indent=2)
            s.start()
            main_window = s.wait_window(MAIN)
            s.close_about(main_window)
            s.drop([patch], *s.centre(main_window))
            time.sleep(1.0)
            with_library = s.screenshot("presets.png", main_window)
            shutil.copy(with_library, out)
            for name, (x, y, w, h) in PRESET_BUTTONS.items():
                before = mean_level(shot, (x, y, w, h))
                after = mean_level(with_library, (x, y, w, h))
                check(abs(after - before) > 0.02,
                      "the %s preset button shows with the library (mean level %.3f, was %.3f)" % (name, after,
                                                                                                   before))
            preset_from_menu(s, check, out, main_window, with_library)
            s.key("ctrl+q")
            s.wait_exit()
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
