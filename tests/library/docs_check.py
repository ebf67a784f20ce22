#!/usr/bin/env python3
"""Checks what the docs and the programs both state against each other.

usage: docs_check.py exit-codes INSPECT_MD HELP_TEXT
       docs_check.py suites TESTING_MD LISTING...
       docs_check.py imports DEPLOYING_MD TREE BIN_DIR
       docs_check.py floors DEPLOYING_MD README_MD FLOOR_TABLE
       docs_check.py snippets CONSUMING_MD
       docs_check.py scripts BUILDING_MD SCRIPTS_DIR
       docs_check.py presets BUILDING_MD

exit-codes: the exit codes and their meanings in docs/inspect.md's table are
those of spybridge-inspect --help (HELP_TEXT, a file), word for word once
Markdown's code marks are taken away and lines rejoined.
suites: the test suites docs/testing.md's table names (`Suite.*`, in rows
whose file is a .cpp) are exactly those the GoogleTest programs list (each LISTING, a file of their
--gtest_list_tests output).
imports: what docs/deploying.md's table says TREE's spybridge.dll imports
and ships beside it is what BIN_DIR (the installed tree's bin/) holds: the
DLLs spybridge.dll imports, and the other DLLs there.
floors: docs/deploying.md's table headed | tree | oldest Windows | has a row
for every tree of the builds table (scripts/builds), each naming the floor
FLOOR_TABLE (cmake/windows-floor.json) gives its machine, and README.md
names each machine's floor beside it.
snippets: docs/consuming.md's C# blocks compile with Mono's mcs, for x86
(exit 77 where no mcs is installed), and its Python blocks with Python's own
compiler; at least one of each.
scripts: docs/building.md's table headed | script | what it is for | names
every entry of SCRIPTS_DIR (scripts/), its files and its folders (as
`scripts/release-steps/`), and nothing that is not there.
presets: every file of the checkout, but the tests and the Markdown, that
names a preset or a tree of the builds table is named in docs/building.md's
section "Adding a preset", so that the page lists every place a new preset
touches.
"""
import os
import re
import sys


def words(text):
    return " ".join(text.replace("`", "").split())


def table_codes(doc):
    """code -> meaning, from the rows of the table headed | code | meaning |."""
    codes, inside = {}, False
    for line in open(doc, encoding="utf-8"):
        if line.startswith("| code | meaning |"):
            inside = True
        elif inside and re.match(r"\| \d+ \|", line):
            code, meaning = line.strip().strip("|").split("|", 1)
            codes[int(code)] = words(meaning)
        elif inside and not line.startswith("|"):
            break
    return codes


def help_codes(text):
    """code -> meaning, from the lines after "exit codes" in the help: each
    entry starts "  N  " and goes on in lines indented further."""
    codes, code = {}, None
    lines = text.replace("\r", "").split("\n")
    start = next((i for i, l in enumerate(lines) if l.startswith("exit codes")), len(lines))
    for line in lines[start + 1:]:
        m = re.match(r"  (\d+)  (.*)", line)
        if m:
            code = int(m.group(1))
            codes[code] = m.group(2)
        elif code is not None and line.startswith("     "):
            codes[code] += " " + line.strip()
        else:
            break
    return {c: words(m) for c, m in codes.items()}


def doc_suites(doc):
    names = set()
    for line in open(doc, encoding="utf-8"):
        if line.startswith("| `") and ".cpp`" in line.split("|")[2]:
            first = line.split("|")[1]
            names.update(re.findall(r"`([A-Za-z0-9_/]+)\.\*`", first))
    return names


def listed_suites(listing):
    return {line.split()[0].rstrip(".") for line in open(listing, encoding="utf-8", errors="replace")
            if line.strip() and not line[0].isspace() and line.rstrip().split()[0].endswith(".")}


def doc_imports(doc, tree):
    """(imports, beside) of TREE's row in the table headed | tree | ... imports |,
    each a set of the backticked names in its cell; None if no row names it."""
    inside = False
    for line in open(doc, encoding="utf-8"):
        if line.startswith("| tree |") and "imports" in line:
            inside = True
        elif inside and line.startswith("| `"):
            cells = line.strip().strip("|").split("|")
            if tree in re.findall(r"`([^`]+)`", cells[0]):
                return tuple({n.lower() for n in re.findall(r"`([^`]+)`", c)} for c in cells[1:3])
        elif inside and not line.startswith("|"):
            break
    return None


