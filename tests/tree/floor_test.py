"""The floor checks refuse what an image cannot keep on the oldest Windows of
its machine, and pass the images that ship, and the docs are held to the
floor too: each case a copy or a fixture that differs from a passing image
or page in one way, and the line that must name it.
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
docs_check = os.path.join(here, "..", "library", "docs_check.py")
docs = os.path.join(here, "..", "..", "docs")
readme = os.path.join(here, "..", "..", "README.md")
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


def page(name, text, old, new):
    """A copy of a page with one statement changed."""
    assert old in text, old
    path = os.path.join(work, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))
    return path


deploying = os.path.join(docs, "deploying.md")
with open(deploying, encoding="utf-8") as f:
    deploying_text = f.read()
with open(readme, encoding="utf-8") as f:
    readme_text = f.read()
case("the pages state each tree's floor", [docs_check, "floors", deploying, readme, table], 0, "every tree's")
case("a tree's row naming another Windows is refused",
     [docs_check, "floors", page("deploying.md", deploying_text, "| Windows 10 |", "| Windows 8 |"), readme, table],
     1, "says arm64-static-clang-cl runs on Windows 8; the build holds it to Windows 10")
case("the front page naming another floor is refused",
     [docs_check, "floors", deploying, page("README.md", readme_text, "(x86, x64)", "(x86)"), table], 1,
     "does not say 'Windows 7 SP1 and later (x64, x86)'")
shutil.rmtree(work)
print(f"floor checks: {11 - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
