#!/usr/bin/env python3
"""Writes the seed scripts of fuzz_board and fuzz_wifi: whole conversations, one per
path worth reaching, in the script layout of fuzz/script_run.h and
tests/support/scripted_board.h.

    fuzz/make_seeds.py [CORPUS_DIR]   (default: fuzz/corpus)

tests/fuzz/seeds_test.cpp replays each seed and checks what it says it does.
"""
import os
import sys

# Answer kinds (sim::AnswerKind).
RIGHT, SHORT, WRONG_ECHO, WRONG_END, GARBAGE, FLOOD, SILENCE, REFUSE, RAW, UNPLUG = range(10)
# Board operations (fuzz::BoardOp).
INIT, BOOT, CLOSE, FIND, OPEN, ACQUIRE, PULL, REPLUG, STOP, VALUE, WRITE, EEPROM, FLUSH, PAUSE, \
    RUN, LINE = range(16)
# Wi-Fi operations (fuzz::WifiOp).
W_CONFIG, W_IDENTIFY, W_BOOT, W_STOP, W_VALUE, W_WRITE, W_EEPROM, W_FLUSH, W_PAUSE, W_HANGUP, \
    W_REDIAL, W_EXPECT, W_PUMP = range(13)

TRACE = 4  # flags: a trace sink listens. A few seeds have one: trace text costs time, and
           # the fuzzer keeps the bit wherever it reaches new code.


def converter(type=9, call=0, mode=0, times=0, board=88, firmware=0x011F, fpga=0x0203,
              dims=(48, 48), config0=0, config7=1, value0=0x0100, value1=0x0200):
    """sim::ReadConverter's 17 bytes, each the xor of the wanted value and the default."""
    def word(v, default):
        return [(v >> 8) ^ (default >> 8), (v & 0xFF) ^ (default & 0xFF)]
    return bytes([type ^ 9, call, mode, times, board ^ 88] + word(firmware, 0x011F) +
                 word(fpga, 0x0203) + [dims[0] ^ 48, dims[1] ^ 48, config0, config7 ^ 1] +
                 word(value0, 0x0100) + word(value1, 0x0200))


def answer(kind, count=0, value=0, first=None, gap=0, raw=b""):
    """One sim::AnswerStep."""
    head = kind
    out = []
    if first is not None:
        head |= 0x10
        out += [first & 0xFF, first >> 8, gap]
    if kind == FLOOD:
        multiple = (count + 0xFFFF) // 0x10000
        head |= (multiple - 1) << 5
        each = count // multiple
        assert each * multiple == count and each <= 0xFFFF
        out += [each & 0xFF, each >> 8, value]
    elif kind in (SHORT, GARBAGE, REFUSE):
        out += [count]
    elif kind == RAW:
        out += [len(raw)] + list(raw)
    return bytes([head] + out)


def rights(n):
    return answer(RIGHT) * n


def script(converters, ops=None, answers=b"", flags=0):
    """A board script; with a single converter setup, a Wi-Fi script as well."""
    if isinstance(converters, bytes):
        converters = [converters]
    out = bytes([flags | (len(converters) - 1)]) + b"".join(converters)
    if ops is None:
        out += b"\0"
    else:
        out += bytes([len(ops)]) + b"".join(bytes([code, a, b]) for code, a, b in ops)
    return out + answers


