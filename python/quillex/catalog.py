"""A catalogue of a collection of archives: one JSON line per member and one
per archive, made on the local cores or on a Dask distributed cluster.

catalog_archive() is the unit of work: it takes one archive (a path, or a
name and its bytes) and returns its lines as dictionaries, with every error
turned into data, so a worker never dies of a bad file. What a member holds
is catalogued too (an LBR in an ARC, a crunched file in an LBR), its lines
labelled with the chain of names ("DISC.ARC::TOOLS.LBR"). The same function
serves a process pool, Dask (client.map) and Spark (mapPartitions).
"""

import hashlib
import json
import os
import sys

import quillex

# How deep members are opened, and the most bytes of one member kept to
# open it.
NEST_DEPTH_MAX = 8
NEST_BYTES_MAX = 64 << 20

_STATUS = {
    quillex._OK: "ok",
    quillex._ERR_DATA: "damaged",
    quillex._ERR_FORMAT: "not_an_archive",
    quillex._ERR_LIMIT: "too_many",
}


def _member_line(label, arc, info, held=None):
    line = {
        "kind": "member",
        "archive": label,
        "header_offset": info.header_offset,
        # The stored bytes as text that keeps every byte: ASCII as it is,
        # any other byte as \\xNN.
        "name_bytes": info.raw_path.decode("ascii", "backslashreplace"),
        "name": info.filename,
        "disk_name": _disk_name(arc, info),
        "method": info.method,
        "method_name": info.method_name,
        "compressed_size": info.compress_size,
        "original_size": info.file_size,
        "dos_date": None,
        "dos_time": None,
        "time": info.time_text,
        "header_crc": info.CRC if info.has_crc else None,
        "crc_ok": None,
        "sha256": None,
        "error": None,
    }
    line["dos_date"], line["dos_time"] = _dos_fields(info)
    if info.is_dir():
        return line
    digest = hashlib.sha256()
    keep = held is not None and (not info.file_size or info.file_size <= NEST_BYTES_MAX)

    def take(block):
        digest.update(block)
        if keep and len(held) <= NEST_BYTES_MAX:
            held.extend(block)

    status, stray = arc._expand(info, take)
    if status != quillex._OK or len(held or b"") > NEST_BYTES_MAX:
        if held is not None:
            held.clear()
    if status in (quillex._OK, quillex._ERR_CRC):
        line["sha256"] = digest.hexdigest()
        line["crc_ok"] = status == quillex._OK if info.has_crc else None
        if status == quillex._OK and arc._last_cut:
            # Cut at its header's size, as the command line's JSON says it:
            # the words in "warning", present only then.
            line["warning"] = arc._last_message
    else:
        line["error"] = arc._last_message or quillex._strerror(status)
    if stray >= 0:
        line["stray_header"] = stray
    return line


def _disk_name(arc, info):
    """The member's path as extraction writes it (None when it cannot be)."""
    try:
        return os.path.relpath(arc._target(info, os.sep), os.sep)
    except quillex.BadArcFile:
        return None


def _dos_fields(info):
    if info.time_source != "dos":
        return None, None
    year, month, day, hour, minute, second = info.date_time
    return ((year - 1980) << 9) | (month << 5) | day, (hour << 11) | (minute << 5) | (second // 2)


def _whole_sectors(source, data, info, held):
    """A library member that is one squeezed, crunched or CrLZH file is
    read in its whole sectors, as the command line reads it: a pad count
    that is wrong must not cut the end of its data off."""
    if info.compress_size <= len(held) or info.method_name != "Stored" or held[:1] != b"\x76":
        return held
    start, end = info.data_offset, info.data_offset + info.compress_size
    if data is not None:
        whole = bytes(data[start:end])
    else:
        with open(source, "rb") as f:
            f.seek(start)
            whole = f.read(end - start)
    return whole if len(whole) == info.compress_size and whole.startswith(held) else held


def catalog_archive(source, max_member_size=None, max_members=None, _depth=0):
    """The catalogue lines of one archive, and of what its members hold, at
    every depth. `source` is a path or a (label, bytes) pair. Never raises
    for a bad archive: errors are data."""
    if isinstance(source, tuple):
        label, data = source
    else:
        label, data = os.fsdecode(source), None
    lines = []
    archive_line = {"kind": "archive", "archive": label, "format": None, "members": 0,
                    "damaged_stretches": 0, "status": None, "error": None}
    try:
        with quillex.ArcFile(data if data is not None else source,
                             max_member_size=max_member_size, max_members=max_members) as arc:
            archive_line["format"] = arc.format
            archive_line["members"] = len(arc.infolist())
            archive_line["damaged_stretches"] = arc.damaged_stretches
            archive_line["status"] = "damaged" if arc.damaged else "ok"
            if arc.problem is not None:
                archive_line["problem"], archive_line["problem_offset"] = arc.problem, arc.problem_offset
            for info in arc.infolist():
                held = bytearray() if _depth < NEST_DEPTH_MAX else None
                try:
                    lines.append(_member_line(label, arc, info, held))
                except Exception as error:  # noqa: BLE001 - errors are data
                    lines.append({"kind": "member", "archive": label,
                                  "header_offset": info.header_offset, "name": info.filename,
                                  "error": "%s: %s" % (type(error).__name__, error)})
                    continue
                if held and quillex.is_arcfile(bytes(held)):
                    inner = _whole_sectors(source, data, info, bytes(held))
                    lines += catalog_archive((label + "::" + info.filename, inner),
                                             max_member_size, max_members, _depth + 1)
    except quillex.ArcLimitError as error:
        archive_line["status"], archive_line["error"] = "too_many", str(error)
    except quillex.BadArcFile as error:
        kind, key = quillex._identify(data if data is not None else source)
        if kind == quillex._CONTENT_NOT_OURS:
            archive_line["status"], archive_line["identified"] = "not_ours", key
        else:
            archive_line["status"] = "not_an_archive"
        archive_line["error"] = str(error)
    except Exception as error:  # noqa: BLE001 - errors are data
        archive_line["status"], archive_line["error"] = "error", "%s: %s" % (type(error).__name__, error)
    return lines + [archive_line]


def catalog_bytes(label, data, max_member_size=None, max_members=None):
    return catalog_archive((label, data), max_member_size, max_members)


def catalog_partition(paths):
    """For Spark's mapPartitions: the catalogue lines of every archive path
    of a partition, as JSON text."""
    for path in paths:
        for line in catalog_archive(path):
            yield json.dumps(line, sort_keys=True)


def find_archives(paths, every_file=False):
    """The files named, and under each folder named the files that are
    archives by their content (every file with every_file), in a stable
    order."""
    found = []
    for path in paths:
        if os.path.isdir(path):
            for folder, subfolders, files in os.walk(path):
                subfolders.sort()
                for name in sorted(files):
                    if every_file or quillex.is_arcfile(os.path.join(folder, name)):
                        found.append(os.path.join(folder, name))
        else:
            found.append(path)
    return found


def _progress(total):
    """A tqdm bar on a terminal when tqdm is there; otherwise nothing."""
    if not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="archive", file=sys.stderr)


