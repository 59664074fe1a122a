#!/usr/bin/python3
"""Writes a HALion program file (.fxp: a VST 2 program preset holding a "HaPa"
program record and "HaSm" sample records) from a JSON description.

usage: mkfxp.py <description.json> <out.fxp> [<description.json> <out.fxp> ...]

The description:
  {"magic": "CcnK", "kind": "FPCh", "plugin": "VsSr",   (defaults)
   "name": "Prog", "voices": [16 numbers], "count": N (default: the number
   of "HaSm" records before the first other record),
   "records": [record, ...], "truncate": N}

A record:
  {"id": "HaSm", "path": "C:\\\\s\\\\a.wav", "second": "", "e1": false,
   "fields": {"<name or offset>": value, ...}, "size": N?}
  {"id": "HaPa", "count": N}            a further program record
  {"id": "XXXX", "bytes": N}            any other record of N body bytes
"e1" puts the 70-byte block (first byte 0xE1) before the path. "size"
overrides the stored size word. A missing "path" writes no texts at all.

Fields of the 1320-byte sample block go by the names in FIELDS below, by
"slot<j>": [source, amount index, destination] for matrix slot j, or by
offset: "<offset>" a 4-byte integer, "<offset>:f32" or "<offset>:f64".
"""
import json
import struct
import sys

FIELDS = {
    'loop1_start': ('d', 0), 'loop1_end': ('d', 8), 'loop1_tuning': ('f', 16), 'loop1_xfade': ('i', 40),
    'loop1_mode': ('i', 44), 'loop2_start': ('d', 48), 'loop2_end': ('d', 56), 'loop2_tuning': ('f', 64),
    'loop2_xfade': ('i', 88), 'loop2_mode': ('i', 92),
    'volume': ('d', 584), 'pan': ('d', 592), 'fine': ('f', 616), 'vel_volume': ('f', 620), 'cutoff': ('f', 624),
    'resonance': ('f', 628), 'filter_env_amount': ('f', 632), 'amp_env_amount': ('f', 636),
    'start': ('d', 648), 'end': ('d', 656), 'voice_group': ('i', 664), 'glide': ('f', 668), 'output': ('i', 676),
    'low_key': ('i', 684), 'high_key': ('i', 688), 'low_vel': ('i', 692), 'high_vel': ('i', 696),
    'filter_type': ('i', 704), 'root': ('i', 712), 'lfo1_rate': ('f', 716), 'lfo2_rate': ('f', 720),
    'lfo1_wave': ('i', 724), 'lfo2_wave': ('i', 728), 'lfo1_delay': ('f', 748), 'lfo2_delay': ('f', 752),
    'lfo1_sync': ('f', 756), 'lfo2_sync': ('f', 760), 'fixed_pitch': ('i', 764), 'filter_slope': ('f', 768),
    'coarse': ('i', 772), 'no_filter_env': ('i', 796), 'no_amp_env': ('i', 800),
    'key_xfade_low': ('i', 816), 'key_xfade_high': ('i', 820), 'vel_xfade_low': ('i', 824),
    'vel_xfade_high': ('i', 828), 'vel_cutoff': ('f', 1032),
}
# amount a (22..33), the controller of source s (7..10), matrix slot j (0..11)
for a in range(22, 34):
    FIELDS['amount%d' % a] = ('f', 732 + 4 * (a - 22) if a <= 25 else 928 + 4 * (a - 26))
for s in range(7, 11):
    FIELDS['cc_source%d' % s] = ('i', 776 + 4 * (s - 7))
# envelopes: "<amp|filter>_points", "_sustain", "_time<k>", "_level<k>", "_slope<k>"
for env, base, slopes in (('filter', 192, 1132), ('amp', 352, 1196)):
    FIELDS[env + '_points'] = ('i', base + 4)
    FIELDS[env + '_sustain'] = ('i', base + 144)
    for k in range(7):
        FIELDS['%s_time%d' % (env, k)] = ('d', base + 16 + 16 * k)
        FIELDS['%s_level%d' % (env, k)] = ('d', base + 24 + 16 * k)
    for k in range(8):
        FIELDS['%s_slope%d' % (env, k)] = ('d', slopes + 8 * k)


def slot_offset(j):
    return 512 + 12 * j if j < 6 else 960 + 12 * (j - 6)


def block(fields):
    b = bytearray(1320)
    for key, value in fields.items():
        if key.startswith('slot'):  # "slot<j>": [source, amount index, destination]
            off = slot_offset(int(key[4:]))
            b[off:off + 12] = struct.pack('>iii', *value)
            continue
        if key in FIELDS:
            kind, off = FIELDS[key]
        elif ':' in key:
            off, kind = key.split(':')
            off, kind = int(off), {'f32': 'f', 'f64': 'd', 'i32': 'i'}[kind]
        else:
            kind, off = 'i', int(key)
        width = 8 if kind == 'd' else 4
        b[off:off + width] = struct.pack('>' + kind, value)
    return bytes(b)


def record(r):
    rid = r['id']
    if rid == 'HaSm':
        body = bytes(8)
        if r.get('e1'):
            body += b'\xe1' + bytes(69)
        if 'path' in r:
            body += r['path'].encode('latin-1') + b'\0' + r.get('second', '').encode('latin-1') + b'\0'
            body += block(r.get('fields', {}))
    elif rid == 'HaPa':
        body = bytearray(1240)
        struct.pack_into('>I', body, 8, r.get('count', 0))
        body = bytes(body)
    else:
        body = bytes(r.get('bytes', 0))
    size = r.get('size', len(body))
    return rid.encode('latin-1') + struct.pack('>I', size & 0xFFFFFFFF) + body


def write(description, out):
    d = json.load(open(description))
    records = d.get('records', [])
    count = d.get('count')
    if count is None:
        count = 0
        for r in records:
            if r['id'] != 'HaSm':
                break
            count += 1
    program = bytearray(1240)  # after the 8-byte id and size: 1248 bytes in all
    struct.pack_into('>I', program, 8, count & 0xFFFFFFFF)
    for i, v in enumerate(d.get('voices', [0] * 16)):
        struct.pack_into('>I', program, 296 + 4 * i, v & 0xFFFFFFFF)
    name = d.get('name', 'Prog').encode('latin-1')
    program[360:360 + len(name)] = name
    chunk = b'HaPa' + struct.pack('>I', len(program)) + bytes(program) + b''.join(record(r) for r in records)
    header = (d.get('magic', 'CcnK').encode() + struct.pack('>I', 52 + len(chunk)) + d.get('kind', 'FPCh').encode()
              + struct.pack('>I', 1) + d.get('plugin', 'VsSr').encode() + struct.pack('>II', 1, 0)
              + bytes(28) + struct.pack('>I', len(chunk)))
    assert len(header) == 60
    data = header + chunk
    if 'truncate' in d:
        data = data[:d['truncate']]
    with open(out, 'wb') as f:
        f.write(data)


def main():
    args = sys.argv[1:]
    for i in range(0, len(args) - 1, 2):
        write(args[i], args[i + 1])


if __name__ == '__main__':
    main()
