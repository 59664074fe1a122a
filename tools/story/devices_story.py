#!/usr/bin/python3
"""The audio devices' story: a user without a JACK device picks ALSA.

The machine's ALSA "default" is a plug into a JACK client (the only sound
output of this test machine), so what the program plays through ALSA can be
recorded with jack_rec.

1. First start with a fresh configuration: JACK opens (Zorvik:out_1 exists).
2. File > Setup opens "Audio Setup"; the Interface menu is chosen "ALSA",
   the Output Device menu "ALSA default"; OK. The ALSA device runs at
   44100 Hz where JACK ran at 48000: the restart alert shows.
3. jack_lsp -c: an ALSA plug-in client now plays (its ports feed the
   system playback), and Zorvik:out_1 is gone; Zorvik:midi_in stays.
4. A patch (one zone, sox 440 Hz at root 60) is dropped on the window;
   keys 60 and 72 from jack_midiseq are recorded by jack_rec from the
   plug-in's ports: 440 and 880 Hz, and the take lasts as long as asked,
   within one period of the device.
5. Ctrl+Q; the settings hold "AudioDevice" = "ALSA default".
6. A second start opens "ALSA default" with no setup dialog, and the
   notes sound again.
7. A stored device that cannot open (a PCM name the machine does not
   have) opens the setup dialog at start.
8. Without a JACK server and with nothing stored, a start opens "ALSA
   default" with no dialog and streams into it.

    tools/story/devices_story.py [program] [--keep]

Screenshots go to build/story/devices/.
"""
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy as np  # noqa: E402
from story import Checks, RATE, Story, StoryError, _end, read_wav  # noqa: E402

MAIN = "Velmora Zorvik"
SETUP = "Audio Setup"
# The sound card page of the setup dialog (form 1001) in window coordinates:
# the arrows of the Interface and Output Device rows, and the first row of a
# menu they open (menus drop below their label, 136 px in, rows of 16 px).
TYPE_ARROW = (366, 26)
DEVICE_ARROW = (366, 78)
TYPE_MENU_TOP = 36
DEVICE_MENU_TOP = 88
MENU_X = 136 + 40
MENU_ROW = 16
OK_BUTTON = (243, 205 + 20)
TOLERANCE = 2 ** (4 / 1200) - 1

ALSA_CONF = """\
pcm.!default { type plug slave.pcm "storyjack" }
pcm.storyjack { type jack
  playback_ports { 0 "system:playback_1" 1 "system:playback_2" }
  hint { show on description "JACK, the story's sound output" } }
"""






