#!/usr/bin/env python3
"""Checks that each layer leans only on the layers it may lean on.

The house has five floors; a layer includes headers of its own folder and of
lower floors only, and of a sibling on its floor only where the table below
says so. The layers' libraries link the same way. For every source and
header of a layer folder this reads its #include "..." lines, and for every
layer's CMakeLists.txt the tolvarine_<layer> libraries its library links;
it prints each that reaches where it may not, and exits 1 if any does.

  check-layers.py [--root DIR]     DIR: the checkout (default: this tool's)
"""

import os
import re
import sys

# layer: the layers it may include from and link, besides its own.
#   service                  the front end, top floor: everything below
#   session   keyprotect     one floor: neither leans on the other
#   value     format         one floor: neither leans on the other
#   crypto
#   util                     the ground: nothing
ALLOWED = {
    "util": set(),
    "crypto": {"util"},
    "format": {"util", "crypto"},
    "value": {"util", "crypto"},
    "session": {"util", "crypto", "format", "value"},
    "keyprotect": {"util", "crypto", "format", "value"},
    "service": {"util", "crypto", "format", "value", "session", "keyprotect"},
}

# Headers the build generates, by the layer whose fact they carry.
GENERATED = {
    "BuildStamp.h": "util",
    "ResultCodes.h": "util",
    "TolvarineBuiltinPathRows.h": "session",
}

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LINK = re.compile(r"target_link_libraries\s*\(\s*(tolvarine_[a-z]+)\b([^)]*)\)", re.S)


def header_layer(path):
    """The layer a quoted include names, or None when it names none."""
    if path in GENERATED:
        return GENERATED[path]
    first = path.split("/", 1)[0]
    return first if first in ALLOWED and "/" in path else None


def check_includes(root, layer, faults):
    folder = os.path.join(root, layer)
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                included = match.group(1)
                line = text.count("\n", 0, match.start()) + 1
                target = header_layer(included)
                if target is None:
                    faults.append(f"{rel}:{line}: includes \"{included}\", a header of no layer")
                elif target != layer and target not in ALLOWED[layer]:
                    faults.append(f"{rel}:{line}: {layer} includes \"{included}\" of {target}, "
                                  f"which it may not lean on")


def check_links(root, layer, faults):
    path = os.path.join(root, layer, "CMakeLists.txt")
    if not os.path.exists(path):
        return
    rel = os.path.relpath(path, root)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for match in LINK.finditer(text):
        if match.group(1) != f"tolvarine_{layer}":
            continue
        line = text.count("\n", 0, match.start()) + 1
        for linked in re.findall(r"\btolvarine_([a-z]+)\b", match.group(2)):
            if linked in ALLOWED and linked != layer and linked not in ALLOWED[layer]:
                faults.append(f"{rel}:{line}: tolvarine_{layer} links tolvarine_{linked}, "
                              f"which it may not lean on")
            elif linked == layer or linked == "core":
                faults.append(f"{rel}:{line}: tolvarine_{layer} links tolvarine_{linked}")


def main(argv):
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    if len(argv) == 3 and argv[1] == "--root":
        root = argv[2]
    elif len(argv) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    faults = []
    for layer in ALLOWED:
        if os.path.isdir(os.path.join(root, layer)):
            check_includes(root, layer, faults)
            check_links(root, layer, faults)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} reach(es) across the layers; the table is in tools/check-layers.py",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
