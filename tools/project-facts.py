#!/usr/bin/env python3
"""The project's facts kept in one place each, and their copies.

VERSION holds the version; util/result_codes.tsv the result codes. From
them this tool writes the C constants the build compiles with, and the
copies committed beside the sources: the page client's constants and texts
(clients/js/tolvarine.js, tolvarine.d.ts), the table of docs/protocol.md, the
places in the documents and manual pages that quote the version, and the page
client's npm version (package.json and its lock file), the first three fields
of the version without leading zeros.

  project-facts.py [--root DIR] header OUT   write the C header OUT (only if its text changes)
  project-facts.py [--root DIR] check        exit 1, naming each copy that differs
  project-facts.py [--root DIR] write        bring every committed copy up to date
  project-facts.py [--root DIR] version      print the version
DIR is the checkout (default: the one holding this tool).
"""

import os
import re
import sys
import textwrap

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
TABLE = "util/result_codes.tsv"
SOURCE_NOTE = f"generated from {TABLE} by tools/project-facts.py; do not edit"
VERSION_FORM = r"[0-9]+(?:\.[0-9]+){3}"


class FactError(Exception):
    pass


def read_text(rel):
    with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
        return f.read()


def read_version():
    lines = read_text("VERSION").splitlines()
    version = lines[0].strip() if lines else ""
    if not re.fullmatch(VERSION_FORM, version):
        raise FactError(f"VERSION: not four dotted numbers: {version!r}")
    return version


def package_version(version):
    """The npm (semantic) version of a project version: its first three
    fields without leading zeros ("1.0.22.0804" gives "1.0.22"); the client's
    scripts/project-version.mjs makes it the same way."""
    return ".".join(str(int(field)) for field in version.split(".")[:3])


def read_codes():
    """Returns (codes, range): codes a list of dicts in table order, range the
    dict of the last row (first, last, text, meaning)."""
    codes = []
    adapter_range = None
    names = set()
    c_names = set()
    numbers = set()
    for number, line in enumerate(read_text(TABLE).splitlines(), 1):
        if line == "" or line.startswith("#"):
            continue
        where = f"{TABLE}:{number}"
        fields = line.split("\t")
        if len(fields) != 5 or fields[3] == "" or fields[4] == "":
            raise FactError(f"{where}: a row has five tab-separated fields, text and meaning filled")
        code, name, c_list, text, meaning = fields
        if adapter_range is not None:
            raise FactError(f"{where}: the range row comes last")
        span = re.fullmatch(r"([0-9]+)-([0-9]+)", code)
        if span:
            if name or c_list:
                raise FactError(f"{where}: the range row has no names")
            adapter_range = {"first": int(span[1]), "last": int(span[2]),
                             "text": text, "meaning": meaning}
            continue
        if not re.fullmatch(r"0|[1-9][0-9]*", code) or not re.fullmatch(r"[A-Z][A-Z0-9_]*", name):
            raise FactError(f"{where}: code or name out of form")
        macros = c_list.split()
        if not macros or not all(re.fullmatch(r"[A-Z][A-Z0-9_]*", m) for m in macros):
            raise FactError(f"{where}: at least one C name in upper case")
        if int(code) in numbers or name in names or c_names.intersection(macros):
            raise FactError(f"{where}: code or name given twice")
        numbers.add(int(code))
        names.add(name)
        c_names.update(macros)
        codes.append({"code": int(code), "name": name, "c_names": macros,
                      "text": text, "meaning": meaning})
    if adapter_range is None:
        raise FactError(f"{TABLE}: no range row (first-last) at the end")
    for c in codes:
        if c["code"] != 0 and not adapter_range["first"] <= c["code"] <= adapter_range["last"]:
            raise FactError(f"{TABLE}: {c['code']} lies outside {adapter_range['first']}-{adapter_range['last']}")
    return codes, adapter_range


def sentence(text):
    """A meaning as a sentence: capital first letter, full stop."""
    text = text[0].upper() + text[1:]
    return text if text.endswith(".") else text + "."


