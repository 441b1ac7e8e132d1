"""The collection catalogue on a Dask LocalCluster started here, against the
same catalogue made on the local cores, and against EXPECTED.tsv of the CP/M
disc archives: every member listed there must have its length and SHA-256.

Usage: python3 local_cluster.py WALNUT_DIR (a test of the suite, run with
the Python that has Debian's python3-distributed). It fails, never skips,
when distributed cannot be imported."""

import csv
import json
import os
import sys
import time


def expected_members(walnut):
    with open(os.path.join(walnut, "EXPECTED.tsv"), encoding="utf-8") as f:
        rows = list(csv.reader(f, delimiter="\t"))[1:]
    return {(archive, member.upper()): (int(length), sha) for archive, member, length, sha in rows}


def main(walnut):
    try:
        from distributed import Client, LocalCluster
    except ImportError as error:
        print("FAILED: distributed cannot be imported by %s (%s): run scripts/setup.sh"
              % (sys.executable, error))
        return 1
    from quillex import catalog

    paths = catalog.find_archives([walnut])
    local = []
    started = time.perf_counter()
    catalog.run_local(paths, workers=2, emit=local.append)
    local_seconds = time.perf_counter() - started

    on_cluster = []
    on_cluster_bytes = []
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        started = time.perf_counter()
        catalog.run_dask(paths, client, emit=on_cluster.append)
        cluster_seconds = time.perf_counter() - started
        catalog.run_dask(paths, client, emit=on_cluster_bytes.append, send_bytes=True)

    as_text = lambda lines: sorted(json.dumps(line, sort_keys=True) for line in lines)
    failures = []
    if as_text(local) != as_text(on_cluster):
        failures.append("the cluster's catalogue differs from the local one")
    if as_text(local) != as_text(on_cluster_bytes):
        failures.append("the cluster's catalogue from bytes differs from the local one")

    # Members by the name written to disk, as EXPECTED.tsv names them (in
    # capitals, as the disc's other tools wrote them).
    found = {}
    for line in local:
        if line["kind"] == "member" and line.get("sha256"):
            archive = os.path.basename(line["archive"])
            found[(archive, line["disk_name"].upper())] = (line["original_size"], line["sha256"], line["crc_ok"])
    expected = expected_members(walnut)
    for key, (length, sha) in sorted(expected.items()):
        got = found.get(key)
        if got is None:
            failures.append("%s %s: not in the catalogue" % key)
        elif got[:2] != (length, sha) or got[2] is not True:
            failures.append("%s %s: %r, expected %r" % (key + (got, (length, sha))))
    archives = [line for line in local if line["kind"] == "archive"]
    members = sum(1 for line in local if line["kind"] == "member")
    print("%d archives, %d members, %d in EXPECTED.tsv; local %.2f s, LocalCluster %.2f s"
          % (len(archives), members, len(expected), local_seconds, cluster_seconds))
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
