#!/usr/bin/env python3
"""Checks a raw S16 stereo file against the saturated test ramp.

Usage: ramp_check.py FILE SILENT_FRAMES
The file starts with SILENT_FRAMES of silence, then frame k of channel c holds
the ramp ((k * 7 + c * 131) % 3001 - 1500) / 1000 (float32) times 32767,
truncated toward zero and saturated to 16 bits. Prints the frames compared.
"""
import sys

import numpy as np

data = np.fromfile(sys.argv[1], dtype="<i2")
silent = int(sys.argv[2])
frames = data.size // 2
data = data[: frames * 2].reshape(frames, 2)
if frames <= silent:
    sys.exit("too short: %d frames" % frames)
if np.any(data[:silent]):
    sys.exit("the first %d frames are not silent" % silent)
k = np.arange(frames - silent, dtype=np.int64)[:, None]
c = np.arange(2, dtype=np.int64)[None, :]
ramp = (((k * 7 + c * 131) % 3001) - 1500).astype(np.float32) / np.float32(1000)
want = np.clip(np.trunc(ramp * np.float32(32767)), -32768, 32767).astype(np.int16)
bad = np.nonzero(data[silent:] != want)[0]
if bad.size:
    sys.exit("%d frames differ, first at %d" % (bad.size, bad[0]))
print(frames - silent)
