#!/usr/bin/env python3
"""Builds the benchmarks (Release), runs them and prints one table.
Usage: bench/report.py [BUILD_DIR]"""
import json, os, platform, resource, subprocess, sys, tempfile, time, datetime

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build-bench")
subprocess.run(["cmake", "-S", root, "--preset", "bench", "-B", build], check=True,
               stdout=subprocess.DEVNULL)
subprocess.run(["cmake", "--build", build, "--target", "r62_bench_init", "r62_bench_acquisition",
                "r62_bench_ftdi", "r62_first_paint", "r62-update"], check=True,
               stdout=subprocess.DEVNULL)
subprocess.run(["cmake", "--build", build, "--target", "r62_bench_ftdi_acquisition"], check=True,
               stdout=subprocess.DEVNULL)

def bench(name):
    out = subprocess.run([os.path.join(build, "bench", name), "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    return {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}

def slow_boot(runs=3):
    """CPU / wall of the whole `--boot` process on a board that answers each command
    after 300 ms; the median of a few runs."""
    scenario = {"converters": [{"board": {"type": 88,
                                          "timing": {"first_byte_ms": 300, "gap_ms": 2}}}]}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(scenario, f)
    ratios, walls = [], []
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    try:
        for _ in range(runs):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.monotonic()
            subprocess.run([os.path.join(build, "app", "r62-update"), "--simulate=" + f.name,
                            "--boot"], check=True, capture_output=True, env=env)
            wall = time.monotonic() - t0
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
            ratios.append(cpu / wall)
            walls.append(wall)
    finally:
        os.unlink(f.name)
    return sorted(ratios)[len(ratios) // 2], sorted(walls)[len(walls) // 2]

def ftdi_round_trip():
    out = subprocess.run([os.path.join(build, "bench", "r62_bench_ftdi"),
                          "--benchmark_format=json"], check=True, capture_output=True,
                         text=True).stdout
    # The JSON comes first; the summary line after it is not needed here.
    data = json.loads(out[:out.rindex("}") + 1])
    ms = {}
    for b in data["benchmarks"]:
        ms[int(b["name"].split(":")[1].split("/")[0])] = b["ms_per_trip"]
    return ms

init = bench("r62_bench_init")
acq = bench("r62_bench_acquisition")
ftdi_acq = bench("r62_bench_ftdi_acquisition")
boot_ratio, boot_wall = slow_boot()
trip = ftdi_round_trip()
ours = min(trip)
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
q = init["BM_InitBootCloseQueries"]
fast = acq["BM_IntakeAsFastAsRead"]
link = acq["BM_IntakeAtLinkRate"]
rows = [
    ("Init on the simulated board, real time", f"{i['wall_s'] * 1000:.0f} ms",
     f"pauses {i['pauses_s'] * 1000:.0f} ms, ratio {i['ratio']:.3f}", "<= 1.02"),
    ("CPU per Init", f"{i['cpu_s_per_init']:.4f} s", "the waits sleep until something is due", ""),
    ("`--boot`, board answering after 300 ms, whole process", f"CPU / wall {boot_ratio:.3f}",
     f"wall {boot_wall:.2f} s", "<= 0.03"),
    ("FT_GetQueueStatus calls, Init + \"-> Boot\" + close", f"{q['queue_queries']:.0f}",
     f"default scenario, {q['cpu_s']:.3f} CPU s", "<= 5,000"),
    ("Acquisition at the link rate", f"{link['cpu_s_per_MB']:.4f} CPU s/MB",
     f"{link['bytes_per_second'] / 1e3:.0f} kB/s, {link['trace_lines']:.0f} trace lines, "
     f"{link['passes_per_MB']:.0f} passes/MB", "<= 0.05"),
    ("Acquisition at the link rate over libftdi, FT232H / FT230X",
     " / ".join(f"{ftdi_acq['BM_FtdiIntakeAtLinkRate_' + c]['thread_cpu_s_per_MB']:.4f}"
                for c in ("FT232H", "FT230X")) + " CPU s/MB (the thread)",
     " / ".join(f"{ftdi_acq['BM_FtdiIntakeAtLinkRate_' + c]['cpu_s_per_MB']:.3f}"
                for c in ("FT232H", "FT230X")) + " CPU s/MB with the stand-in", ""),
    ("Read_Value round trip, in-process", f"{rt['real_time']:.1f} us", "board answers at once", ""),
    ("Acquisition intake", f"{fast['bytes_per_second'] / 1e6:.1f} MB/s",
     f"{fast['x_link_rate']:.0f} x 200,000 B/s, {fast['cpu_s_per_MB']:.4f} CPU s/MB, every byte checked", ">= 100 x"),
    ("Read_Value round trip over libftdi", f"{trip[ours]:.2f} ms at {ours} ms latency",
     f"{trip[16]:.2f} ms at 16 ms, 1 / {trip[16] / trip[ours]:.1f}", "<= 1 / 12"),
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