def tree_imports(bin_dir):
    import pefile  # only this check reads a PE file
    pe = pefile.PE(os.path.join(bin_dir, "spybridge.dll"), fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    imports = {e.dll.decode("ascii").lower() for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    beside = {f.lower() for f in os.listdir(bin_dir) if f.lower().endswith(".dll") and f.lower() != "spybridge.dll"}
    return imports, beside


def doc_floors(doc):
    """tree -> its oldest Windows, from the table headed | tree | oldest Windows |."""
    floors, inside = {}, False
    for line in open(doc, encoding="utf-8"):
        if line.startswith("| tree | oldest Windows |"):
            inside = True
        elif inside and line.startswith("| `"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            for tree in re.findall(r"`([^`]+)`", cells[0]):
                floors[tree] = cells[1]
        elif inside and not line.startswith("|"):
            break
    return floors


def floor_faults(deploying, readme, table_path):
    import json
    import subprocess
    builds = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "builds")
    rows = subprocess.run([sys.executable, builds, "tree", "machine"], check=True, capture_output=True,
                          text=True).stdout.split("\n")
    with open(table_path) as f:
        table = json.load(f)
    want = {tree: table["floors"][machine]["name"] for tree, machine in (r.split() for r in rows if r)}
    said = doc_floors(deploying)
    faults = [f"{deploying} says {tree} runs on {said.get(tree, 'nothing')}; the build holds it to {name}"
              for tree, name in sorted(want.items()) if said.get(tree) != name]
    faults += [f"{deploying} names {tree}, which no build makes" for tree in sorted(set(said) - set(want))]
    # README.md: "NAME and later (MACHINE, MACHINE)" for each floor.
    text = words(open(readme, encoding="utf-8").read())
    for name in sorted({f["name"] for f in table["floors"].values()}):
        machines = {m for m, f in table["floors"].items() if f["name"] == name}
        m = re.search(re.escape(name) + r" and later \(([^)]*)\)", text)
        named = {w.strip().lower() for w in m.group(1).split(",")} if m else set()
        if named != machines:
            faults.append(f"{readme} does not say '{name} and later ({', '.join(sorted(machines))})'")
    return faults


def fenced(doc, language):
    """The text of each block fenced as LANGUAGE."""
    blocks, block = [], None
    for line in open(doc, encoding="utf-8"):
        if block is None and line.strip() == "```" + language:
            block = []
        elif block is not None and line.strip() == "```":
            blocks.append("".join(block))
            block = None
        elif block is not None:
            block.append(line)
    return blocks


def snippet_faults(doc):
    import shutil
    import subprocess
    import tempfile
    csharp, python = fenced(doc, "csharp"), fenced(doc, "python")
    faults = [f"{doc} has no {what} block" for what, blocks in (("csharp", csharp), ("python", python)) if not blocks]
    # The two defaults that are wrong for spybridge, spelled out: .NET's
    # StdCall on x86, ctypes' int result.
    for i, text in enumerate(csharp):
        for attribute in re.findall(r"\[DllImport\([^]]*\]", text):
            if "CallingConvention = CallingConvention.Cdecl" not in attribute:
                faults.append(f"{doc} csharp block {i + 1}: {attribute} does not say CallingConvention.Cdecl")
    for i, text in enumerate(python):
        if "WinDLL(" in text or ("CDLL(" in text and not all(
                f"{name}.restype = " in text for name in ("tolkvaGetSharedMem", "tolkvaGetSpyWindow"))):
            faults.append(f"{doc} python block {i + 1}: not CDLL with both result types set")
        try:
            compile(text, f"{doc} python block {i + 1}", "exec")
        except SyntaxError as e:
            faults.append(f"{doc} python block {i + 1}: {e}")
    mcs = shutil.which("mcs")
    if mcs is None:
        return faults, False
    with tempfile.TemporaryDirectory() as work:
        for i, text in enumerate(csharp):
            source = os.path.join(work, f"block{i + 1}.cs")
            with open(source, "w", encoding="utf-8") as f:
                f.write(text)
            r = subprocess.run([mcs, "-nologo", "-platform:x86", "-out:" + os.path.join(work, f"block{i + 1}.exe"),
                                source], capture_output=True, text=True)
            if r.returncode != 0:
                faults.append(f"{doc} csharp block {i + 1} does not compile:\n{r.stdout}{r.stderr}")
    return faults, True


def script_faults(doc, folder):
    named, inside = set(), False
    for line in open(doc, encoding="utf-8"):
        if line.startswith("| script | what it is for |"):
            inside = True
        elif inside and line.startswith("| `"):
            named |= {n.rstrip("/").split("/", 1)[1] for n in re.findall(r"`(scripts/[^`]+)`", line.split("|")[1])}
        elif inside and not line.startswith("|"):
            break
    there = set(os.listdir(folder))
    return ([f"{doc} says nothing of scripts/{n}" for n in sorted(there - named)] +
            [f"{doc} names scripts/{n}, which is not there" for n in sorted(named - there)])


def preset_faults(doc):
    import subprocess
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    builds = os.path.join(root, "scripts", "builds")
    names = set(subprocess.run([sys.executable, builds, "preset", "tree"], check=True, capture_output=True,
                               text=True).stdout.split())
    text = open(doc, encoding="utf-8").read()
    start = text.find("## Adding a preset")
    end = text.find("\n## ", start + 1)
    listed = set(re.findall(r"`([^`]+)`", text[start:end if end > 0 else len(text)])) if start >= 0 else set()
    files = subprocess.run(["git", "-C", root, "ls-files"], check=True, capture_output=True, text=True).stdout.split()
    token = re.compile(r"(?<![\w-])(" + "|".join(map(re.escape, sorted(names, key=len, reverse=True))) + r")(?![\w-])")
    faults = []
    for f in files:
        if f.startswith("tests/") or f.endswith(".md"):
            continue
        try:
            body = open(os.path.join(root, f), encoding="utf-8", errors="replace").read()
        except OSError:
            continue
        found = token.search(body)
        if found and f not in listed:
            faults.append(f"{f} names {found.group(1)}, and {doc}'s section on adding a preset does not name {f}")
    return faults


def verdict(faults, passed):
    """Each fault on a line of its own, or the line saying what holds; the exit code."""
    for fault in faults:
        print("docs: " + fault)
    if not faults:
        print("docs: " + passed)
    return 1 if faults else 0


def main():
    args = sys.argv[1:]
    if len(args) >= 3 and args[0] == "exit-codes":
        doc, program = table_codes(args[1]), help_codes(open(args[2], encoding="utf-8", errors="replace").read())
        bad = sorted(set(doc) | set(program))
        bad = [c for c in bad if doc.get(c) != program.get(c)]
        for c in bad:
            print("docs: exit code %d\n  %s says: %s\n  --help says: %s" % (c, args[1], doc.get(c), program.get(c)))
        if not doc:
            print("docs: %s has no table of exit codes" % args[1])
        if not bad and doc:
            print("docs: %s and --help give the same %d exit codes and meanings" % (args[1], len(doc)))
        return 1 if bad or not doc else 0
    if len(args) >= 3 and args[0] == "suites":
        doc = doc_suites(args[1])
        listed = set().union(*(listed_suites(l) for l in args[2:]))
        for s in sorted(listed - doc):
            print("docs: %s does not name the suite %s" % (args[1], s))
        for s in sorted(doc - listed):
            print("docs: %s names %s, which no test program has" % (args[1], s))
        if doc == listed:
            print("docs: %s names the %d suites of the test programs, and no other" % (args[1], len(doc)))
        return 0 if doc == listed else 1
    if len(args) == 4 and args[0] == "imports":
        doc, tree = doc_imports(args[1], args[2]), tree_imports(args[3])
        if doc is None:
            print("docs: %s's table of imports has no row for %s" % (args[1], args[2]))
            return 1
        for what, said, found in zip(("imports", "has beside it"), doc, tree):
            if said != found:
                print("docs: %s says %s's spybridge.dll %s %s; it %s %s" % (
                    args[1], args[2], what, sorted(said) or "nothing", what, sorted(found) or "nothing"))
        if doc == tree:
            print("docs: %s's imports and the DLLs beside it are those %s gives" % (args[2], args[1]))
        return 0 if doc == tree else 1
    if len(args) == 4 and args[0] == "floors":
        return verdict(floor_faults(*args[1:]), "every tree's oldest Windows is the one the build holds it to")
    if len(args) == 3 and args[0] == "scripts":
        return verdict(script_faults(args[1], args[2]),
                       f"{args[1]} says what each of the {len(os.listdir(args[2]))} entries of scripts/ is for")
    if len(args) == 2 and args[0] == "presets":
        return verdict(preset_faults(args[1]), f"{args[1]} names every file that names a preset or a tree")
    if len(args) == 2 and args[0] == "snippets":
        faults, compiled = snippet_faults(args[1])
        for fault in faults:
            print("docs: " + fault)
        if not compiled:
            print(f"docs: no mcs here, so {args[1]}'s C# is not compiled")
        if faults:
            return 1
        if not compiled:
            return 77
        print(f"docs: {args[1]}'s C# and Python compile")
        return 0
    sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
    return 2


if __name__ == "__main__":
    sys.exit(main())
