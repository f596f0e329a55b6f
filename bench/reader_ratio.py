#!/usr/bin/env python3
"""Times lumivarwexal-logread against a bare memchr line split of the same log, as whole processes.

    bench/reader_ratio.py [--build build/release] [--runs 7] LOG

Build the release tree first (cmake -DCMAKE_BUILD_TYPE=Release -DLW_BENCH=ON -DLW_TESTS=OFF, then
ninja linesplit lumivarwexal-logread). The log is read once to put it in the page cache; then every
program runs --runs times, round robin so load on the machine falls on all of them alike. Printed per
program: best and median wall time, throughput, peak resident size, the least CPU time; and each reader
mode's speed as a ratio of the line split's (best against best), with the peak-memory bound of the keeping
modes (largest fight's raw bytes x 2 + 32 MB).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(argv, rss_file):
    """Runs argv with its output discarded; returns (seconds, peak RSS bytes, CPU seconds: user + system).

    The peak comes from /usr/bin/time: a child forked straight from this interpreter would count the
    interpreter's own resident pages as its peak."""
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        code = subprocess.call(["/usr/bin/time", "-f", "%M %U %S", "-o", rss_file] + argv, stdout=null, stderr=null)
    elapsed = time.perf_counter() - start
    if code != 0:
        sys.exit(f"{' '.join(argv)} exited with {code}")
    with open(rss_file) as f:
        rss, user, system = f.read().split()[-3:]
    return elapsed, int(rss) * 1024, float(user) + float(system)


def largest_fight(reader, log):
    out = subprocess.run([reader, log], check=True, capture_output=True, text=True).stdout
    largest = 0
    for line in out.splitlines():
        doc = json.loads(line)
        if "start_offset" in doc and "end_offset" in doc:
            largest = max(largest, doc["end_offset"] - doc["start_offset"])
    return largest


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("log")
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()

    split = os.path.join(args.build, "bench", "linesplit")
    reader = os.path.join(args.build, "logs", "cmd", "lumivarwexal-logread", "lumivarwexal-logread")
    for p in (split, reader):
        if not os.access(p, os.X_OK):
            sys.exit(f"{p} is not built")
    size = os.path.getsize(args.log)
    with open(args.log, "rb") as f:
        while f.read(1 << 20):
            pass

    pq = tempfile.mkdtemp(prefix="reader_ratio_")
    try:
        programs = {
            "linesplit": [split, args.log],
            "reader": [reader, args.log],
            "reader --keep-events": [reader, "--keep-events", args.log],
            "reader --parquet DIR": [reader, "--parquet", os.path.join(pq, "docs"), args.log],
        }
        times = {name: [] for name in programs}
        rss = {name: 0 for name in programs}
        cpu = {name: [] for name in programs}
        for _ in range(args.runs):
            for name, argv in programs.items():
                t, m, c = run(argv, os.path.join(pq, "rss"))
                times[name].append(t)
                rss[name] = max(rss[name], m)
                cpu[name].append(c)
        fight = largest_fight(reader, args.log)
    finally:
        shutil.rmtree(pq, ignore_errors=True)

    mb = size / 1e6
    print(f"log: {args.log} ({mb:.1f} MB), {args.runs} runs each")
    print(f"{'program':24} {'best s':>8} {'median s':>9} {'MB/s':>8} {'peak RSS MB':>12} {'ratio':>7} {'CPU s':>7}")
    base = min(times["linesplit"])
    for name in programs:
        best, med = min(times[name]), statistics.median(times[name])
        print(f"{name:24} {best:8.3f} {med:9.3f} {mb / best:8.0f} {rss[name] / 1e6:12.1f} {base / best:7.3f}"
              f" {min(cpu[name]):7.2f}")
    print("ratio: the line split's best wall time over the program's; CPU s: the least user + system time of"
          " a run (the reader reads ahead and writes documents on threads of its own)")
    bound = 2 * fight + 32e6
    print(f"largest fight: {fight / 1e6:.1f} MB raw; keeping-mode bound {bound / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
