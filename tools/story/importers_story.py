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
4. zorvik_jack_notes plays key 72 at velocity 40, then at 127, then at 127
   under a full bend up: the second note is louder than the first, and the
   bent one lies 100 cents above the unbent (bend range of the import:
   1/12 of 12 semitones); FluidSynth's figures for the same notes are
   printed beside (its bend range is 2 semitones).
5. Before the bank is opened, a double-click on an EXS instrument written by
   tests/tools/mkexs.py (one 440 Hz sine, root 69), the first row of the
   desktop's file list, loads it; key 69 plays the sine at 440 Hz within
   2 cents.

    tools/story/importers_story.py [program] [--keep]

The screenshots are copied to build/story/importers/.
"""
import os
import shutil
import struct
import subprocess
import sys
import time
import wave

import mido
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, RATE, Story, read_wav  # noqa: E402
from shell_story import MAIN  # noqa: E402

BANK = "/usr/share/sounds/sf2/TimGM6mb.sf2"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEY = 60

# Places in the browser panel, relative to the main window's top-left corner
# (as the browser's story finds them).
INFO_SWITCH = (154, 35)
DESKTOP_ROW = (60, 77)
SF2_ROW = (90, 94)
PROGRAMS_ROW = (70, 111)
FIRST_ROW = (40, 309)
ROW_STEP = 18
# The desktop's files are listed below the tree: "zsine.exs" first, then
# "zsine.wav" (the bank is a node of the tree).
EXS_ROW = FIRST_ROW

PLAYED_KEY = 72
# One loop of the note player: velocity 40, velocity 127, full bend up with
# velocity 127, each note 0.8 s and 2 s apart; the quiet note comes 4 s
# after the bent one, when its release has faded.
NOTES_LOOP = 9.0
NOTE_EVENTS = ["note:%d:40:0.2:0.8" % PLAYED_KEY, "note:%d:127:2.2:0.8" % PLAYED_KEY, "bend:8191:4.1",
               "note:%d:127:4.2:0.8" % PLAYED_KEY, "bend:0:8.9"]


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


def fluidsynth_notes(folder, program, bank):
    """FluidSynth's render of the note player's loop on the preset."""
    mid = mido.MidiFile(ticks_per_beat=480)  # 120 bpm: 960 ticks a second
    track = mido.MidiTrack()
    mid.tracks.append(track)
    track.append(mido.Message("control_change", control=0, value=bank, time=0))
    track.append(mido.Message("program_change", program=program, time=0))
    events = []
    for e in NOTE_EVENTS:
        f = e.split(":")
        if f[0] == "note":
            events.append((float(f[3]), mido.Message("note_on", note=int(f[1]), velocity=int(f[2]))))
            events.append((float(f[3]) + float(f[4]), mido.Message("note_off", note=int(f[1]), velocity=0)))
        else:
            events.append((float(f[2]), mido.Message("pitchwheel", pitch=int(f[1]))))
    now = 0
    for at, m in sorted(events, key=lambda x: x[0]):
        tick = int(round(at * 960))
        track.append(m.copy(time=tick - now))
        now = tick
    track.append(mido.MetaMessage("end_of_track", time=960))
    path = os.path.join(folder, "fluid_notes.mid")
    mid.save(path)
    wav = os.path.join(folder, "fluid_notes.wav")
    subprocess.run(["fluidsynth", "-ni", "-R", "0", "-C", "0", "-r", str(RATE), "-F", wav, BANK, path],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read_wav(wav, folder)


def onsets(x, rise_db=12.0):
    """Frames where the level (10 ms blocks) rises by rise_db or more within
    60 ms, at least a second apart: the notes' starts, even where a note
    begins inside the release of the one before."""
    block = RATE // 100
    n = len(x) // block
    levels = np.array([20 * np.log10(np.sqrt(np.mean(np.asarray(x[i * block:(i + 1) * block],
                                                              dtype=np.float64) ** 2)) + 1e-9)
                       for i in range(n)])
    found = []
    for i in range(3, n - 3):
        rise = levels[i + 3] - levels[i - 3]
        if rise >= rise_db and (not found or i - found[-1] >= 100):
            # The steepest block of this rise.
            j = max(range(i - 2, min(i + 4, n - 1)), key=lambda k: levels[k + 1] - levels[k])
            found.append(j)
    return [i * block for i in found]


def note_figures(s, x):
    """(level of velocity 40 over 127 in dB, bend in cents) of a take of the
    note loop: the bent note is the one furthest above the others, the two
    before it are the loud and the quiet one."""
    starts = [a for a in onsets(x) if a + RATE * 6 // 10 <= len(x)]
    if len(starts) < 3:
        return None
    pitches = [s.pitch(x, a, a + RATE * 6 // 10) for a in starts]
    base = np.median(pitches)
    bent = [i for i in range(2, len(starts)) if pitches[i] > base * 2 ** (50 / 1200)]
    if not bent:
        return None
    k = bent[0]

    def level(i):
        a = starts[i] + RATE // 20
        return np.sqrt(np.mean(np.asarray(x[a:a + RATE // 2], dtype=np.float64) ** 2))

    return 20 * np.log10(level(k - 2) / level(k - 1)), 1200 * np.log2(pitches[k] / pitches[k - 1])


def all_notes_off(s):
    """Controller 123 on channel 1: jack_midiseq, ended mid-loop, can leave a
    note held."""
    subprocess.run([os.path.join(s.tools, "zorvik_jack_cc"), "Zorvik:midi_in", "1", "123", "0:0"], env=s.env,
                   check=True, stdout=subprocess.DEVNULL)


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
        sine = os.path.join(desk, "zsine.wav")
        t = np.arange(RATE * 2)
        pcm = np.round(16000 * np.sin(2 * np.pi * 440.0 * t / RATE)).astype("<i2")
        with wave.open(sine, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(pcm.tobytes())
        mkexs = os.path.join(ROOT, "tests", "tools", "mkexs.py")
        subprocess.run([sys.executable, mkexs, os.path.join(desk, "zsine.exs"), sine, "--root", "69", "--loop",
                        "0", str(RATE * 2)], check=True)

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
        s.click(*at(EXS_ROW))
        s.click(*at(EXS_ROW))
        time.sleep(2.0)
        take = s.record(3.0, midi=[(4800, 69, 48000)], loop=72000)
        runs = [(a, b) for a, b in s.stretches(take[:, 0]) if b - a >= RATE // 5]
        heard = [s.pitch(take[:, 0], a, min(b, a + RATE)) for a, b in runs]
        check(any(abs(1200 * np.log2(p / 440.0)) <= 2.0 for p in heard),
              "zsine.exs (mkexs.py) key 69: %s Hz beside the sine's 440 Hz"
              % (", ".join("%.2f" % p for p in heard) or "nothing"))
        shutil.copy(s.screenshot("exs.png", window), out)
        all_notes_off(s)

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
        all_notes_off(s)

        player = subprocess.Popen([os.path.join(s.tools, "zorvik_jack_notes"), "Zorvik:midi_in", "1",
                                   str(NOTES_LOOP), *NOTE_EVENTS], env=s.env, stdout=subprocess.DEVNULL)
        s.children.append(player)
        try:
            take = s.record(2 * NOTES_LOOP)
        finally:
            player.terminate()
            player.wait(5)
        np.save(os.path.join(out, "notes_take.npy"), take)
        ours = note_figures(s, take[:, 0])
        theirs = note_figures(s, fluidsynth_notes(s.folder, program, bank)[:, 0])
        show = lambda f: "%+.1f dB, %+.1f cents" % f if f else "not measured"  # noqa: E731
        check(ours is not None and ours[0] < -1.0,
              "%s key %d: velocity 40 against 127 %s beside FluidSynth's %s"
              % (name, PLAYED_KEY, show(ours).split(",")[0], show(theirs).split(",")[0]))
        check(ours is not None and abs(ours[1] - 100.0) <= 2.0,
              "%s key %d: full bend up %s beside FluidSynth's %s"
              % (name, PLAYED_KEY, show(ours).split(", ")[-1], show(theirs).split(", ")[-1]))
        s.key("ctrl+q")
        code = s.wait_exit()
        check(code == 0, "Ctrl+Q exits with %d" % code)
        with open(os.path.join(out, "program.log"), "w") as f:
            f.write(s.log())
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
