"""The module against made archives for the member policy it takes from the
library (paths, times, passwords) and the careful-user cases of a file
object, a thread, a short write and a catalogue run.

Environment as for test_quillex.py.
"""

import contextlib
import errno
import gc
import json
import os
import pathlib
import resource
import struct
import subprocess
import sys
import threading
import time
import warnings

import pytest

import quillex
from quillex import catalog

DATE, TIME = (9 << 9) | (7 << 5) | 14, (13 << 11) | (45 << 5) | 15  # 1989-07-14 13:45:30
# A RISC OS stamp: 2000-01-02 03:04:05.67 UTC, in centiseconds since 1900.
STAMP_SECONDS = 946782245
STAMP = (STAMP_SECONDS + 2208988800) * 100 + 67
TYPE_TEXT = 0xFFF
TYPE_ARCHIVE = 0xDDC


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def garble(data, key):
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data)) if key else data


def riscos_words(filetype):
    load = 0xFFF00000 | (filetype << 8) | (STAMP >> 32)
    return struct.pack("<III", load, STAMP & 0xFFFFFFFF, 0x33)


def arc_member(name, data, key=b""):
    stored = garble(data, key)
    return (b"\x1a\x02" + name.ljust(13, b"\0")[:13]
            + struct.pack("<IHHHI", len(stored), DATE, TIME, crc16(data), len(data)) + stored)


def spark_member(name, data, filetype=TYPE_TEXT, key=b""):
    """An Acorn header (method 2 with bit 7) and the stored bytes."""
    stored = garble(data, key)
    return (b"\x1a\x82" + name.ljust(13, b"\0")[:13]
            + struct.pack("<IHHHI", len(stored), DATE, TIME, crc16(data), len(data))
            + riscos_words(filetype) + stored)


def spark_archive(*members):
    return b"".join(members) + b"\x1a\x80"


def spark_directory(name, *members):
    """A directory: a stored member of type 0xDDC holding a Spark archive."""
    return spark_member(name, spark_archive(*members), TYPE_ARCHIVE)


def arcfs_archive(entries):
    """entries: ("dir", name) opens a directory, ("end",) closes it,
    (name, data) is a stored file with its CRC, and (name, data, False)
    one that records none."""
    catalogue, data = b"", b""
    for entry in entries + [("end",)]:
        if entry[0] == "end":
            catalogue += b"\0" * 36
        elif entry[0] == "dir":
            words = riscos_words(TYPE_ARCHIVE)
            catalogue += (b"\x82" + entry[1].ljust(11, b"\0") + struct.pack("<I", 0) + words
                          + struct.pack("<II", 0, 0x80000000))
        else:
            name, body = entry[0], entry[1]
            crc = crc16(body) if len(entry) < 3 or entry[2] else 0
            load, exec_, _ = struct.unpack("<III", riscos_words(TYPE_TEXT))
            catalogue += (b"\x82" + name.ljust(11, b"\0")
                          + struct.pack("<IIIIII", len(body), load, exec_, (crc << 16) | 0x33,
                                        len(body), len(data)))
            data += body
    head = b"Archive\0" + struct.pack("<II", len(catalogue), 96 + len(catalogue))
    return head.ljust(96, b"\0") + catalogue + data


def pak_with_path(name, data, path):
    """An archive whose one member gets `path` from a PAK path record."""
    record = struct.pack("<BBHI", 0xFE, 2, 1, len(path) + 1) + path + b"\0"
    return arc_member(name, data) + b"\x1a\x00" + record + b"\xfe\x00"


def self_extractor(archive):
    """A .COM stub that jumps over itself to the archive."""
    stub = b"\xe9" + struct.pack("<H", 61) + b"stub" + b"\x90" * 60
    return stub + archive


# -- paths, times and names from the library -------------------------------------

