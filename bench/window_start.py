#!/usr/bin/env python3
"""Cold start to first paint and peak memory of the window, against an empty Qt
window measured the same way. Usage: window_start.py BUILD_DIR [RUNS]"""
import os, statistics, subprocess, sys, time

build = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
exe = os.path.join(build, "bench", "r62_first_paint")

def once(args):
    start = time.perf_counter()
    proc = subprocess.Popen([exe] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{exe} {' '.join(args)} failed: {status}")
    return elapsed * 1000.0, usage.ru_maxrss / 1024.0

results = {"window": [], "empty": []}
once([]); once(["--empty"])  # warm the file cache: the figures are for a cold process, not a cold disk
for _ in range(runs):
    results["window"].append(once([]))
    results["empty"].append(once(["--empty"]))

def median(kind, i):
    return statistics.median(r[i] for r in results[kind])

w_ms, e_ms = median("window", 0), median("empty", 0)
w_mb, e_mb = max(r[1] for r in results["window"]), max(r[1] for r in results["empty"])
print(f"window_start_ms={w_ms:.1f} empty_start_ms={e_ms:.1f} start_ratio={w_ms / e_ms:.2f}")
print(f"window_peak_mb={w_mb:.1f} empty_peak_mb={e_mb:.1f} memory_ratio={w_mb / e_mb:.2f}")
