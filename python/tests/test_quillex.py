"""The quillex module against the corpus archives and hand-made ones.

Environment: QUILLEX_LIBRARY (the built libquillex.so) and QUILLEX_CORPUS
(the folder of test archives with their expected bytes), both set by the
test suite's CMake files; PYTHONPATH holds the python/ folder.
"""

import os
import struct
import time

import pytest

import quillex

CORPUS = os.environ.get("QUILLEX_CORPUS", "")

# Archive, password, folder of the expected bytes by stored name.
ARCHIVES = [
    ("STORED.ARC", None, "expected"),
    ("PACKED.ARC", None, "expected"),
    ("SQUEEZED.ARC", None, "expected"),
    ("OLDCR5.ARC", None, "expected"),
    ("OLDCR6.ARC", None, "expected"),
    ("CRUNCHED.ARC", None, "expected"),
    ("SQUASHED.ARC", None, "expected"),
    ("GARBLED.ARC", "OpenSesame", "expected"),
    ("real/ark11.arc", None, "real/expected/ark11.arc"),
    ("real/cp409doc.ark", None, "real/expected/cp409doc.ark"),
    ("real/cpm.arc", None, "real/expected/cpm.arc"),
    ("real/crunch.arc", None, "real/expected/crunch.arc"),
    ("real/crunch2.arc", None, "real/expected/crunch2.arc"),
    ("real/license_cypted.arc", "SECRET", "real/expected/license_cypted.arc"),
    ("real/method2.arc", None, "real/expected/method2.arc"),
    ("real/method3.arc", None, "real/expected/method3.arc"),
    ("real/method9.arc", None, "real/expected/method9.arc"),
    ("real/squashed.arc", None, "real/expected/squashed.arc"),
    ("real/store.arc", None, "real/expected/store.arc"),
]


def corpus(rel):
    path = os.path.join(CORPUS, rel)
    if not os.path.exists(path):
        pytest.fail("corpus file missing: %s (is QUILLEX_CORPUS set?)" % path)
    return path


def expected_bytes(folder, name):
    with open(corpus(os.path.join(folder, name)), "rb") as f:
        return f.read()


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


DATE, TIME = (9 << 9) | (7 << 5) | 14, (13 << 11) | (45 << 5) | 15  # 1989-07-14 13:45:30


def stored_archive(members):
    """An archive of stored members: (raw name, bytes) pairs."""
    out = b""
    for name, data in members:
        out += b"\x1a\x02" + name.ljust(13, b"\0")[:13]
        out += struct.pack("<IHHHI", len(data), DATE, TIME, crc16(data), len(data)) + data
    return out + b"\x1a\x00"


@pytest.mark.parametrize("rel,password,folder", ARCHIVES, ids=[a[0] for a in ARCHIVES])
def test_corpus_archive_reads_and_extracts_the_expected_bytes(tmp_path, rel, password, folder):
    path = corpus(rel)
    with open(path, "rb") as f:
        raw = f.read()
    assert quillex.is_arcfile(path) and quillex.is_arcfile(raw)
    for source in (path, raw):
        with quillex.ArcFile(source, password=password) as arc:
            infos = arc.infolist()
            assert infos and arc.namelist() == [i.filename for i in infos]
            for info in infos:
                assert arc.getinfo(info.filename) is info
                data = arc.read(info.filename)
                assert data == expected_bytes(folder, info.filename)
                assert info.file_size == len(data) and info.CRC == crc16(data)
                assert time.localtime(info.mtime)[:6] == info.date_time
            assert arc.testarc() is None
    out = tmp_path / "out"
    out.mkdir()
    with quillex.ArcFile(path, password=password) as arc:
        written = arc.extractall(out)
        assert sorted(os.path.basename(p) for p in written) == sorted(arc.namelist())
        for info in arc.infolist():
            target = out / info.filename
            assert target.read_bytes() == expected_bytes(folder, info.filename)
            assert int(target.stat().st_mtime) == info.mtime
        one = arc.infolist()[0]
        assert arc.extract(one, tmp_path) == os.path.join(tmp_path, one.filename)


def test_failing_members_raise_and_leave_no_file(tmp_path):
    with quillex.ArcFile(corpus("real/wrongcrc16.arc")) as arc:
        bad = arc.testarc()
        assert bad is not None
        with pytest.raises(quillex.BadArcFile, match=bad.replace(".", r"\.")):
            arc.read(bad)
        with pytest.raises(quillex.BadArcFile):
            arc.extract(bad, tmp_path)
        assert list(tmp_path.iterdir()) == []
    # A wrong password fails every CRC.
    with quillex.ArcFile(corpus("GARBLED.ARC"), password="WRONG") as arc:
        assert arc.testarc() == arc.namelist()[0]


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def test_extraction_never_writes_outside_its_folder(tmp_path):
    hostile = [b"..", b".", b"", b"a/../../x", b"/etc/x", b"\\..\\y", b"../z"]
    archive = stored_archive([(name, b"payload of " + name) for name in hostile])
    out = tmp_path / "out"
    out.mkdir()
    with quillex.ArcFile(archive) as arc:
        # An unwritable name stops extractall before anything is written.
        with pytest.raises(quillex.BadArcFile):
            arc.extractall(out)
        assert files_under(tmp_path) == []
        for name in ("..", ".", ""):
            with pytest.raises(quillex.BadArcFile):
                arc.extract(name, out)
        safe = [i for i in arc.infolist() if i.filename not in ("..", ".", "")]
        written = arc.extractall(out, members=safe)
    names = ("a_.._.._x", "_etc_x", "_.._y", ".._z")
    assert files_under(tmp_path) == sorted("out/" + n for n in names)
    assert sorted(written) == sorted(str(out / n) for n in names)


def test_names_on_disk_are_the_programs(tmp_path):
    # CP/M attribute bits are cleared; other high bytes are code page 437.
    archive = stored_archive([(b"PACK.DO\xc3", b"doc"), (b"M\x81NZE.TXT", b"coin")])
    with quillex.ArcFile(archive) as arc:
        assert arc.namelist() == ["PACK.DO\u251c", "M\u00fcNZE.TXT"]
        written = arc.extractall(tmp_path)
    assert sorted(os.path.basename(p) for p in written) == ["M\u00fcNZE.TXT", "PACK.DOC"]
    assert (tmp_path / "PACK.DOC").read_bytes() == b"doc"


def test_zipfile_like_edges(tmp_path):
    archive = stored_archive([(b"ONE.TXT", b"one")])
    with quillex.ArcFile(bytearray(archive)) as arc:
        with pytest.raises(KeyError):
            arc.getinfo("MISSING")
        info = arc.getinfo("ONE.TXT")
        assert (info.method, info.method_name, info.compress_size) == (2, "Stored", 3)
        assert info.date_time == (1989, 7, 14, 13, 45, 30)
        assert arc.read(info) == b"one"
    with pytest.raises(ValueError):
        arc.read("ONE.TXT")  # closed
    with pytest.raises(quillex.BadArcFile):
        quillex.ArcFile(b"no archive here")
    with pytest.raises(ValueError):
        quillex.ArcFile(archive, password="x" * 65)
    with pytest.raises(OSError):
        quillex.ArcFile(tmp_path / "missing.arc")
    assert not quillex.is_arcfile(b"no archive here")
    assert not quillex.is_arcfile(tmp_path / "missing.arc")
    assert quillex.__version__ == quillex._lib.qx_version().decode()