PATH_CASES = [
    # (archive, {filename: (disk path, bytes)})
    ("spark folders", spark_archive(spark_directory(b"Docs", spark_member(b"read/me", b"docs")),
                                    spark_directory(b"Src", spark_member(b"read/me", b"src"))),
     {"Docs/": ("Docs", None), "Docs/read.me": ("Docs/read.me", b"docs"),
      "Src/": ("Src", None), "Src/read.me": ("Src/read.me", b"src")}),
    ("arcfs folders", arcfs_archive([("dir", b"Docs"), (b"read/me", b"docs"), ("end",),
                                     ("dir", b"Src"), (b"read/me", b"src"), ("end",)]),
     {"Docs/": ("Docs", None), "Docs/read.me": ("Docs/read.me", b"docs"),
      "Src/": ("Src", None), "Src/read.me": ("Src/read.me", b"src")}),
    ("acorn latin-1", spark_archive(spark_member(b"caf\xe9", b"latte")),
     {"caf\u00e9": ("caf\u00e9", b"latte")}),
    ("cp437 keeps the cp/m rule", arc_member(b"\xc1BC", b"x") + b"\x1a\x00",
     {"\u2534BC": ("ABC", b"x")}),
    ("pak path with an empty part", pak_with_path(b"REAL.TXT", b"real", b"docs\\\\deep"),
     {"docs//deep/REAL.TXT": ("docs/deep/REAL.TXT", b"real")}),
]


@pytest.mark.parametrize("label,archive,expected", PATH_CASES, ids=[c[0] for c in PATH_CASES])
def test_paths_come_from_the_library(tmp_path, label, archive, expected):
    with quillex.ArcFile(archive) as arc:
        assert {i.filename: i.disk_path for i in arc.infolist()} == {k: v[0] for k, v in expected.items()}
        written = arc.extractall(tmp_path)
    assert len(set(written)) == len(written)
    for filename, (disk_path, data) in expected.items():
        target = tmp_path / disk_path
        if data is None:
            assert target.is_dir(), filename
        else:
            assert target.read_bytes() == data, filename


def test_times_follow_the_one_rule():
    cases = [
        # (archive, source, date_time, mtime or None for local time)
        (spark_archive(spark_member(b"A", b"a")), "riscos", (2000, 1, 2, 3, 4, 5), STAMP_SECONDS),
        (arcfs_archive([(b"A", b"a")]), "riscos", (2000, 1, 2, 3, 4, 5), STAMP_SECONDS),
        (arc_member(b"A", b"a") + b"\x1a\x00", "dos", (1989, 7, 14, 13, 45, 30),
         int(time.mktime((1989, 7, 14, 13, 45, 30, 0, 0, -1)))),
    ]
    for archive, source, date_time, mtime in cases:
        with quillex.ArcFile(archive) as arc:
            info = arc.infolist()[0]
            assert (info.time_source, info.date_time, info.mtime) == (source, date_time, mtime)
    # A DOS date out of range (month 0) is no time at all, and a zipfile
    # date_time that datetime takes.
    bad = bytearray(arc_member(b"A", b"a") + b"\x1a\x00")
    struct.pack_into("<H", bad, 19, 9 << 9)
    with quillex.ArcFile(bytes(bad)) as arc:
        info = arc.infolist()[0]
        assert (info.has_date_time, info.time_source, info.mtime) == (False, None, 0)
        import datetime
        datetime.datetime(*info.date_time)


def test_passwords_take_the_formats_case():
    key = b"secret"
    cases = [
        # A Spark or ArcFS key is as given; ARC's is upper-cased.
        (spark_archive(spark_member(b"A", b"spark text", key=key)), "secret", b"spark text"),
        (arc_member(b"A", b"arc text", key=b"SECRET") + b"\x1a\x00", "secret", b"arc text"),
        # A str is encoded as the command line gets it (UTF-8 here).
        (spark_archive(spark_member(b"A", b"utf8", key="s\u00e9same".encode())), "s\u00e9same", b"utf8"),
    ]
    for archive, password, data in cases:
        with quillex.ArcFile(archive, password=password) as arc:
            assert arc.read("A") == data
    with quillex.ArcFile(cases[0][0], password="SECRET") as arc:
        with pytest.raises(quillex.BadArcFile):
            arc.read("A")