def c_text(text):
    return text.replace("`", "")


def doc_comment(text, indent):
    """A JSDoc comment of `text`, on one line when it fits in 100 columns."""
    one = f"{indent}/** {text} */"
    if len(one) <= 100:
        return [one]
    body = textwrap.wrap(text, width=100 - len(indent) - 3, break_on_hyphens=False)
    return [f"{indent}/**"] + [f"{indent} * {line}" for line in body] + [f"{indent} */"]


def js_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


# ---------------------------------------------------------------------------
# The copies
# ---------------------------------------------------------------------------

def make_header(codes, adapter_range):
    out = [f"// ResultCodes.h: {SOURCE_NOTE}.",
           "// The result codes a page receives in `result`, by the names the units use.",
           "#pragma once",
           ""]
    for c in codes:
        out += textwrap.wrap(c_text(sentence(c["meaning"])), width=96,
                             initial_indent="// ", subsequent_indent="// ")
        out += [f"#define {m} {c['code']}" for m in c["c_names"]]
    return "\n".join(out) + "\n"


def code_members(opening, member, closing, codes):
    """The ResultCode object of the client or its declaration: the opening
    line, one member line (member formatted with name and code) under each
    code's comment, the closing line."""
    out = ["/** Result codes the service writes into `result`. */", opening]
    for c in codes:
        out += doc_comment(sentence(c["meaning"]), "  ")
        out.append("  " + member.format(name=c["name"], code=c["code"]))
    return out + [closing]


def make_js(codes, adapter_range):
    out = code_members("export const ResultCode = Object.freeze(/** @type {const} */ ({",
                       "{name}: {code},", "}));", codes)
    out += ["",
            "/** The failure range: every code in it is a failure, those without a name the adapter's. */",
            f"const FAILURE_MIN = {adapter_range['first']};",
            f"const FAILURE_MAX = {adapter_range['last']};",
            "",
            "/** @type {ReadonlyMap<number, string>} */",
            "const CODE_TEXTS = new Map(["]
    out += [f"  [ResultCode.{c['name']}, {js_string(c['text'])}]," for c in codes]
    out += ["]);",
            "",
            "/** The text of a failure code without a name. */",
            f"const ADAPTER_CODE_TEXT = {js_string(adapter_range['text'])};"]
    return out


def make_ts(codes, adapter_range):
    return code_members("export declare const ResultCode: {", "readonly {name}: {code};", "};", codes)


def make_markdown(codes, adapter_range):
    out = ["| Code | Name in the page client | Meaning |", "|---|---|---|"]
    for c in codes:
        out.append(f"| {c['code']} | `{c['name']}` | {c['meaning']} |")
    out.append(f"| {adapter_range['first']}–{adapter_range['last']} | | {adapter_range['meaning']} |")
    return out


# Generated blocks: (file, first marker line, last marker line, maker).
def blocks():
    return [
        ("clients/js/tolvarine.js", f"// BEGIN result codes: {SOURCE_NOTE}.",
         "// END result codes", make_js),
        ("clients/js/tolvarine.d.ts", f"// BEGIN result codes: {SOURCE_NOTE}.",
         "// END result codes", make_ts),
        ("docs/protocol.md", f"<!-- BEGIN result codes: {SOURCE_NOTE}. -->",
         "<!-- END result codes -->", make_markdown),
    ]


