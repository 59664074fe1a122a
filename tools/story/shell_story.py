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
6. A patch whose group plays from disk (streaming mode), over a two-minute
   stereo 330 Hz WAV, is dropped the same way: key 60 sounds at 330 +- 0.33
   Hz for 3 s, read from the file while it plays, and the program's resident
   memory grows by far less than the sample's size (the sample's head only).
7. Ctrl+Q ends the program with exit code 0.

    tools/story/shell_story.py [program] [--keep]

The screenshots are copied to build/story/shell/ (kept for the closing note).
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, RATE, Story, StoryError  # noqa: E402

MAIN = "Velmora Zorvik"
# The About dialog's OK button (switch 1 of its form) as a fraction of the
# dialog's size: centred below the facts.
ABOUT_BUTTON = (0.5, 0.87)


def resident_bytes(pid):
    """The process's resident memory (VmRSS)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0




def main():
    check = Checks("shell")
    out = check.out

    with Story(binary=check.binary, keep=check.keep) as s:
        wav = os.path.join(s.folder, "a440.wav")
        subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "1", wav, "synth", "3", "sine", "440",
                        "vol", "0.5"], check=True)
        patch = os.path.join(s.folder, "a440.mvi")
        subprocess.run([os.path.join(s.tools, "zorvik_onezone_patch"), wav, patch, "60"], check=True)
        long_wav = os.path.join(s.folder, "long330.wav")
        subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "2", long_wav, "synth", "120", "sine", "330",
                        "vol", "0.5"], check=True)
        streamed_bytes = os.path.getsize(long_wav)
        streamed_patch = os.path.join(s.folder, "long330.mvi")
        subprocess.run([os.path.join(s.tools, "zorvik_onezone_patch"), long_wav, streamed_patch, "60",
                        "--streaming"], check=True)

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

        # Streaming from disk: the group keeps the sample's head in memory
        # and the streaming thread reads the rest while the note plays.
        before = resident_bytes(s.program.pid)
        s.drop([streamed_patch], *s.centre(main_window))
        time.sleep(1.5)
        loaded = resident_bytes(s.program.pid)
        take = s.record(4.0, midi=[(4800, 60, 3 * RATE)], loop=4 * RATE)
        left = take[:, 0]
        notes = [(a, b) for a, b in s.stretches(left) if b - a >= RATE]
        pitches = [s.pitch(left, a, b) for a, b in notes]
        lengths = [(b - a) / RATE for a, b in notes]
        check(any(abs(p - 330.0) <= 0.33 for p in pitches),
              "the streamed key 60 at 330 +- 0.33 Hz: " + ", ".join("%.3f" % p for p in pitches) +
              " over " + ", ".join("%.2f s" % t for t in lengths))
        check(any(t >= 2.9 for t in lengths), "the streamed note lasts its 3 s")
        grown = loaded - before
        check(grown * 4 < streamed_bytes,
              "memory for the streamed sample: %.2f MB resident for a %.2f MB file" %
              (grown / 1e6, streamed_bytes / 1e6))

        s.key("ctrl+q")
        code = s.wait_exit()
        check(code == 0, "Ctrl+Q exits with %d" % code)
        with open(os.path.join(out, "program.log"), "w") as f:
            f.write(s.log())
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
