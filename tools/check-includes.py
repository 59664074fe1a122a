#!/usr/bin/env python3
"""Checks that every include points down the layers.

Each source folder may include itself and the folders below it in the layer
order of README.md ("Layout"); this table names, per folder, the folders
directly below it, and the check allows their whole closure. An include of a
folder that is not below (above it, beside it, or outside the table) is
reported with its file and line, and the script exits with 1.

Headers are named from the repository root ("Engine/Core/Zone.h"); those are
the folder edges. The one other form is a private header of a library's
source folder, named bare ("ChunkWalk.h") by a file beside it; a quoted
include that is neither (a bare name with no such file beside the includer,
or a relative path) is reported too. tests/, bench/ and tools/ may include
anything.

Usage: tools/check-includes.py [--root DIR]
"""
import argparse
import os
import re
import sys

# Folder -> the folders directly below it.
BELOW = {
    "oslayer": [],
    "resources": ["oslayer"],
    "gp": ["oslayer"],
    "uia": ["gp"],
    "vgl": ["uia"],
    "dsp": ["gp"],
    "dsp/akai": ["gp"],
    "dsp/pcm": ["gp"],
    "dsp/devices": ["dsp", "dsp/pcm"],
    "dsp/osc": ["dsp"],
    "dsp/setup": ["dsp/devices", "vgl", "resources"],  # the audio setup dialog
    "Engine/Base": ["dsp/akai"],
    "Engine/Dsp": ["Engine/Base"],
    "Engine/Parameters": ["Engine/Base"],
    "Engine/Qlx": ["Engine/Base", "loopslice/interface"],
    "Engine/Modulation": ["Engine/Dsp"],
    "Engine/Analysis": ["Engine/Dsp"],  # marker lists, onset analysis, FFT, playback engines
    "Engine/Samples": ["Engine/Analysis", "dsp/pcm"],
    "Engine/Import": ["Engine/Samples", "Engine/Qlx"],
    "Engine/Core": ["Engine/Samples", "Engine/Modulation", "Engine/Parameters"],
    "Engine/Voice": ["Engine/Core"],  # the voice render path, above the core
    "Engine/Patch": ["Engine/Core"],
    "Engine/Import/importers": ["Engine/Patch", "Engine/Import"],  # instruments from other formats
    "application": ["Engine/Import/importers", "Engine/Voice", "dsp/setup", "dsp/osc",
                    "vgl", "resources"],
    # The QLX library stands apart: it links against nothing of ours.
    "loopslice/kestrum": [],
    "loopslice/interface": [],
    "loopslice/core": ["loopslice/kestrum", "loopslice/interface"],
    "loopslice": ["loopslice/core"],
}
SOURCE_ROOTS = ["oslayer", "resources", "gp", "uia", "vgl", "dsp", "Engine", "application", "loopslice"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(path):
    """The table's folder that holds a repository path (the longest match)."""
    parts = path.split("/")[:-1]
    while parts and parts[-1] in ("src", "include"):
        parts.pop()
    while parts:
        name = "/".join(parts)
        if name in BELOW:
            return name
        parts.pop()
    return None


def closure():
    allowed = {}

    def below(name, seen):
        for b in BELOW[name]:
            if b not in seen:
                seen.add(b)
                below(b, seen)
        return seen

    for name in BELOW:
        allowed[name] = below(name, set())
    return allowed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    root = os.path.abspath(parser.parse_args().root)
    allowed = closure()
    files = edges = 0
    bad = []
    for top in SOURCE_ROOTS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for f in sorted(filenames):
                if not f.endswith((".h", ".hpp", ".c", ".cc", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, f), root)
                src = folder_of(path)
                files += 1
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        if m.group(1).split("/")[0] not in SOURCE_ROOTS:
                            beside = os.path.join(root, os.path.dirname(path), m.group(1))
                            if "/" in m.group(1) or not os.path.isfile(beside):
                                bad.append(f"{path}:{number}: {m.group(1)} is neither named from the root "
                                           "nor a header beside the file")
                            continue
                        dst = folder_of(m.group(1))
                        if dst == src:
                            continue
                        edges += 1
                        if src is None or dst is None or dst not in allowed[src]:
                            bad.append(f"{path}:{number}: {src} includes {dst} ({m.group(1)}), which is not below it")
    for b in bad:
        print(b)
    print(f"include check: {files} files, {edges} includes across folders, {len(bad)} reported")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
