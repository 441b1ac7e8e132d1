"""The quillex module against the corpus archives and hand-made ones.

Environment: QUILLEX_LIBRARY (the built libquillex.so) and QUILLEX_CORPUS
(the folder of test archives with their expected bytes), both set by the
test suite's CMake files; PYTHONPATH holds the python/ folder.
"""

import ctypes
import hashlib
import io
import os
import re
import shutil
import struct
import subprocess
import sys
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


# -- members by identity ------------------------------------------------------


def header(method, name, data_size, original_size, crc):
    return (b"\x1a" + bytes([method]) + name.ljust(13, b"\0")[:13]
            + struct.pack("<IHHHI", data_size, DATE, TIME, crc, original_size))


def squeezed_a_hiding_a_header():
    """Squeezed A ("AAA": a one-node tree of 'A' and the end code, bits
    0 0 0 1) whose stored bytes go on after the end code with a stored
    member's header and 13 bytes, then stored B. The listing has A and B;
    a walk that goes on from where A's data ended meets INNER between."""
    tree = struct.pack("<Hhh", 1, -(ord("A") + 1), -(256 + 1))
    inner = header(2, b"INNER", 13, 13, crc16(b"inner payload")) + b"inner payload"
    a_data = tree + b"\x08" + inner
    b_bytes = b"bee bytes"
    archive = (header(4, b"A", len(a_data), 3, crc16(b"AAA")) + a_data
               + header(2, b"B", len(b_bytes), len(b_bytes), crc16(b_bytes)) + b_bytes + b"\x1a\x00")
    inner_at = len(header(4, b"A", 0, 0, 0)) + len(tree) + 1
    return archive, inner_at


def test_members_keep_their_own_bytes_when_a_walk_would_meet_a_hidden_header(tmp_path):
    archive, inner_at = squeezed_a_hiding_a_header()
    with quillex.ArcFile(archive) as arc:
        assert arc.namelist() == ["A", "B"]
        assert [i.header_offset for i in arc.infolist()][0] == 0
        with pytest.warns(quillex.StrayHeaderWarning, match="offset %d" % inner_at):
            written = arc.extractall(tmp_path / "out")
        with pytest.warns(quillex.StrayHeaderWarning):
            assert arc.testarc() is None
        assert arc.read("B") == b"bee bytes"
    assert sorted(os.path.basename(p) for p in written) == ["A", "B"]
    assert (tmp_path / "out" / "A").read_bytes() == b"AAA"
    assert (tmp_path / "out" / "B").read_bytes() == b"bee bytes"


# -- zipfile parity -------------------------------------------------------------


def test_sources_open_streams_and_extraction_folders(tmp_path):
    big = bytes(range(256)) * 1200  # several 64 KiB blocks
    archive = stored_archive([(b"BIG.BIN", big), (b"SMALL.TXT", b"small")])
    path = tmp_path / "T.ARC"
    path.write_bytes(archive)
    with open(path, "rb") as f:
        assert quillex.is_arcfile(f)
        sources = [path, str(path), archive, memoryview(archive), f]
        for source in sources:
            with quillex.ArcFile(source) as arc:
                assert arc.namelist() == ["BIG.BIN", "SMALL.TXT"]
                with arc.open("BIG.BIN") as member:
                    assert isinstance(member, io.BufferedIOBase) and member.readable()
                    assert member.read(10) == big[:10]
                    assert member.read1(5) == big[10:15]
                    assert member.read() == big[15:] and member.read() == b""
                with arc.open(arc.getinfo("SMALL.TXT")) as member:
                    assert io.TextIOWrapper(member, encoding="ascii").read() == "small"
                # A member closed part way stops its decoder.
                arc.open("BIG.BIN").close()
    with quillex.ArcFile(archive) as arc:
        target = tmp_path / "new" / "deeper"
        assert arc.extract("SMALL.TXT", target) == str(target / "SMALL.TXT")
        assert (target / "SMALL.TXT").read_bytes() == b"small"
        out = io.StringIO()
        arc.printdir(out)
        assert "SMALL.TXT" in out.getvalue() and "1989-07-14 13:45:30" in out.getvalue()
    with pytest.raises(ValueError):
        quillex.ArcFile(archive, "w")


