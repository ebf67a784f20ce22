"""Holds a shipped image to the oldest Windows its machine supports
(cmake/windows-floor.json): its PE header states that version as both its
OS and its subsystem version, and every function it imports is one that
Windows version has, by the table. A function newer than the floor is
refused: the loader would refuse the whole image there, before any of its
code runs. Such a function is looked up at run time (GetProcAddress) with a
fallback instead, and then is no import. An import the table does not list
is refused too, until its reference page's oldest Windows is added.
    floor_check.py TABLE MACHINE IMAGE...
"""
import json
import os
import sys

import pefile


def version(text):
    major, minor = text.split(".")
    return int(major), int(minor)


def faults(table, machine, path):
    """What in the image claims or needs more than the machine's floor."""
    floor = table["floors"][machine]
    want = version(floor["version"])
    name = floor["name"]
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    o = pe.OPTIONAL_HEADER
    found = []
    for what, got in (("OS", (o.MajorOperatingSystemVersion, o.MinorOperatingSystemVersion)),
                      ("subsystem", (o.MajorSubsystemVersion, o.MinorSubsystemVersion))):
        if got != want:
            found.append(f"its header's {what} version is {got[0]}.{got[1]}, not {floor['version']} ({name})")
    beside = {dll.lower() for dll in table["beside"]}
    known = {dll.lower(): functions for dll, functions in table["imports"].items()}
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        dll = entry.dll.decode("ascii", "replace").lower()
        if dll in beside:
            continue
        for imp in entry.imports:
            if imp.name is None:
                found.append(f"imports {dll} ordinal {imp.ordinal}: only names are checked against the table")
                continue
            function = imp.name.decode("ascii", "replace")
            since = known.get(dll, {}).get(function)
            if since is None:
                found.append(f"imports {dll}!{function}, which the table does not list: add it with the oldest "
                             "Windows its reference page gives")
            elif version(since) > want:
                found.append(f"imports {dll}!{function}, which {table['windows'].get(since, since)} brought, "
                             f"past this image's floor ({name}): look it up at run time with a fallback")
    return found


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[0]) as f:
        table = json.load(f)
    bad = 0
    for path in argv[2:]:
        for fault in faults(table, argv[1], path):
            print(f"floor_check: {os.path.basename(path)} {fault}")
            bad = 1
    return bad


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
