#!/usr/bin/python3
"""Debian's two General MIDI banks as a new user hears them, preset by
preset, beside FluidSynth: a table of figures.

For FluidR3_GM.sf2 and TimGM6mb.sf2, the piano (program 0), organ (16),
strings (48), flute (73) and the standard kit (bank 128):

1. $HOME/.config/user-dirs.dirs points the desktop at a folder holding a
   copy of the bank; with the info panel on, double-clicks open
   "<desktop>" and the bank, a click its "<Programs>" (rows in the bank's
   own order, ten in view). The wheel scrolls the list a row a notch; a
   double-click on the preset's row loads it into slot 0 with the
   program's default options (a screenshot of each is kept).
2. zorvik_jack_notes plays the preset's schedule on a loop into the
   program, recorded through JACK (jackd -d dummy) for two loops, so that
   every event sounds whole once. A melodic preset: key 60 at velocity 100
   held 5 s, then key 60 at velocities 40, 100 and 127 (1 s each), and for
   the piano keys 36-96 in octaves (1 s each). The kit: kick (36), snare
   (38) and closed hat (42) alone, then the open hat (46) cut 0.5 s later
   by a closed hit, block-aligned with the lone closed hit so that the
   difference of the two is what is left of the open hat.
3. The same schedule through tools/zrender (the program's engine offline
   at 44.1 kHz, the program's defaults) and through FluidSynth
   (-R 0 -C 0 -g 1.0) at each of the two rates.

The figures: pitch of the strongest partial of the held note against
FluidSynth's (cents), re-strikes while it is held, the largest jump of the
second difference over its local level per channel, time to -60 dB after
the note-off, levels at velocity 40/100/127 (dBFS), the piano's left-right
balance per octave, the kit's snare and closed hat against the kick and the
open hat's residue 0.3 s after the closed hit (dB of its own level).
Checks: the preset loads and sounds, pitch within 2 cents, no re-strike,
spikes no more than twice FluidSynth's, balance within 1.5 dB of
FluidSynth's; the other columns are figures (the engine's release and
velocity curves differ from FluidSynth's by design).

    tools/story/soundfont_table_story.py [program] [--keep]

The table is printed and written to build/story/soundfont_table/table.txt
with the screenshots.
"""
import os
import shutil
import subprocess
import sys
import time

import mido
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import ROOT, Checks, RATE, Story, read_wav  # noqa: E402
from soundfont_story import FIRST_ROW, ROW_STEP, open_programs  # noqa: E402

BANKS = {
    "FluidR3_GM": "/usr/share/sounds/sf2/FluidR3_GM.sf2",
    "TimGM6mb": "/usr/share/sounds/sf2/TimGM6mb.sf2",
}
# (label, program, bank)
PRESETS = [("piano", 0, 0), ("organ", 16, 0), ("strings", 48, 0), ("flute", 73, 0), ("kit", 0, 128)]
ZRENDER_RATE = 44100

# Rows of <Programs> in view at once.
ROWS_IN_VIEW = 10

KEY = 60
HOLD = 5.0
HELD_AT = 0.2
VELOCITIES = (40, 100, 127)
VELOCITY_AT = 8.2  # then every 2 s
OCTAVES = (36, 48, 60, 72, 84, 96)
OCTAVE_AT = 14.2  # then every 2 s
# The kit: each hit 0.3 s; the lone closed hat and the closed hit after the
# open hat lie 2.56 s apart, a whole number of 1024-frame blocks at 48 kHz.
KIT = {"kick": (36, 0.2), "snare": (38, 1.7), "closed": (42, 3.2), "open": (46, 5.26), "cut": (42, 5.76)}


