#!/usr/bin/env python3
"""Which allocation-failure paths a test run took.

  alloc-coverage.py SITES_FILE [--require UNIT ...]

SITES_FILE holds the "<unit>:<line>" lines that the allocation-fault build
(TOLVARINE_ALLOC_FAULTS) records for every memory-failure report while the
environment names the file in TOLVARINE_ALLOC_SITES_FILE. The script finds
every place in the service's sources that prints such a report (a call of
printMemoryFail or of the codec's newBlock with __LINE__), prints the places
no test reached, and exits 1 when one of them lies in a unit named with
--require (all units when --require is given without names).
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FOLDERS = ["util", "format", "crypto", "value", "session", "keyprotect", "service"]
UNIT_RE = re.compile(r'static const char (k\w*Unit)\[\]\s*=\s*"([^"]+)"')
SITE_RE = re.compile(r'\b(?:printMemoryFail\(\s*(k\w*Unit)\s*,\s*__LINE__\s*\)|newBlock\([^;]*__LINE__\s*\))')


def source_sites():
    sites = {}
    for folder in FOLDERS:
        base = os.path.join(ROOT, folder)
        if not os.path.isdir(base):
            continue
        for name in sorted(os.listdir(base)):
            if not name.endswith((".cpp", ".c")):
                continue
            path = os.path.join(base, name)
            with open(path, encoding="utf-8", errors="replace") as source:
                lines = source.read().split("\n")
            units = dict(UNIT_RE.findall("\n".join(lines)))
            for number, line in enumerate(lines, 1):
                match = SITE_RE.search(line)
                if match is None or line.lstrip().startswith("//"):
                    continue
                unit = units.get(match.group(1) or "kUnit", "?")
                sites["%s:%d" % (unit, number)] = "%s/%s:%d" % (folder, name, number)
    return sites


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__.strip())
        return 2
    taken = set()
    if os.path.exists(args[0]):
        with open(args[0]) as recorded:
            taken = {line.strip() for line in recorded if line.strip()}
    required = None
    if "--require" in args:
        required = set(args[args.index("--require") + 1:])
    sites = source_sites()
    missed = sorted(site for site in sites if site not in taken)
    print("allocation-failure reports in the sources: %d, taken by the tests: %d"
          % (len(sites), len(sites) - len(missed)))
    failing = []
    for site in missed:
        unit = site.split(":")[0]
        mark = ""
        if required is not None and (not required or unit in required):
            failing.append(site)
            mark = "  (required)"
        print("  not taken: %-28s %s%s" % (site, sites[site], mark))
    return 1 if failing else 0


if __name__ == "__main__":
    sys.exit(main())
