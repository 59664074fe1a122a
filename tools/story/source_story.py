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
5. The beat-slicing switch, then a drag up the slice sensitivity knob
   until the panel traces eight slices: the traced markers equal the
   engine's own detection run headless (zorvik_slice_points) at the traced
   sensitivity, and the screenshot shows the seven inner markers as white
   columns 0.25 s apart (+-1 px).
6. "map slices", OK in the SLICE MAPPING dialog, then the command menu's
   "Export Midifile" and Return in the save chooser: mido reads eight note
   pairs on consecutive keys over 4 beats at 120 BPM.
7. The command menu's "Remove all Slice-Zones", the sampler switch and the
   loop menu's "->": key 60 held repeats the sample every 2.000 s (numpy
   autocorrelation); the loop end dragged to the 1.0-s column repeats it
   every 1.000 s, measured the same way.
8. Ctrl+Q ends the program with exit code 0.

    tools/story/source_story.py [program] [--keep]

The screenshots and the program's log go to build/story/source/.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, RATE, Story, StoryError  # noqa: E402
from Xlib import X  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

MAIN = "Velmora Zorvik"
WAVE = (0x95, 0xD4, 0xDC)
EDITOR_BACKGROUND = (0x00, 0x16, 0x1A)
# The sample editor's and the time-stretch switch's places in the panel.
EDITOR_AT = (191, 81)
EDITOR_SIZE = (421, 135)
# The waveform's width inside the editor (borders and the zoom bar aside):
# a fitted 2.0-s sample spans it.
EDITOR_CLIENT_WIDTH = 400
STRETCH_SWITCH = (82, 208)
INSTRUMENT_MENU = (218, 67)
SAMPLER_SWITCH = (82, 180)
SLICING_SWITCH = (82, 194)
# The source-mode forms sit at (612, 55) of the panel.
MODE_FORM = (612, 55)
SENSITIVITY_KNOB = (22, 140)   # beat-slicing form
MAP_SLICES = (79, 130)
COMMANDS = (79, 150)
LOOP_MENU = (33, 102)          # sampler form
# A menu drops below its button in rows of 16 pixels: the first row's
# centre lies this far below the button's centre.
MENU_ROW0 = 17
MENU_ROW = 16
SLICE_MAP_OK = (363, 289)      # in the SLICE MAPPING dialog
MARKER = (0xFF, 0xFF, 0xFF)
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
    """Opens the source panel's instrument menu, points at its fourth row
    (Delete Instrument, save instrument, the separator, Loops) and clicks the first row of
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
    loops = (px + 24, py + 69)
    s.move(*loops)
    s.click(*loops)
    time.sleep(0.6)
    shot = read_png(s.screenshot("submenu.png"))
    item = (px + 122, py + 72)
    if menu_colour_at(shot, *item) == EDITOR_BACKGROUND:
        return False
    s.click(*item)
    return True


def last_slice_trace(log):
    """(sensitivity, [marker frames]) of the last traced slice detection."""
    found = None
    for line in log.splitlines():
        m = re.search(r"slice detection at sensitivity (\S+): (\d+) slices at frames((?: \d+)*)", line)
        if m:
            found = (m.group(1), [int(v) for v in m.group(3).split()])
    return found


def marker_columns(image, corner):
    """The columns of the editor in which white marker pixels run down at
    least half the editor's height."""
    x0, y0 = corner
    editor = image[y0:y0 + EDITOR_SIZE[1], x0:x0 + EDITOR_SIZE[0]]
    white = np.all(editor == MARKER, axis=2).sum(axis=0)
    return [x0 + int(x) for x in np.nonzero(white >= EDITOR_SIZE[1] // 2)[0]]


def repeat_period(x, low=0.5, high=2.5):
    """The period in seconds at which x repeats itself best, between low and
    high: the peak of its autocorrelation (numpy FFT), refined by a parabola."""
    x = np.asarray(x, dtype=np.float64)
    if len(x) < int(high * RATE) + 2:
        return 0.0
    x = x - x.mean()
    n = 1 << (2 * len(x) - 1).bit_length()
    spectrum = np.fft.rfft(x, n)
    acf = np.fft.irfft(spectrum * np.conj(spectrum), n)[:len(x)]
    acf /= np.arange(len(x), 0, -1)  # unbiased: longer lags overlap less
    a, b = int(low * RATE), int(high * RATE)
    # A sound repeating every T also repeats every 2T: the first peak that
    # comes near the best one is the period.
    window = acf[a:b]
    best = window.max()
    peaks = [i for i in range(1, len(window) - 1)
             if window[i] >= 0.9 * best and window[i] >= window[i - 1] and window[i] >= window[i + 1]]
    k = a + (peaks[0] if peaks else int(np.argmax(window)))
    y0, y1, y2 = acf[k - 1], acf[k], acf[k + 1]
    offset = 0.5 * (y0 - y2) / (y0 - 2 * y1 + y2)
    return (k + offset) / RATE


def held_period(s, seconds=5.0):
    """Holds key 60 for most of a sequencer loop of `seconds` and answers the
    period at which the sound repeats, measured on the held part after its
    first 0.2 s (the take spans two loops, so one note sounds whole)."""
    loop = int(seconds * RATE)
    take = s.record(2 * seconds, midi=[(2400, 60, loop - 7200)], loop=loop)
    x = take[:, 0]
    stretches = s.stretches(x)
    if not stretches:
        return 0.0
    a, b = max(stretches, key=lambda r: r[1] - r[0])
    return repeat_period(x[a + int(0.2 * RATE):b - int(0.05 * RATE)])


def menu_row(s, at, row):
    """Opens the menu of the button at `at` and clicks its row."""
    s.click(*at)
    time.sleep(0.5)
    s.click(at[0], at[1] + MENU_ROW0 + MENU_ROW * row)
    time.sleep(0.3)


def new_window(s, main_window, timeout=10):
    """The first viewable top-level window besides the main window and the
    X root that shows up within timeout."""
    def other():
        for w, name in s.windows():
            if w.id != main_window.id and name and name != MAIN and w.get_attributes().map_state == 2 \
                    and not name.startswith("About"):
                return (w, name)
        return None
    try:
        return s.wait_until(other, "a dialog", timeout)
    except StoryError:
        return None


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
        # Delete Instrument, save instrument, the separator, Loops; in Loops:
        # Drum Loop.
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

        if corner is not None:
            slicing_steps(s, check, main_window, corner, wav, out)

        s.quit(check, out)
    return check.verdict()


def slicing_steps(s, check, main_window, corner, wav, out):
    wx, wy, _, _ = s.geometry(main_window)

    def panel(x, y):
        return (wx + corner[0] - EDITOR_AT[0] + x, wy + corner[1] - EDITOR_AT[1] + y)

    def mode_form(x, y):
        return panel(MODE_FORM[0] + x, MODE_FORM[1] + y)

    # Beat slicing; the sensitivity knob dragged up until eight slices show.
    s.click(*panel(*SLICING_SWITCH))
    s.record(0.3)
    kx, ky = mode_form(*SENSITIVITY_KNOB)
    s.move(kx, ky)
    xtest.fake_input(s.dpy, X.ButtonPress, 1)
    s.dpy.sync()
    traced = None
    for step in range(1, 120):
        s.move(kx, ky - 2 * step)
        time.sleep(0.05)
        traced = last_slice_trace(s.log())
        if traced and len(traced[1]) - 1 == 8:
            break
    xtest.fake_input(s.dpy, X.ButtonRelease, 1)
    s.dpy.sync()
    s.record(0.3)
    traced = last_slice_trace(s.log())
    count = len(traced[1]) - 1 if traced else 0
    headless = None
    if traced:
        done = subprocess.run([os.path.join(s.tools, "zorvik_slice_points"), wav, traced[0]], capture_output=True,
                              text=True)
        m = re.match(r"(\d+) slices at frames((?: \d+)*)", done.stdout)
        headless = [int(v) for v in m.group(2).split()] if m else None
    check(count == 8 and headless == traced[1],
          "the knob drag traces slices: %d at sensitivity %s, markers %s; headless detection %s"
          % (count, traced[0] if traced else "-", traced[1] if traced else "-", headless))
    shot = read_png(s.screenshot("slices.png", main_window))
    shutil.copy(os.path.join(s.folder, "shots", "slices.png"), out)
    columns = marker_columns(shot, find_editor(shot) or corner)
    inner = traced[1][1:-1] if traced else []
    fits = False
    if inner and len(columns) == len(inner):
        # Columns against frames: one straight line whose slope is the
        # editor's 2.0 s over its width; every marker within 1 px of it.
        slope, offset = np.polyfit(inner, columns, 1)
        residual = max(abs(c - (slope * f + offset)) for c, f in zip(columns, inner))
        quarter = slope * 0.25 * RATE
        fits = residual <= 1.0 and abs(quarter - EDITOR_CLIENT_WIDTH / 8.0) <= 1.0
        what = "%.1f px per 0.25 s, off the line by at most %.2f px" % (quarter, residual)
    else:
        what = "%d columns for %d markers" % (len(columns), len(inner))
    check(fits, "white markers in columns %s: %s" % (columns, what))

    # Slices mapped to zones, then exported as a MIDI file.
    s.click(*mode_form(*MAP_SLICES))
    dialog = new_window(s, main_window)
    check(dialog is not None and dialog[1] == "SLICE MAPPING",
          "the map switch opens %s" % (repr(dialog[1]) if dialog else "nothing"))
    if dialog:
        shutil.copy(s.screenshot("slicemap.png"), out)
        dx, dy, _, _ = s.geometry(dialog[0])
        s.click(dx + SLICE_MAP_OK[0], dy + SLICE_MAP_OK[1])
        s.record(0.5)
    menu_row(s, mode_form(*COMMANDS), 1)
    chooser = new_window(s, main_window)
    midi_file = None
    if chooser:
        shutil.copy(s.screenshot("export.png"), out)
        s.key("Return")
        try:
            midi_file = s.wait_until(lambda: next(iter(glob.glob(os.path.join(s.folder, "**", "*.mid"),
                                                                 recursive=True)), None), "the MIDI file", 10)
        except StoryError:
            pass
    summary = "no file"
    ok = False
    if midi_file:
        import mido
        song = mido.MidiFile(midi_file)
        notes, tempo, end = [], None, 0
        for track in song.tracks:
            t = 0
            for msg in track:
                t += msg.time
                if msg.type == "set_tempo" and tempo is None:
                    tempo = msg.tempo
                if msg.type == "note_on" and msg.velocity > 0:
                    notes.append((t, msg.note, "on"))
                elif msg.type == "note_off" or (msg.type == "note_on" and msg.velocity == 0):
                    notes.append((t, msg.note, "off"))
                end = max(end, t)
        ons = [n for _, n, kind in notes if kind == "on"]
        offs = [n for _, n, kind in notes if kind == "off"]
        bpm = mido.tempo2bpm(tempo) if tempo else 120.0
        beats = end / song.ticks_per_beat
        consecutive = len(ons) == 8 and ons == list(range(ons[0], ons[0] + 8))
        ok = consecutive and sorted(offs) == sorted(ons) and abs(bpm - 120.0) <= 0.1 and abs(beats - 4.0) < 0.01
        summary = "%d notes on keys %s, %d offs, %.2f beats at %.2f BPM" % (len(ons), ons, len(offs), beats, bpm)
    check(ok, "Export Midifile writes %s" % summary)

    # The slice zones go; the sampler plays the whole sample in a loop.
    menu_row(s, mode_form(*COMMANDS), 2)
    s.record(0.3)
    s.click(*panel(*SAMPLER_SWITCH))
    s.record(0.3)
    menu_row(s, mode_form(*LOOP_MENU), 1)
    s.record(0.3)
    shot = read_png(s.screenshot("loop.png", main_window))
    shutil.copy(os.path.join(s.folder, "shots", "loop.png"), out)
    period = held_period(s)
    check(abs(period - 2.0) <= 0.001, "key 60 held on the loop repeats every %.4f s" % period)

    # The loop end dragged from the sample's end to the 1.0-s column.
    x0, y0 = find_editor(shot) or corner  # in the window
    x0, y0 = x0 + wx, y0 + wy
    left = x0 + 3  # the client area's left edge
    # The press lands one column left of the loop's end line (right of the
    # loop body), and the edge follows the pointer: 200 columns to the left
    # put it on the 1.0-s column.
    end_x = left + EDITOR_CLIENT_WIDTH - 1
    one_second = end_x - EDITOR_CLIENT_WIDTH // 2
    y = y0 + EDITOR_SIZE[1] // 2
    s.move(end_x, y)
    xtest.fake_input(s.dpy, X.ButtonPress, 1)
    s.dpy.sync()
    for i in range(1, 21):
        s.move(end_x + (one_second - end_x) * i / 20, y)
    time.sleep(0.1)
    xtest.fake_input(s.dpy, X.ButtonRelease, 1)
    s.dpy.sync()
    s.record(0.3)
    shutil.copy(s.screenshot("loopend.png", main_window), out)
    period = held_period(s)
    check(abs(period - 1.0) <= 0.001, "after the loop-end drag key 60 repeats every %.4f s" % period)


if __name__ == "__main__":
    sys.exit(main())
