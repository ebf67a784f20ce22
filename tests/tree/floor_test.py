"""The floor checks refuse what an image cannot keep on the oldest Windows of
its machine, and pass the images that ship: each case a copy or a fixture
that differs from a passing image in one way, and the line that must name it.
    floor_test.py TABLE MACHINE FIXTURE_DLL SHIPPED_DLL TOOL_EXE UNMANIFESTED_EXE
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pefile

here = os.path.dirname(os.path.abspath(__file__))
floor_check = os.path.join(here, "..", "..", "cmake", "floor_check.py")
pe_check = os.path.join(here, "pe_check.py")
table, machine, fixture, shipped, tool, unmanifested = sys.argv[1:7]
work = tempfile.mkdtemp()
failed = 0


def run(args):
    r = subprocess.run([sys.executable] + args, capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def case(name, args, code, line):
    global failed
    got, out = run(args)
    ok = got == code and line in out
    failed += not ok
    print(f"{'ok' if ok else 'FAILED'}: {name}" + ("" if ok else f" (exit {got}, wanted {code} and {line!r}):\n{out}"))


def copy(path, name, change=None):
    """A copy of the image in a folder of its own, its header changed."""
    folder = os.path.join(work, name)
    os.makedirs(folder)
    dest = os.path.join(folder, os.path.basename(path))
    if change is None:
        shutil.copy(path, dest)
    else:
        pe = pefile.PE(path)
        change(pe.OPTIONAL_HEADER)
        pe.write(dest)
    return dest


def older_os(o):
    o.MajorOperatingSystemVersion, o.MinorOperatingSystemVersion = 6, 0


def older_subsystem(o):
    o.MajorSubsystemVersion, o.MinorSubsystemVersion = 5, 2


with open(table) as f:
    full = json.load(f)
unlisted = dict(full, imports={dll: {n: v for n, v in functions.items() if n != "CreateFileMappingA"}
                               for dll, functions in full["imports"].items()})
unlisted_table = os.path.join(work, "unlisted.json")
with open(unlisted_table, "w") as f:
    json.dump(unlisted, f)

case("a shipped DLL passes", [floor_check, table, machine, shipped], 0, "")
case("the tool passes, its manifest included", [pe_check, "--floor", table, os.path.dirname(copy(tool, "tool"))],
     0, "asInvoker")
case("an import of Windows 8 is refused", [floor_check, table, machine, fixture], 1,
     "imports kernel32.dll!SetDefaultDllDirectories, which Windows 8 brought, past this image's floor")
case("an OS version below the floor is refused", [floor_check, table, machine, copy(shipped, "os", older_os)], 1,
     "its header's OS version is 6.0, not " + full["floors"][machine]["version"])
case("a subsystem version below the floor is refused",
     [floor_check, table, machine, copy(shipped, "subsystem", older_subsystem)], 1,
     "its header's subsystem version is 5.2, not")
case("an import the table does not list is refused", [floor_check, unlisted_table, machine, shipped], 1,
     "imports kernel32.dll!CreateFileMappingA, which the table does not list")
case("a program without a manifest is refused",
     [pe_check, "--floor", table, os.path.dirname(copy(unmanifested, "unmanifested"))], 1,
     "a manifest, asInvoker, supportedOS Windows 7")
case("the release's image check holds to the floor too",
     [pe_check, "--floor", table, os.path.dirname(copy(fixture, "fixture"))], 1, "SetDefaultDllDirectories")
shutil.rmtree(work)
print(f"floor checks: {8 - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