# The commands of the default Init, Boot and Close on one R62, in order: the scan's
# configuration read; the FPGA and firmware versions and the matrix record; the window's
# firmware read; the upload request; the stop of Close.
BOARD = {
    "r62-upload-accepted": script(converter()),
    "r62-upload-refused": script(converter(), answers=rights(5) + answer(REFUSE, 1)),
    "type15-ft232h": script(converter(type=8, board=15)),
    "type17-ft232h": script(converter(type=8, board=17)),
    "type19-ft232h": script(converter(type=8, board=19)),
    "type21-ft232h": script(converter(type=8, board=21)),
    "unknown-type": script(converter(type=8, board=5, firmware=0x0102), flags=TRACE),
    "type19-firmware-119": script(converter(type=8, board=19, firmware=0x0113)),
    "matrix-read-on-third-try":
        script(converter(), answers=rights(3) + answer(SILENCE) + answer(SHORT, 5)),
    "matrix-unreadable": script(converter(), answers=rights(3) + answer(SILENCE) * 3),
    "matrix-out-of-range": script(converter(dims=(19, 76))),
    "second-converter-answers": script([converter(), converter()],
                                       answers=answer(SILENCE) * 2),
    "other-converter-types-passed-over": script([converter(type=6), converter(type=0),
                                                 converter()]),
    "no-device": script(converter(type=3)),
    "pulled-out-before-close": script(converter(), ops=[(INIT, 0, 0), (PULL, 0, 0),
                                                        (CLOSE, 1, 0), (REPLUG, 0, 0),
                                                        (INIT, 0, 0)]),
    "init-twice": script(converter(), ops=[(INIT, 0, 0), (INIT, 0, 0), (BOOT, 0, 0),
                                           (CLOSE, 0, 0)]),
    "acquisition-frame-end": script(converter(), ops=[(INIT, 0, 0), (ACQUIRE, 2, 1),
                                                      (CLOSE, 0, 0)],
                                    answers=rights(4) + answer(FLOOD, 200, 0xFF)),
    "late-reply-three-bytes-early": script(converter(), answers=answer(GARBAGE, 3)),
    "flood-past-the-buffer": script(converter(), answers=answer(FLOOD, 140001, 0x55)),
    "trickling-reply": script(converter(), answers=answer(RIGHT, first=100, gap=120)),
    "wrong-echo-and-end": script(converter(), answers=rights(1) + answer(WRONG_ECHO) +
                                 answer(WRONG_END) + rights(2) + answer(WRONG_ECHO)),
    "raw-answers": script(converter(), answers=answer(RAW, raw=bytes([0x0A] + [9] * 9)) +
                          answer(RAW, raw=bytes([0x0D, 1, 2, 0xFF, 0x0D]))),
    "read-fails-once": script(converter(call=4, mode=0, times=0x11)),
    "open-fails-after-scan": script(converter(call=2, mode=0, times=0x11)),
    "board-pulled-mid-reply": script(converter(), answers=rights(6) + answer(UNPLUG)),
    "open-another-while-open": script([converter(), converter()],
                                      ops=[(INIT, 0, 0), (OPEN, 2, 0), (INIT, 0, 0)]),
    "acquisition-thread-runs": script(converter(), ops=[(INIT, 0, 0), (RUN, 1, 1),
                                                        (CLOSE, 0, 0)],
                                      answers=rights(4) + answer(FLOOD, 200, 0xFF)),
    "acquisition-thread-beside-commands": script(converter(), ops=[(INIT, 0, 0), (RUN, 1, 0),
                                                                   (BOOT, 0, 0), (CLOSE, 0, 0)],
                                                 answers=rights(4) + answer(FLOOD, 200, 0xFF)),
    "line-presets": script(converter(), ops=[(INIT, 0, 0), (LINE, 1, 0), (VALUE, 3, 0),
                                             (LINE, 0, 0), (CLOSE, 0, 0)]),
    "commands-one-by-one": script(converter(type=8, board=19),
                                  ops=[(FIND, 20, 1), (OPEN, 1, 0), (VALUE, 3, 0),
                                       (WRITE, 0, 2), (EEPROM, 8, 11), (FLUSH, 0, 0),
                                       (STOP, 0, 0), (PAUSE, 1, 0), (CLOSE, 0, 0)],
                                  flags=TRACE),
}

# The commands of the default Wi-Fi operations: the configuration read, the FPGA and
# firmware versions, the matrix record, the upload request, the stop.
WIFI = {
    "r62-conversation": script(converter(), flags=TRACE),
    "upload-refused": script(converter(), answers=rights(4) + answer(REFUSE, 2)),
    "type19-firmware-119": script(converter(board=19, firmware=0x0113),
                                  ops=[(W_CONFIG, 0, 0), (W_IDENTIFY, 0, 0),
                                       (W_STOP, 88 ^ 19, 0)]),
    "new-firmware-over-wifi": script(converter(board=19),
                                     ops=[(W_CONFIG, 0, 0), (W_IDENTIFY, 0, 0)]),
    "flood-past-the-buffer": script(converter(), ops=[(W_EEPROM, 8, 8), (W_FLUSH, 0, 0)],
                                    answers=answer(FLOOD, 140001, 0x55)),
    "board-hangs-up": script(converter(), ops=[(W_VALUE, 3, 0), (W_HANGUP, 0, 0),
                                               (W_VALUE, 3, 0), (W_REDIAL, 0, 0),
                                               (W_VALUE, 3, 0)]),
    "connection-reset": script(converter(), ops=[(W_HANGUP, 3, 0), (W_VALUE, 3, 0),
                                                 (W_FLUSH, 0, 0), (W_VALUE, 3, 0)]),
    "send-after-the-board-closed": script(converter(), ops=[(W_HANGUP, 1, 0), (W_VALUE, 3, 0),
                                                            (W_FLUSH, 0, 0)]),
    "late-and-trickling": script(converter(), ops=[(W_VALUE, 3, 0), (W_PAUSE, 1, 0),
                                                   (W_PUMP, 0, 0), (W_VALUE, 4, 0)],
                                 answers=answer(RIGHT, first=200) +
                                 answer(RIGHT, first=10, gap=30)),
    "late-reply-waiting-on-the-socket": script(converter(), ops=[(W_VALUE, 3, 0),
                                                                 (W_PAUSE, 1, 0),
                                                                 (W_VALUE, 4, 0)],
                                               answers=answer(RIGHT, first=200)),
    "flush-takes-what-waits-on-the-socket": script(converter(), ops=[(W_VALUE, 3, 0),
                                                                     (W_PAUSE, 1, 0),
                                                                     (W_FLUSH, 0, 0)],
                                                   answers=answer(RIGHT, first=200)),
    "stop-waits-with-the-last-length": script(converter(), ops=[(W_EXPECT, 255, 255),
                                                                (W_STOP, 0, 0)],
                                              answers=answer(GARBAGE, 1), flags=TRACE),
}


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                               "corpus")
    for target, seeds in (("board", BOARD), ("wifi", WIFI)):
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
