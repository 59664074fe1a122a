#!/usr/bin/python3
"""Renders one-note MIDI files through zrender and through FluidSynth and
compares what both make of the same SoundFont preset: pitch (one estimator
for both), whether a looped note still sounds at its end, left/right
balance, velocity and pitch bend. Absolute level and filter colour are not
compared.

usage: compare_fluidsynth.py <zrender> <bank.sf2> <out folder> [case ...]
A case is "preset:program:bank:key[:bend|:soft]"; without cases the default
set for TimGM6mb runs. Prints one line per case; exit 1 when a check fails.
"""
import os
import subprocess
import sys
import wave

import mido
import numpy as np

RATE = 44100


def write_midi(path, program, bank, key, velocity=127, bend=None):
    mid = mido.MidiFile(ticks_per_beat=480)  # 120 bpm: 960 ticks a second
    track = mido.MidiTrack()
    mid.tracks.append(track)
    channel = 9 if bank == 128 else 0
    if bank != 128:
        track.append(mido.Message('program_change', channel=channel, program=program, time=0))
    if bend is not None:
        track.append(mido.Message('pitchwheel', channel=channel, pitch=bend, time=0))
    track.append(mido.Message('note_on', channel=channel, note=key, velocity=velocity, time=0))
    track.append(mido.Message('note_off', channel=channel, note=key, velocity=0, time=960))
    track.append(mido.MetaMessage('end_of_track', time=960))
    mid.save(path)


def read_wav(path):
    """Float or 16-bit stereo WAV as a (frames, 2) float array."""
    with open(path, 'rb') as f:
        data = f.read()
    fmt = data.find(b'fmt ')
    tag, channels = np.frombuffer(data[fmt + 8:fmt + 12], '<u2')
    bits = np.frombuffer(data[fmt + 22:fmt + 24], '<u2')[0]
    at = data.find(b'data')
    size = np.frombuffer(data[at + 4:at + 8], '<u4')[0]
    raw = data[at + 8:at + 8 + size]
    if tag == 3:
        x = np.frombuffer(raw, '<f4')
    elif bits == 16:
        x = np.frombuffer(raw, '<i2') / 32768.0
    else:
        x = np.frombuffer(raw, '<i4') / 2147483648.0
    return x.reshape(-1, channels).astype(np.float64)


def pitch(x, start=0.2, end=0.8):
    """Frequency of the strongest partial: zero-padded FFT of a Hann window,
    refined by a parabola through the peak and its neighbours."""
    seg = x[int(start * RATE):int(end * RATE)].sum(axis=1)
    seg = seg * np.hanning(len(seg))
    n = 1 << 21
    spec = np.abs(np.fft.rfft(seg, n))
    spec[:int(20 * n / RATE)] = 0
    k = int(np.argmax(spec))
    a, b, c = np.log(spec[k - 1:k + 2] + 1e-30)
    k = k + 0.5 * (a - c) / (a - 2 * b + c)
    return k * RATE / n


def rms_db(x, start, end):
    seg = x[int(start * RATE):int(end * RATE)]
    return 10 * np.log10(np.mean(seg ** 2) + 1e-30)


