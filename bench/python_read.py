"""Reading every member of a many-member archive one ArcFile.read at a
time, against ArcFile.extractall of the same archive, side by side in one
run (the ratio is what counts; the machine may be shared).

Usage: python3 bench/python_read.py [ARCHIVE] [--members N] [--rounds R]
with PYTHONPATH=python and QUILLEX_LIBRARY=build/libquillex.so (or the
module installed). Without ARCHIVE it makes one of N (2,000) small stored
members of 200 to 1,200 bytes each."""

import argparse
import os
import struct
import sys
import tempfile
import time

import quillex


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def many_members(count):
    out = bytearray()
    for i in range(count):
        data = (b"member %05d of the benchmark archive. " % i) * (5 + i % 25)
        name = b"M%05d.TXT" % i
        out += b"\x1a\x02" + name.ljust(13, b"\0")
        out += struct.pack("<IHHHI", len(data), 0x1421, 0x6000, crc16(data), len(data)) + data
    return bytes(out + b"\x1a\x00")


def best_of(rounds, run):
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("archive", nargs="?")
    parser.add_argument("--members", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        path = options.archive
        if not path:
            path = os.path.join(work, "MANY.ARC")
            with open(path, "wb") as f:
                f.write(many_members(options.members))
        with quillex.ArcFile(path) as arc:
            names = arc.namelist()
            total = sum(i.file_size for i in arc.infolist())

            def read_each():
                for name in names:
                    arc.read(name)

            def open_each():
                for name in names:
                    with arc.open(name) as member:
                        member.read()

            rounds = [0]

            def extract_all():
                rounds[0] += 1
                arc.extractall(os.path.join(work, "out%d" % rounds[0]))

            read_seconds = best_of(options.rounds, read_each)
            extract_seconds = best_of(options.rounds, extract_all)
            open_seconds = best_of(options.rounds, open_each)
    print("%d members, %d bytes, best of %d rounds" % (len(names), total, options.rounds))
    print("read() each member:    %.3f s" % read_seconds)
    print("open().read() each:    %.3f s" % open_seconds)
    print("extractall():          %.3f s" % extract_seconds)
    print("read each / extractall: %.2f" % (read_seconds / extract_seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
