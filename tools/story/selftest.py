#!/usr/bin/python3
"""Checks the story steps themselves, against peers whose answers are known:

- MIDI and recording: jack_midiseq plays keys 57 and 69 into jack_midisine
  (JACK's own MIDI-driven sine, whose table sounds key 69 at 880 Hz); the
  freewheel take must hold 440 and 880 Hz to 0.1 %.
- Pitch: a sox-made WAV of 440 Hz read back and measured.
- Windows, input and screenshots: the program starts under Xvfb with a fresh
  configuration and the page-lock limit of `prlimit --memlock=8388608`, its
  window is found by name, a click and a key reach the screen, and the
  screenshot (copied to build/story/selftest/) is a PNG that is not one flat
  colour. The limit gives the trace line naming it and no alert window.

    tools/story/selftest.py [program] [window name]

Defaults: build/release/bin/zorvik and "Velmora Zorvik". Exit code 0 when
every check held.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import RATE, ROOT, Story, read_wav  # noqa: E402

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else None
    name = sys.argv[2] if len(sys.argv) > 2 else "Velmora Zorvik"
    out = os.path.join(ROOT, "build", "story", "selftest")
    os.makedirs(out, exist_ok=True)
    with Story(binary=program, memlock=8388608) as s:
        # Pitch on a file of known frequency.
        wav = os.path.join(s.folder, "takes", "a440.wav")
        subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "1", wav, "synth", "1", "sine", "440",
                        "vol", "0.5"], check=True)
        hz = s.pitch(read_wav(wav, s.folder)[:, 0])
        check(abs(hz - 440.0) <= 0.044, "pitch of a sox sine: %.4f Hz" % hz)

        # MIDI in, sound out, through JACK's own synth.
        synth = subprocess.Popen(["jack_midisine"], env=s.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        s.children.append(synth)
        take = s.record(4.0, ports=("midisine:audio_out",), midi=[(4800, 57, 24000), (48000, 69, 24000)],
                        loop=96000, midi_to="midisine:midi_in")
        notes = [(a, b) for a, b in s.stretches(take[:, 0]) if b - a >= RATE // 4]
        pitches = [s.pitch(take[:, 0], a, b) for a, b in notes]
        check(len(pitches) >= 2, "notes recorded from jack_midisine: %d" % len(pitches))
        check(any(abs(p - 440.0) <= 0.44 for p in pitches) and any(abs(p - 880.0) <= 0.88 for p in pitches)
              and all(min(abs(p - 440.0) / 440.0, abs(p - 880.0) / 880.0) <= 0.001 for p in pitches),
              "jack_midisine at 440 and 880 Hz: " + ", ".join("%.3f" % p for p in pitches))

        # The program under Xvfb.
        s.start()
        win = s.wait_window(name)
        x, y, w, h = s.geometry(win)
        check(w > 100 and h > 100, "window %r found at %d,%d size %dx%d" % (name, x, y, w, h))
        s.click(*s.centre(win))
        s.key("Escape")
        shot = s.screenshot("selftest.png")
        spread = subprocess.run(["convert", shot, "-format", "%[fx:standard_deviation]", "info:"],
                                capture_output=True, text=True).stdout.strip()
        shutil.copy(shot, out)
        check(float(spread or 0) > 0.01, "screenshot %s is a picture (deviation %s)" % (shot, spread))
        top = [w for w in s.dpy.screen().root.query_tree().children if w.get_attributes().map_state == 2]
        check(len(top) == 1, "one window shows, no alert: %d viewable top-level window(s)" % len(top))
        log = s.log()
        check("RLIMIT_MEMLOCK of 8388608 bytes" in log and "memory is getting low" not in log,
              "the memlock limit is a trace line: " + next((l for l in log.split("\n") if "MEMLOCK" in l), "none"))
        check(s.program.poll() is None, "the program is still running after a click and a key")
    print("selftest: %d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
