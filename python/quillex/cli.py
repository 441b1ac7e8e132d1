"""python3 -m quillex: the module's own command line, in the manner of
python3 -m zipfile, and the collection catalogue (quillex.catalog)."""

import argparse
import sys

import quillex

USAGE = """usage: python3 -m quillex -l ARCHIVE           list the members
       python3 -m quillex -t ARCHIVE           test every member
       python3 -m quillex -e ARCHIVE [DIR]     extract every member into DIR (default: .)
       python3 -m quillex catalog PATH... [--output FILE.jsonl] [--scheduler ADDRESS]"""


def main(args=None):
    args = sys.argv[1:] if args is None else list(args)
    if args and args[0] == "catalog":
        from quillex import catalog
        return catalog.main(args[1:])
    parser = argparse.ArgumentParser(prog="python3 -m quillex", usage=USAGE)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("-l", "--list", metavar="ARCHIVE")
    group.add_argument("-t", "--test", metavar="ARCHIVE")
    group.add_argument("-e", "--extract", nargs="+", metavar=("ARCHIVE", "DIR"))
    options = parser.parse_args(args)
    try:
        if options.list:
            with quillex.ArcFile(options.list) as arc:
                arc.printdir()
        elif options.test:
            with quillex.ArcFile(options.test) as arc:
                bad = arc.testarc()
            if bad:
                print("The following member failed: %s" % bad)
                return 1
            print("Done testing")
        else:
            if len(options.extract) > 2:
                parser.error("-e takes an archive and at most one folder")
            archive = options.extract[0]
            folder = options.extract[1] if len(options.extract) > 1 else "."
            with quillex.ArcFile(archive) as arc:
                arc.extractall(folder)
    except (OSError, quillex.BadArcFile) as error:
        print("python3 -m quillex: %s" % error, file=sys.stderr)
        return 1
    return 0