def presets_of(path):
    """[(name, program, bank)] in the bank's own order."""
    data = open(path, "rb").read()
    at = data.find(b"phdr")
    size = int.from_bytes(data[at + 4:at + 8], "little")
    out = []
    for i in range(size // 38 - 1):
        rec = data[at + 8 + 38 * i:at + 8 + 38 * (i + 1)]
        out.append((rec[:20].split(b"\0")[0].decode("latin-1"), int.from_bytes(rec[20:22], "little"),
                    int.from_bytes(rec[22:24], "little")))
    return out


def schedule(label):
    """[(key, velocity, at, length)] and the loop's length in seconds."""
    if label == "kit":
        notes = [(k, 100, at, 0.3) for k, at in KIT.values()]
        notes[3] = (KIT["open"][0], 100, KIT["open"][1], 1.0)
        return notes, 9.0
    notes = [(KEY, 100, HELD_AT, HOLD)]
    notes += [(KEY, v, VELOCITY_AT + 2.0 * i, 1.0) for i, v in enumerate(VELOCITIES)]
    if label == "piano":
        notes += [(k, 100, OCTAVE_AT + 2.0 * i, 1.0) for i, k in enumerate(OCTAVES)]
        return notes, OCTAVE_AT + 2.0 * len(OCTAVES) + 1.0
    return notes, VELOCITY_AT + 2.0 * len(VELOCITIES) + 1.0


def midi_file(path, notes, program, bank, tail):
    mid = mido.MidiFile(ticks_per_beat=960)  # 120 bpm: 1920 ticks a second
    track = mido.MidiTrack()
    mid.tracks.append(track)
    # A kit (bank 128) plays on the drum channel.
    channel = 9 if bank == 128 else 0
    events = []
    for key, velocity, at, length in notes:
        events.append((at, 1, mido.Message("note_on", channel=channel, note=key, velocity=velocity)))
        events.append((at + length, 0, mido.Message("note_off", channel=channel, note=key, velocity=0)))
    events.sort(key=lambda e: (e[0], e[1]))
    if bank < 128:
        track.append(mido.Message("control_change", channel=channel, control=0, value=bank, time=0))
    track.append(mido.Message("program_change", channel=channel, program=program, time=0))
    now = 0
    for at, _, message in events:
        tick = int(round(at * 1920))
        track.append(message.copy(time=tick - now))
        now = tick
    track.append(mido.MetaMessage("end_of_track", time=int(tail * 1920)))
    mid.save(path)


def fluidsynth_take(folder, bank_path, notes, program, bank, rate):
    path = os.path.join(folder, "fluid.mid")
    midi_file(path, notes, program, bank, 2.0)
    wav = os.path.join(folder, "fluid%d.wav" % rate)
    subprocess.run(["fluidsynth", "-ni", "-R", "0", "-C", "0", "-g", "1.0", "-r", str(rate), "-F", wav, bank_path,
                    path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read_wav(wav, folder)


def zrender_take(folder, zrender, bank_path, name, notes, program, bank):
    path = os.path.join(folder, "zrender.mid")
    midi_file(path, notes, program, bank, 2.0)
    wav = os.path.join(folder, "zrender.wav")
    subprocess.run(["taskset", "-c", "2-5", zrender, "%s/p/%s" % (bank_path, name), path, wav], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read_wav(wav, folder)


def envelope(x, rate, hop):
    """Level in dB of hop-frame blocks of both channels."""
    n = len(x) // hop
    e = (x[:n * hop] ** 2).sum(axis=1).reshape(n, hop).mean(axis=1)
    return 10 * np.log10(e + 1e-20)


def align(x, rate, notes, search):
    """The frame at which the schedule starts in x: the offset (10 ms steps
    over the first `search` seconds) where the onsets' rises in level add
    up to the most."""
    hop = rate // 100
    level = envelope(x, rate, hop)
    steps = min(int(search * 100), len(level) - int(search * 100) - 10)
    best, found = None, 0
    for o in range(max(steps, 1)):
        score = 0.0
        for _, _, at, _ in notes:
            k = o + int(round(at * 100))
            if k + 3 >= len(level) or k < 2:
                score -= 100
                continue
            score += level[k + 3] - level[k - 2]
        if best is None or score > best:
            best, found = score, o
    # Refined to the frame: the first frame of the held note above 1e-4.
    start = found * hop
    first = int(round(notes[0][2] * rate))
    window = np.abs(x[start + first - hop:start + first + 3 * hop]).max(axis=1)
    loud = np.flatnonzero(window > max(window.max(), 1e-9) * 1e-2)
    if loud.size:
        start += int(loud[0]) - hop
    return start


def spike(x, c, start, end):
    """The largest |second difference| over its local RMS (1024 frames)."""
    d = np.abs(np.diff(x[start:end, c], 2))
    local = np.sqrt(np.convolve(d ** 2, np.ones(1024) / 1024, mode="same")) + 1e-12
    return float((d / local).max())


def restrikes(x, rate, start, end):
    """Rises of 6 dB or more within 30 ms (10 ms blocks) while the key is
    held, past the attack."""
    w = rate // 100
    e = (x[start:end] ** 2).sum(axis=1)
    level = np.array([10 * np.log10(e[i:i + w].mean() + 1e-20) for i in range(0, len(e) - w, w)])
    rises = (level[3:] - level[:-3] > 6.0) & (level[3:] > level.max() - 40.0)
    rises[:20] = False  # the attack
    return int(np.count_nonzero(np.diff(rises.astype(int)) == 1))


def rms_db(x, a, b, c=None):
    seg = x[a:b] if c is None else x[a:b, c]
    return 20 * np.log10(max(float(np.sqrt((seg ** 2).mean())), 1e-12))


def fall_time(x, rate, off):
    """Seconds from the note-off until the level (10 ms blocks) is 60 dB
    below the level of the 50 ms before it."""
    hop = rate // 100
    ref = rms_db(x, off - 5 * hop, off)
    for k in range(int(6 * rate / hop)):
        a = off + k * hop
        if a + hop > len(x):
            break
        if rms_db(x, a, a + hop) < ref - 60.0:
            return k * hop / rate
    return float("nan")


def melodic_figures(s, x, rate, label, notes, search):
    t0 = align(x, rate, notes, search)

    def at(t):
        return t0 + int(round(t * rate))

    start, end = at(HELD_AT + 0.2), at(HELD_AT + HOLD - 0.3)
    f = {
        # The story's pitch counts frames at its own rate.
        "pitch": s.pitch(x[:, 0] + x[:, 1], start, at(HELD_AT + 1.2)) * rate / RATE,
        "restrikes": restrikes(x, rate, at(HELD_AT), at(HELD_AT + HOLD)),
        "spike": [spike(x, c, start, end) for c in (0, 1)],
        "fall": fall_time(x, rate, at(HELD_AT + HOLD)),
        "velocity": [rms_db(x, at(VELOCITY_AT + 2.0 * i + 0.02), at(VELOCITY_AT + 2.0 * i + 0.32))
                     for i in range(len(VELOCITIES))],
    }
    if label == "piano":
        f["balance"] = [rms_db(x, at(OCTAVE_AT + 2.0 * i + 0.1), at(OCTAVE_AT + 2.0 * i + 0.9), 0)
                        - rms_db(x, at(OCTAVE_AT + 2.0 * i + 0.1), at(OCTAVE_AT + 2.0 * i + 0.9), 1)
                        for i in range(len(OCTAVES))]
    return f


def kit_figures(x, rate, notes, search):
    t0 = align(x, rate, notes, search)

    def at(t):
        return t0 + int(round(t * rate))

    def hit(name):
        a = at(KIT[name][1])
        return rms_db(x, a, a + rate // 4)

    # What is left of the open hat: the cut closed hit minus the lone one,
    # matched to the frame (within 5 ms) where the difference is least.
    lone, cut = at(KIT["closed"][1]), at(KIT["cut"][1])
    span = rate // 20
    best = None
    for lag in range(-rate // 200, rate // 200 + 1):
        d = x[cut + lag:cut + lag + span] - x[lone:lone + span]
        e = float((d ** 2).sum())
        if best is None or e < best[0]:
            best = (e, lag)
    lag = best[1]
    a = int(0.3 * rate)
    residue = x[cut + lag + a:cut + lag + a + rate // 20] - x[lone + a:lone + a + rate // 20]
    open_level = rms_db(x, at(KIT["open"][1]), at(KIT["open"][1]) + rate // 10)
    residue_db = 20 * np.log10(max(float(np.sqrt((residue ** 2).mean())), 1e-12)) - open_level
    return {"snare": hit("snare") - hit("kick"), "closed": hit("closed") - hit("kick"), "residue": residue_db}


def jack_notes_tool(s):
    for folder in (s.tools, os.path.join(ROOT, "build", "asan", "bin"), os.path.join(ROOT, "build", "debug", "bin")):
        path = os.path.join(folder, "zorvik_jack_notes")
        if os.path.exists(path):
            return path
    return None


def take(s, tool, notes, loop):
    events = ["note:%d:%d:%.3f:%.3f" % n for n in notes]
    player = subprocess.Popen([tool, "Zorvik:midi_in", "1", "%.3f" % loop, *events], env=s.env,
                              stdout=subprocess.DEVNULL)
    s.children.append(player)
    try:
        return s.record(2 * loop)
    finally:
        player.terminate()
        player.wait(5)


def fmt(v, spec="%+.1f"):
    return "-" if v is None or (isinstance(v, float) and np.isnan(v)) else spec % v


def table_lines(results):
    lines = ["| bank | preset | path | pitch (cents from FluidSynth) | re-strikes | spike L/R "
             "| -60 dB after off (s) | vel 40/100/127 (dBFS) | kit: snare, hat vs kick (dB) | open-hat residue (dB) |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    balance = ["| bank | path | " + " | ".join("key %d" % k for k in OCTAVES) + " |",
               "|---|---|" + "---|" * len(OCTAVES)]
    for (bank, label, name, path), f in results:
        ref = results_ref(results, bank, label, path)
        if label == "kit":
            lines.append("| %s | %s (%s) | %s | | | | | | %s, %s | %s |" % (
                bank, label, name, path, fmt(f["snare"]), fmt(f["closed"]), fmt(f["residue"])))
            continue
        # Our paths' pitch against FluidSynth's at the same rate; FluidSynth's in Hz.
        pitch = "%.2f Hz" % f["pitch"] if path.startswith("FluidSynth") else \
            fmt(1200 * np.log2(f["pitch"] / ref["pitch"]), "%+.2f") if ref else "-"
        lines.append("| %s | %s (%s) | %s | %s | %d | %.1f / %.1f | %.2f | %s | | |" % (
            bank, label, name, path, pitch, f["restrikes"], f["spike"][0], f["spike"][1], f["fall"],
            " / ".join("%.1f" % v for v in f["velocity"])))
        if "balance" in f:
            balance.append("| %s | %s | " % (bank, path) + " | ".join("%+.1f" % b for b in f["balance"]) + " |")
    return lines + ["", "Piano left-right balance (dB, left over right):", ""] + balance


def results_ref(results, bank, label, path):
    want = "FluidSynth %d" % (ZRENDER_RATE if path == "zrender" else RATE)
    for (b, l, _, p), f in results:
        if b == bank and l == label and p == want:
            return f
    return None


def main():
    check = Checks("soundfont_table")
    out = check.out
    results = []
    binary = check.binary or os.path.join(ROOT, "build", "release", "bin", "zorvik")
    zrender = os.path.join(os.path.dirname(os.path.abspath(binary)), "zrender")

    for bank_label, bank_path in BANKS.items():
        listed = presets_of(bank_path)
        with Story(binary=check.binary, keep=check.keep) as s:
            tool = jack_notes_tool(s)
            if not check(tool is not None, "zorvik_jack_notes is built"):
                return check.verdict()
            window, at = open_programs(s, bank_path)
            top = 0
            for label, program, bank in PRESETS:
                index = next((i for i, p in enumerate(listed) if p[1:] == (program, bank)), None)
                if not check(index is not None, "%s holds program %d bank %d" % (bank_label, program, bank)):
                    continue
                name = listed[index][0]
                # Scrolled so that the row is in view (the list stops at its last row).
                want = min(index, len(listed) - ROWS_IN_VIEW)
                list_at = at((FIRST_ROW[0] + 40, FIRST_ROW[1] + 2 * ROW_STEP))
                s.move(*list_at)
                for _ in range(abs(want - top)):
                    s.click(*list_at, button=5 if want > top else 4)
                top = want
                row = at((FIRST_ROW[0], FIRST_ROW[1] + ROW_STEP * (index - top)))
                s.click(*row)
                s.click(*row)
                time.sleep(8.0 if "Fluid" in bank_label else 3.0)
                shot = "%s-%s.png" % (bank_label, label)
                shutil.copy(s.screenshot(shot, window), out)

                notes, loop = schedule(label)
                x = take(s, tool, notes, loop)
                np.save(os.path.join(out, "%s-%s.npy" % (bank_label, label)), x)
                loud = float(np.abs(x).max())
                if not check(loud > 1e-3, "%s %s (%s) sounds: peak %.3f" % (bank_label, label, name, loud)):
                    continue
                refs = {r: fluidsynth_take(s.folder, bank_path, notes, program, bank, r)
                        for r in (RATE, ZRENDER_RATE)}
                z = zrender_take(s.folder, zrender, bank_path, name, notes, program, bank)
                takes = [("program", x, RATE), ("FluidSynth %d" % RATE, refs[RATE], RATE), ("zrender", z, ZRENDER_RATE),
                         ("FluidSynth %d" % ZRENDER_RATE, refs[ZRENDER_RATE], ZRENDER_RATE)]
                for path, t, rate in takes:
                    # The take may start anywhere in the loop; the offline
                    # renders start the schedule at once.
                    search = loop if path == "program" else 0.5
                    if label == "kit":
                        f = kit_figures(t, rate, notes, search)
                    else:
                        f = melodic_figures(s, t, rate, label, notes, search)
                    results.append(((bank_label, label, name, path), f))

                ours = dict((p, f) for (b, l, _, p), f in results if b == bank_label and l == label)
                for path, ref in (("program", "FluidSynth %d" % RATE), ("zrender", "FluidSynth %d" % ZRENDER_RATE)):
                    a, b = ours[path], ours[ref]
                    if label == "kit":
                        continue
                    cents = 1200 * np.log2(a["pitch"] / b["pitch"])
                    check(abs(cents) <= 2.0, "%s %s %s: pitch %+.2f cents from FluidSynth's" %
                          (bank_label, label, path, cents))
                    check(a["restrikes"] == 0, "%s %s %s: %d re-strikes in a 5 s hold (FluidSynth %d)" %
                          (bank_label, label, path, a["restrikes"], b["restrikes"]))
                    for c, side in enumerate(("left", "right")):
                        check(a["spike"][c] <= 2.0 * max(b["spike"][c], 3.0),
                              "%s %s %s %s: spike %.1fx its local level (FluidSynth %.1fx)" %
                              (bank_label, label, path, side, a["spike"][c], b["spike"][c]))
                    if label == "piano":
                        worst = max(abs(p - q) for p, q in zip(a["balance"], b["balance"]))
                        check(worst <= 1.5, "%s piano %s: balance per octave within %.1f dB of FluidSynth's" %
                              (bank_label, path, worst))

            s.key("ctrl+q")
            code = s.wait_exit()
            check(code == 0, "%s: Ctrl+Q exits with %d" % (bank_label, code))
            with open(os.path.join(out, "program-%s.log" % bank_label), "w") as f:
                f.write(s.log())

    lines = table_lines(results)
    with open(os.path.join(out, "table.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
