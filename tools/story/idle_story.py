#!/usr/bin/python3
"""What the program costs while nobody plays: the program and FluidSynth
side by side on the same dummy JACK server, both idle.

1. The program starts with a fresh configuration on the story's JACK server
   and its About dialog is closed; FluidSynth starts on the same server with
   FluidR3_GM loaded (audio and MIDI through JACK, its shell kept waiting on
   an open pipe).
2. After 5 s to settle, three windows of 30 s each: the CPU time of each
   process as a percentage of one core, twice: from /proc/<pid>/stat (user +
   system, counted in clock ticks) and from each thread's
   /proc/<pid>/task/<tid>/schedstat (the nanoseconds it ran). Both
   processes' threads are listed with their share and wake-ups per second
   for every window.
3. The program's mean idle cost is not above FluidSynth's mean, by either
   count, and its main thread hardly wakes while idle (its timers rest).
4. A key played from MIDI, then the pointer moved over the browser's
   buttons (which light under it): each wakes the main thread at once (its
   timers work while something moves), and a few seconds later it rests
   again.
5. Ctrl+Q ends the program with exit code 0.

    tools/story/idle_story.py [program] [--keep] [--seconds=30]

The figures go to build/story/idle/idle.txt.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story import Checks, Story, StoryError  # noqa: E402

MAIN = "Velmora Zorvik"
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid, task=None):
    path = "/proc/%d/task/%d/stat" % (pid, task) if task else "/proc/%d/stat" % pid
    with open(path) as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def run_ns(pid, task):
    """Nanoseconds the thread has run so far (schedstat's first field)."""
    with open("/proc/%d/task/%d/schedstat" % (pid, task)) as f:
        return int(f.read().split()[0])


def thread_times(pid):
    """{tid: (run ns, wake-ups)} of every thread alive now."""
    found = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            found[int(task)] = (run_ns(pid, int(task)), wakeups(pid, int(task)))
        except OSError:
            pass
    return found


def wakeups(pid, task):
    """The times the thread went to sleep and was woken so far."""
    with open("/proc/%d/task/%d/status" % (pid, task)) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    """{tid: "name where-it-waits"}: the thread's name and the kernel function
    it sleeps in (poll for the window thread, futex for a semaphore,
    hrtimer for a timed sleep)."""
    found = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/wchan" % (pid, task)) as f:
                name += " " + f.read().strip()
            found[int(task)] = name
        except OSError:
            pass
    return found


def main():
    check = Checks("idle")
    seconds = 30
    for a in sys.argv[1:]:
        if a.startswith("--seconds="):
            seconds = int(a.split("=", 1)[1])
    lines = []

    def say(text):
        print(text, flush=True)
        lines.append(text)

    with Story(binary=check.binary, keep=check.keep, trace=False) as s:
        s.start()
        main_window = s.wait_window(MAIN)
        s.close_about(main_window)
        synth = subprocess.Popen(["fluidsynth", "-a", "jack", "-m", "jack", "-o", "audio.jack.autoconnect=0",
                                  "-o", "midi.jack.id=idle_synth", "-g", "0.5", SOUNDFONT],
                                 env=s.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        s.children.append(synth)
        time.sleep(5.0)
        check(synth.poll() is None, "FluidSynth runs on the story's JACK server")
        program = s.program.pid
        ours, theirs, woken = [], [], []
        ours_ns, theirs_ns = [], []
        for window in range(3):
            names = {pid: threads(pid) for pid in (program, synth.pid)}
            before = {pid: thread_times(pid) for pid in (program, synth.pid)}
            a0, b0, t0 = cpu_ticks(program), cpu_ticks(synth.pid), time.monotonic()
            w0 = wakeups(program, program)
            time.sleep(seconds)
            a1, b1, t1 = cpu_ticks(program), cpu_ticks(synth.pid), time.monotonic()
            w1 = wakeups(program, program)
            after = {pid: thread_times(pid) for pid in (program, synth.pid)}
            span = (t1 - t0) * TICKS
            ours.append(100.0 * (a1 - a0) / span)
            theirs.append(100.0 * (b1 - b0) / span)
            woken.append((w1 - w0) / (t1 - t0))
            ran = {}
            for pid in (program, synth.pid):
                ran[pid] = {t: (after[pid][t][0] - before[pid].get(t, (0, 0))[0],
                                after[pid][t][1] - before[pid].get(t, (0, 0))[1]) for t in after[pid]}
            ours_ns.append(100.0 * sum(v[0] for v in ran[program].values()) / ((t1 - t0) * 1e9))
            theirs_ns.append(100.0 * sum(v[0] for v in ran[synth.pid].values()) / ((t1 - t0) * 1e9))
            say("window %d (%.1f s): zorvik %.2f %%, fluidsynth %.2f %% of a core (clock ticks); "
                "zorvik %.3f %%, fluidsynth %.3f %% (run time); main thread woken %.1f times/s" %
                (window + 1, t1 - t0, ours[-1], theirs[-1], ours_ns[-1], theirs_ns[-1], woken[-1]))
            for pid, who in ((program, "zorvik"), (synth.pid, "fluidsynth")):
                for t, (used, wakes) in sorted(ran[pid].items()):
                    say("    %-10s thread %-7d %-40s %.3f %%, woken %.1f times/s" %
                        (who, t, names[pid].get(t, "?"), 100.0 * used / ((t1 - t0) * 1e9), wakes / (t1 - t0)))
        mean = sum(ours) / len(ours)
        mean_ns = sum(ours_ns) / len(ours_ns)
        their_mean = sum(theirs) / len(theirs)
        their_mean_ns = sum(theirs_ns) / len(theirs_ns)
        say("zorvik mean %.2f %%; fluidsynth mean %.2f %% (%.2f .. %.2f %%) (clock ticks)" %
            (mean, their_mean, min(theirs), max(theirs)))
        say("zorvik mean %.3f %%; fluidsynth mean %.3f %% (%.3f .. %.3f %%) (run time)" %
            (mean_ns, their_mean_ns, min(theirs_ns), max(theirs_ns)))
        check(mean <= their_mean, "idle, clock ticks: zorvik %.2f %% (windows %s), fluidsynth %.2f %% (windows %s)" %
              (mean, ", ".join("%.2f" % v for v in ours), their_mean, ", ".join("%.2f" % v for v in theirs)))
        check(mean_ns <= their_mean_ns, "idle, run time: zorvik %.3f %% (windows %s), fluidsynth %.3f %% (windows %s)"
              % (mean_ns, ", ".join("%.3f" % v for v in ours_ns), their_mean_ns,
                 ", ".join("%.3f" % v for v in theirs_ns)))
        check(max(woken) < 2.5, "idle: the main thread wakes %s times/s (its timers rest)" %
              ", ".join("%.1f" % v for v in woken))

        def wakes_over(what, act, span=1.0):
            """The main thread's wake-ups while `act` runs and until `span`
            seconds have passed: (count, seconds)."""
            w0, t0 = wakeups(program, program), time.monotonic()
            act()
            time.sleep(max(0.0, span - (time.monotonic() - t0)))
            count, took = wakeups(program, program) - w0, time.monotonic() - t0
            say("%s: main thread woken %d times in %.1f s" % (what, count, took))
            return count, took

        # A key from MIDI: the audio thread's display stirs the timers, which
        # then tick for at least a second (25 ticks) before they rest again.
        count, _ = wakes_over("MIDI key 60 played", lambda: s.record(1.0, midi=[(0, 60, 40000)], loop=96000), 3.0)
        check(count >= 25, "a MIDI key wakes the main thread (%d wake-ups)" % count)
        time.sleep(3.0)
        count, took = wakes_over("3 s later, nothing moving", lambda: None, 5.0)
        check(count / took < 2.5, "after the key the timers rest again (%.1f wake-ups/s)" % (count / took))
        wx, wy, ww, wh = s.geometry(main_window)

        def sweep():
            # Along the browser's buttons (TOOLS, Fav., INFO), which light
            # under the pointer.
            for i in range(10):
                s.move(wx + 12 + 19 * i, wy + 35)
        count, _ = wakes_over("the pointer moved over the window", sweep)
        check(count >= 25, "the pointer wakes the main thread (%d wake-ups)" % count)
        s.key("ctrl+q")
        try:
            code = s.wait_exit()
        except StoryError:
            code = None
        check(code == 0, "Ctrl+Q exits with %s" % code)
    with open(os.path.join(check.out, "idle.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
