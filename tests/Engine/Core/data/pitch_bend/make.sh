#!/bin/sh
# Makes the fixtures of the pitch-bend test: a 440 Hz tone (sox) and a MIDI
# file (python3-mido) that holds A4 and sweeps the pitch wheel over its whole
# range. Run from this folder; both files are kept in the repository.
set -e
sox -n -r 24000 -b 16 -c 1 tone440.wav synth 3.8 sine 440 vol 0.5
/usr/bin/python3 - <<'PY'
import mido

# 480 ticks a beat at 120 bpm: 960 ticks a second.
TICKS = 960
f = mido.MidiFile(ticks_per_beat=480)
t = mido.MidiTrack()
f.tracks.append(t)
t.append(mido.MetaMessage('set_tempo', tempo=500000, time=0))
t.append(mido.Message('note_on', note=69, velocity=100, time=0))
now = 0

def at(seconds, msg):
    global now
    tick = round(seconds * TICKS)
    msg.time = tick - now
    now = tick
    t.append(msg)

def sweep(start, end, t0, t1, step=0.01):
    n = round((t1 - t0) / step)
    for k in range(1, n + 1):
        v = start + (end - start) * k / n
        at(t0 + k * step, mido.Message('pitchwheel', pitch=max(-8192, min(8191, round(v * 8192)))))

# hold 0, sweep to +1 (two semitones up), hold 1 s, sweep to -1, hold 1 s:
# long enough for the 250 ms smoother to settle on each held value.
sweep(0.0, 1.0, 0.3, 0.8)
sweep(1.0, -1.0, 1.8, 2.3)
at(3.6, mido.Message('note_off', note=69, velocity=0))
f.save('bend_sweep.mid')
PY