def _read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def _unreadable(path, error):
    """The lines of an archive this side cannot read: an error, as data."""
    return [{"kind": "archive", "archive": os.fsdecode(path), "format": None, "members": 0,
             "damaged_stretches": 0, "status": "error",
             "error": "%s: %s" % (type(error).__name__, error)}]


# Archives whose bytes are on their way to workers at once (send_bytes): the
# client holds no more than these.
_BYTES_IN_FLIGHT = 8


def _submit_bytes(client, paths, as_completed):
    """The lines of each archive, whose bytes are read one at a time as
    earlier ones finish, so that at most _BYTES_IN_FLIGHT archives are held
    here; a file that cannot be read becomes an error line. as_completed is
    distributed's (an iterator of finished futures that takes more)."""
    pending = iter(paths)
    running = as_completed()

    def submit_next():
        for path in pending:
            try:
                data = _read_bytes(path)
            except OSError as error:
                yield _unreadable(path, error)
                continue
            running.add(client.submit(catalog_bytes, path, data, pure=False))
            return

    for _ in range(_BYTES_IN_FLIGHT):
        yield from submit_next()
    for future in running:
        yield future.result()
        yield from submit_next()


def run_local(paths, workers=None, emit=None):
    """Catalogues the archives on the local cores; calls emit(line) for
    every line as the archives finish."""
    from concurrent.futures import ProcessPoolExecutor
    bar = _progress(len(paths))
    workers = workers or os.cpu_count() or 1
    try:
        if workers == 1:
            _emit_each(map(catalog_archive, paths), emit, bar)
            return
        with ProcessPoolExecutor(max_workers=workers) as pool:
            _emit_each(pool.map(catalog_archive, paths, chunksize=8), emit, bar)
    finally:
        if bar:
            bar.close()


def _emit_each(results, emit, bar):
    """Emits each archive's lines as its result comes, a step of the bar
    for each archive."""
    for lines in results:
        for line in lines:
            emit(line)
        if bar:
            bar.update(1)


def run_dask(paths, scheduler, emit=None, send_bytes=False):
    """Catalogues the archives on a Dask distributed cluster (`scheduler` is
    its address, or a distributed.Client). Each task reads its archive by
    path, or, with send_bytes, gets its bytes from here (for workers that do
    not see this file system)."""
    from distributed import Client, as_completed
    client = scheduler if isinstance(scheduler, Client) else Client(scheduler)
    bar = _progress(len(paths))
    try:
        if send_bytes:
            _emit_each(_submit_bytes(client, paths, as_completed), emit, bar)
        else:
            futures = client.map(catalog_archive, paths, pure=False)
            _emit_each((future.result() for future in as_completed(futures)), emit, bar)
    finally:
        if bar:
            bar.close()
        if client is not scheduler:
            client.close()


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(
        prog="python3 -m quillex catalog",
        description="One JSON line per member and per archive, for files and folders of archives.")
    parser.add_argument("paths", nargs="+", metavar="PATH")
    parser.add_argument("--output", "-o", metavar="FILE.jsonl", help="write here instead of standard output")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="run on this Dask distributed scheduler")
    parser.add_argument("--send-bytes", action="store_true",
                        help="with --scheduler: send each archive's bytes instead of its path")
    parser.add_argument("--workers", type=int, default=None, help="local processes (default: every core)")
    parser.add_argument("--all-files", action="store_true",
                        help="in folders, take every file, not only those named as archives")
    options = parser.parse_args(argv)
    paths = find_archives(options.paths, options.all_files)
    out = open(options.output, "w", encoding="utf-8") if options.output else sys.stdout
    try:
        def emit(line):
            out.write(json.dumps(line, sort_keys=True, ensure_ascii=False) + "\n")

        if options.scheduler:
            run_dask(paths, options.scheduler, emit, options.send_bytes)
        else:
            run_local(paths, options.workers, emit)
    finally:
        if out is not sys.stdout:
            out.close()
    return 0
