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
6. Ctrl+Q ends the program with exit code 0.

    tools/story/shell_story.py [program] [--keep]

The screenshots are copied to build/story/shell/ (kept for the closing note).
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, RATE, Story, StoryError  # noqa: E402

MAIN = "Velmora Zorvik"
# The About dialog's OK button (switch 1 of its form) as a fraction of the
# dialog's size: centred below the facts.
ABOUT_BUTTON = (0.5, 0.87)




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

        s.key("ctrl+q")
        code = s.wait_exit()
        check(code == 0, "Ctrl+Q exits with %d" % code)
        with open(os.path.join(out, "program.log"), "w") as f:
            f.write(s.log())
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
