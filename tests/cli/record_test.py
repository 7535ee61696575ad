#!/usr/bin/env python3
"""--record end to end: many processes appending to one record give whole lines that the
schema accepts; a record that cannot be had stops the run before any converter is opened;
a write that fails before the upload request keeps the request from being sent, one that
fails at the end says what state the board is in; runs killed at random moments leave an
attempt line for every one that sent its upload request.

Usage: record_test.py PROGRAM SCHEMA SOURCE_DIR [load|refused|write|kill]...
(all of them when none is named). The simulated backend's call log (R62_SIM_CALL_LOG)
says which calls each run made.
"""
import concurrent.futures
import json
import os
import random
import resource
import signal
import subprocess
import sys
import tempfile
import time

import jsonschema

program, schema_path, source = sys.argv[1:4]
parts = sys.argv[4:] or ["load", "refused", "write", "kill"]
cli = os.path.join(source, "tests", "cli")
with open(schema_path) as f:
    validator = jsonschema.Draft202012Validator(json.load(f))
failures = []
UPLOAD_REQUEST = "FT_Write 18ff"


def fail(name, why):
    failures.append(f"{name}: {why}")


def env(**extra):
    e = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    e.pop("R62_RECORD", None)
    e.update(extra)
    return e


def record_lines(name, path):
    """The record's lines, each whole JSON that the schema accepts."""
    with open(path, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        fail(name, "the record does not end with a line feed")
    out = []
    for n, line in enumerate(data.decode("utf-8").split("\n")[:-1]):
        try:
            value = json.loads(line)
        except ValueError:
            fail(name, f"line {n + 1} is not whole JSON: {line[:80]!r}")
            continue
        errors = list(validator.iter_errors(value))
        for error in errors:
            fail(name, f"line {n + 1}: {error.message}")
        if not errors:
            out.append(value)
    return out


def calls(path):
    try:
        with open(path) as f:
            return f.read().split("\n")
    except FileNotFoundError:
        return []


def load(d):
    """16 processes, each 50 runs one after the other, all appending to one record."""
    record = os.path.join(d, "load.jsonl")

    def station(n):
        for _ in range(50):
            subprocess.run([program, f"--simulate={cli}/list.json", "--list", f"--station=s{n}"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=env(R62_RECORD=record), timeout=60, check=True)

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(station, range(16)))
    lines = record_lines("load", record)
    per_station = {}
    for v in lines:
        per_station[v["station"]] = per_station.get(v["station"], 0) + 1
    if len(lines) != 800 or sorted(per_station.values()) != [50] * 16:
        fail("load", f"{len(lines)} lines, per station {per_station}")
    if len({v["run_id"] for v in lines}) != 800:
        fail("load", "run ids repeat")
    print(f"load: {len(lines)} whole lines from 16 processes")


def refused(d):
    """A record that cannot be had: exit 1, one line, no converter opened."""
    read_only = os.path.join(d, "read-only")
    os.mkdir(read_only)
    os.chmod(read_only, 0o555)
    folder = os.path.join(d, "folder")
    os.mkdir(folder)
    cases = [("read_only_folder", os.path.join(read_only, "r.jsonl"), "Permission denied"),
             ("dev_full", "/dev/full", "not a regular file"),
             ("folder", folder, "Is a directory"),
             ("missing_folder", os.path.join(d, "none", "r.jsonl"), "No such file or directory")]
    # root may write into a read-only folder: that case runs as nobody.
    as_nobody = os.getuid() == 0
    for name, path, why in cases:
        log = os.path.join(d, name + ".calls")
        argv = [program, "--simulate", "--boot", "--json", f"--record={path}"]
        extra = {}
        if as_nobody and name == "read_only_folder":
            extra = dict(user=65534, group=65534, extra_groups=[])
            log = os.path.join(d, "nobody-calls")
            os.mkdir(log)
            os.chmod(log, 0o777)
            log = os.path.join(log, "calls")
        got = subprocess.run(argv, capture_output=True, env=env(R62_SIM_CALL_LOG=log), timeout=60,
                             **extra)
        said = f"r62-update: record {path}: cannot be opened: {why}; nothing was done\n"
        result = json.loads(got.stdout.decode().split("\n")[-2]) if got.stdout else {}
        if got.returncode != 1 or got.stderr.decode() != said or \
                result.get("outcome") != "record_error":
            fail(name, f"{got.returncode} {got.stderr!r} {result.get('outcome')}")
        if any(c.startswith("FT_Open") for c in calls(log)):
            fail(name, "a converter was opened")
    # R62_RECORD counts as --record does.
    got = subprocess.run([program, "--simulate", "--init"], capture_output=True,
                         env=env(R62_RECORD="/dev/full"), timeout=60)
    if got.returncode != 1 or b"record /dev/full: cannot be opened" not in got.stderr:
        fail("variable", f"{got.returncode} {got.stderr!r}")


def limited(bytes_allowed):
    def set_limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (bytes_allowed, bytes_allowed))
    return set_limit


