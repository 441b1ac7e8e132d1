"""The collection catalogue's throughput: the archives of a folder copied
N times, catalogued on the local cores and on a Dask LocalCluster of as
many worker processes, side by side in one run.

Usage: /usr/bin/python3 bench/catalog_throughput.py FOLDER [--copies N]
[--workers W] with PYTHONPATH=python and QUILLEX_LIBRARY set (Debian's
python3-distributed belongs to /usr/bin/python3)."""

import argparse
import os
import shutil
import sys
import tempfile
import time

from quillex import catalog


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--copies", type=int, default=40)
    parser.add_argument("--workers", type=int, default=2)
    options = parser.parse_args()
    sources = catalog.find_archives([options.folder])
    with tempfile.TemporaryDirectory() as work:
        paths = []
        for copy in range(options.copies):
            for source in sources:
                target = os.path.join(work, "%03d_%s" % (copy, os.path.basename(source)))
                shutil.copyfile(source, target)
                paths.append(target)
        size = sum(os.path.getsize(p) for p in paths)
        results = {}
        lines = []
        started = time.perf_counter()
        catalog.run_local(paths, options.workers, lines.append)
        results["local processes"] = (time.perf_counter() - started, len(lines))
        from distributed import Client, LocalCluster
        with LocalCluster(n_workers=options.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            client.submit(sum, [1]).result()  # workers up before the clock starts
            for label, send_bytes in (("LocalCluster, paths", False), ("LocalCluster, bytes", True)):
                lines = []
                started = time.perf_counter()
                catalog.run_dask(paths, client, lines.append, send_bytes=send_bytes)
                results[label] = (time.perf_counter() - started, len(lines))
    print("%d archives, %.1f MB, %d workers" % (len(paths), size / 1e6, options.workers))
    for label, (seconds, count) in results.items():
        print("%-22s %6.2f s  %7.1f archives/s  %6.2f MB/s  (%d lines)"
              % (label, seconds, len(paths) / seconds, size / 1e6 / seconds, count))
    return 0


if __name__ == "__main__":
    sys.exit(main())
