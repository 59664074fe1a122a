#!/usr/bin/python3
"""Small SoundFont fixtures rendered side by side through zrender and
FluidSynth: the end offset (a shortened one-shot), the modulation LFO's
delay (generator 21, not 23; a fade-in here, a hold in FluidSynth), the
modulation envelope's sustain (0.1 % units) on pitch, a hard-panned zone and a linked stereo pair. Each fixture
is one preset "F" of one instrument, a 440 Hz sine at 44.1 kHz.

usage: sf2_fixtures_fluidsynth.py <zrender> <out folder>
Prints one line per fixture with both programs' figures; exit 1 when a
check fails.
"""
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_fluidsynth import RATE, balance_db, pitch, render  # noqa: E402

FRAMES = 44100 * 2


def chunk(tag, data):
    pad = b'\0' if len(data) % 2 else b''
    return tag + struct.pack('<I', len(data)) + data + pad


def lst(tag, body):
    return chunk(b'LIST', tag + body)


def name20(s):
    return s.encode('ascii')[:19].ljust(20, b'\0')


def sf2(zones, samples):
    """zones: lists of (generator, amount) of the one instrument; samples:
    (name, frames as int16 array, type, link). Loops run over the whole sine
    from frame 100 to 100 before the end."""
    pcm = b''
    shdr = b''
    at = 0
    for name, frames, kind, link in samples:
        start, end = at, at + len(frames)
        shdr += name20(name) + struct.pack('<IIIIIBbHH', start, end, start + 100, end - 100, RATE, 69, 0, link, kind)
        pcm += frames.astype('<i2').tobytes() + b'\0' * 92
        at = end + 46
    shdr += name20('EOS') + b'\0' * 26
    igen, ibag = b'', b''
    for z in zones:
        ibag += struct.pack('<HH', len(igen) // 4, 0)
        for op, amount in z:
            igen += struct.pack('<Hh', op, amount)
    ibag += struct.pack('<HH', len(igen) // 4, 0)
    igen += struct.pack('<Hh', 0, 0)
    inst = name20('I') + struct.pack('<H', 0) + name20('EOI') + struct.pack('<H', len(zones))
    phdr = name20('F') + struct.pack('<HHHIII', 0, 0, 0, 0, 0, 0)
    phdr += name20('EOP') + struct.pack('<HHHIII', 0, 0, 1, 0, 0, 0)
    pbag = struct.pack('<HH', 0, 0) + struct.pack('<HH', 1, 0)
    pgen = struct.pack('<Hh', 41, 0) + struct.pack('<Hh', 0, 0)
    mod = b'\0' * 10
    info = lst(b'INFO', chunk(b'ifil', struct.pack('<HH', 2, 1)) + chunk(b'isng', b'EMU8000\0')
               + chunk(b'INAM', b'fixture\0'))
    sdta = lst(b'sdta', chunk(b'smpl', pcm))
    pdta = lst(b'pdta', chunk(b'phdr', phdr) + chunk(b'pbag', pbag) + chunk(b'pmod', mod) + chunk(b'pgen', pgen)
               + chunk(b'inst', inst) + chunk(b'ibag', ibag) + chunk(b'imod', mod) + chunk(b'igen', igen)
               + chunk(b'shdr', shdr))
    return chunk(b'RIFF', b'sfbk' + info + sdta + pdta)


def sine(freq, amp=16000):
    t = np.arange(FRAMES)
    return np.round(amp * np.sin(2 * np.pi * freq * t / RATE)).astype(np.int16)


def sounding_until(x, threshold_db=-40.0):
    """Seconds until the last 10 ms block within threshold of the loudest."""
    mono = np.abs(x).sum(axis=1)
    block = RATE // 100
    levels = [np.sqrt(np.mean(mono[i:i + block] ** 2)) for i in range(0, len(mono) - block, block)]
    top = max(levels) + 1e-30
    last = max(i for i, v in enumerate(levels) if 20 * np.log10(v / top + 1e-30) > threshold_db)
    return (last + 1) * block / RATE


def wobble_cents(x, start, end):
    """Spread of the pitch over 50 ms windows between start and end."""
    values = [pitch(x, s, s + 0.05) for s in np.arange(start, end, 0.05)]
    return 1200 * np.log2(max(values) / min(values))


def main():
    zrender, out = sys.argv[1:3]
    os.makedirs(out, exist_ok=True)
    mono = [('Sine', sine(440.0), 1, 0)]
    failed = False

    def run(label, zones, samples=mono):
        bank = os.path.join(out, label + '.sf2')
        with open(bank, 'wb') as f:
            f.write(sf2(zones, samples))
        return render(zrender, bank, out, label, 'F', 0, 0, 69)

    # F16: the end moved back on a one-shot of 2 s.
    ours, theirs = run('f16', [[(1, -32768), (12, -1), (53, 0)]])
    # -32768 - 32768 = -65536 frames: 0.51 s of 2 s remain.
    to, tf = sounding_until(ours), sounding_until(theirs)
    ok = abs(to - tf) < 0.1
    failed |= not ok
    print('F16 end offset -65536 frames: sounds until %.2f / %.2f s%s' % (to, tf, '' if ok else ' FAIL'))

    # F17: modulation LFO to pitch 100 cents at 5 Hz, delayed 0.5 s by
    # generator 21; generator 23 (the vibrato's delay) set to 0 s. This
    # program's LFO delay fades the LFO in over the delay (FluidSynth holds it
    # still, then starts it at full depth), so the check is that generator 21
    # governs the start: little wobble in the first half of the delay (with
    # generator 23's 0 s it would be at full depth at once), full depth after.
    delay21 = int(round(1200 * math.log2(0.5)))
    ours, theirs = run('f17', [[(5, 100), (22, int(round(1200 * math.log2(5 / 8.176)))), (21, delay21),
                                (23, -12000), (54, 1), (53, 0)]])
    early_o, early_f = wobble_cents(ours, 0.05, 0.25), wobble_cents(theirs, 0.05, 0.25)
    late_o, late_f = wobble_cents(ours, 0.25, 0.45), wobble_cents(theirs, 0.25, 0.45)
    after_o, after_f = wobble_cents(ours, 0.6, 1.0), wobble_cents(theirs, 0.6, 1.0)
    ok = early_o < 30 and abs(after_o - after_f) < 20
    failed |= not ok
    print('F17 mod LFO delayed 0.5 s: wobble 0.05-0.25 s %.1f / %.1f cents, 0.25-0.45 s %.1f / %.1f cents'
          ' (fade-in / hold), after 0.6 s %.1f / %.1f cents%s'
          % (early_o, early_f, late_o, late_f, after_o, after_f, '' if ok else ' FAIL'))

    # F18: modulation envelope to pitch +1200 cents, decay 0.1 s, sustain
    # 500 (a decrease of 50 %): the held pitch is 600 cents up.
    ours, theirs = run('f18', [[(7, 1200), (26, -12000), (28, int(round(1200 * math.log2(0.1)))), (29, 500),
                                (54, 1), (53, 0)]])
    so = 1200 * np.log2(pitch(ours, 0.5, 0.9) / 440.0)
    sf = 1200 * np.log2(pitch(theirs, 0.5, 0.9) / 440.0)
    ok = abs(so - sf) <= 2.0
    failed |= not ok
    print('F18 mod env sustain 50 %% on +1200 cents: held pitch %+.1f / %+.1f cents%s'
          % (so, sf, '' if ok else ' FAIL'))

    # Pans: hard left, hard right, and a linked pair (left 440, right 660).
    for label, pan in (('pan-left', -500), ('pan-right', 500)):
        ours, theirs = run(label, [[(17, pan), (54, 1), (53, 0)]])
        bo, bf = balance_db(ours), balance_db(theirs)
        ok = (bo > 20) == (bf > 20) and (bo < -20) == (bf < -20)
        failed |= not ok
        print('%-9s L-R %+.1f / %+.1f dB%s' % (label, bo, bf, '' if ok else ' FAIL'))
    pair = [('L', sine(440.0), 4, 1), ('R', sine(660.0), 2, 0)]
    ours, theirs = run('pair', [[(17, -500), (54, 1), (53, 0)], [(17, 500), (54, 1), (53, 1)]], pair)
    bo, bf = balance_db(ours), balance_db(theirs)
    lo, lf = pitch(ours[:, :1].repeat(2, axis=1)), pitch(theirs[:, :1].repeat(2, axis=1))
    ro, rf = pitch(ours[:, 1:].repeat(2, axis=1)), pitch(theirs[:, 1:].repeat(2, axis=1))
    ok = abs(bo - bf) <= 1.0 and abs(lo - 440) < 2 and abs(ro - 660) < 3
    failed |= not ok
    print('pair      L-R %+.1f / %+.1f dB, left %.1f / %.1f Hz, right %.1f / %.1f Hz%s'
          % (bo, bf, lo, lf, ro, rf, '' if ok else ' FAIL'))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
