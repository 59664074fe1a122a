#!/usr/bin/python3
"""The program shell's story: a first start with a fresh configuration.

1. With a JACK server and nothing stored, the program opens JACK at once:
   Zorvik:out_1, out_2 and midi_in exist, and no setup dialog opens.
2. The About dialog shows (screenshot); a click on its button closes it.
3. The "Velmora Zorvik" window shows its menu band and the panel frames
   (screenshot).
4. A patch written by the engine's own writer, whose one zone plays a
   sox-made 440 Hz WAV at root key 60, is dropped on the main window; it
   loads into slot 0 on MIDI channel 1.
5. Keys 60 and 72 from jack_midiseq into Zorvik:midi_in sound at
   440 +- 0.44 and 880 +- 0.88 Hz.
6. Ctrl+Q ends the program with exit code 0. The settings it saved keep
   "enableQVT" at 1: the engine got a client of the streaming extension
   beside the program (without one, activation turns streaming off and the
   settings say so).
7. The SoundFont import's streaming option, "activateQVTOnLoad_SF2", is set
   in those settings (the Options dialog has no switch for it) and the
   program starts again. Long.sf2, written here (one preset "Long": a 30 s
   440 Hz sine at root key 69), dropped on the window opens the browser at
   its "<Programs>"; a double-click on "Long" asks where to save the
   converted instrument ("Save Instrument"); Return writes Long.mvi and the
   sample as "Long Samples/0_Long.wav", all 30 s of it.
8. Key 69, held 3 s, sounds at 440 +- 0.44 Hz for the whole 3 s, far past
   the head a streamed sample keeps in memory: this program's loader plays
   streaming groups as sampler groups and reads their samples whole. The
   growth of the program's resident memory over the load is printed beside
   the sample's size.
9. Ctrl+Q ends it with exit code 0.

    tools/story/shell_story.py [program] [--keep]

The screenshots are copied to build/story/shell/ (kept for the closing note).
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, RATE, Story, StoryError  # noqa: E402

MAIN = "Velmora Zorvik"
# The About dialog's OK button (switch 1 of its form) as a fraction of the
# dialog's size: centred below the facts.
ABOUT_BUTTON = (0.5, 0.87)
# The browser's file list's first row (info panel off), from the main
# window's top-left corner.
FIRST_ROW = (40, 350)
LONG_SECONDS = 30
LONG_KEY = 69


def _chunk(tag, data):
    return tag + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")


def _name20(text):
    return text.encode("ascii")[:19].ljust(20, b"\0")


def write_long_bank(path, seconds, freq=440.0, root=LONG_KEY):
    """A SoundFont of one preset "Long" whose one zone plays a 16-bit sine of
    `seconds` at root key `root`, without a loop. Answers the sample's frames."""
    frames = int(seconds * RATE)
    sine = np.round(16000 * np.sin(2 * np.pi * freq * np.arange(frames) / RATE)).astype("<i2")
    pcm = sine.tobytes() + b"\0" * 92  # the 46 zero frames after each sample
    shdr = _name20("Long") + struct.pack("<IIIIIBbHH", 0, frames, 0, 0, RATE, root, 0, 0, 1)
    shdr += _name20("EOS") + b"\0" * 26
    bags = struct.pack("<HH", 0, 0) + struct.pack("<HH", 1, 0)
    igen = struct.pack("<Hh", 53, 0) + struct.pack("<Hh", 0, 0)  # sampleID 0
    pgen = struct.pack("<Hh", 41, 0) + struct.pack("<Hh", 0, 0)  # instrument 0
    inst = _name20("Long") + struct.pack("<H", 0) + _name20("EOI") + struct.pack("<H", 1)
    phdr = _name20("Long") + struct.pack("<HHHIII", 0, 0, 0, 0, 0, 0)
    phdr += _name20("EOP") + struct.pack("<HHHIII", 0, 0, 1, 0, 0, 0)
    mod = b"\0" * 10
    info = _chunk(b"LIST", b"INFO" + _chunk(b"ifil", struct.pack("<HH", 2, 1)) + _chunk(b"isng", b"EMU8000\0")
                  + _chunk(b"INAM", b"Long\0\0"))
    sdta = _chunk(b"LIST", b"sdta" + _chunk(b"smpl", pcm))
    pdta = _chunk(b"LIST", b"pdta" + _chunk(b"phdr", phdr) + _chunk(b"pbag", bags) + _chunk(b"pmod", mod)
                  + _chunk(b"pgen", pgen) + _chunk(b"inst", inst) + _chunk(b"ibag", bags) + _chunk(b"imod", mod)
                  + _chunk(b"igen", igen) + _chunk(b"shdr", shdr))
    with open(path, "wb") as f:
        f.write(_chunk(b"RIFF", b"sfbk" + info + sdta + pdta))
    return frames


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def settings_file(s):
    """The user settings file the program wrote, or None."""
    for folder, _, files in os.walk(os.path.join(s.folder, "config")):
        for name in files:
            if name.endswith(".json"):
                return os.path.join(folder, name)
    return None