def choose(s, dialog, arrow, menu_top, row, shot=None):
    """Opens a menu of the setup page by its arrow and clicks its row."""
    x, y, _, _ = s.geometry(dialog)
    s.click(x + arrow[0], y + arrow[1])
    time.sleep(0.5)
    if shot:
        s.screenshot(shot)
    s.click(x + MENU_X, y + menu_top + MENU_ROW * row + MENU_ROW // 2)
    time.sleep(0.5)


def open_setup(s, out, shot):
    """File > Setup (Ctrl+E): the setup dialog, its screenshot copied to out."""
    s.key("ctrl+e")
    dialog = s.wait_window(SETUP)
    time.sleep(0.5)
    shutil.copy(s.screenshot(shot, dialog), out)
    return dialog


def press_ok(s, dialog):
    """OK on the setup dialog; true when the dialog closes."""
    x, y, _, _ = s.geometry(dialog)
    s.click(x + OK_BUTTON[0], y + OK_BUTTON[1])
    try:
        s.wait_gone(SETUP)
        return True
    except StoryError:
        return False


def alsa_ports(s):
    """The output ports of the ALSA JACK plug-in's client, which is named
    after the program that opened the PCM: "zorvik.P.<pid>.<n>:out_000"."""
    return [p for p in s.jack_ports() if re.match(r"[^:]+\.P\.\d+\.\d+:out_\d+$", p)]


def connections(lsp):
    """jack_lsp -c's text as {port: [connected ports]}."""
    table, port = {}, None
    for line in lsp.split("\n"):
        if not line.strip():
            continue
        if line[0].isspace():
            table.setdefault(port, []).append(line.strip())
        else:
            port = line.strip()
            table.setdefault(port, [])
    return table


def stored_device(s):
    """The "AB AudioDevice" values of the program's settings files."""
    found = []
    for folder, _, files in os.walk(os.path.join(s.folder, "config")):
        for f in files:
            with open(os.path.join(folder, f), errors="replace") as text:
                found += re.findall(r'"AB AudioDevice":\s*\{\s*"text":\s*"([^"]*)"', text.read())
    return found


def note_pitches(s, x):
    """The pitch of each note of x: the median over 0.25 s windows, so that a
    dropout of the real-time path (an underrun on this shared machine)
    spoils one window, not the note."""
    found = []
    window = RATE // 4
    for a, b in s.stretches(x):
        if b - a < 2 * window:
            continue
        starts = range(a + window // 4, b - window - window // 4, window // 2)
        found.append(float(np.median([s.pitch(x, c, c + window, margin=0) for c in starts])))
    return found


def take_through_alsa(s, seconds, notes, loop):
    """jack_rec records the ALSA plug-in's ports for `seconds` while
    jack_midiseq plays `notes` into Zorvik:midi_in."""
    ports = s.wait_until(lambda: sorted(alsa_ports(s)) if len(alsa_ports(s)) >= 2 else None,
                         "the ALSA plug-in's JACK ports", 10)
    wav = os.path.join(s.folder, "takes", "alsa%d.wav" % len(os.listdir(os.path.join(s.folder, "takes"))))
    seq = s.midi(notes, loop)
    try:
        started = time.monotonic()
        done = subprocess.run(["jack_rec", "-f", wav, "-d", str(seconds), "-b", "16", ports[0], ports[1]],
                              env=s.env, capture_output=True, text=True, timeout=seconds + 30)
        elapsed = time.monotonic() - started
    finally:
        s.stop_midi(seq)
    if done.returncode != 0 or not os.path.exists(wav):
        raise StoryError("jack_rec failed: " + done.stderr.strip())
    return read_wav(wav, s.folder), ports, elapsed


def main():
    check = Checks("devices")
    out = check.out

    with Story(binary=check.binary, keep=check.keep) as s:
        conf = os.path.join(s.folder, "asound.conf")
        with open(conf, "w") as f:
            f.write(ALSA_CONF)
        s.env["ALSA_CONFIG_PATH"] = conf
        wav = os.path.join(s.folder, "a440.wav")
        subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "1", wav, "synth", "6", "sine", "440",
                        "vol", "0.5"], check=True)
        patch = os.path.join(s.folder, "a440.mvi")
        subprocess.run([os.path.join(s.tools, "zorvik_onezone_patch"), wav, patch, "60"], check=True)

        # 1. A fresh start opens JACK.
        s.start()
        main_window = s.wait_window(MAIN)
        try:
            s.wait_until(lambda: "Zorvik:out_1" in s.jack_ports(), "Zorvik:out_1", 10)
            opened = True
        except StoryError:
            opened = False
        check(opened, "a fresh start opens JACK")
        s.close_about(main_window)

        # 2. File > Setup: ALSA, ALSA default, OK.
        dialog = open_setup(s, out, "setup-jack.png")
        choose(s, dialog, TYPE_ARROW, TYPE_MENU_TOP, 2, "type-menu.png")
        shutil.copy(os.path.join(s.folder, "shots", "type-menu.png"), out)
        choose(s, dialog, DEVICE_ARROW, DEVICE_MENU_TOP, 0, "device-menu.png")
        shutil.copy(os.path.join(s.folder, "shots", "device-menu.png"), out)
        shutil.copy(s.screenshot("setup-alsa.png", dialog), out)
        check(press_ok(s, dialog), "OK closes the setup dialog")
        # The device runs at another rate than JACK did: the program says a
        # restart makes the new rate effective (it plays at the right pitch
        # meanwhile, checked below).
        try:
            alert = s.wait_until(lambda: s.visible("Zorvik", main_window), "the rate alert", 5)
        except StoryError:
            alert = None
        check(alert is not None, "the rate change alert shows")
        if alert is not None:
            shutil.copy(s.screenshot("rate-alert.png"), out)
            s.key("Return")
            s.wait_until(lambda: s.visible("Zorvik", main_window) is None, "the alert to close", 5)

        # 3. The plug-in plays; Zorvik's JACK audio ports are gone.
        try:
            plug = s.wait_until(lambda: alsa_ports(s), "the ALSA plug-in's ports", 10)
        except StoryError:
            plug = []
        ports = s.jack_ports()
        lsp = subprocess.run(["jack_lsp", "-c"], env=s.env, capture_output=True, text=True).stdout
        with open(os.path.join(out, "jack_lsp.txt"), "w") as f:
            f.write(lsp)
        feeds = connections(lsp)
        check(bool(plug) and all(feeds.get(p) for p in plug),
              "the ALSA plug-in feeds the playback: " + ", ".join("%s -> %s" % (p, " ".join(feeds.get(p, [])))
                                                                  for p in plug))
        check(not any(p.startswith("Zorvik:out_") for p in ports), "no Zorvik:out_* ports")
        check("Zorvik:midi_in" in ports, "Zorvik:midi_in stays")

        # 4. A patch dropped; notes through ALSA, recorded by jack_rec.
        s.drop([patch], *s.centre(main_window))
        time.sleep(1.0)
        seconds = 6
        take, rec_ports, elapsed = take_through_alsa(s, seconds, [(4800, 60, 48000), (96000, 72, 48000)], 192000)
        left = take[:, 0]
        pitches = note_pitches(s, left)
        # ALSA's plug converts the device's 44100 Hz to JACK's 48000 Hz with
        # its own linear converter, and jack_rec records in real time on a
        # shared machine: 4 cents of tolerance rather than the 1.7 of the
        # freewheel takes.
        check(any(abs(p / 440.0 - 1) <= TOLERANCE for p in pitches),
              "key 60 through ALSA at 440 Hz +- 4 cents: " + ", ".join("%.3f" % p for p in pitches))
        check(any(abs(p / 880.0 - 1) <= TOLERANCE for p in pitches), "key 72 through ALSA at 880 Hz +- 4 cents")
        period = 256
        check(abs(len(take) - seconds * RATE) <= period,
              "jack_rec's take is %d frames for %d s (one period %d)" % (len(take), seconds, period))
        shutil.copy(s.screenshot("main-alsa.png", main_window), out)

        # 5. Quit; the device is stored.
        s.key("ctrl+q")
        code = s.wait_exit()
        check(code == 0, "Ctrl+Q exits with %d" % code)
        stored = stored_device(s)
        check(stored == ["ALSA default"], "stored \"AB AudioDevice\": " + "; ".join(stored))
        log1 = s.log()

        # 6. A second start opens ALSA default with no dialog.
        s.start()
        main_window = s.wait_window(MAIN)
        s.close_about(main_window)
        time.sleep(1.0)
        check(s.visible(SETUP) is None, "the second start opens no setup dialog")
        check(bool(alsa_ports(s)) and not any(p.startswith("Zorvik:out_") for p in s.jack_ports()),
              "the second start plays through ALSA")
        s.drop([patch], *s.centre(main_window))
        time.sleep(1.0)
        take, _, _ = take_through_alsa(s, 4, [(4800, 60, 48000)], 96000)
        with open(os.path.join(out, "jack_lsp-restart.txt"), "w") as f:
            f.write(subprocess.run(["jack_lsp", "-c"], env=s.env, capture_output=True, text=True).stdout)
        log2 = s.log()
        left = take[:, 0]
        pitches = note_pitches(s, left)
        check(any(abs(p / 440.0 - 1) <= TOLERANCE for p in pitches),
              "after the restart key 60 at 440 Hz +- 4 cents: " + ", ".join("%.3f" % p for p in pitches))
        s.key("ctrl+q")
        s.wait_exit()

        # 7. A stored device that cannot open brings the setup dialog up.
        for folder, _, files in os.walk(os.path.join(s.folder, "config")):
            for f in files:
                path = os.path.join(folder, f)
                with open(path, errors="replace") as text:
                    body = text.read()
                if "ALSA default" in body:
                    with open(path, "w") as text:
                        text.write(body.replace("ALSA default", "ALSA nosuchcard"))
        s.start()
        main_window = s.wait_window(MAIN)
        try:
            failed = s.wait_until(lambda: s.visible(SETUP), "the setup dialog", 20)
        except StoryError:
            failed = None
        if failed is not None:
            shutil.copy(s.screenshot("setup-after-failure.png"), out)
        check(failed is not None, "a stored device that cannot open opens the setup dialog")
        log3 = s.log()
        _end(s.program)

        # 8. No JACK server and nothing stored: the program opens "ALSA
        # default" at once, without a dialog, and streams into it (here a
        # file PCM that counts what arrives).
        shutil.rmtree(os.path.join(s.folder, "config"))
        os.makedirs(os.path.join(s.folder, "config"))
        raw = os.path.join(s.folder, "default.raw")
        with open(conf, "w") as f:
            f.write('pcm.!default { type plug slave.pcm "storyfile" }\n'
                    'pcm.storyfile { type file slave.pcm "storynull" file "%s" format "raw" }\n'
                    'pcm.storynull { type null }\n' % raw)
        s.env["JACK_DEFAULT_SERVER"] = "zorvik-story-none-%d" % os.getpid()
        s.start()
        main_window = s.wait_window(MAIN)
        s.close_about(main_window)
        size_before = os.path.getsize(raw) if os.path.exists(raw) else 0
        # The null PCM behind the file takes frames as fast as they come, so
        # a short look is enough.
        time.sleep(0.5)
        size_after = os.path.getsize(raw) if os.path.exists(raw) else 0
        check(s.visible(SETUP) is None and size_after - size_before > 44100,
              "without a JACK server a fresh start streams into ALSA default (%d bytes in 0.5 s), no dialog"
              % (size_after - size_before))
        s.key("ctrl+q")
        s.wait_exit()
        with open(os.path.join(out, "program.log"), "w") as f:
            f.write(log1 + "\n---- second start ----\n" + log2 + "\n---- third start ----\n" + log3
                    + "\n---- without JACK ----\n" + s.log())
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
