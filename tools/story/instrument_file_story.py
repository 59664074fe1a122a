#!/usr/bin/python3
"""An instrument kept across a restart, made from the WAV files sox writes
by default.

1. sox writes a 24-bit 440 Hz WAV and a 32-bit float 330 Hz WAV with its
   default WAV writer; the 24-bit one carries the extensible format header
   (format tag 0xFFFE, checked in the file).
2. First start: the float WAV dropped on key 48 of the mapping panel plays
   from MIDI key 48 at 330 Hz.
3. Second start: the 24-bit WAV dropped on key 48 plays from key 48 at
   440 Hz (take A). The source panel's instrument menu shows "save
   instrument" below "Delete Instrument" (screenshot); choosing it opens the
   "Save Instrument" chooser (screenshot), and Return there writes the
   proposed .mvi file. Ctrl+Q.
4. Third start: the saved .mvi dropped on the window plays on key 48 at
   440 Hz (take B). Takes A and B, aligned at the first frame of the first
   note that starts inside each take, differ by at most 1e-6 over the note.
5. Ctrl+Q ends each run with exit code 0.

    tools/story/instrument_file_story.py [program] [--keep]

Screenshots, the takes' figures and the program's logs go to
build/story/instrument_file/.
"""
import glob
import os
import shutil
import struct
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mapping_story import key_centre, mapping_origin  # noqa: E402
from story import Checks, RATE, Story, StoryError  # noqa: E402

MAIN = "Velmora Zorvik"
# The instrument menu's button in the main window when it sits as it does
# under Xvfb (the source panel's control 82), and its rows below it.
INSTRUMENT_MENU = (412, 90)
MENU_ROW0 = 17
MENU_ROW = 16
KEY = 48


def format_tag(path):
    """The fmt chunk's format tag of a RIFF WAVE file."""
    with open(path, "rb") as f:
        data = f.read(4096)
    at = data.find(b"fmt ")
    return struct.unpack_from("<H", data, at + 8)[0] if at >= 0 else None


def drop_on_key(s, main_window, path):
    """Drops the file near the bottom of key 48 of the mapping panel (one
    key for the file, root key 48), as a user drags it from a file manager."""
    px, top = mapping_origin(s, main_window)
    cx, _ = key_centre(KEY)
    s.drop([path], px + cx, top + 107)
    time.sleep(1.0)


def start(s):
    s.start()
    main_window = s.wait_window(MAIN)
    s.close_about(main_window)
    return main_window


def play_key(s):
    """Key 48 held 1.5 s in a 4-s loop; the take's left channel."""
    take = s.record(4.0, midi=[(4800, KEY, 72000)], loop=96000)
    return take[:, 0]