def test_open_checks_the_crc_at_the_end():
    data = b"x" * 100000
    archive = bytearray(stored_archive([(b"X", data)]))
    archive[-3] ^= 1  # a byte of the member, not its header
    with quillex.ArcFile(bytes(archive)) as arc:
        with arc.open("X") as member:
            first = member.read(70000)
            assert first == data[:70000]
            with pytest.raises(quillex.BadArcFile, match="CRC"):
                member.read()


def test_passwords_by_call_and_by_setpassword():
    path = corpus("GARBLED.ARC")
    with quillex.ArcFile(path) as arc:
        name = arc.namelist()[0]
        expected = expected_bytes("expected", name)
        with pytest.raises(quillex.BadArcFile):
            arc.read(name)
        assert arc.read(name, pwd="OpenSesame") == expected
        with arc.open(name, pwd=b"opensesame") as member:
            assert member.read() == expected
        arc.setpassword("OpenSesame")
        assert arc.read(name) == expected and arc.testarc() is None


def test_limits_for_untrusted_archives(tmp_path):
    archive = stored_archive([(b"ONE", b"1" * 10), (b"TWO", b"2" * 5000)])
    with quillex.ArcFile(archive, max_member_size=100) as arc:
        assert arc.read("ONE") == b"1" * 10
        with pytest.raises(quillex.ArcLimitError):
            arc.read("TWO")
        with pytest.raises(quillex.ArcLimitError):
            arc.extractall(tmp_path)
        assert sorted(os.listdir(tmp_path)) == ["ONE"]
    # A header that claims less than the member expands to is cut at its
    # size, where the CRC of the bytes up to it decides.
    lying = bytearray(archive)
    two = archive.index(b"TWO")
    struct.pack_into("<I", lying, two + 13 + 4 + 6, 50)
    with quillex.ArcFile(bytes(lying), max_member_size=100) as arc:
        with pytest.raises(quillex.BadArcFile) as failure:
            arc.read("TWO")
        assert not isinstance(failure.value, quillex.ArcLimitError)
    with pytest.raises(quillex.ArcLimitError):
        quillex.ArcFile(archive, max_members=1)
    with quillex.ArcFile(archive, max_members=2) as arc:
        assert len(arc.infolist()) == 2


def test_shutil_and_the_command_line(tmp_path):
    sample = os.path.join(os.path.dirname(__file__), "..", "..", "sample", "SAMPLE.ARC")
    with quillex.ArcFile(sample) as arc:
        names = sorted(arc.namelist())
    quillex.register_shutil()
    shutil.unpack_archive(sample, tmp_path / "by_shutil")
    assert sorted(os.listdir(tmp_path / "by_shutil")) == names
    env = dict(os.environ)
    run = lambda *args: subprocess.run([sys.executable, "-m", "quillex", *args], env=env,
                                       capture_output=True, text=True)
    listing = run("-l", sample)
    assert listing.returncode == 0 and all(n in listing.stdout for n in names)
    assert run("-t", sample).returncode == 0
    assert run("-e", sample, str(tmp_path / "by_cli" / "sub")).returncode == 0
    assert sorted(os.listdir(tmp_path / "by_cli" / "sub")) == names
    bad = run("-t", corpus("real/wrongcrc16.arc"))
    assert bad.returncode == 1 and "failed" in bad.stdout


def test_the_member_record_matches_the_header():
    """The ctypes records are the header's, field for field."""
    header_path = os.path.join(os.path.dirname(__file__), "..", "..", "include", "quillex.h")
    with open(header_path, encoding="ascii") as f:
        text = f.read()
    c_types = {"size_t": ctypes.c_size_t, "uint64_t": ctypes.c_uint64, "int64_t": ctypes.c_int64,
               "uint32_t": ctypes.c_uint32, "int32_t": ctypes.c_int32, "uint16_t": ctypes.c_uint16,
               "int": ctypes.c_int, "unsigned": ctypes.c_uint}
    for record, fields in (("qx_member", quillex._MEMBER_FIELDS),
                           ("qx_archive_info", quillex._ARCHIVE_INFO_FIELDS),
                           ("qx_extract_info", quillex._EXTRACT_INFO_FIELDS)):
        body = re.search(r"typedef struct %s \{(.*?)\} %s;" % (record, record), text, re.S).group(1)
        declared = []
        for line in body.splitlines():
            line = re.sub(r"/\*.*?\*/", "", line).strip().rstrip(";")
            if not line:
                continue
            kind, names = re.match(r"((?:const )?\w+(?: \*)?)\s*(.*)", line).groups()
            for name in names.split(","):
                name = name.strip().lstrip("*")
                pointer = "*" in kind or names.strip().startswith("*")
                declared.append((name, "pointer" if pointer else kind.strip()))
        assert [n for n, _ in declared] == [n for n, _ in fields], record
        for (name, kind), (_, ctype) in zip(declared, fields):
            if kind == "pointer":
                assert ctype in (ctypes.c_char_p, ctypes.c_void_p), name
            else:
                assert ctype is c_types[kind], name


