#!/usr/bin/env python3
"""Today's and the new filter and modulator figures side by side, in one run.

    compare_dsp_figures.py BEFORE_BIN_DIR AFTER_BIN_DIR [min_time]

Runs bench_engine_dsp and bench_engine_modulation of both builds (each
benchmark of the earlier build right before the same one of the later build,
so that load on the machine hits both alike), then the paired benchmarks of
the later build, which time the engine's code and its reference kernel
block by block in the same benchmark (ratio = ours / reference).
"""
import json
import subprocess
import sys

COMMON = [
    ("bench_engine_dsp", "Filter/lp2pole/mono/settled/vectorised", "time_per_frame", 1e9),
    ("bench_engine_dsp", "Filter/lp2pole/mono/modulated/vectorised", "time_per_frame", 1e9),
    ("bench_engine_dsp", "Filter/lp4pole/mono/settled/vectorised", "time_per_frame", 1e9),
    ("bench_engine_dsp", "Filter/lp4pole/mono/modulated/vectorised", "time_per_frame", 1e9),
    ("bench_engine_dsp", "Filter/lp4pole/stereo/modulated/vectorised", "time_per_frame", 1e9),
    ("bench_engine_modulation", "BM_SineGenerate/0", "ns_per_frame", 1.0),
    ("bench_engine_modulation", "BM_SineGenerate/3", "ns_per_frame", 1.0),
    ("bench_engine_modulation", "BM_AhdsrGenerate/0", "ns_per_frame", 1.0),
    ("bench_engine_modulation", "BM_AhdsrGenerate/1", "ns_per_frame", 1.0),
    ("bench_engine_modulation", "BM_AhdsrGenerate/4", "ns_per_frame", 1.0),
    ("bench_engine_modulation", "BM_Budget256Voices4Modulators", "core_percent", 1.0),
]
PAIRS = [
    ("bench_engine_dsp", "Pair/", ["ns_per_sample", "reference_ns", "ratio"]),
    ("bench_engine_modulation", "BM_Pair", ["ns_per_frame", "reference_ns", "ratio", "core_percent",
                                            "reference_percent"]),
]


def run(binary, pattern, min_time):
    out = subprocess.run([binary, "--benchmark_filter=^" + pattern + "$",
                          "--benchmark_format=json", "--benchmark_min_time=" + min_time],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)["benchmarks"]


def main():
    before, after = sys.argv[1], sys.argv[2]
    min_time = sys.argv[3] if len(sys.argv) > 3 else "0.3"
    print("%-46s %14s %14s" % ("benchmark (ns per frame; budget in % of a core)", "before", "after"))
    for program, name, counter, scale in COMMON:
        values = []
        for directory in (before, after):
            rows = run(directory + "/" + program, name, min_time)
            values.append(rows[0][counter] * scale if rows else float("nan"))
        print("%-46s %14.3f %14.3f" % (name, values[0], values[1]))
    print()
    for program, prefix, counters in PAIRS:
        rows = run(after + "/" + program, prefix + ".*", min_time)
        for row in rows:
            shown = ["%s=%.3f" % (c, row[c]) for c in counters if c in row]
            print("%-34s %s %s" % (row["name"], " ".join(shown), row.get("label", "")))


if __name__ == "__main__":
    main()