# Places that quote a fact: (file, pattern, fact). The pattern's one group is
# the quote; every pattern must match at least once.
V = f"({VERSION_FORM})"
QUOTES = [
    ("README.md", rf"`ServerVersion` is `{V}`", "version"),
    ("README.md", rf"the service's own version is {V}\.", "version"),
    ("docs/protocol.md", rf"the service's version, `{V}`", "version"),
    ("docs/protocol.md", rf"# ServerVersion = {V}\n", "version"),
    ("docs/man/tolvarine.1", rf'^\.TH .* "tolvarine {V}"', "version"),
    ("docs/man/tolvarine.1", rf"^\.B tolvarine {V}$", "version"),
    ("docs/man/tolvarine-trust.1", rf'^\.TH .* "tolvarine {V}"', "version"),
    ("docs/man/tolvarine-adapter-check.1", rf'^\.TH .* "tolvarine {V}"', "version"),
    ("docs/man/tolvarine.ini.5", rf'^\.TH .* "tolvarine {V}"', "version"),
    # The page client's package: its manifest and the lock file's two copies.
    ("clients/js/package.json", r'^  "name": "tolvarine-client",\n  "version": "([0-9.]+)",$', "package"),
    ("clients/js/package-lock.json", r'^  "name": "tolvarine-client",\n  "version": "([0-9.]+)",$', "package"),
    ("clients/js/package-lock.json", r'^      "name": "tolvarine-client",\n      "version": "([0-9.]+)",$', "package"),
    # The adapter contract is installed on its own, so it spells the range out.
    ("session/TolvarineAdapter.h", r"^#define TOLVARINE_ADAPTER_ERROR_MIN ([0-9]+)$", "first"),
    ("session/TolvarineAdapter.h", r"^#define TOLVARINE_ADAPTER_ERROR_MAX ([0-9]+)$", "last"),
]


def replace_block(text, rel, first, last, lines):
    """Returns text with the lines between the markers first and last
    replaced by lines."""
    begin = text.find(first + "\n")
    end = text.find("\n" + last + "\n", begin if begin >= 0 else 0)
    if begin < 0 or end < 0 or text.count(first + "\n") != 1:
        raise FactError(f"{rel}: no single pair of lines {first!r} ... {last!r}")
    start = begin + len(first) + 1
    return text[:start] + "\n".join(lines) + text[end:]


def replace_quotes(text, rel, facts):
    for path, pattern, fact in QUOTES:
        if path != rel:
            continue
        found = False
        def put(match):
            nonlocal found
            found = True
            whole = match.group(0)
            i, j = match.start(1) - match.start(0), match.end(1) - match.start(0)
            return whole[:i] + str(facts[fact]) + whole[j:]
        text = re.sub(pattern, put, text, flags=re.M)
        if not found:
            raise FactError(f"{rel}: no text matching {pattern!r} (where the {fact} is quoted)")
    return text


def expected_copies():
    """Returns {file: (current text, text it should have)}."""
    version = read_version()
    codes, adapter_range = read_codes()
    facts = {"version": version, "package": package_version(version),
             "first": adapter_range["first"], "last": adapter_range["last"]}
    files = sorted({b[0] for b in blocks()} | {q[0] for q in QUOTES})
    copies = {}
    for rel in files:
        current = read_text(rel)
        text = current
        for path, first, last, maker in blocks():
            if path == rel:
                text = replace_block(text, rel, first, last, maker(codes, adapter_range))
        text = replace_quotes(text, rel, facts)
        copies[rel] = (current, text)
    return copies


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return False
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return True


def main(argv):
    global ROOT
    if len(argv) >= 3 and argv[1] == "--root":
        ROOT = argv[2]
        argv = argv[:1] + argv[3:]
    if len(argv) == 3 and argv[1] == "header":
        codes, adapter_range = read_codes()
        write_if_changed(argv[2], make_header(codes, adapter_range))
        return 0
    if len(argv) == 2 and argv[1] == "version":
        print(read_version())
        return 0
    if len(argv) == 2 and argv[1] in ("check", "write"):
        drifted = []
        for rel, (current, text) in expected_copies().items():
            if current == text:
                continue
            if argv[1] == "write":
                write_if_changed(os.path.join(ROOT, rel), text)
                print(f"wrote {rel}")
            else:
                drifted.append(rel)
        for rel in drifted:
            print(f"{rel}: differs from VERSION or {TABLE}", file=sys.stderr)
        if drifted:
            print("run: python3 tools/project-facts.py write, and commit the copies", file=sys.stderr)
            return 1
        return 0
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (FactError, OSError) as e:
        print(f"project-facts.py: {e}", file=sys.stderr)
        sys.exit(1)
