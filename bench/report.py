#!/usr/bin/env python3
"""Builds the benchmarks (Release), runs them and prints one table.
Usage: bench/report.py [BUILD_DIR]"""
import json, os, platform, subprocess, sys, datetime

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build-bench")
subprocess.run(["cmake", "-S", root, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                "-DR62_BUILD_BENCH=ON", "-DR62_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
subprocess.run(["cmake", "--build", build, "--target", "r62_bench_init", "r62_bench_acquisition",
                "r62_first_paint"], check=True, stdout=subprocess.DEVNULL)

def bench(name):
    out = subprocess.run([os.path.join(build, "bench", name), "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    return {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}

init = bench("r62_bench_init")
acq = bench("r62_bench_acquisition")
env = dict(os.environ)
cmd = [sys.executable, os.path.join(root, "bench", "window_start.py"), build]
if not env.get("DISPLAY") and subprocess.run(["which", "xvfb-run"], capture_output=True).returncode == 0:
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"] + cmd
    env.pop("QT_QPA_PLATFORM", None)
window = {}
for line in subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout.split():
    k, v = line.split("=")
    window[k] = float(v)

i = init["BM_Init"]
rt = init["BM_ReadValueRoundTrip"]
fast = acq["BM_IntakeAsFastAsRead"]
rows = [
    ("Init on the simulated board, real time", f"{i['wall_s'] * 1000:.0f} ms",
     f"pauses {i['pauses_s'] * 1000:.0f} ms, ratio {i['ratio']:.3f}", "< 1.02"),
    ("CPU per Init", f"{i['cpu_s_per_init']:.3f} s", "the reply waits poll without sleeping", ""),
    ("Read_Value round trip, in-process", f"{rt['real_time']:.1f} us", "board answers at once", ""),
    ("Acquisition intake", f"{fast['bytes_per_second'] / 1e6:.1f} MB/s",
     f"{fast['x_link_rate']:.0f} x 200,000 B/s, {fast['cpu_s_per_MB']:.4f} CPU s/MB, every byte checked", ">= 100 x"),
    ("Window cold start to first paint", f"{window['window_start_ms']:.0f} ms",
     f"empty Qt window {window['empty_start_ms']:.0f} ms, ratio {window['start_ratio']:.2f}", "<= 1.0 x"),
    ("Window peak memory", f"{window['window_peak_mb']:.1f} MB",
     f"empty Qt window {window['empty_peak_mb']:.1f} MB, ratio {window['memory_ratio']:.2f}", "<= 1.15 x"),
]
cpu = ""
try:
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
except OSError:
    pass
print(f"Measured {datetime.date.today()} on {platform.node() or 'this machine'}: {cpu}, "
      f"{os.cpu_count()} cores, {platform.system()} {platform.release()}")
print()
print("| measure | result | against | goal |")
print("|---|---|---|---|")
for r in rows:
    print("| " + " | ".join(r) + " |")
