#!/usr/bin/env python3
"""--json end to end: every line of stdout is JSON that the schema accepts, the last one
the result; its outcome tells apart what the exit code lumps together; the memo lines and
boxes are those of the same run without --json, whose stdout and stderr stay as they are.

Usage: results_test.py PROGRAM SCHEMA SOURCE_DIR LOCALE_DIR [--table]
--table prints the outcome of each documented scenario instead of only checking.
"""
import concurrent.futures
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import jsonschema

program, schema_path, source, locale_dir = sys.argv[1:5]
table = "--table" in sys.argv
cli = os.path.join(source, "tests", "cli")
mine = os.path.join(source, "tests", "cli")
scenarios = os.path.join(source, "docs", "scenarios")
with open(schema_path) as f:
    schema = json.load(f)
validator = jsonschema.Draft202012Validator(schema)
failures = []


def fail(name, why):
    failures.append(f"{name}: {why}")


def run(args, env=None, stdout=subprocess.PIPE):
    full = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    full.pop("R62_RECORD", None)
    full.update(env or {})
    return subprocess.run([program] + args, stdout=stdout, stderr=subprocess.PIPE, env=full,
                          timeout=60)


def lines_of(name, text):
    """The JSON lines of stdout, each checked against the schema."""
    out = []
    for n, line in enumerate(text.decode("utf-8").split("\n")[:-1]):
        try:
            value = json.loads(line)
        except ValueError as e:
            fail(name, f"line {n + 1} is not JSON ({e}): {line!r}")
            continue
        for error in validator.iter_errors(value):
            fail(name, f"line {n + 1}: {error.message} at {list(error.absolute_path)}")
        out.append(value)
    if not text.endswith(b"\n"):
        fail(name, "stdout does not end with a line feed")
    return out


def get(value, path):
    for key in path.split("."):
        value = value[key] if value is not None else None
    return value