def note_pitch(s, left):
    notes = [(a, b) for a, b in s.stretches(left) if b - a >= RATE // 4]
    return s.pitch(left, *notes[0]) if notes else 0.0


def note_onset(s, left):
    """The first frame of the first note that starts inside the take. The
    MIDI loop runs before the recorder starts, so a take may open in the
    middle of a note: that note is passed over, and the next one is found
    from its first frame after exact silence."""
    for start, _ in s.stretches(left):
        if start > 0:
            silent = np.flatnonzero(left[:start] == 0.0)
            if silent.size:
                return int(silent[-1]) + 1
    return 0


def new_window(s, main_window, timeout=10):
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


def quit_program(s, check, run):
    s.key("ctrl+q")
    code = s.wait_exit()
    check(code == 0, "run %d: Ctrl+Q exits with %d" % (run, code))


def main():
    check = Checks("instrument_file")
    out = check.out

    with Story(binary=check.binary, keep=check.keep) as s:
        pcm24 = os.path.join(s.folder, "tone24.wav")
        float32 = os.path.join(s.folder, "tone32f.wav")
        subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "24", "-c", "1", pcm24, "synth", "3", "sine", "440",
                        "vol", "0.5"], check=True)
        subprocess.run(["sox", "-n", "-r", str(RATE), "-e", "floating-point", "-b", "32", "-c", "1", float32,
                        "synth", "3", "sine", "330", "vol", "0.5"], check=True)
        tags = (format_tag(pcm24), format_tag(float32))
        check(tags[0] == 0xFFFE, "sox's default WAV writer's format tags: 24-bit 0x%04X, float 0x%04X" %
              (tags[0] or 0, tags[1] or 0))

        # 1. The float WAV.
        main_window = start(s)
        drop_on_key(s, main_window, float32)
        s.record(0.5)
        left = play_key(s)
        hz = note_pitch(s, left)
        check(abs(hz - 330.0) <= 0.33, "run 1: the dropped 32-bit float WAV plays key %d at %.3f Hz" % (KEY, hz))
        quit_program(s, check, 1)
        shutil.copy(s.program_log, os.path.join(out, "run1.log"))

        # 2. The 24-bit WAV, saved through the instrument menu.
        main_window = start(s)
        drop_on_key(s, main_window, pcm24)
        s.record(0.5)
        take_a = play_key(s)
        hz = note_pitch(s, take_a)
        check(abs(hz - 440.0) <= 0.44, "run 2: the dropped 24-bit WAV plays key %d at %.3f Hz" % (KEY, hz))
        wx, wy, _, _ = s.geometry(main_window)
        menu = (wx + INSTRUMENT_MENU[0], wy + INSTRUMENT_MENU[1])
        s.click(*menu)
        time.sleep(0.6)
        shutil.copy(s.screenshot("instrument-menu.png"), out)
        s.click(menu[0], menu[1] + MENU_ROW0 + MENU_ROW)
        chooser = new_window(s, main_window)
        check(chooser is not None and chooser[1] == "Save Instrument",
              "\"save instrument\" opens %s" % (repr(chooser[1]) if chooser else "nothing"))
        saved = None
        if chooser:
            shutil.copy(s.screenshot("save-chooser.png"), out)
            s.key("Return")
            try:
                saved = s.wait_until(lambda: next(iter(glob.glob(os.path.join(s.folder, "**", "*.mvi"),
                                                                 recursive=True)), None), "the saved file", 10)
            except StoryError:
                pass
        check(saved is not None, "Return in the chooser writes %s" % (saved or "nothing"))
        temporaries = [p for p in glob.glob(os.path.join(s.folder, "**", "*"), recursive=True)
                       if os.path.basename(p).startswith(".") and "mvi" in p]
        check(not temporaries, "no temporary file is left beside it")
        quit_program(s, check, 2)
        shutil.copy(s.program_log, os.path.join(out, "run2.log"))

        # 3. A restart loads the saved file; it sounds as the instrument did.
        if saved:
            main_window = start(s)
            s.drop([saved], *s.centre(main_window))
            s.record(0.5)
            take_b = play_key(s)
            hz = note_pitch(s, take_b)
            check(abs(hz - 440.0) <= 0.44, "run 3: the saved instrument plays key %d at %.3f Hz" % (KEY, hz))
            a0 = note_onset(s, take_a)
            b0 = note_onset(s, take_b)
            n = min(len(take_a) - a0, len(take_b) - b0, int(1.4 * RATE))
            diff = float(np.max(np.abs(take_a[a0:a0 + n] - take_b[b0:b0 + n]))) if n > 0 else 1.0
            rms_a = float(np.sqrt(np.mean(take_a[a0:a0 + n] ** 2))) if n > 0 else 0.0
            rms_b = float(np.sqrt(np.mean(take_b[b0:b0 + n] ** 2))) if n > 0 else 0.0
            with open(os.path.join(out, "takes.txt"), "w") as f:
                f.write("take A (before saving): rms %.6f from frame %d\n" % (rms_a, a0))
                f.write("take B (after restart): rms %.6f from frame %d\n" % (rms_b, b0))
                f.write("largest difference over %d frames: %.3g\n" % (n, diff))
            check(diff <= 1e-6, "takes before saving and after the restart: rms %.6f / %.6f, largest difference "
                  "%.3g over %d frames" % (rms_a, rms_b, diff, n))
            shutil.copy(s.screenshot("reloaded.png", main_window), out)
            quit_program(s, check, 3)
            shutil.copy(s.program_log, os.path.join(out, "run3.log"))
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
