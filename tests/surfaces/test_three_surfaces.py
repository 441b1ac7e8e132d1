"""Every sample archive of tests/data (classic, family, damaged, real) read
through the three surfaces: the Linux command line's JSON (--list, --test,
--extract), the C interface (c_listing.c) and the Python module. They must
find the same members at the same offsets, with the same paths (as shown
and as written), times, sizes and verdicts (and the verdicts' words), and
the same archive status.

Environment (set by tests/CMakeLists.txt): QUILLEX_BIN, QUILLEX_C_LISTING,
QUILLEX_LIBRARY, QUILLEX_CORPUS; PYTHONPATH holds python/.
"""

import json
import os
import subprocess

import pytest

import quillex

CORPUS = os.environ.get("QUILLEX_CORPUS", "")
PROGRAM = os.environ.get("QUILLEX_BIN", "")
C_LISTING = os.environ.get("QUILLEX_C_LISTING", "")
NOT_ARCHIVES = (".md", ".tsv", ".txt")


def sample_archives():
    found = []
    for folder, subfolders, files in os.walk(CORPUS):
        subfolders[:] = sorted(d for d in subfolders if d != "expected")
        for name in sorted(files):
            if not name.endswith(NOT_ARCHIVES) and name not in ("README", "SOURCES"):
                found.append(os.path.relpath(os.path.join(folder, name), CORPUS))
    return found


ARCHIVES = sample_archives()

# The catalogue's status as each surface says it.
C_STATUS = {0: "ok", 2: "damaged", -9: "too_many", -10: "not_an_archive", -5: "cannot_seek"}


def json_lines(args):
    result = subprocess.run(args, capture_output=True, check=False)
    assert result.returncode in (0, 1), (args, result.stderr)
    return [json.loads(line) for line in result.stdout.decode("utf-8").splitlines()]


def command_line(path, target):
    members = {}
    archive = None
    for mode in (["--list"], ["--test"],
                 ["--extract", "--no-filetype-suffix", "--directory", str(target)]):
        for line in json_lines([PROGRAM, "--json"] + mode + [path]):
            # (What members hold comes in lines of its own chain: not here.)
            if line["type"] == "member" and line["archive"] == path:
                members.setdefault(line["index"], {}).update(
                    {mode[0]: line} if mode[0] != "--list" else line)
            elif line["type"] == "archive" and mode[0] == "--list":
                archive = line
    return members, archive


def civil_text(c):
    if c["time_source"] == 0:
        return None
    text = "%04d-%02d-%02dT%02d:%02d:%02d" % tuple(c["civil"])
    return text + "Z" if c["time_source"] == 2 else text


def test_every_sample_archive_exists():
    assert PROGRAM and C_LISTING and CORPUS, "run from the test suite"
    assert len(ARCHIVES) > 40


@pytest.mark.parametrize("rel", ARCHIVES)
def test_three_surfaces_agree(tmp_path, rel):
    path = os.path.join(CORPUS, rel)
    cli, cli_archive = command_line(path, tmp_path / "out")
    c_lines = json_lines([C_LISTING, path])
    c_members, c_archive = c_lines[:-1], c_lines[-1]

    # The archive.
    # (The C interface says QX_ERR_FORMAT for both; qx_identify tells them apart.)
    cli_status = "not_an_archive" if cli_archive["status"] == "not_ours" else cli_archive["status"]
    assert C_STATUS[c_archive["status"]] == cli_status, rel
    try:
        arc = quillex.ArcFile(path)
    except quillex.BadArcFile:
        # The module refuses what has no member to offer.
        assert cli_archive["status"] != "ok" and cli_archive["members"] == 0, rel
        assert not c_members and not cli
        return
    with arc:
        assert arc.damaged == (cli_archive["status"] != "ok"), rel
        infos = arc.infolist()
        assert len(infos) == len(c_members) == len(cli) == cli_archive["members"], rel
        for info, c in zip(infos, c_members):
            line = cli[c["index"]]
            where = "%s member %d" % (rel, c["index"])
            # Identity and sizes.
            assert info.header_offset == c["header_offset"] == line["header_offset"], where
            assert (info.file_size, info.compress_size) == (c["original_size"], c["compressed_size"]) \
                == (line["original_size"], line["compressed_size"]), where
            assert info.is_dir() == c["directory"] == line["is_directory"], where
            # The path as stored and as shown.
            assert info.raw_path.hex() == c["path_hex"] == line["path_hex"], where
            assert info.filename.rstrip("/") == line["path"], where
            # The path as written: the library's, the command line's.
            c_disk = bytes.fromhex(c["disk_path_hex"]).decode("utf-8") if c["disk_path_ok"] else None
            assert info.disk_path == c_disk, where
            written = line["--extract"].get("written")
            if written is not None:
                assert written == c_disk, where
            elif c_disk is None:
                assert line["--extract"]["status"] == "failed", where
            # The time.
            assert info.time_text == civil_text(c) == line["time"], where
            assert info.mtime == c["seconds"] == c["mtime"], where
            # The verdict.
            test = line["--test"]["status"]
            if info.is_dir():
                assert test == "skipped", where
                continue
            status, _ = arc._expand(info, None)
            assert (test == "ok") == (c["verdict"] == 0) == (status == quillex._OK), (where, test, c["verdict"])
            # Its words: the C interface's, the module's, the command line's
            # error or warning (which names an unknown method by its number).
            words = bytes.fromhex(c["message_hex"]).decode("utf-8")
            assert arc._last_message == (words or None), where
            said = line["--test"].get("error") or line["--test"].get("warning") or ""
            if not said.startswith("unknown compression method"):
                assert said == words, (where, said, words)