def test_the_command_line_takes_passwords_as_the_module_does(tmp_path):
    path = tmp_path / "G.SPK"
    path.write_bytes(spark_archive(spark_member(b"A", b"spark text", key=b"secret")))
    program = os.environ["QUILLEX_BIN"]
    for password, code in (("secret", 0), ("SECRET", 1)):
        result = subprocess.run([program, "--test", "--password", password, str(path)], capture_output=True)
        assert result.returncode == code, (password, result)


def test_is_arcfile_for_every_format_arcfile_opens(tmp_path):
    plain = arc_member(b"A", b"a") + b"\x1a\x00"
    for archive in (plain, spark_archive(spark_member(b"A", b"a")), arcfs_archive([(b"A", b"a")]),
                    self_extractor(plain)):
        with quillex.ArcFile(archive) as arc:
            assert arc.namelist() == ["A"]
        assert quillex.is_arcfile(archive)
    for junk in (b"", b"just some text", b"\0" * 100):
        assert not quillex.is_arcfile(junk)


# -- damage is never success -------------------------------------------------------


def test_a_damaged_archive_fails_its_test(tmp_path):
    whole = arc_member(b"A", b"a" * 50) + arc_member(b"B", b"b" * 50) + b"\x1a\x00"
    cut = whole[:-2]  # every member whole, the end marker gone
    path = tmp_path / "CUT.ARC"
    path.write_bytes(cut)
    with quillex.ArcFile(cut) as arc:
        assert arc.damaged and arc.problem and arc.problem_offset == len(cut)
        with pytest.raises(quillex.BadArcFile, match="damaged"):
            arc.testarc()
    archive_line = catalog.catalog_archive(str(path))[-1]
    assert (archive_line["status"], archive_line["problem_offset"]) == ("damaged", len(cut))
    env = dict(os.environ)
    result = subprocess.run([sys.executable, "-m", "quillex", "-t", str(path)], env=env,
                            capture_output=True, text=True)
    assert result.returncode == 1, result
    assert "Done testing" not in result.stdout and "damaged" in result.stderr
    path.write_bytes(whole)
    result = subprocess.run([sys.executable, "-m", "quillex", "-t", str(path)], env=env,
                            capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (0, "Done testing\n")


# -- an open member, a short write, a catalogue run -------------------------------


def member_threads():
    return [t for t in threading.enumerate() if t.name == "quillex-member"]


def test_an_abandoned_member_keeps_no_thread(tmp_path):
    big = bytes(range(256)) * 2000
    path = tmp_path / "BIG.ARC"
    path.write_bytes(arc_member(b"BIG", big) + b"\x1a\x00")
    with quillex.ArcFile(path) as arc:
        before = len(member_threads())
        member = arc.open("BIG")
        assert member.read(10) == big[:10]
        del member  # neither read to its end nor closed
        gc.collect()
        deadline = time.monotonic() + 10
        while len(member_threads()) > before and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(member_threads()) == before


def test_the_second_handle_reads_the_file_it_opened(tmp_path):
    path = tmp_path / "A.ARC"
    path.write_bytes(arc_member(b"A", b"the first file") + b"\x1a\x00")
    with quillex.ArcFile(path) as arc:
        os.rename(path, tmp_path / "moved.arc")
        path.write_bytes(arc_member(b"A", b"another file!!") + b"\x1a\x00")
        with arc.open("A") as member:
            assert member.read() == b"the first file"


def test_short_writes_are_finished(tmp_path, monkeypatch):
    data = bytes(range(256)) * 40
    real_write = os.write
    monkeypatch.setattr(quillex.os, "write", lambda fd, b: real_write(fd, bytes(b[:7])))
    with quillex.ArcFile(arc_member(b"A", data) + b"\x1a\x00") as arc:
        arc.extractall(tmp_path)
    assert (tmp_path / "A").read_bytes() == data


def test_catalog_walks_every_archive_name_and_survives_unreadable_files(tmp_path):
    # Archives are found by their content, whatever their names.
    names = ["a.arc", "b.spk", "c.arcfs", "d,ddc", "e,3fb", "f.txt", "g.arc"]
    for name in names[:-1]:
        (tmp_path / name).write_bytes(arc_member(b"A", b"a") + b"\x1a\x00")
    (tmp_path / "g.arc").write_bytes(b"no archive here")
    found = [os.path.basename(p) for p in catalog.find_archives([str(tmp_path)])]
    assert found == names[:-1]
    paths = [str(tmp_path / "a.arc"), str(tmp_path / "gone.arc")] * 6
    lines = list(catalog._submit_bytes(_ImmediateClient(), paths, _Completed))
    assert len(lines) == len(paths)
    kinds = [[line["kind"] for line in group] for group in lines]
    assert ["archive"] in kinds and ["member", "archive"] in kinds
    assert any(group[0]["status"] == "error" and "gone.arc" in group[0]["archive"] for group in lines)


class _ImmediateFuture:
    def __init__(self, value):
        self.value = value

    def result(self):
        return self.value


class _Completed:
    """Stands in for distributed.as_completed: futures in the order added."""

    def __init__(self):
        self.futures = []

    def add(self, future):
        self.futures.append(future)

    def __iter__(self):
        while self.futures:
            yield self.futures.pop(0)


class _ImmediateClient:
    """Stands in for a distributed.Client: runs each task at once."""

    def submit(self, function, *args, pure=True):
        return _ImmediateFuture(function(*args))


def claiming(size, crc_of):
    """A stored member of ten bytes whose header claims `size` bytes, with
    the CRC of its first `crc_of`."""
    archive = bytearray(arc_member(b"A", b"0123456789") + b"\x1a\x00")
    struct.pack_into("<HI", archive, 23, crc16(b"0123456789"[:crc_of]), size)
    return bytes(archive)


def read_by_open(arc, name):
    with arc.open(name) as member:
        return member.read()


def test_a_member_short_of_its_header_fails_in_every_call(tmp_path):
    with quillex.ArcFile(claiming(100, 10)) as arc:
        for call in (lambda: arc.read("A"), lambda: read_by_open(arc, "A"), lambda: arc.extract("A", tmp_path)):
            with pytest.raises(quillex.BadArcFile, match="A: expanded to 10 bytes, the header says 100"):
                call()
        assert arc.testarc() == "A"
    assert not (tmp_path / "A").exists()


def test_a_member_that_runs_on_is_cut_with_a_warning_in_every_call(tmp_path):
    cut = "A: the data run on past the header's size of 4 bytes: cut there"
    with quillex.ArcFile(claiming(4, 4)) as arc:
        for call in (lambda: arc.read("A"), lambda: read_by_open(arc, "A"),
                     lambda: pathlib.Path(arc.extract("A", tmp_path)).read_bytes()):
            with pytest.warns(quillex.MemberCutWarning, match=cut):
                assert call() == b"0123"
        with pytest.warns(quillex.MemberCutWarning, match=cut):
            assert arc.testarc() is None
    # Cut, the CRC of all ten bytes cannot pass: a failure, not a warning.
    with quillex.ArcFile(claiming(4, 10)) as arc:
        with pytest.raises(quillex.BadArcFile, match="A: CRC check failed"):
            arc.read("A")
        with warnings.catch_warnings(record=True) as heard:
            warnings.simplefilter("always")
            assert arc.testarc() == "A"
        assert not [w for w in heard if issubclass(w.category, quillex.MemberCutWarning)]


# -- a member is published only when it verifies -----------------------------------


def tree(root):
    """Everything under root: a link's target, a folder, or a file's bytes."""
    found = {}
    for folder, subfolders, files in os.walk(root):
        for name in subfolders + files:
            path = os.path.join(folder, name)
            key = os.path.relpath(path, root)
            if os.path.islink(path):
                found[key] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[key] = ("folder",)
            else:
                found[key] = ("file", pathlib.Path(path).read_bytes())
    return found


def no_temporary_file(root):
    return not any(name.startswith(".qx-") for _, _, files in os.walk(root) for name in files)


PUBLISH_CASES = [
    # (label, archive, keep_broken, BadArcFile's words or None, the folder afterwards)
    ("whole", claiming(10, 10), False, None, {"A": b"0123456789"}),
    ("whole, keep_broken changes nothing", claiming(10, 10), True, None, {"A": b"0123456789"}),
    ("cut at its header's size passes", claiming(4, 4), False, None, {"A": b"0123"}),
    ("crc fails", claiming(10, 9), False, "^A: CRC check failed$", {}),
    ("crc fails, kept", claiming(10, 9), True, r"^A: CRC check failed \(kept as A\.broken\)$",
     {"A.broken": b"0123456789"}),
    ("short of its header", claiming(100, 10), False, "expanded to 10 bytes, the header says 100$", {}),
    ("short, kept", claiming(100, 10), True, r"the header says 100 \(kept as A\.broken\)$",
     {"A.broken": b"0123456789"}),
]


@pytest.mark.filterwarnings("ignore::quillex.MemberCutWarning")
@pytest.mark.parametrize("label,archive,keep_broken,failure,expected", PUBLISH_CASES,
                         ids=[c[0] for c in PUBLISH_CASES])
def test_a_member_is_published_only_when_it_verifies(tmp_path, label, archive, keep_broken, failure, expected):
    with quillex.ArcFile(archive) as arc:
        calls = {"extract": lambda out: arc.extract("A", out, keep_broken=keep_broken),
                 "extractall": lambda out: arc.extractall(out, keep_broken=keep_broken)}
        for name, call in calls.items():
            out = tmp_path / name
            if failure is None:
                call(out)
            else:
                with pytest.raises(quillex.BadArcFile, match=failure):
                    call(out)
            assert tree(out) == {k: ("file", v) for k, v in expected.items()}, name
            if failure is None:
                assert int((out / "A").stat().st_mtime) == arc.getinfo("A").mtime


def docs(out):
    (out / "docs").mkdir()
    return out / "docs"


def outside_file(outside):
    outside.mkdir()
    (outside / "f").write_bytes(b"outside")
    return outside / "f"


IN_THE_WAY = {
    # what stands where the member docs/A goes, made under `out`, beside `outside`
    "a file": lambda out, outside: (docs(out) / "A").write_bytes(b"old"),
    "a link to a file outside": lambda out, outside: os.symlink(outside_file(outside), docs(out) / "A"),
    "a link to a folder outside": lambda out, outside: os.symlink(outside_file(outside).parent, out / "docs"),
    "a folder": lambda out, outside: (docs(out) / "A").mkdir(),
}

EXISTING_CASES = [
    # (what is in the way, overwrite, what is raised, or None when the member replaces it)
    ("a file", False, FileExistsError),
    ("a file", True, None),
    ("a link to a file outside", False, FileExistsError),
    ("a link to a file outside", True, None),
    ("a link to a folder outside", False, FileExistsError),
    ("a link to a folder outside", True, None),
    ("a folder", True, IsADirectoryError),
]


@pytest.mark.parametrize("way,overwrite,raised", EXISTING_CASES,
                         ids=["%s-%s" % (c[0], "overwrite" if c[1] else "refuse") for c in EXISTING_CASES])
def test_what_is_in_the_way_is_replaced_only_when_asked(tmp_path, way, overwrite, raised):
    out, outside = tmp_path / "out", tmp_path / "outside"
    out.mkdir()
    IN_THE_WAY[way](out, outside)
    before = tree(tmp_path)
    with quillex.ArcFile(pak_with_path(b"A", b"new", b"docs")) as arc:
        if raised is None:
            arc.extract("docs/A", out, overwrite=overwrite)
        else:
            with pytest.raises(raised):
                arc.extract("docs/A", out, overwrite=overwrite)
    if raised is None:
        assert tree(out)["docs/A"] == ("file", b"new") and not (out / "docs").is_symlink()
        # Nothing outside the folder was written through a link.
        assert {k: v for k, v in tree(tmp_path).items() if k.startswith("outside")} == \
            {k: v for k, v in before.items() if k.startswith("outside")}
    else:
        assert tree(tmp_path) == before
    assert no_temporary_file(tmp_path)


@pytest.mark.parametrize("renameat2", ["renameat2", "link where renameat2 is missing"])
def test_a_file_that_appears_while_the_member_is_written_is_never_replaced(tmp_path, monkeypatch, renameat2):
    if renameat2 != "renameat2":
        monkeypatch.setattr(quillex, "_renameat2", None)
    real_write = os.write
    for overwrite in (False, True):
        out = tmp_path / str(overwrite)
        out.mkdir()

        def write_after_another(fd, data, out=out):
            if not (out / "A").exists():
                (out / "A").write_bytes(b"theirs")
            return real_write(fd, data)

        monkeypatch.setattr(quillex.os, "write", write_after_another)
        with quillex.ArcFile(claiming(10, 10)) as arc:
            with pytest.raises(FileExistsError):
                arc.extract("A", out, overwrite=overwrite)
        assert tree(out) == {"A": ("file", b"theirs")}
    # The way of publishing works when nothing is in the way.
    monkeypatch.setattr(quillex.os, "write", real_write)
    with quillex.ArcFile(claiming(10, 10)) as arc:
        arc.extract("A", tmp_path)
    assert tree(tmp_path)["A"] == ("file", b"0123456789")


def failing_write(error):
    """An os.write that writes a little, then raises `error`."""
    real_write = os.write
    calls = []

    def write(fd, data):
        calls.append(len(data))
        if len(calls) > 1:
            raise error
        return real_write(fd, bytes(data[:1000]))
    return write


@contextlib.contextmanager
def file_size_limit(monkeypatch):
    """A file size limit of 1000 bytes, as a full disk stops a write (the
    write fails with EFBIG; Python ignores SIGXFSZ)."""
    before = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1000, before[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, before)


def write_raising(error):
    @contextlib.contextmanager
    def fault(monkeypatch):
        monkeypatch.setattr(quillex.os, "write", failing_write(error))
        yield
    return fault


INTERRUPTIONS = [
    # (label, the fault (a context manager given monkeypatch), what is raised)
    ("interrupted", write_raising(KeyboardInterrupt()), KeyboardInterrupt),
    ("disk full", write_raising(OSError(errno.ENOSPC, "No space left on device")), OSError),
    ("file size limit", file_size_limit, OSError),
]


@pytest.mark.parametrize("label,fault,raised", INTERRUPTIONS, ids=[c[0] for c in INTERRUPTIONS])
def test_an_interrupted_write_leaves_nothing(tmp_path, monkeypatch, label, fault, raised):
    big = bytes(range(256)) * 400
    with quillex.ArcFile(arc_member(b"B", big) + b"\x1a\x00") as arc:
        for keep_broken in (False, True):
            out = tmp_path / str(keep_broken)
            out.mkdir()
            (out / "B").write_bytes(b"old")  # replaced only once the new one is whole
            with monkeypatch.context() as patch, fault(patch):
                with pytest.raises(raised):
                    arc.extract("B", out, overwrite=True, keep_broken=keep_broken)
            assert tree(out) == {"B": ("file", b"old")}, keep_broken
        arc.extract("B", out, overwrite=True)
        assert tree(out) == {"B": ("file", big)}


def test_catalogue_lines_warn_of_a_cut_as_the_command_line_does(tmp_path):
    path = tmp_path / "CUT.ARC"
    path.write_bytes(claiming(4, 4)[:-2] + arc_member(b"B", b"b") + b"\x1a\x00")
    result = subprocess.run([os.environ["QUILLEX_BIN"], "--test", "--json", str(path)], capture_output=True,
                            text=True)
    program = {line["name"]: line for line in map(json.loads, result.stdout.splitlines())
               if line["type"] == "member"}
    lines = {line["name"]: line for line in catalog.catalog_archive(str(path)) if line["kind"] == "member"}
    cut = "the data run on past the header's size of 4 bytes: cut there"
    assert lines["A"]["warning"] == program["A"]["warning"] == cut
    assert "warning" not in lines["B"] and "warning" not in program["B"]
    assert (lines["A"]["crc_ok"], lines["A"]["error"]) == (True, None)
