#!/usr/bin/python3
"""Steps for stories: the real program under Xvfb and a dummy JACK server,
driven like a user would, watched and listened to.

    from story import Story
    with Story() as s:                      # Xvfb, jackd -d dummy, fresh config
        s.start()                           # build/release/bin/zorvik
        win = s.wait_window("Velmora Zorvik")
        s.screenshot("main.png")
        s.click(*s.centre(win))
        s.drop(["/tmp/one.mvi"], *s.centre(win))
        take = s.record(4.0, midi=[(4800, 60, 24000)], loop=96000)
        print(s.pitch(take[:, 0], *s.stretches(take[:, 0])[0]))
        s.key("ctrl+q")
        assert s.wait_exit() == 0

Everything the story starts lives in one temporary folder (the program's
settings, HOME, logs, takes) and is stopped when the story ends. The X
display is the first free one of ZORVIK_STORY_DISPLAYS ("210-219"; default
200-299); the JACK server gets a name of its own, derived from
JACK_DEFAULT_SERVER, so stories run beside other servers.

Needs Debian's python3 with python3-xlib and python3-numpy, Xvfb, jackd2's
jackd and jack_midiseq, sox, ImageMagick's import and python3-gi for the
drag source, and our zorvik_jack_take beside the program.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
from Xlib import X, XK, display as xdisplay
from Xlib.ext import xtest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DRAG_SOURCE = os.path.join(ROOT, "tests", "uia", "data", "drag_source.py")
RATE = 48000


class StoryError(RuntimeError):
    pass


def _display_range():
    text = os.environ.get("ZORVIK_STORY_DISPLAYS", "200-299")
    low, _, high = text.partition("-")
    return range(int(low), int(high or low) + 1)


def _wait_for(check, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        result = check()
        if result:
            return result
        time.sleep(0.05)
    raise StoryError("timed out waiting for " + what)


class Story:
    """One story: its servers, its program and its folder."""

    def __init__(self, binary=None, keep=False, trace=True, memlock=None):
        self.binary = os.path.abspath(binary or os.path.join(ROOT, "build", "release", "bin", "zorvik"))
        # zorvik_onezone_patch and zorvik_jack_take are built beside the program.
        self.tools = os.path.dirname(os.path.abspath(self.binary))
        self.keep = keep
        self.trace = trace
        self.memlock = memlock
        self.folder = tempfile.mkdtemp(prefix="zorvik-story-")
        self.display_name = None
        self.jack_name = "%s-story%d" % (os.environ.get("JACK_DEFAULT_SERVER", "zorvik"), os.getpid())
        self.env = None
        self.xvfb = None
        self.jackd = None
        self.program = None
        self.children = []
        self.dpy = None
        self.shots = []

    # -- servers ------------------------------------------------------------

    def __enter__(self):
        self.start_servers()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start_servers(self):
        """Xvfb on a free display, jackd -d dummy, and the story's folder as
        HOME and settings folder."""
        for sub in ("config", "home", "takes", "shots"):
            os.makedirs(os.path.join(self.folder, sub), exist_ok=True)
        self._start_xvfb()
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.display_name,
            "HOME": os.path.join(self.folder, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.folder, "home", ".config"),
            "ZORVIK_CONFIG_DIR": os.path.join(self.folder, "config"),
            "JACK_DEFAULT_SERVER": self.jack_name,
            "JACK_NO_START_SERVER": "1",
        })
        env.pop("ZORVIK_UI", None)
        if self.trace:
            env["ZORVIK_TRACE"] = "1"
        self.env = env
        self._start_jack()

    def _start_xvfb(self):
        for n in _display_range():
            if os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
                continue
            log = open(os.path.join(self.folder, "xvfb.log"), "w")
            proc = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                    stdout=log, stderr=subprocess.STDOUT)
            end = time.monotonic() + 10
            while time.monotonic() < end and proc.poll() is None:
                try:
                    self.dpy = xdisplay.Display(":%d" % n)
                    break
                except Exception:
                    time.sleep(0.1)
            if self.dpy is not None and proc.poll() is None:
                self.xvfb = proc
                self.display_name = ":%d" % n
                if not self.dpy.has_extension("XTEST"):
                    raise StoryError("the X server has no XTest")
                return
            self.dpy = None
            proc.kill()
            proc.wait()
        raise StoryError("no free X display in ZORVIK_STORY_DISPLAYS")

    def _start_jack(self):
        log = open(os.path.join(self.folder, "jackd.log"), "w")
        self.jackd = subprocess.Popen(["jackd", "--no-realtime", "-d", "dummy", "-r", str(RATE), "-p", "256"],
                                      env=self.env, stdout=log, stderr=subprocess.STDOUT)
        _wait_for(lambda: self.jackd.poll() is not None or self.jack_ports() != [], 10, "jackd")
        if self.jackd.poll() is not None:
            raise StoryError("jackd did not start (see %s/jackd.log)" % self.folder)

    def jack_ports(self):
        """The port names of the story's JACK server."""
        out = subprocess.run(["jack_lsp"], env=self.env, capture_output=True, text=True)
        return out.stdout.split("\n")[:-1] if out.returncode == 0 else []

    # -- the program ----------------------------------------------------------

    def set_desktop(self, folder):
        """Names `folder` the user's desktop (user-dirs.dirs in the story's
        HOME), which the browser lists as <desktop>; before start()."""
        config = os.path.join(self.folder, "home", ".config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DESKTOP_DIR="%s"\n' % folder)

    def start(self, binary=None, args=()):
        """Starts the program with the story's fresh settings; its output goes
        to <folder>/program.log."""
        binary = os.path.abspath(binary or self.binary)
        if not os.access(binary, os.X_OK):
            raise StoryError("no program at " + binary)
        command = [binary, *args]
        if self.memlock is not None:
            command = ["prlimit", "--memlock=%d" % self.memlock, *command]
        self.program_log = os.path.join(self.folder, "program.log")
        self.program = subprocess.Popen(command, env=self.env, cwd=os.path.join(self.folder, "home"),
                                        stdout=open(self.program_log, "w"), stderr=subprocess.STDOUT)
        return self.program

    def log(self):
        """What the program wrote so far (stdout, stderr and the trace)."""
        with open(self.program_log, errors="replace") as f:
            return f.read()

    def quit(self, check, folder):
        """Ctrl+Q: the program must exit with 0; what it wrote goes to
        folder/program.log."""
        self.key("ctrl+q")
        code = self.wait_exit()
        check(code == 0, "Ctrl+Q exits with %d" % code)
        with open(os.path.join(folder, "program.log"), "w") as f:
            f.write(self.log())

    def wait_exit(self, timeout=20):
        """The program's exit code; raises when it is still running."""
        try:
            return self.program.wait(timeout)
        except subprocess.TimeoutExpired:
            raise StoryError("the program did not exit within %d s" % timeout)

    # -- windows --------------------------------------------------------------

    def windows(self):
        """(window, name) of every named window, top-level first."""
        found = []

        def walk(w):
            try:
                name = w.get_wm_name()
                if not name:
                    prop = w.get_full_property(self.dpy.intern_atom("_NET_WM_NAME"), 0)
                    name = prop.value.decode("utf-8", "replace") if prop else None
                if isinstance(name, bytes):
                    name = name.decode("latin-1")
                if name:
                    found.append((w, name))
                for child in w.query_tree().children:
                    walk(child)
            except Exception:
                pass  # a window that went away meanwhile

        walk(self.dpy.screen().root)
        return found

    def find_window(self, name):
        for w, n in self.windows():
            if n == name and w.get_attributes().map_state == X.IsViewable:
                return w
        return None

    def wait_window(self, name, timeout=20):
        """The viewable window of that name, once it shows."""
        return _wait_for(lambda: self._alive() and self.find_window(name), timeout, "window " + repr(name))

    def wait_until(self, check, what, timeout=20):
        """The first true answer of check(), while the program runs."""
        return _wait_for(lambda: self._alive() and check(), timeout, what)

    def wait_gone(self, name, timeout=10):
        _wait_for(lambda: self.find_window(name) is None, timeout, "window %r to close" % name)

    def visible(self, prefix, besides=None):
        """The viewable top-level window whose name starts with prefix (not
        `besides`), or None."""
        for w, name in self.windows():
            if (besides is None or w.id != besides.id) and name.startswith(prefix) \
                    and w.get_attributes().map_state == 2:
                return w
        return None

    def close_about(self, main, button=(0.5, 0.87), timeout=10):
        """Waits for the About dialog the program shows at start over `main`
        and closes it with a click on its button (given as a fraction of the
        dialog's size). The dialog, or None when it did not show."""
        try:
            about = self.wait_until(lambda: self.visible("About", main), "the About dialog", timeout)
        except StoryError:
            return None
        x, y, w, h = self.geometry(about)
        self.click(x + int(w * button[0]), y + int(h * button[1]))
        self.wait_until(lambda: self.visible("About", main) is None, "the About dialog to close", 5)
        return about

    def _alive(self):
        if self.program is not None and self.program.poll() is not None:
            raise StoryError("the program ended with %d:\n%s" % (self.program.returncode, self.log()[-2000:]))
        return True

    def geometry(self, window):
        """(x, y, width, height) of the window on the screen."""
        g = window.get_geometry()
        pos = window.translate_coords(self.dpy.screen().root, 0, 0)
        return (-pos.x, -pos.y, g.width, g.height)

    def centre(self, window, dx=0, dy=0):
        x, y, w, h = self.geometry(window)
        return (x + w // 2 + dx, y + h // 2 + dy)

    # -- input ----------------------------------------------------------------

    def move(self, x, y):
        xtest.fake_input(self.dpy, X.MotionNotify, x=int(x), y=int(y))
        self.dpy.sync()
        time.sleep(0.03)

    def click(self, x, y, button=1):
        self.move(x, y)
        xtest.fake_input(self.dpy, X.ButtonPress, button)
        self.dpy.sync()
        time.sleep(0.05)
        xtest.fake_input(self.dpy, X.ButtonRelease, button)
        self.dpy.sync()
        time.sleep(0.1)

    def _keycode(self, name):
        aliases = {"ctrl": "Control_L", "shift": "Shift_L", "alt": "Alt_L", "enter": "Return", "esc": "Escape"}
        sym = XK.string_to_keysym(aliases.get(name.lower(), name))
        if sym == 0 and len(name) == 1:
            sym = ord(name)
        code = self.dpy.keysym_to_keycode(sym)
        if not code:
            raise StoryError("no key for " + repr(name))
        return code

    def key(self, combo):
        """Presses a key with its modifiers, e.g. "ctrl+q", "Return", "F1"."""
        names = combo.split("+")
        codes = [self._keycode(n) for n in names]
        for c in codes:
            xtest.fake_input(self.dpy, X.KeyPress, c)
            self.dpy.sync()
            time.sleep(0.02)
        for c in reversed(codes):
            xtest.fake_input(self.dpy, X.KeyRelease, c)
            self.dpy.sync()
            time.sleep(0.02)
        time.sleep(0.1)

    def type_text(self, text):
        for ch in text:
            self.key("shift+" + ch if ch.isupper() else ch)

    # -- screens --------------------------------------------------------------

    def screenshot(self, path, window=None):
        """The whole screen (or one window) as PNG at path; a relative path
        lands in the story's shots folder. Returns the path."""
        if not os.path.isabs(path):
            path = os.path.join(self.folder, "shots", path)
        target = "root" if window is None else str(window.id)
        time.sleep(0.3)  # let the last paint land
        subprocess.run(["import", "-display", self.display_name, "-window", target, path], check=True,
                       capture_output=True)
        self.shots.append(path)
        return path

    # -- drops ----------------------------------------------------------------

    def drop(self, paths, x, y, source_at=(1110, 860)):
        """Drags files from a GTK drag source (XDND, text/uri-list) onto the
        screen point (x, y) and waits until the source has ended. The source
        sits in the lower right corner, clear of a centred main window."""
        uris = ["file://" + _quote_path(os.path.abspath(p)) for p in paths]
        sx, sy = source_at
        out = os.path.join(self.folder, "drag-source.txt")
        with open(out, "w") as f:
            src = subprocess.Popen(["/usr/bin/python3", DRAG_SOURCE, str(sx), str(sy), *uris], env=self.env,
                                   stdout=f, stderr=subprocess.DEVNULL)
        self.children.append(src)
        _wait_for(lambda: open(out).read().startswith("ready"), 20, "the drag source")
        time.sleep(0.3)
        self.move(sx + 75, sy + 75)
        xtest.fake_input(self.dpy, X.ButtonPress, 1)
        self.dpy.sync()
        steps = 24
        for i in range(1, steps + 1):
            self.move(sx + 75 + (x - sx - 75) * i / steps, sy + 75 + (y - sy - 75) * i / steps)
            time.sleep(0.02)
        self.move(x, y)
        time.sleep(0.2)
        xtest.fake_input(self.dpy, X.ButtonRelease, 1)
        self.dpy.sync()
        try:
            src.wait(10)  # the source ends once the target finished the drop
        except subprocess.TimeoutExpired:
            src.kill()
            src.wait()
            raise StoryError("the drop was not finished by the target")

    # -- sound ----------------------------------------------------------------

    def connect(self, source, destination, timeout=10):
        _wait_for(lambda: subprocess.run(["jack_connect", source, destination], env=self.env,
                                         capture_output=True).returncode == 0
                  or destination in self._connections(source), timeout, "%s -> %s" % (source, destination))

    def _connections(self, port):
        out = subprocess.run(["jack_lsp", "-c", port], env=self.env, capture_output=True, text=True).stdout
        return [line.strip() for line in out.split("\n")[1:] if line.startswith(" ")]

    def midi(self, notes, loop, destination="Zorvik:midi_in", name="story_seq"):
        """Plays notes [(start frame, key, length in frames)] on a loop of
        `loop` frames into destination with jack_midiseq, until stop_midi."""
        args = ["jack_midiseq", name, str(loop)]
        for start, key, length in notes:
            args += [str(start), str(key), str(length)]
        seq = subprocess.Popen(args, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(seq)
        port = _wait_for(lambda: next((p for p in self.jack_ports() if p.startswith(name + ":")), None), 10,
                         "jack_midiseq's port")
        self.connect(port, destination)
        return seq

    def stop_midi(self, seq):
        _end(seq)

    def record(self, seconds, ports=("Zorvik:out_1", "Zorvik:out_2"), midi=None, loop=None,
               midi_to="Zorvik:midi_in"):
        """Records the ports for `seconds` with our freewheel recorder
        (zorvik_jack_take beside the program: every cycle of the take runs to
        completion, so a busy machine cannot spoil it) and returns the take as
        an array of frames x channels. With `midi` (see midi()), the notes
        play into `midi_to` on their loop; jack_midiseq counts the loop in
        frames, so in a take of two loops every note sounds whole once."""
        for p in ports:
            _wait_for(lambda: p in self.jack_ports(), 10, "port " + p)
        takes = os.path.join(self.folder, "takes")
        wav = os.path.join(takes, "take%d.wav" % len(os.listdir(takes)))
        seq = self.midi(midi, loop, midi_to) if midi else None
        try:
            tool = os.path.join(self.tools, "zorvik_jack_take")
            done = subprocess.run([tool, wav, str(seconds), *ports], env=self.env, capture_output=True, text=True,
                                  timeout=seconds * 20 + 60)
            if done.returncode != 0:
                raise StoryError("the take failed: " + done.stderr.strip())
        finally:
            if seq:
                _end(seq)
        return read_wav(wav, self.folder)

    @staticmethod
    def stretches(x, floor=1e-3, gap=0.05):
        """[(start, end)] of the runs of x louder than floor, split by gaps of
        at least `gap` seconds of silence."""
        loud = np.flatnonzero(np.abs(x) > floor)
        if loud.size == 0:
            return []
        breaks = np.flatnonzero(np.diff(loud) > gap * RATE)
        starts = np.concatenate(([loud[0]], loud[breaks + 1]))
        ends = np.concatenate((loud[breaks] + 1, [loud[-1] + 1]))
        return list(zip(starts.tolist(), ends.tolist()))

    @staticmethod
    def pitch(x, start=0, end=None, margin=0.05):
        """The frequency of the strongest partial of x[start:end] (a margin
        cut at both ends): the peak of a Hann-windowed, zero-padded FFT,
        refined by a parabola through the log magnitudes around it."""
        end = len(x) if end is None else end
        cut = int(margin * RATE)
        seg = np.asarray(x[start + cut:end - cut], dtype=np.float64)
        if seg.size < RATE // 20:
            raise StoryError("too short for a pitch: %d frames" % seg.size)
        seg = seg - seg.mean()
        n = 1 << max(20, (4 * seg.size).bit_length())
        spectrum = np.abs(np.fft.rfft(seg * np.hanning(seg.size), n))
        k = int(np.argmax(spectrum[1:-1])) + 1
        a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-30)
        offset = 0.5 * (a - c) / (a - 2 * b + c)
        return (k + offset) * RATE / n

    # -- the end --------------------------------------------------------------

    def stop(self):
        """Stops what the story started (the program with SIGTERM, then
        SIGKILL) and removes its folder unless keep is set."""
        for child in self.children:
            _end(child)
        if self.program is not None:
            _end(self.program)
        if self.dpy is not None:
            try:
                self.dpy.close()
            except Exception:
                pass
            self.dpy = None
        for proc in (self.jackd, self.xvfb):
            if proc is not None:
                _end(proc)
        if self.keep:
            print("story folder kept: " + self.folder, file=sys.stderr)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)


class Checks:
    """The command line and the verdict of a story script,
    `script.py [program] [--keep]`: the program to start, whether to keep
    the story's folder, the folder build/story/<name> for what the note
    shows, and the checks as "ok"/"FAIL" lines.

        check = Checks("shell")
        with Story(binary=check.binary, keep=check.keep) as s:
            check(code == 0, "Ctrl+Q exits with %d" % code)
        return check.verdict()
    """

    def __init__(self, name):
        args = [a for a in sys.argv[1:] if not a.startswith("--")]
        self.name = name
        self.binary = args[0] if args else None
        self.keep = "--keep" in sys.argv
        self.out = os.path.join(ROOT, "build", "story", name)
        os.makedirs(self.out, exist_ok=True)
        self.results = []

    def __call__(self, ok, what):
        self.results.append((bool(ok), what))
        print(("ok    " if ok else "FAIL  ") + what, flush=True)
        return ok

    def verdict(self):
        """Prints the count and answers the script's exit code."""
        failed = [what for ok, what in self.results if not ok]
        print("%s story: %d of %d checks held" % (self.name, len(self.results) - len(failed), len(self.results)))
        return 1 if failed else 0


def _end(proc, timeout=5):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def _quote_path(path):
    from urllib.parse import quote
    return quote(path)


def read_wav(wav, scratch_folder):
    """A WAV file as sox reads it: float64 frames x channels."""
    raw = os.path.join(scratch_folder, "take.f32")
    info = subprocess.run(["soxi", "-c", wav], capture_output=True, text=True, check=True)
    channels = int(info.stdout.strip())
    subprocess.run(["sox", wav, "-t", "raw", "-e", "floating-point", "-b", "32", raw], check=True)
    data = np.fromfile(raw, dtype="<f4").astype(np.float64)
    return data.reshape(-1, channels)
