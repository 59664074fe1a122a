#!/usr/bin/python3
"""Writes an EXS24 instrument file of one zone, one group and one sample, in
either byte order, with the record layout the importer reads.

usage: mkexs.py <out.exs> <sample file> [--big-endian] [--root N]
                [--param ID=VALUE ...] [--loop START END]
The sample's folder is stored as the folder of <sample file> ('\\' separators,
or ':' in a big-endian file, whose first folder then names a volume), or
left empty when the sample lies next to the instrument file (the importer
then looks there); its name is the file's name.
"""
import argparse
import os
import struct


def record(size, name, sig):
    r = bytearray(size)
    r[0:4] = sig
    n = name.encode()[:63]
    r[4:4 + len(n)] = n
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('out')
    ap.add_argument('sample')
    ap.add_argument('--big-endian', action='store_true')
    ap.add_argument('--root', type=int, default=60)
    ap.add_argument('--param', action='append', default=[])
    ap.add_argument('--loop', nargs=2, type=int)
    a = ap.parse_args()
    be = a.big_endian
    e = '>' if be else '<'
    sig = b'SOBT' if be else b'TBOS'

    def word(kind):
        # The chunk word before each record; only the file's first byte
        # matters to the reader: 0 in a big-endian file.
        return bytes([0, 0, kind, 1]) if be else bytes([1, kind, 0, 0])

    params = [tuple(int(x) for x in p.split('=')) for p in a.param]
    header = record(108, 'instrument', sig)
    struct.pack_into(e + 'iiii', header, 72, 1, 1, 1, 1 if params else 0)
    zone = record(180, 'zone', sig)
    zone[68] = 8  # own velocity range
    zone[69] = a.root
    zone[74], zone[75], zone[77], zone[78] = 0, 127, 1, 127
    frames = 0
    try:
        import wave
        with wave.open(a.sample) as w:
            frames = w.getnframes()
    except Exception:
        pass
    struct.pack_into(e + 'ii', zone, 80, 0, frames)
    if a.loop:
        struct.pack_into(e + 'ii', zone, 88, a.loop[0], a.loop[1])
        zone[101] = 1
    struct.pack_into(e + 'ii', zone, 156, 0, 0)
    group = record(156, 'group', sig)
    group[73], group[74] = 1, 127
    sample = record(420, os.path.basename(a.sample), sig)
    struct.pack_into(e + 'i', sample, 76, 44100)
    folder = os.path.dirname(os.path.abspath(a.sample))
    if folder == os.path.dirname(os.path.abspath(a.out)):
        folder = ''
    folder = folder.lstrip('/').replace('/', ':') if be else folder.replace('/', '\\')
    f = folder.encode()[:255]
    sample[148:148 + len(f)] = f
    out = bytearray()
    out += word(0) + header + word(1) + zone + word(2) + group + word(3) + sample
    if params:
        chunk = record(68, 'parameters', sig)
        chunk += struct.pack(e + 'I', len(params))
        chunk += bytes(p[0] for p in params)
        chunk += b''.join(struct.pack(e + 'h', p[1]) for p in params)
        out += word(4) + chunk
    with open(a.out, 'wb') as fh:
        fh.write(out)


if __name__ == '__main__':
    main()
