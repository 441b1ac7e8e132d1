#!/usr/bin/env python3
"""Runs two builds of the program side by side over the same archives and
reports every difference in standard output, exit code or files written.

Usage: compare_programs.py OLD_PROGRAM NEW_PROGRAM [--mutants N] [--seed S] DIR_OR_ARCHIVE...

Each archive (every *.arc / *.ark file under the folders given, any case)
is listed (-V, -VV), tested (-T, and -TG with each password below),
extracted (-R into an empty folder, then -N and -R over what is there),
shown (-C) and paged (-CM, with a keyboard that has ended) and scanned for
disk calls (-BT). N mutated copies of the archives are made and run the
same way: bytes flipped, cut short, stretches repeated or dropped, with a
seeded generator, so two runs with the same seed see the same archives.
Exit status 0 when every run agreed, 1 otherwise.
"""
import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

PASSWORDS = ["OPENSESAME", "SECRET"]
TIMEOUT_SECONDS = 60


def find_archives(places):
    found = []
    for place in places:
        if os.path.isfile(place):
            found.append(place)
            continue
        for folder, _, names in sorted(os.walk(place)):
            for name in sorted(names):
                if name.lower().endswith((".arc", ".ark")):
                    found.append(os.path.join(folder, name))
    return found


def mutate(data, rng):
    b = bytearray(data)
    if not b:
        return bytes(b)
    kind = rng.randrange(5)
    if kind == 0:  # a few bytes flipped
        for _ in range(rng.randint(1, 8)):
            b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
    elif kind == 1:  # cut short
        del b[rng.randrange(len(b)):]
    elif kind == 2:  # a stretch repeated
        at = rng.randrange(len(b))
        n = rng.randint(1, 64)
        b[at:at] = b[at:at + n]
    elif kind == 3:  # a stretch dropped
        at = rng.randrange(len(b))
        del b[at:at + rng.randint(1, 64)]
    else:  # bytes replaced by noise
        at = rng.randrange(len(b))
        n = min(len(b) - at, rng.randint(1, 32))
        b[at:at + n] = bytes(rng.randrange(256) for _ in range(n))
    return bytes(b)


def tree_digest(folder):
    """Names, sizes and contents of every file under folder."""
    entries = []
    for base, _, names in sorted(os.walk(folder)):
        for name in sorted(names):
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                entries.append((os.path.relpath(path, folder), hashlib.sha256(f.read()).hexdigest()))
    return entries


def run(program, args, cwd):
    try:
        r = subprocess.run([program] + args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=TIMEOUT_SECONDS)
        return r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired:
        return "timeout", b"", b""


def runs_for(archive_name):
    plain = [["-V"], ["-VV"], ["-T"], ["-BT"], ["-C"], ["-CM"]]
    plain += [["-TG" + p] for p in PASSWORDS]
    return [args + [archive_name] for args in plain]


def compare_archive(old, new, data, work):
    """Every run of both programs over one archive; a list of differences."""
    differences = []
    sides = {}
    for side, program in (("old", old), ("new", new)):
        root = os.path.join(work, side)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "out"))
        with open(os.path.join(root, "A.ARC"), "wb") as f:
            f.write(data)
        results = []
        for args in runs_for("A.ARC"):
            results.append((" ".join(args), run(program, args, root)))
        # Extraction into an empty folder, then over what is there.
        for args in (["-R", "A.ARC", "out/"], ["-N", "A.ARC", "out/"], ["-RG" + PASSWORDS[0], "A.ARC", "out/"]):
            code, out, err = run(program, args, root)
            results.append((" ".join(args), (code, out, err, tree_digest(os.path.join(root, "out")))))
        results.append(("archive unchanged", (hashlib.sha256(open(os.path.join(root, "A.ARC"), "rb").read()).hexdigest(),)))
        sides[side] = results
    for (what, a), (_, b) in zip(sides["old"], sides["new"]):
        if a != b:
            differences.append(what)
    return differences


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("places", nargs="+")
    parser.add_argument("--mutants", type=int, default=0)
    parser.add_argument("--seed", type=int, default=1)
    opts = parser.parse_args()
    old = os.path.abspath(opts.old)
    new = os.path.abspath(opts.new)
    archives = find_archives(opts.places)
    if not archives:
        sys.exit("no archives found")
    rng = random.Random(opts.seed)
    originals = [(path, open(path, "rb").read()) for path in archives]
    cases = [(path, data) for path, data in originals]
    for k in range(opts.mutants):
        path, data = originals[rng.randrange(len(originals))]
        cases.append(("%s (mutant %d)" % (path, k), mutate(data, rng)))
    failed = 0
    with tempfile.TemporaryDirectory(prefix="quillex-compare.") as work:
        for name, data in cases:
            differences = compare_archive(old, new, data, work)
            if differences:
                failed += 1
                print("DIFFERS: %s: %s" % (name, ", ".join(differences)))
    print("%d archives (%d as found, %d mutated), %d runs each: %d differ" %
          (len(cases), len(originals), opts.mutants, len(runs_for("A.ARC")) + 3, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
