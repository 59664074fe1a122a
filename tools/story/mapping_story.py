#!/usr/bin/python3
"""The mapping panel's story: samples dropped on the keys, moved, played.

1. Three sox sines (440, 554.37 and 659.26 Hz) dropped by an XDND source
   near the bottom of key 48 of the keyboard become one-key zones 48, 49
   and 50 of a "New Instrument" (screenshot: bars over the keys).
2. An XTest drag of zone 3's right end (in the zone strip) to key 52
   stretches it to 50..52.
3. An XTest press on key 48 sounds at 440 Hz +- 1 %; jack_midiseq key 52
   into Zorvik:midi_in sounds at 740 Hz +- 1 % (zone 3, root 50).
4. A right click on key 48 opens the zone menu; "Copy Zone" puts the zone
   on the clipboard, which xclip reads back in the private target: keys
   48..48 and a.wav.
5. "Paste Zone" on key 60 of the same instrument: the filter panel traces
   the pasted group's cutoff (above 20 Hz, not 0), and key 60 plays the
   pasted zone at 440 Hz (its root moved to 60).
6. A second program (its own settings) takes one drop, then "Paste Zone"
   on key 48; jack_midiseq key 48 into its midi_in sounds at 440 Hz.

    tools/story/mapping_story.py [program] [--keep]

Screenshots go to build/story/mapping/.
"""
import os
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, RATE, Story  # noqa: E402
from Xlib import X  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

MAIN = "Velmora Zorvik"
# Form 4: white keys from x 109, 18 wide; black keys 13 wide, 7 left of the
# next white key; keys from y 7, the zone strip at y 0..6.
WHITE = [0, 2, 4, 5, 7, 9, 11]


def key_centre(key, lowest=36):
    """Form coordinates of the middle of a key's own (uncovered) part."""
    index = key - lowest
    octave, step = divmod(index, 12)
    if step in WHITE:
        left = 109 + 18 * (octave * 7 + WHITE.index(step))
        return left + 9, 100
    left = 109 + 18 * (octave * 7 + WHITE.index(step - 1) + 1) - 7
    return left + 6, 40


def mapping_origin(s, main):
    """Screen position of the mapping panel: the bottom 116 rows of the main
    window, its right 796 columns (the browser's place is on the left)."""
    x, y, w, h = s.geometry(main)
    return x + w - 796, y + h - 116


def pixel(png, x, y):
    """(r, g, b) of one pixel of a screenshot."""
    out = subprocess.run(["convert", png, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "rgb:-"], check=True,
                         capture_output=True).stdout
    return tuple(out[:3])


def mapped_keys(png, origin, window, keys):
    """The keys whose lower part shows a playback-mode colour (blue for a
    sampler zone) in a screenshot of the main window."""
    found = []
    for k in keys:
        cx, cy = key_centre(k)
        x = origin[0] - window[0] + cx
        y = origin[1] - window[1] + (95 if cy == 100 else 60)
        r, g, b = pixel(png, x, y)
        if b > r + 60:
            found.append(k)
    return found