def release_end(x, off=1.0):
    """Seconds after the note-off at `off` until the level in 10 ms windows
    stays below -60 dB of the held note's (0.5-0.9 s)."""
    held = rms_db(x, 0.5, off - 0.1)
    n = int(0.01 * RATE)
    s = x[int(off * RATE):]
    last = 0
    for i in range(len(s) // n):
        if 10 * np.log10(np.mean(s[i * n:(i + 1) * n] ** 2) + 1e-30) - held > -60:
            last = i + 1
    return last * 0.01


def balance_db(x):
    seg = x[int(0.1 * RATE):int(0.9 * RATE)]
    l = np.sqrt(np.mean(seg[:, 0] ** 2)) + 1e-15
    r = np.sqrt(np.mean(seg[:, 1] ** 2)) + 1e-15
    return 20 * np.log10(l / r)


def render(zrender, bank, out, name, preset, program, bankno, key, velocity=127, bend=None):
    mid = os.path.join(out, name + '.mid')
    write_midi(mid, program, bankno, key, velocity, bend)
    ours = os.path.join(out, name + '.zorvik.wav')
    theirs = os.path.join(out, name + '.fluid.wav')
    subprocess.run([zrender, bank + '/p/' + preset, mid, ours], check=True)
    subprocess.run(['fluidsynth', '-ni', '-R', '0', '-C', '0', '-r', str(RATE), '-F', theirs, bank, mid],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read_wav(ours), read_wav(theirs)


DEFAULT = [
    'Piano 1:0:0:60', 'Flute TB:73:0:72', 'Pan Flute:75:0:72', 'Church Organ:19:0:60', 'Nylon Guitar:24:0:60',
    'Synth Bass 1:38:0:48', 'Violin:40:0:67', 'Trombone:57:0:60', 'Square Wave:80:0:72',
    'Standard:0:128:36', 'Standard:0:128:38', 'Standard:0:128:42', 'French Horns:60:0:124',
]


def main():
    zrender, bank, out = sys.argv[1:4]
    cases = sys.argv[4:] or DEFAULT
    os.makedirs(out, exist_ok=True)
    failed = False
    for i, case in enumerate(cases):
        preset, program, bankno, key = case.split(':')[:4]
        program, bankno, key = int(program), int(bankno), int(key)
        ours, theirs = render(zrender, bank, out, 'case%d' % i, preset, program, bankno, key)
        if np.max(np.abs(ours)) < 1e-6:
            print('%-14s key %3d: SILENT in zrender' % (preset, key))
            failed = True
            continue
        if np.max(np.abs(theirs)) < 1e-6:
            print('%-14s key %3d: SILENT in FluidSynth' % (preset, key))
            failed = True
            continue
        drum = bankno == 128
        fo, ff = (0.0, 0.0) if drum else (pitch(ours), pitch(theirs))
        if drum:
            fo = ff = 1.0
        cents = 1200 * np.log2(fo / ff)
        loop_o = rms_db(ours, 0.8, 1.0) - rms_db(ours, 0.1, 0.3)
        loop_f = rms_db(theirs, 0.8, 1.0) - rms_db(theirs, 0.1, 0.3)
        bo, bf = balance_db(ours), balance_db(theirs)
        pitch_ok = drum or abs(cents) <= 2.0
        loop_ok = drum or (loop_o >= -40) == (loop_f >= -40)
        balance_ok = abs(bo - bf) <= 1.0
        failed |= not (pitch_ok and loop_ok)
        print('%-14s key %3d: pitch %9.3f / %9.3f Hz (%+6.2f cents)%s  end/start %6.1f / %6.1f dB%s  '
              'L-R %+5.2f / %+5.2f dB%s' % (preset, key, fo, ff, cents, '' if pitch_ok else ' FAIL', loop_o, loop_f,
                                            '' if loop_ok else ' FAIL', bo, bf, '' if balance_ok else ' (differs)'))
    # Velocity and bend on the flute.
    loud, floud = render(zrender, bank, out, 'vel127', 'Flute TB', 73, 0, 72, 127)
    soft, _ = render(zrender, bank, out, 'vel40', 'Flute TB', 73, 0, 72, 40)
    bent, fbent = render(zrender, bank, out, 'bend', 'Flute TB', 73, 0, 72, 127, 8191)
    d = rms_db(loud, 0.1, 0.9) - rms_db(soft, 0.1, 0.9)
    up = 1200 * np.log2(pitch(bent) / pitch(loud))
    fup = 1200 * np.log2(pitch(fbent) / pitch(render(zrender, bank, out, 'flat', 'Flute TB', 73, 0, 72)[1]))
    print('velocity 127 over 40: %+.2f dB%s' % (d, '' if d > 0 else ' FAIL'))
    # Release: the flute's volume envelope releases over 0.624 s (generator 38).
    # FluidSynth falls linearly in dB (100 dB over that time); our ahdsr release
    # is an exponential segment that reaches silence at the end of the same time,
    # so its first 100 ms fall less. Both must be silent by the release's end.
    fo, ff = release_end(loud), release_end(floud)
    early_o = rms_db(loud, 1.1, 1.2) - rms_db(loud, 0.5, 0.9)
    early_f = rms_db(floud, 1.1, 1.2) - rms_db(floud, 0.5, 0.9)
    release_ok = 0.3 <= fo <= 0.624 + 0.03
    print('release of 0.624 s: below -60 dB after %.3f / %.3f s, 0.1-0.2 s after note-off %+.1f / %+.1f dB%s'
          % (fo, ff, early_o, early_f, '' if release_ok else ' FAIL'))
    failed |= not release_ok
    print('full bend up: %+.2f cents (FluidSynth %+.2f cents)%s' % (up, fup, '' if abs(up - 100) <= 2 else ' FAIL'))
    failed |= d <= 0 or abs(up - 100) > 2
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