def family_expected():
    """(folder, archive) -> {member path: (length, sha256)} from the family
    samples' EXPECTED.tsv files (files only; the damaged ones left out)."""
    found = {}
    for folder in ("family/pak", "family/acorn"):
        with open(corpus(folder + "/EXPECTED.tsv"), encoding="utf-8") as f:
            for line in f:
                cells = line.rstrip("\n").split("\t")
                if line.startswith("#") or cells[0] == "archive":
                    continue
                if len(cells) >= 6:  # archive, member, kind, length, sha256, how known
                    if cells[2] != "file":
                        continue
                    cells = [cells[0], cells[1], cells[3], cells[4]]
                archive, member, length, sha = cells[:4]
                found.setdefault((folder, archive), {})[member] = (int(length), sha)
    return found


def test_family_archives_extract_with_their_folders(tmp_path):
    for (folder, archive), members in sorted(family_expected().items()):
        path = corpus(os.path.join(folder, archive))
        out = tmp_path / archive
        with quillex.ArcFile(path) as arc:
            assert arc.format in ("ARC", "PAK", "ARC7", "Spark", "ArcFS")
            arc.extractall(out)
            by_path = {info.filename: info for info in arc.infolist()}
            for member, (length, sha) in members.items():
                info = by_path[member]
                data = arc.read(info)
                assert (len(data), hashlib.sha256(data).hexdigest()) == (length, sha), (archive, member)
                on_disk = arc._target(info, out)
                assert open(on_disk, "rb").read() == data


def test_cpm_samples_every_row_at_every_depth():
    """The CP/M samples' EXPECTED.tsv through ArcFile and the catalogue:
    every item at every depth, labelled with its chain, with its own check
    and bytes (rows of a coder this library lacks are passed over)."""
    from quillex import catalog
    folder = os.path.join(CORPUS, "cpm")
    with open(os.path.join(folder, "EXPECTED.tsv"), encoding="ascii") as f:
        rows = [line.rstrip("\n").split("\t") for line in f][1:]
    archives, members = {}, {}
    for name in sorted({row[0].split("::")[0] for row in rows}):
        with open(os.path.join(folder, name), "rb") as f:
            for line in catalog.catalog_archive((name, f.read())):
                if line["kind"] == "archive":
                    archives[line["archive"]] = line
                else:
                    members[(line["archive"], line["name"])] = line
    no_coder = quillex._strerror(-2)
    checked = 0
    for item, inside, kind, check, length, sha256 in rows:
        if kind.startswith("not ours: "):
            assert archives[item]["status"] == "not_ours", item
            assert archives[item]["identified"] == kind[len("not ours: "):], item
            assert not quillex.is_arcfile(os.path.join(folder, item))
        elif kind == "lbr":
            assert archives[item]["format"] == "LBR" and archives[item]["members"] == int(length), item
        elif kind in ("arc", "arc_cpm_sfx"):
            assert archives[item]["format"] == "ARC" and archives[item]["status"] == "ok", item
        else:
            outer, _, name = item.rpartition("::")
            line = members[(outer, name)] if kind == "lbr-member" else members[(item, inside)]
            if line["error"] == no_coder:
                continue
            if check == "crc none":
                assert line["crc_ok"] is None, item
            else:
                assert line["crc_ok"] == (check in ("crc ok", "sum16 ok", "sum16 (no prototype)")), item
            if sha256 != "-":
                assert line["sha256"] == sha256, item
        checked += 1
    assert checked >= 150
    top = [row[0] for row in rows if "::" not in row[0] and not row[2].startswith("not ours")]
    assert all(quillex.is_arcfile(os.path.join(folder, name)) for name in top)
    with quillex.ArcFile(os.path.join(folder, "CPMINFO_CHAIN.DQC")) as arc:
        assert arc.format == "Squeezed" and arc.namelist() == ["CHAIN.DOC"]
