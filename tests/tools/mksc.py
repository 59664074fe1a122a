#!/usr/bin/python3
"""Writes a SampleCell instrument (.ins) or bank (.bnk) chunk file from a JSON
description, in any of the four byte orders the importer accepts.

usage: mksc.py <description.json> <out file>

The description:
  {"order": "form-be" | "riff-le" | "form-le" | "riff-be",
   "type": "SCin" (default) | "SCsd" | "SCsi" | "SCss" | "MixD" | any 4 chars,
   "id": "FORM" | "RIFF" (default from the order),
   "truncate": N (optional: the file is cut after N bytes),
   "chunks": [chunk, ...]}

  "form-be": bytes "FORM" first, every number most significant byte first;
  "riff-le": bytes "RIFF" first, numbers least significant byte first;
  "form-le": the header and chunk ids written as little-endian words, numbers
             little-endian (bytes "MROF" first);
  "riff-be": ids as little-endian words, numbers big-endian (bytes "FFIR").

A chunk is {"id": "...", ...} with, by id:
  GenP  "values": {"<0..29>": value}
  FILP  "files": [{"name": "a.wav", "type": "WAVE", "name_length": N?}]
  FPTH  "paths": ["C:\\\\x\\\\a.ins", ...], "lengths": [N, ...]? (stored lengths)
  KeyS  "samples": [{"file": 0, "start": 0, "end": 0, "loop1": 0, "loop2": 0}]
  KeyP  "ranges": [{"high": 60, "layers": [{"first": 0, "second": -1,
                    "vel": 0, "level": 99, "reverse": 0, "root": 60}]}]
  EnvP  "envelopes": [[attack, decay, sustain, release, depth], ...]
  LFOP  "lfos": [[rate, depth, waveform], ...]
  ModP  "mods": [[source, destination, amount], ...]
  InsP  "entries": [{"volume": 99, "pan": 0, "mode": 0, "channel": 0,
                     "low": 0, "high": 127}]
  LIST  "chunks": [...] (written inside, after the list type "INFO")
  FILA  (no fields)
  any   "hex": "00ff..." raw body
Every chunk also takes "size" (the stored size word, as a signed 32-bit
number), "count" and "stride" (stored values instead of the real ones) and
"pad" (bytes appended to the body, counted in the size).
"""
import json
import struct
import sys

ORDERS = {
    # name: (id, ids written as text, numbers big-endian)
    'form-be': ('FORM', True, True),
    'riff-le': ('RIFF', True, False),
    'form-le': ('FORM', False, False),
    'riff-be': ('RIFF', False, True),
}


class Writer:
    def __init__(self, order):
        _, self.text_ids, big = ORDERS[order]
        self.e = '>' if big else '<'

    def id(self, s):
        b = s.encode('latin-1')
        assert len(b) == 4
        return b if self.text_ids else b[::-1]

    def u32(self, v):
        return struct.pack(self.e + 'I', v & 0xFFFFFFFF)

    def u16(self, v):
        return struct.pack(self.e + 'H', v & 0xFFFF)

    def body(self, c):
        k = c['id']
        if 'hex' in c:
            return bytes.fromhex(c['hex'])
        if k == 'GenP':
            vals = [0] * 30
            for i, v in c.get('values', {}).items():
                vals[int(i)] = v
            return b''.join(self.u16(v) for v in vals)
        if k == 'FILP':
            files = c.get('files', [])
            stride = c.get('stride', 68)
            out = self.u32(c.get('count', len(files))) + self.u32(stride)
            for f in files:
                r = bytearray(max(68, stride))
                name = f.get('name', '').encode('latin-1')
                r[32] = f.get('name_length', len(name)) & 0xFF
                r[33:33 + min(len(name), 31)] = name[:31]
                r[64:68] = self.id(f.get('type', 'WAVE'))
                out += bytes(r[:stride]) if stride >= 68 else bytes(r[:68])
            return out
        if k == 'FPTH':
            paths = c.get('paths', [])
            lengths = c.get('lengths', [len(p) for p in paths])
            out = self.u32(c.get('count', len(paths)))
            for p, n in zip(paths, lengths):
                out += self.u32(n) + p.encode('latin-1')
            return out
        if k == 'KeyS':
            samples = c.get('samples', [])
            stride = c.get('stride', 64)
            out = self.u32(c.get('count', len(samples))) + self.u32(stride) + self.u32(0)
            for s in samples:
                r = (self.u32(s.get('file', 0)) + self.u32(0) + self.u16(0) + self.u32(s.get('start', 0))
                     + self.u32(s.get('end', 0)) + bytes(32) + self.u32(0) + self.u16(0)
                     + self.u16(s.get('loop1', 0)) + self.u16(0) + self.u16(s.get('loop2', 0)) + self.u16(0))
                assert len(r) == 64
                out += r + bytes(max(0, stride - 64))
            return out
        if k == 'KeyP':
            ranges = c.get('ranges', [])
            out = self.u16(c.get('count', len(ranges))) + self.u16(0) + self.u16(0)
            for rg in ranges:
                layers = rg.get('layers', [])
                out += self.u16(rg.get('high', 127)) + self.u16(0) + self.u16(rg.get('layer_count', len(layers)))
                for l in layers:
                    out += (self.u32(l.get('first', -1)) + self.u32(l.get('second', -1)) + self.u16(l.get('vel', 0))
                            + self.u16(l.get('level', 99)) + self.u16(l.get('reverse', 0)) + self.u16(0)
                            + self.u16(l.get('root', 60)))
            return out

        def short_list(records, width):
            stride = c.get('stride', width * 2)
            out = self.u16(c.get('count', len(records))) + self.u16(stride)
            for r in records:
                vals = list(r) + [0] * (width - len(r))
                out += b''.join(self.u16(v) for v in vals) + bytes(max(0, stride - width * 2))
            return out
        if k == 'EnvP':
            # attack, decay, sustain, -, release, -, -, depth
            return short_list([[a, d, s, 0, r, 0, 0, dep] for a, d, s, r, dep in c.get('envelopes', [])], 8)
        if k == 'LFOP':
            return short_list([[rate, depth, 0, wave] for rate, depth, wave in c.get('lfos', [])], 4)
        if k == 'ModP':
            return short_list([[0, s, d, a] for s, d, a in c.get('mods', [])], 4)
        if k == 'InsP':
            entries = c.get('entries', [])
            stride = c.get('stride', 18)
            out = self.u32(c.get('count', len(entries))) + self.u32(stride)
            for e in entries:
                vals = [e.get('volume', 99), e.get('pan', 0), 0, e.get('mode', 0), e.get('channel', 0),
                        e.get('low', 0), e.get('high', 127), 0, 0]
                out += b''.join(self.u16(v) for v in vals) + bytes(max(0, stride - 18))
            return out
        if k == 'LIST':
            return self.id('INFO') + b''.join(self.chunk(s) for s in c.get('chunks', []))
        if k == 'FVER':
            return self.u32(0)
        return b''

    def chunk(self, c):
        body = self.body(c) + bytes.fromhex(c.get('pad', ''))
        size = c.get('size', len(body))
        return self.id(c['id']) + self.u32(size) + body


def main():
    desc = json.load(open(sys.argv[1]))
    order = desc.get('order', 'form-be')
    w = Writer(order)
    body = b''.join(w.chunk(c) for c in desc.get('chunks', []))
    head = w.id(desc.get('id', ORDERS[order][0])) + w.u32(4 + len(body)) + w.id(desc.get('type', 'SCin'))
    data = head + body
    if 'truncate' in desc:
        data = data[:desc['truncate']]
    with open(sys.argv[2], 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    main()
