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
   tests/tools/mkexs.py (one 440 Hz sine, root 69, bend range P3 = 2
   semitones, P89 = 0 over P90 = -12: velocity to volume), found in the
   desktop's file list by the program's trace, loads it; zorvik_jack_notes plays key 69 at
   velocity 40, 127 and 127 under a full bend up: the sine at 440 Hz within
   2 cents, the quiet note below the loud one and the bent one 200 cents
   above (P3 / 12 of the 12-semitone range).
6. After the SoundFont, TOOLS > show > "LM4 [.txt]" ticked lists the drum
   script zkit.txt on "<desktop>"; its double-click loads two pads on key 36
   (velocity 1-63 a 330 Hz sine, 64-127 a 660 Hz sine of the same level,
   one-shot); velocities 40, 90 and 127, 3 s apart, play the 330 Hz layer,
   then the 660 Hz one at two levels, the louder for 127 (velocity to
   volume 0.8). On the way the flute's fall after its note-off is printed
   beside its SoundFont release of 0.624 s (a figure, not a check: the
   program's instrument delay repeats the note).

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

# The browser's tools menu (as the browser's story finds it): its button,
# its "show" row and the "show" sub-menu's "LM4 [.txt]" row (16 pixels a
# row from "WAVE [.wav]" at 75, with a separator after the third).
TOOLS_BUTTON = (32, 35)
TOOLS_SHOW = (60, 71)
SHOW_LM4 = (190, 187)

PLAYED_KEY = 72
EXS_KEY = 69
EXS_PARAMS = ["3=2", "81=127", "89=0", "90=-12"]
DRUM_KEY = 36
# Three hits 3 s apart: the soft layer, then the loud one at two levels.
# The program's instrument delay repeats each hit every 0.5 s, 8 dB down;
# 3 s lets the repeats of one hit fall well below the next.
DRUM_LOOP = 9.0
DRUM_EVENTS = ["note:%d:%d:%.1f:0.3" % (DRUM_KEY, v, at) for v, at in ((40, 0.2), (90, 3.2), (127, 6.2))]
FLUTE_RELEASE = 0.624
# One loop of the note player: velocity 40, velocity 127, full bend up with
# velocity 127, each note 0.8 s and 2 s apart; the quiet note comes 4 s
# after the bent one, when its release has faded.
NOTES_LOOP = 9.0


def note_events(key):
    return ["note:%d:40:0.2:0.8" % key, "note:%d:127:2.2:0.8" % key, "bend:8191:4.1", "note:%d:127:4.2:0.8" % key,
            "bend:0:8.9"]


NOTE_EVENTS = note_events(PLAYED_KEY)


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

    return (20 * np.log10(level(k - 2) / level(k - 1)), 1200 * np.log2(pitches[k] / pitches[k - 1]),
            pitches[k - 1], starts[k - 1])


def release_end(x, off, end):
    """Seconds after the note-off at frame `off` until the level in 10 ms
    blocks stays below -60 dB of the held note's last 0.3 s (up to `end`)."""
    x = np.asarray(x, dtype=np.float64)
    held = np.mean(x[off - RATE * 3 // 10:off] ** 2) + 1e-30
    n = RATE // 100
    last = 0
    for i in range((end - off) // n):
        if 10 * np.log10(np.mean(x[off + i * n:off + (i + 1) * n] ** 2) / held + 1e-30) > -60:
            last = i + 1
    return last * 0.01


def play_loop(s, events, loop, seconds):
    """A take of `seconds` while zorvik_jack_notes plays `events` on a loop."""
    player = subprocess.Popen([os.path.join(s.tools, "zorvik_jack_notes"), "Zorvik:midi_in", "1", str(loop),
                               *events], env=s.env, stdout=subprocess.DEVNULL)
    s.children.append(player)
    try:
        return s.record(seconds)
    finally:
        player.terminate()
        player.wait(5)


def hits(s, x):
    """(pitch, level in dB) of each hit of the drum loop, 0.25 s from 20 ms
    after its onset (a hit may start inside the tail of the one before)."""
    out = []
    for a in onsets(x):
        a += RATE // 50
        if a + RATE // 4 > len(x):
            break
        seg = np.asarray(x[a:a + RATE // 4], dtype=np.float64)
        out.append((s.pitch(x, a, a + RATE // 4), 20 * np.log10(np.sqrt(np.mean(seg ** 2)) + 1e-12)))
    return out


def kit_row(s):
    """(the browser's last listing, [row of zkit.txt] or [])."""
    listed = trace_lines(s, "browser: ")
    last = listed[-1] if listed else "-"
    rows = last.split(": ", 2)[2].split(", ") if last.count(": ") >= 2 else []
    return last, [i for i, n in enumerate(rows) if n.startswith("zkit")]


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
        s.set_desktop(desk)
        sine = os.path.join(desk, "zsine.wav")
        t = np.arange(RATE * 2)
        pcm = np.round(16000 * np.sin(2 * np.pi * 440.0 * t / RATE)).astype("<i2")
        with wave.open(sine, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(pcm.tobytes())
        mkexs = os.path.join(ROOT, "tests", "tools", "mkexs.py")
        subprocess.run([sys.executable, mkexs, os.path.join(desk, "zsine.exs"), sine, "--root", str(EXS_KEY),
                         "--loop", "0", str(RATE * 2), *sum((["--param", p] for p in EXS_PARAMS), [])], check=True)
        # The drum script's two layers: sines of one level, 0.5 s each, in the
        # script's own folder (an empty samples folder item).
        for name, hz in (("zsoft.wav", 330.0), ("zloud.wav", 660.0)):
            t = np.arange(RATE // 2)
            with wave.open(os.path.join(desk, name), "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(RATE)
                w.writeframes(np.round(16000 * np.sin(2 * np.pi * hz * t / RATE)).astype("<i2").tobytes())
        with open(os.path.join(desk, "zkit.txt"), "w") as f:
            f.write("vst samples,Story Kit,,unused,\n")
            for number, name, low, high in ((1, "zsoft.wav", 1, 63), (2, "zloud.wav", 64, 127)):
                f.write("%d,0,0,%d,pad,%s,%d,%d,%d,%d,0,0,0,1,\n" % (number, DRUM_KEY, name, low, high, DRUM_KEY,
                                                                     DRUM_KEY))
            f.write("-1,\n")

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
        listed = trace_lines(s, "browser: ")
        rows = listed[-1].split(": ", 2)[2].split(", ") if listed and listed[-1].count(": ") >= 2 else []
        exs_row = next((i for i, n in enumerate(rows) if "exs" in n.lower()), 0)
        place = (FIRST_ROW[0], FIRST_ROW[1] + ROW_STEP * exs_row)
        s.click(*at(place))
        s.click(*at(place))
        time.sleep(2.0)
        take = play_loop(s, note_events(EXS_KEY), NOTES_LOOP, 2 * NOTES_LOOP)
        np.save(os.path.join(out, "exs_take.npy"), take)
        exs = note_figures(s, take[:, 0])
        check(exs is not None and abs(1200 * np.log2(exs[2] / 440.0)) <= 2.0,
              "zsine.exs (mkexs.py) key %d: %s beside the sine's 440 Hz"
              % (EXS_KEY, "%.2f Hz" % exs[2] if exs else "nothing heard"))
        check(exs is not None and exs[0] < -1.0,
              "zsine.exs key %d: velocity 40 against 127 %s (P89 0 over P90 -12)"
              % (EXS_KEY, "%+.1f dB" % exs[0] if exs else "not measured"))
        check(exs is not None and abs(exs[1] - 200.0) <= 2.0,
              "zsine.exs key %d: full bend up %s (P3 = 2 semitones)"
              % (EXS_KEY, "%+.1f cents" % exs[1] if exs else "not measured"))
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

        take = play_loop(s, NOTE_EVENTS, NOTES_LOOP, 2 * NOTES_LOOP)
        np.save(os.path.join(out, "notes_take.npy"), take)
        ours = note_figures(s, take[:, 0])
        theirs = note_figures(s, fluidsynth_notes(s.folder, program, bank)[:, 0])
        show = lambda f: "%+.1f dB, %+.1f cents" % f[:2] if f else "not measured"  # noqa: E731
        check(ours is not None and ours[0] < -1.0,
              "%s key %d: velocity 40 against 127 %s beside FluidSynth's %s"
              % (name, PLAYED_KEY, show(ours).split(",")[0], show(theirs).split(",")[0]))
        check(ours is not None and abs(ours[1] - 100.0) <= 2.0,
              "%s key %d: full bend up %s beside FluidSynth's %s"
              % (name, PLAYED_KEY, show(ours).split(", ")[-1], show(theirs).split(", ")[-1]))
        if ours is not None:
            # The loud note is held 0.8 s; the bent one follows 2 s after it.
            off = ours[3] + RATE * 8 // 10
            until = min(off + RATE * 12 // 10, len(take))
            gone = release_end(take[:, 0], off, until)
            # Offline (zrender) the note is silent 0.62 s after its note-off.
            # In the program the instrument's delay effect repeats it (0.5 s
            # apart, 8 dB down each): a figure, not a check.
            below = ("below -60 dB %.2f s after the note-off" % gone if off + int(gone * RATE) < until
                     else "still above -60 dB %.2f s after the note-off" % ((until - off) / RATE))
            print("info  %s key %d: %s (SoundFont release %.3f s)" % (name, PLAYED_KEY, below, FLUTE_RELEASE))

        # LM4: the filter for drum scripts is off until the user ticks it.
        s.click(*at(DESKTOP_ROW))
        time.sleep(0.5)
        kit = []
        for _ in range(2):  # the menu may not be up yet on a slow build
            s.click(*at(TOOLS_BUTTON))
            time.sleep(0.3)
            s.move(*at(TOOLS_SHOW))
            time.sleep(0.3)
            s.move(*at((SHOW_LM4[0], TOOLS_SHOW[1])))
            time.sleep(0.5)
            shutil.copy(s.screenshot("show-menu.png", window), out)
            s.click(*at(SHOW_LM4))
            time.sleep(0.8)
            last, kit = kit_row(s)
            if kit:
                break
            # Listed again before another try: the tick may have been taken
            # without the list showing it yet.
            s.key("Escape")
            s.key("Escape")
            s.click(*at(DESKTOP_ROW))
            time.sleep(0.5)
            last, kit = kit_row(s)
            if kit:
                break
        check(bool(kit), "LM4 [.txt] ticked: " + last[:90])
        if kit:
            place = (FIRST_ROW[0], FIRST_ROW[1] + ROW_STEP * kit[0])
            s.click(*at(place))
            s.click(*at(place))
            time.sleep(2.0)
            take = play_loop(s, DRUM_EVENTS, DRUM_LOOP, 2 * DRUM_LOOP)
            np.save(os.path.join(out, "drum_take.npy"), take)
            # One whole loop: from the first soft hit (the take may begin
            # inside a loop).
            heard = hits(s, take[:, 0])
            first = next((i for i, h in enumerate(heard) if h[0] < 495.0), len(heard))
            heard = heard[first:first + 3]
            shown = ", ".join("%.1f Hz %.1f dB" % h for h in heard) or "nothing"
            layers = len(heard) == 3 and [abs(1200 * np.log2(h[0] / f)) <= 5 for h, f in
                                          zip(heard, (330.0, 660.0, 660.0))] == [True] * 3
            check(layers, "zkit.txt key %d at velocity 40, 90, 127: %s" % (DRUM_KEY, shown))
            check(len(heard) == 3 and heard[1][1] < heard[2][1] - 1.0,
                  "zkit.txt: velocity 90 against 127 in the loud layer %s"
                  % ("%+.1f dB" % (heard[1][1] - heard[2][1]) if len(heard) == 3 else "not measured"))
            shutil.copy(s.screenshot("drums.png", window), out)

        s.quit(check, out)
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
