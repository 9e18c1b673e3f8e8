#!/usr/bin/python3
"""Compares two builds of one benchmark binary on the rows a filter picks.

Runs A and B in turn (A B, then B A, ...), one short run of each per pair, and
prints each pair's ratio A/B of every row's real time and, per row, the
median, lowest and highest ratio. On a machine whose speed drifts, the
ratio of two runs made seconds apart is steadier than the ratio of medians
taken minutes apart; the median of several pairs is the figure to quote.

  tools/bench_pair.py --filter 'RuntimeUpdatesToWorkerSustained/0' \\
      --pairs 8 /tmp/new/worker_api_bench /tmp/old/worker_api_bench

Below 1 means A is faster. Extra benchmark flags go after `--`.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile


def run_once(binary, bench_filter, min_time, extra):
    """Real times in ns of the rows one run of `binary` measured."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "out.json")
        command = [binary, f"--benchmark_filter={bench_filter}",
                   f"--benchmark_min_time={min_time}",
                   f"--benchmark_out={out}", "--benchmark_out_format=json",
                   "--benchmark_repetitions=1"] + extra
        finished = subprocess.run(command, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        if finished.returncode != 0 or not os.path.exists(out):
            sys.exit(f"{binary} failed ({finished.returncode}): {finished.stderr.strip()}")
        with open(out) as f:
            text = f.read()
    # A filter that matches nothing leaves the file empty.
    report = json.loads(text) if text.strip() else {}
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    times = {}
    for row in report.get("benchmarks", []):
        if row.get("run_type", "iteration") != "iteration" or row.get("error_occurred"):
            continue
        times[row["name"]] = row["real_time"] * scale[row.get("time_unit", "ns")]
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--filter", required=True, help="benchmark filter (a regular expression)")
    parser.add_argument("--pairs", type=int, default=8, help="pairs of runs (default 8)")
    parser.add_argument("--min-time", default="0.5", help="seconds per row and run (default 0.5)")
    parser.add_argument("a", help="binary A")
    parser.add_argument("b", help="binary B (the baseline)")
    parser.add_argument("extra", nargs="*", help="further benchmark flags, after --")
    args = parser.parse_args()
    if args.pairs < 1:
        sys.exit("--pairs must be at least 1")

    ratios = {}
    for pair in range(1, args.pairs + 1):
        # Every other pair runs B first, so that a bias of the first (or
        # second) run of a pair falls on both sides alike.
        if pair % 2:
            a = run_once(args.a, args.filter, args.min_time, args.extra)
            b = run_once(args.b, args.filter, args.min_time, args.extra)
        else:
            b = run_once(args.b, args.filter, args.min_time, args.extra)
            a = run_once(args.a, args.filter, args.min_time, args.extra)
        for name in sorted(a.keys() & b.keys()):
            ratio = a[name] / b[name]
            ratios.setdefault(name, []).append(ratio)
            print(f"pair {pair:2d}  {name:60s} A {a[name] / 1e3:10.1f} us  "
                  f"B {b[name] / 1e3:10.1f} us  A/B {ratio:.3f}", flush=True)
    if not ratios:
        sys.exit("no row was measured by both binaries")
    print()
    for name, values in sorted(ratios.items()):
        print(f"{name:60s} A/B median {statistics.median(values):.3f}  "
              f"range {min(values):.3f}-{max(values):.3f}  ({len(values)} pairs)")


if __name__ == "__main__":
    main()