def main():
    check = Checks("mapping")
    out = check.out

    with Story(binary=check.binary, keep=check.keep) as s:
        wavs = []
        for name, hz in (("a.wav", 440.0), ("b.wav", 554.37), ("c.wav", 659.26)):
            wav = os.path.join(s.folder, name)
            subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "1", wav, "synth", "3", "sine", str(hz),
                            "vol", "0.5"], check=True)
            wavs.append(wav)

        s.start()
        main_window = s.wait_window(MAIN)
        s.close_about(main_window)
        px, top = mapping_origin(s, main_window)

        def at(key, y=None):
            cx, cy = key_centre(key)
            return px + cx, top + (cy if y is None else y)

        shutil.copy(s.screenshot("before.png", main_window), out)
        # Near the bottom of key 48, above the root strip: one key per file.
        s.drop(wavs, *at(48, 107))
        time.sleep(1.0)
        window = s.geometry(main_window)
        shot = s.screenshot("dropped.png", main_window)
        shutil.copy(shot, out)
        keys = mapped_keys(shot, (px, top), window, range(44, 56))
        check(keys == [48, 49, 50], "after the drop keys %s show zones (want 48, 49, 50): %s" % (keys, shot))

        # Zone 3's right end: the right edge of key 50's column in the zone strip.
        d_right = px + 109 + 18 * 8 + 18 - 7  # D# left edge
        s.move(d_right - 1, top + 3)
        xtest.fake_input(s.dpy, X.ButtonPress, 1)
        s.dpy.sync()
        time.sleep(0.1)
        for k in (51, 52):
            s.move(at(k)[0], top + 3)
            time.sleep(0.1)
        xtest.fake_input(s.dpy, X.ButtonRelease, 1)
        s.dpy.sync()
        time.sleep(0.5)
        shot = s.screenshot("stretched.png", main_window)
        shutil.copy(shot, out)
        keys = mapped_keys(shot, (px, top), window, range(44, 56))
        check(keys == [48, 49, 50, 51, 52], "after the stretch keys %s show zones (want 48..52)" % keys)

        # Key 48 held while the take runs.
        s.move(*at(48, 60))
        xtest.fake_input(s.dpy, X.ButtonPress, 1)
        s.dpy.sync()
        time.sleep(0.3)
        take = s.record(1.0)
        xtest.fake_input(s.dpy, X.ButtonRelease, 1)
        s.dpy.sync()
        left = take[:, 0]
        runs = [(a, b) for a, b in s.stretches(left) if b - a >= RATE // 4]
        pitches = [s.pitch(left, a, b) for a, b in runs]
        check(any(abs(p - 440.0) <= 4.4 for p in pitches),
              "a click on key 48 at 440 Hz +- 1 %: " + ", ".join("%.2f" % p for p in pitches))

        take = s.record(2.0, midi=[(4800, 52, 24000)], loop=48000)
        left = take[:, 0]
        runs = [(a, b) for a, b in s.stretches(left) if b - a >= RATE // 4]
        pitches = [s.pitch(left, a, b) for a, b in runs]
        want = 659.26 * 2 ** (2 / 12)
        check(any(abs(p - want) <= want * 0.01 for p in pitches),
              "key 52 from jack_midiseq at %.2f Hz +- 1 %%: " % want + ", ".join("%.2f" % p for p in pitches))

        # Right click on key 48: the zone there is selected and the menu
        # opens at the pointer: Remove Zone, Copy Zone, Paste Zone.
        kx, ky = at(48, 60)
        s.click(kx, ky, button=3)
        time.sleep(0.5)
        shutil.copy(s.screenshot("menu.png"), out)
        s.click(kx + 30, ky + 2 + 20 + 10)
        time.sleep(0.5)
        got = subprocess.run(["xclip", "-selection", "clipboard", "-t", "__Marvok_clp_zone_", "-o"], env=s.env,
                             capture_output=True, timeout=10).stdout
        ok = len(got) >= 16 + 556
        if ok:
            n = struct.unpack_from("<i", got, 0)[0]
            rec = got[16:16 + 556]
            location = rec[:256].split(b"\0")[0].decode("latin-1")
            low, high, vlow, vhigh, root = struct.unpack_from("<5H", rec, 328)
            frames = struct.unpack_from("<i", rec, 360)[0]
            check(n == 1 and (low, high) == (48, 48) and location.endswith("a.wav"),
                  "xclip reads %d zone(s): keys %d..%d root %d, %d frames, %s" % (n, low, high, root, frames,
                                                                                     location))
        else:
            check(False, "xclip read %d bytes of the zone clipboard" % len(got))

        # "Paste Zone" on key 60 of the same instrument: a copy of the zone's
        # group whose filter panel shows the group's real cutoff.
        traced = s.log().count("filter response cutoff")
        kx, ky = at(60, 60)
        s.click(kx, ky, button=3)
        time.sleep(0.5)
        s.click(kx + 30, ky + 2 + 2 * 20 + 10)
        time.sleep(1.0)
        shutil.copy(s.screenshot("pasted-here.png", main_window), out)
        lines = [line for line in s.log().splitlines() if "filter response cutoff" in line][traced:]
        hz = None
        if lines:
            try:
                hz = float(lines[-1].split("(")[1].split(" Hz")[0])
            except (IndexError, ValueError):
                hz = None
        check(hz is not None and hz > 20.0, "after Paste Zone on key 60 the filter panel shows a cutoff of %s Hz" %
              ("%.1f" % hz if hz is not None else "nothing"))
        take = s.record(2.0, midi=[(4800, 60, 24000)], loop=48000)
        left = take[:, 0]
        runs = [(a, b) for a, b in s.stretches(left) if b - a >= RATE // 4]
        pitches = [s.pitch(left, a, b) for a, b in runs]
        check(any(abs(p - 440.0) <= 4.4 for p in pitches),
              "the pasted zone plays key 60 at its root: " + ", ".join("%.2f" % p for p in pitches))

        # A second program with its own settings pastes the zone.
        env2 = dict(s.env)
        env2["ZORVIK_CONFIG_DIR"] = os.path.join(s.folder, "config2")
        os.makedirs(env2["ZORVIK_CONFIG_DIR"], exist_ok=True)
        before = {w.id for w, n in s.windows() if n == MAIN}
        second = subprocess.Popen([s.binary], env=env2, cwd=os.path.join(s.folder, "home"),
                                  stdout=open(os.path.join(s.folder, "second.log"), "w"), stderr=subprocess.STDOUT)
        s.children.append(second)
        try:
            main2 = s.wait_until(lambda: next((w for w, n in s.windows() if n == MAIN and w.id not in before
                                               and w.get_attributes().map_state == X.IsViewable), None),
                                 "the second main window", 30)
            s.close_about(main2)
            ports = s.wait_until(lambda: [p for p in s.jack_ports() if p.endswith(":midi_in")
                                          and not p.startswith("Zorvik:")], "the second program's ports", 20)
            client = ports[0].split(":")[0]
            px2, top2 = mapping_origin(s, main2)

            def at2(key, y):
                cx, _ = key_centre(key)
                return px2 + cx, top2 + y

            s.drop([wavs[1]], *at2(60, 107))
            time.sleep(1.0)
            kx, ky = at2(48, 60)
            s.click(kx, ky, button=3)
            time.sleep(0.5)
            # Remove Zone, Copy Zone, Paste Zone: the dropped zone is selected.
            s.click(kx + 30, ky + 2 + 2 * 20 + 10)
            time.sleep(1.0)
            shutil.copy(s.screenshot("pasted.png", main2), out)
            take = s.record(2.0, ports=(client + ":out_1", client + ":out_2"), midi=[(4800, 48, 24000)], loop=48000,
                            midi_to=client + ":midi_in")
            left = take[:, 0]
            runs = [(a, b) for a, b in s.stretches(left) if b - a >= RATE // 4]
            pitches = [s.pitch(left, a, b) for a, b in runs]
            check(any(abs(p - 440.0) <= 4.4 for p in pitches),
                  "the second program plays the pasted zone on key 48 at 440 Hz +- 1 %: " +
                  ", ".join("%.2f" % p for p in pitches))
        finally:
            second.terminate()
            try:
                second.wait(10)
            except subprocess.TimeoutExpired:
                second.kill()

        s.quit(check, out)
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