def write(d):
    """Writes that fail: before the upload request, it is not sent; at the end, the
    result and stderr say the board is in upload mode all the same."""
    record = os.path.join(d, "sized.jsonl")
    argv = [program, "--simulate", "--boot", "--json", f"--record={record}", "--station=w"]
    subprocess.run(argv, capture_output=True, env=env(), timeout=60, check=True)
    with open(record, "rb") as f:
        lines = f.read()
    attempt_size = len(lines.split(b"\n")[0]) + 1
    # The limit is on every file the run writes, the call log too: the record starts with
    # whole lines enough to keep the limit past the call log's size.
    pad = lines * (20000 // len(lines) + 1)
    for name, allowed, stage in [("attempt_fails", len(pad), "attempt"),
                                 ("result_fails", len(pad) + attempt_size, "result")]:
        with open(record, "wb") as f:
            f.write(pad)
        log = os.path.join(d, name + ".calls")
        got = subprocess.run(argv, capture_output=True, env=env(R62_SIM_CALL_LOG=log),
                             preexec_fn=limited(allowed), timeout=60)
        result = json.loads(got.stdout.decode().split("\n")[-2])
        sent = UPLOAD_REQUEST in calls(log)
        err = got.stderr.decode()
        if got.returncode != 1 or result["outcome"] != "write_error" or result["exit_code"] != 1:
            fail(name, f"{got.returncode} {result['outcome']}")
        if stage == "attempt" and (sent or "the upload request was not sent" not in err):
            fail(name, f"request sent: {sent}; {err!r}")
        if stage == "result" and (not sent or "the board is in its upload mode" not in err
                                  or result["hand_off"] is None):
            fail(name, f"request sent: {sent}; {err!r}")
        kept = [v["type"] for v in record_lines(name, record)]
        if kept[-1] != ("attempt" if stage == "result" else "result") or \
                len(kept) != pad.count(b"\n") + (stage == "result"):
            fail(name, f"the record holds {kept[-3:]}")


def kill(d):
    """100 --boot runs, each killed with SIGKILL at a random moment: every run whose call
    log shows the upload request has its attempt line in the record."""
    record = os.path.join(d, "killed.jsonl")
    rng = random.Random(int(os.environ.get("R62_KILL_SEED", "37")))
    moments = [rng.uniform(0.0, 2.5) for _ in range(100)]

    def one(n):
        log = os.path.join(d, f"kill{n}.calls")
        p = subprocess.Popen([program, "--simulate", "--boot", f"--record={record}",
                              f"--station=k{n}"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=env(R62_SIM_CALL_LOG=log))
        try:
            p.wait(moments[n])
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGKILL)
            p.wait()
        return UPLOAD_REQUEST in calls(log), p.returncode

    with concurrent.futures.ThreadPoolExecutor(10) as pool:
        outcomes = list(pool.map(one, range(100)))
    lines = record_lines("kill", record)
    attempts = {v["station"] for v in lines if v["type"] == "attempt"}
    sent = [n for n, (s, _) in enumerate(outcomes) if s]
    lost = [n for n in sent if f"k{n}" not in attempts]
    killed = sum(1 for _, code in outcomes if code == -signal.SIGKILL)
    if lost:
        fail("kill", f"runs {lost} sent the upload request without an attempt line")
    if len(sent) < 10 or killed < 10:
        fail("kill", f"only {len(sent)} runs sent the request, {killed} were killed: no test")
    print(f"kill: {killed} of 100 runs killed, {len(sent)} sent the upload request, "
          f"{len(attempts)} attempt lines, none lost")


with tempfile.TemporaryDirectory() as d:
    os.chmod(d, 0o755)
    for part in parts:
        globals()[part](d)
for f in failures:
    print("FAIL", f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
