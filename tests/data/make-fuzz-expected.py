#!/usr/bin/env python3
"""Writes the expected outcome of every fuzz input (fuzz/corpus/*) to standard output, in the format that
tests/fuzz_regress_test.cpp reads (see the comment there).

    tests/data/make-fuzz-expected.py KELDRO_EXE > tests/data/fuzz-expected.txt

Run it from the source root with a build you trust (the released one).
"""
import os
import subprocess
import sys
import tempfile

TYPES = ["i2", "i4", "f4", "f8"]


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def esc(name):
    return "".join(chr(b) if 0x21 <= b <= 0x7E and b != 0x5C else "\\x%02X" % b for b in name)


def last_line(out):
    out = out.rstrip(b"\n")
    return out[out.rfind(b"\n") + 1:].decode("latin-1")


def outcome(keldro, data):
    typ = TYPES[data[0] % 4] if data else "i4"
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "rec.rvd"), "wb") as f:
            f.write(data)
        out = os.path.join(tmp, "out")
        os.mkdir(out)
        r = subprocess.run([keldro, "rec.rvd", "out", "/t:" + typ], cwd=tmp, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        names = sorted(os.listdir(os.fsencode(out)))
        if r.returncode != 0:
            s = "%s status %d %s" % (typ, r.returncode, last_line(r.stdout))
            return s + (" (left files)" if names else "")
        wfd = open(os.path.join(out, "rec.wfdisk"), "rb").read()
        parts = [typ, "converted", "lines=%d" % len(wfd.split(b"\r\n")[:-1])]
        for line in wfd.split(b"\r\n")[:-1]:
            parts.append("%s/%s" % (esc(line[7:15].rstrip(b" ")), line[79:87].strip().decode("latin-1")))
        for n in names:
            b = open(os.path.join(os.fsencode(out), n), "rb").read()
            parts.append("%s=%d:%s" % (esc(n), len(b), fnv1a64(b)))
        return " ".join(parts)


def main():
    keldro = os.path.abspath(sys.argv[1])
    files = ["fuzz/corpus/" + n for n in os.listdir("fuzz/corpus")]
    out = sys.stdout.buffer  # bytes of a message as keldro wrote them
    out.write(b"# Expected outcome of each fuzz input; written by tests/data/make-fuzz-expected.py\n")
    for f in sorted(files):
        out.write(("%s %s\n" % (f, outcome(keldro, open(f, "rb").read()))).encode("latin-1"))


main()