def dword(settings, key):
    return settings.get("values", {}).get(key, {}).get("dword")


def streaming_import(s, check, out):
    """Steps 7 to 9: the SoundFont import's streaming option, a long sample
    played from the file it was converted to, the memory it takes."""
    bank = os.path.join(s.folder, "Long.sf2")
    frames = write_long_bank(bank, LONG_SECONDS)
    sample_bytes = 2 * frames
    s.start()
    main_window = s.wait_window(MAIN)
    s.close_about(main_window)
    wx, wy, ww, _ = s.geometry(main_window)
    time.sleep(0.5)
    before = resident_bytes(s.program.pid)

    # Clear of the keyboard: the window's top band.
    s.drop([bank], wx + ww // 2, wy + 12)
    try:
        s.wait_until(lambda: any(l == "browser: SoundFont opened at <Programs>" for l in s.log().splitlines()),
                     "the browser at <Programs>", 10)
        opened = True
    except StoryError:
        opened = False
    listed = [l for l in s.log().splitlines() if l.startswith("browser: ") and " rows listed" in l]
    check(opened and listed and listed[-1] == "browser: 1 rows listed: Long",
          "Long.sf2 dropped opens its <Programs>: " + (listed[-1] if listed else "-"))

    s.click(wx + FIRST_ROW[0], wy + FIRST_ROW[1])
    s.click(wx + FIRST_ROW[0], wy + FIRST_ROW[1])
    try:
        chooser = s.wait_until(lambda: s.find_window("Save Instrument"), "the Save Instrument chooser", 10)
    except StoryError:
        chooser = None
    check(chooser is not None, "with activateQVTOnLoad_SF2 on, \"Long\" asks where to save the conversion")
    if chooser is None:
        return
    shutil.copy(s.screenshot("save-conversion.png"), out)
    s.key("Return")
    home = os.path.join(s.folder, "home")
    patch = os.path.join(home, "Long.mvi")
    wav = os.path.join(home, "Long Samples", "0_Long.wav")
    try:
        s.wait_until(lambda: os.path.exists(patch) and s.find_window("Save Instrument") is None,
                     "the converted instrument", 20)
    except StoryError:
        pass
    written = 0
    if os.path.exists(wav):
        info = subprocess.run(["soxi", "-s", wav], capture_output=True, text=True)
        written = int(info.stdout.strip() or 0) if info.returncode == 0 else 0
    check(os.path.exists(patch) and written == frames,
          "Return writes Long.mvi and \"Long Samples/0_Long.wav\" (%d of %d frames)" % (written, frames))
    time.sleep(0.5)
    after = resident_bytes(s.program.pid)
    shutil.copy(s.screenshot("converted.png", main_window), out)

    held = 3 * RATE
    take = s.record(7.0, midi=[(4800, LONG_KEY, held)], loop=held + RATE // 2)
    left = take[:, 0]
    notes = [(a, b) for a, b in s.stretches(left) if b - a >= RATE // 4]
    longest = max(notes, key=lambda n: n[1] - n[0]) if notes else (0, 0)
    seconds = (longest[1] - longest[0]) / RATE
    pitch = s.pitch(left, *longest) if seconds > 0.5 else 0.0
    check(abs(pitch - 440.0) <= 0.44, "key %d of the converted instrument at 440 +- 0.44 Hz: %.3f Hz"
          % (LONG_KEY, pitch))
    check(seconds >= 2.9, "it sounds for the whole %.1f s it is held: %.2f s" % (held / RATE, seconds))
    print("memory: the load grew the program's resident memory by %.1f MB for a sample of %.1f MB (%d frames,"
          " 16-bit mono); this program's loader reads streaming groups' samples whole"
          % ((after - before) / 1e6, sample_bytes / 1e6, frames), flush=True)

    s.key("ctrl+q")
    code = s.wait_exit()
    check(code == 0, "Ctrl+Q after the conversion exits with %d" % code)


def main():
    check = Checks("shell")
    out = check.out

    with Story(binary=check.binary, keep=check.keep) as s:
        wav = os.path.join(s.folder, "a440.wav")
        subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "1", wav, "synth", "3", "sine", "440",
                        "vol", "0.5"], check=True)
        patch = os.path.join(s.folder, "a440.mvi")
        subprocess.run([os.path.join(s.tools, "zorvik_onezone_patch"), wav, patch, "60"], check=True)

        s.start()
        main_window = s.wait_window(MAIN)
        wanted = ("Zorvik:out_1", "Zorvik:out_2", "Zorvik:midi_in")
        # The ports register one by one while the window comes up.
        try:
            s.wait_until(lambda: all(p in s.jack_ports() for p in wanted), "the program's JACK ports", 10)
        except StoryError:
            pass
        ports = s.jack_ports()
        check(all(p in ports for p in wanted),
              "JACK ports of a fresh start: " + " ".join(p for p in ports if p.startswith("Zorvik:")))

        try:
            about = s.wait_until(lambda: s.visible("About", main_window), "the About dialog", 10)
        except StoryError:
            about = None
        check(about is not None, "the About dialog shows")
        if about is not None:
            shutil.copy(s.screenshot("about.png"), out)
            x, y, w, h = s.geometry(about)
            print("About dialog at %d,%d size %dx%d" % (x, y, w, h), flush=True)
            s.click(x + int(w * ABOUT_BUTTON[0]), y + int(h * ABOUT_BUTTON[1]))
            try:
                closed = s.wait_until(lambda: s.visible("About", main_window) is None, "the About dialog to close", 5)
            except StoryError:
                closed = False
            check(closed, "a click on its button closes it")
        names = [n for _, n in s.windows()]
        check(not any("Setup" in n for n in names), "no setup dialog opened")

        icon = main_window.get_full_property(s.dpy.intern_atom("_NET_WM_ICON"), 0)
        size = tuple(icon.value[:2]) if icon is not None and len(icon.value) >= 2 else None
        check(size == (48, 48) and len(icon.value) == 2 + 48 * 48, "the window's icon: %s" % (size,))

        shutil.copy(s.screenshot("main.png", main_window), out)
        check(True, "main window screenshot: " + os.path.join(out, "main.png"))

        s.drop([patch], *s.centre(main_window))
        take = s.record(4.0, midi=[(4800, 60, 24000), (48000, 72, 24000)], loop=96000)
        left = take[:, 0]
        notes = [(a, b) for a, b in s.stretches(left) if b - a >= RATE // 4]
        pitches = [s.pitch(left, a, b) for a, b in notes]
        check(any(abs(p - 440.0) <= 0.44 for p in pitches), "key 60 at 440 +- 0.44 Hz: " +
              ", ".join("%.3f" % p for p in pitches))
        check(any(abs(p - 880.0) <= 0.88 for p in pitches), "key 72 at 880 +- 0.88 Hz")

        s.quit(check, out)

        path = settings_file(s)
        settings = {}
        if path:
            with open(path) as f:
                settings = json.load(f)
        check(dword(settings, "enableQVT") == 1,
              "the saved settings keep enableQVT at 1 (the engine got a streaming client): %s"
              % dword(settings, "enableQVT"))
        if path:
            settings.setdefault("values", {})["activateQVTOnLoad_SF2"] = {"dword": 1}
            with open(path, "w") as f:
                json.dump(settings, f, indent=2)
            streaming_import(s, check, out)
            with open(os.path.join(out, "program-streaming.log"), "w") as f:
                f.write(s.log())
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