def escaped(text):
    """As the --list columns show a converter's text (the C0 and C1 controls escaped)."""
    out = ""
    for c in text:
        if c in "\b\f\n\r\t":
            out += {"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}[c]
        elif ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F:
            out += "\\u%04x" % ord(c)
        else:
            out += c
    return out


def row(v):
    """The --list line a converter event stands for."""
    port = v["usb_port"] or ""
    if not v["opened"]:
        return "\t".join([str(v["index"]), "(cannot open)", "", "", escaped(v["serial"]), port,
                          escaped(v["why"])])
    if "device_type" not in v:
        return "\t".join([str(v["index"]), "(no device information)", "", "",
                          escaped(v["serial"]), port])
    return "\t".join([str(v["index"]), "%08X" % v["device_type"],
                      "%04X%04X" % (v["vendor_id"], v["product_id"]),
                      escaped(v["description"]), escaped(v["serial"]), port])


def check(name, args, code, outcome, fields=None, env=None, human=True, memo_line=None):
    """Runs with --json; compares with the same run without it when `human`."""
    got = run(args + ["--json"], env)
    lines = lines_of(name, got.stdout)
    if not lines or lines[-1]["type"] != "result":
        fail(name, "the last line is not the result")
        return None
    result = lines[-1]
    if sum(1 for v in lines if v["type"] == "result") != 1:
        fail(name, "more than one result")
    if code is not None and got.returncode != code:
        fail(name, f"exit code {got.returncode}, expected {code}")
    if result["exit_code"] != got.returncode:
        fail(name, f"result says exit code {result['exit_code']}, the run ended with {got.returncode}")
    if outcome and result["outcome"] != outcome:
        fail(name, f"outcome {result['outcome']}, expected {outcome}")
    for path, want in (fields or {}).items():
        if get(result, path) != want:
            fail(name, f"{path} is {get(result, path)!r}, expected {want!r}")
    if memo_line and memo_line not in [v["text"] for v in lines if v["type"] == "line"]:
        fail(name, f"no memo line {memo_line!r}")
    if human:
        plain = run(args, env)
        memo = [v["text"] for v in lines if v["type"] == "line"] + \
            [row(v) for v in lines if v["type"] == "converter"]
        if memo != plain.stdout.decode("utf-8").split("\n")[:-1]:
            fail(name, f"line events {memo!r} differ from the memo {plain.stdout!r}")
        boxes = "".join(v["text"] + "\n" for v in lines if v["type"] == "box")
        if boxes and boxes not in plain.stderr.decode("utf-8", "replace"):
            fail(name, f"box events {boxes!r} are not what stderr shows: {plain.stderr!r}")
        if got.stderr != plain.stderr:
            fail(name, f"stderr differs: {got.stderr!r} against {plain.stderr!r}")
        if plain.returncode != got.returncode:
            fail(name, f"exit code {plain.returncode} without --json, {got.returncode} with it")
    return result


default_converter = {
    "converter.index": 0, "converter.device_type": 9, "converter.device_type_name": "FT-X",
    "converter.vendor_id": 0x0403, "converter.product_id": 0x6015,
    "converter.serial": "R62SIM01", "converter.usb_port": "1-1",
    "converter.driver_version": 135720, "converter.driver_version_text": "2.12.28",
    "board.firmware": "1.31", "board.firmware_word": 0x011F, "board.fpga": "2.3",
    "board.board_type": 88, "backend": "sim", "tool.name": "r62-update",
    "station": socket.gethostname(), "phase": None, "failed_call": None,
}

if table:
    # The documented scenarios with each mode: outcome and exit code.
    print("| scenario | mode | exit code | outcome | converter | firmware |")
    print("|---|---|---|---|---|---|")
    for scenario in sorted(os.listdir(scenarios)):
        for mode in ("list", "init", "boot"):
            got = run([f"--simulate={os.path.join(scenarios, scenario)}", f"--{mode}", "--json"])
            lines = lines_of(scenario, got.stdout)
            r = lines[-1]
            c = r["converter"] or {}
            b = r["board"] or {}
            print(f"| {scenario} | --{mode} | {got.returncode} | {r['outcome']} | "
                  f"{c.get('serial')} {c.get('usb_port')} | {b.get('firmware')} |")
    sys.exit(1 if failures else 0)

# The runs are independent: a few at a time.
pool = concurrent.futures.ThreadPoolExecutor(6)


futures = []


def submit(*args, **kwargs):
    futures.append(pool.submit(check, *args, **kwargs))
    return futures[-1]


r = submit("boot", ["--simulate", "--boot"], 0, "upload_mode",
          dict(default_converter, mode="boot", **{
              "converter.description": "R62 FT-X USB", "hand_off.serial": "R62SIM01",
              "hand_off.usb_port": "1-1", "hand_off.serial_port": None,
              "hand_off.com_port": None, "board.matrix_size": "48x48"}))
submit("init", ["--simulate", "--init"], 0, "identified",
      dict(default_converter, mode="init", hand_off=None))
# The firmware's text has a point whatever the locale; the memo line keeps the comma.
r = submit("init_comma", ["--simulate", "--init"], 0, "identified", {"board.firmware": "1.31"},
          env={"LC_ALL": "fr_FR.UTF-8", "LOCPATH": locale_dir}, memo_line="Firmware 1,31")
submit("station", ["--simulate", "--init", "--station=line 7 \"A\""], 0, "identified",
      {"station": "line 7 \"A\""}, human=False)
submit("list", [f"--simulate={cli}/list.json", "--list"], 0, "listed", {"mode": "list"})
submit("list_empty", [f"--simulate={cli}/no-converter.json", "--list"], 2, "no_converter",
      {"converter_count": 0})
submit("no_converter", [f"--simulate={cli}/no-converter.json", "--boot"], 2, "no_converter",
      {"converter": None, "board": None})
submit("no_board", [f"--simulate={scenarios}/no-device.json", "--init"], None, None)
submit("open_fails", [f"--simulate={cli}/open-fails.json", "--init"], 2, "no_board",
      {"failed_call": {"call": "FT_Open", "status": 2, "text": "Device not found"}})
submit("not_compatible", [f"--simulate={cli}/open-raises.json", "--init"], 3, "not_compatible",
      {"converter.index": 0, "board": None})
submit("held", [f"--simulate={cli}/choose.json", "--serial=R62A0001", "--init"], 2,
      "converter_held", {"holder": "converter 1-1: /dev/ttyUSB0 is in use by PID 4321 (minicom)",
                         "converter.serial": "R62A0001", "converter.usb_port": "1-1"})
submit("held_passed_over", [f"--simulate={cli}/choose.json", "--init"], 0, "identified",
      {"converter.index": 1, "converter.serial": "R62B0002", "failed_call": None})
submit("serial_not_found", [f"--simulate={cli}/choose.json", "--serial=NOSUCH", "--boot"], 2,
      "serial_not_found")
submit("port_not_found", [f"--simulate={cli}/choose.json", "--port=3-1", "--list"], 2,
      "port_not_found")
submit("port_of_other_serial", [f"--simulate={cli}/choose.json", "--serial=R62B0002",
      "--port=2-1.4", "--init"], 2, "port_not_found")
submit("chosen_index", [f"--simulate={cli}/choose.json", "--port=2-1.4", "--boot"], 0,
      "upload_mode", {"converter.index": 2, "converter.usb_port": "2-1.4",
                      "hand_off.usb_port": "2-1.4", "hand_off.serial": "R62C0003"})
submit("serial_ambiguous", [f"--simulate={cli}/prefixes-ambiguous.json",
      "--serial=LINE7BOARD00001", "--boot"], 2, "serial_ambiguous")
# Duplicated serial numbers: refused with 2 (serial_duplicated), or taken as one converter.
dup = submit("serial_duplicated", [f"--simulate={mine}/duplicated.json", "--serial=R62DUP01",
          "--init"], None, None)
r = dup.result()
if r and (r["exit_code"], r["outcome"]) not in ((2, "serial_duplicated"), (0, "identified")):
    fail("serial_duplicated", f"{r['exit_code']} {r['outcome']}")
submit("serial_duplicated_no_board", [f"--simulate={mine}/duplicated-no-board.json",
       "--serial=R62DUP01", "--init"], 2, "serial_duplicated")
submit("serial_duplicated_port", [f"--simulate={mine}/duplicated-no-board.json",
       "--serial=R62DUP01", "--port=1-2", "--init"], 2, "no_board",
       {"converter.usb_port": "1-2", "converter.index": 1})
submit("request_not_sent", [f"--simulate={mine}/upload-not-sent.json", "--boot"], 4,
      "request_not_sent", {"failed_call": {"call": "FT_Write", "status": 4,
                                           "text": "General IO error"}, "hand_off": None})
submit("no_answer", [f"--simulate={cli}/silent-upload.json", "--boot"], 4, "no_answer")
submit("bad_answer", [f"--simulate={cli}/refusing.json", "--boot"], 4, "bad_answer")
submit("crafted_texts", [f"--simulate={cli}/crafted-texts.json", "--init"], 0, "identified")
submit("usage", ["--simulate", "--bogus", "--init"], 1, "usage_error",
      {"message": "Unknown option 'bogus'. (see --help)", "converter": None})
submit("json_without_mode", ["--simulate"], 1, "usage_error", human=False)
submit("scenario_error", [f"--simulate={cli}/bad.json", "--init"], 1, "scenario_error")
submit("empty_record", ["--simulate", "--init", "--record="], 1, "usage_error", human=False)
lib = submit("library", ["--backend=vendor", "--list"], None, None)
r = lib.result()
if r and r["exit_code"] == 1 and r["outcome"] != "library_missing":
    fail("library", f"exit code 1 with outcome {r['outcome']}")

# Every documented scenario, in each mode: the result agrees with the exit code.
for scenario in sorted(os.listdir(scenarios)):
    for mode in ("list", "init", "boot"):
        submit(f"{scenario} --{mode}", [f"--simulate={os.path.join(scenarios, scenario)}",
              f"--{mode}"], None, None)

for future in futures:
    future.result()  # a check that raised fails the test
pool.shutdown()

# A signal during the upload wait: the result says so, with the phase.
with tempfile.TemporaryDirectory() as d:
    out = os.path.join(d, "out")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    with open(out, "wb") as o:
        p = subprocess.Popen([program, f"--simulate={cli}/slow-upload.json", "--boot", "--json"],
                             stdout=o, stderr=subprocess.PIPE, env=env)
        for _ in range(400):
            with open(out, "rb") as f:
                if b"driver version" in f.read():
                    break
            time.sleep(0.05)
        time.sleep(0.1)
        p.send_signal(signal.SIGTERM)
        p.wait(30)
    with open(out, "rb") as f:
        lines = lines_of("interrupted", f.read())
    r = lines[-1] if lines else {}
    if (p.returncode, r.get("outcome"), r.get("phase"), r.get("exit_code")) != \
            (143, "interrupted", "uploading", 143):
        fail("interrupted", f"{p.returncode} {r.get('outcome')} {r.get('phase')}")

# stdout that cannot be written: exit 1, the write error said on stderr.
with open("/dev/full", "wb") as full:
    got = run(["--simulate", "--init", "--json"], stdout=full)
if got.returncode != 1 or b"write error: No space left on device" not in got.stderr:
    fail("dev_full", f"{got.returncode} {got.stderr!r}")

for f in failures:
    print("FAIL", f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
