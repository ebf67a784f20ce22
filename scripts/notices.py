#!/usr/bin/python3
"""The third-party code in a build, found from its link maps, the headers
its compiler read and the DLLs shipped beside it, each input traced to the
Debian package that installed it and checked against that package's own
record of its checksum; and the notices that must travel with it, with each
package's licence terms as that package states them
(/usr/share/doc/PACKAGE/copyright), and what we changed in a file we ship.

    notices.py build --label LABEL --out DIR [--own DIR]... [--map MAP]...
                     [--objects IMAGE=DIR]... [--shipped DLL]... [--needed LIST]
        writes DIR/THIRD-PARTY-NOTICES.txt and DIR/third-party.json
    notices.py merge --out FILE JSON...
        the notices of several builds in one file (the release archive's)
    notices.py verify FILE [--as PATH]
        FILE against the checksum its package records (for PATH, if given)

A GNU ld map names every archive member and object it took; an lld-link map
names the libraries it imported through, which must be among the --own
folders. The compiler's dependency files (*.d below each image's object
folder) name every header an object read. --needed is the list of run-time
DLLs the library imports (cmake/runtime_dlls.py): a --shipped DLL not on it
is not shipped. An input that is neither ours, nor the system compiler's
own, nor from a package stops the build, as does one whose contents are not
those its package installed.
"""
import argparse
import functools
import glob
import hashlib
import json
import os
import re
import subprocess
import sys

# What each kind of input is a part of, with the licence its authors declare.
GCC = "GPL-3.0-or-later WITH GCC-exception-3.1"
KINDS = [
    (r"^(libgcc|libgcc_eh|libgcc_s.*|crtbegin|crtend)\.", "GCC run-time library (libgcc)", GCC),
    (r"^(libstdc\+\+|libsupc\+\+)", "GNU C++ library (libstdc++)", GCC),
    (r"^libssp", "GCC stack protector library (libssp)", GCC),
    (r"^(libwinpthread|libpthread)", "winpthreads", "MIT AND BSD-3-Clause"),
    (r"", "MinGW-w64 run-time", "ZPL-2.1 AND LicenseRef-public-domain"),
]
# Headers, by where they are installed; the first that matches.
HEADER_KINDS = [
    (r"/nlohmann/", "nlohmann/json", "MIT"),
    (r"/include/c\+\+/", "GNU C++ library (libstdc++)", GCC),
    (r"^/usr/lib/gcc/", "GCC run-time library (libgcc)", GCC),
    (r"/(pthread|pthread_[a-z_]+|sched|semaphore)\.h$", "winpthreads", "MIT AND BSD-3-Clause"),
    (r"", "MinGW-w64 run-time", "ZPL-2.1 AND LicenseRef-public-domain"),
]
# What we change in a file of a package before shipping it.
CHANGES = {
    "no-seh": "the IMAGE_DLLCHARACTERISTICS_NO_SEH flag set in its optional header "
              "(GCC registers no SEH handler on x86), its OS and subsystem versions set to the "
              "tree's oldest Windows, and the header checksum recomputed",
}
HEADER = """Third-party notices: {label}

The files of this build contain or are shipped with the third-party
components below. Each is named with the Debian package it was built from,
that package's version, the files of this build it is part of, and the
licence terms as that package states them.
"""


_packages = {}


def packages_of(paths):
    """PATH -> the Debian package that installed it (None for none), asked
    of dpkg a few hundred paths at a time: one query per header is slow."""
    todo = sorted({os.path.realpath(p) for p in paths} - set(_packages))
    for i in range(0, len(todo), 400):
        chunk = todo[i:i + 400]
        out = subprocess.run(["dpkg", "-S", *chunk], capture_output=True, text=True).stdout
        for path in chunk:
            _packages[path] = None
        for line in out.splitlines():
            package, sep, path = line.partition(": ")
            if sep and path in _packages and "," not in package and not line.startswith("diversion"):
                _packages[path] = package.strip()
    return {p: _packages[os.path.realpath(p)] for p in paths}


def package_of(path):
    return packages_of([path])[path]


def version_of(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                          check=True, capture_output=True, text=True).stdout


def source_of(package):
    """The Debian source package and version a binary package was built from
    (what apt-get source fetches)."""
    return subprocess.run(["dpkg-query", "-W", "-f=${source:Package} ${source:Version}", package],
                          check=True, capture_output=True, text=True).stdout


@functools.lru_cache(maxsize=None)
def recorded_md5s(package):
    """PATH -> MD5 as dpkg recorded them when it installed the package."""
    sums = {}
    for f in glob.glob(f"/var/lib/dpkg/info/{package}.md5sums") + glob.glob(f"/var/lib/dpkg/info/{package}:*.md5sums"):
        for line in open(f, encoding="utf-8", errors="replace"):
            md5, _, rel = line.rstrip("\n").partition("  ")
            sums["/" + rel] = md5
    return sums


def md5_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


@functools.lru_cache(maxsize=None)
def verified(path, as_path=None):
    """The package of PATH, once its contents are seen to be those the
    package installed; the build stops otherwise, naming the file."""
    real = as_path or os.path.realpath(path)
    package = package_of(real)
    if package is None:
        sys.exit(f"notices: {real} is neither ours nor from a Debian package")
    recorded = recorded_md5s(package).get(real)
    if recorded is None:
        sys.exit(f"notices: {real} has no checksum recorded by its package {package}")
    if md5_of(path) != recorded:
        sys.exit(f"notices: {path} is not the file its package {package} installed "
                 f"(MD5 {md5_of(path)}, the package recorded {recorded}): it was altered on disk")
    return package


def depfile_headers(path):
    """The headers a GCC dependency file names."""
    text = open(path, encoding="utf-8", errors="replace").read().replace("\\\n", " ")
    _, _, deps = text.partition(": ")
    return {d for d in deps.split() if d.endswith((".h", ".hpp", ".hxx", ".inl", ".tcc")) or "/include/c++/" in d}


def map_inputs(path):
    """The files a link took code from: archives (with a member) and objects."""
    inputs = set()
    text = open(path, encoding="utf-8", errors="replace").read()
    if "Archive member included" in text or "\nLOAD " in text:  # GNU ld
        inputs.update(m.group(1) for m in re.finditer(r"^(\S+\.a)\([^)]*\)\s*$", text, re.M))
        inputs.update(m.group(1) for m in re.finditer(r"^LOAD (\S+\.o)$", text, re.M))
        inputs = {i for i in inputs if not i.startswith("CMakeFiles/")}
    else:  # lld-link: "lib:member" in the last column of the publics
        inputs.update(m.group(1) + ".lib" for m in re.finditer(r"\s(\w+):\S+\.(?:dll|obj)$", text, re.M))
    return inputs


def resolve(name, own):
    if os.path.isabs(name):
        return os.path.realpath(name)
    for folder in own:
        for root, _, files in os.walk(folder):
            if os.path.basename(name) in files:
                return os.path.realpath(os.path.join(root, os.path.basename(name)))
    sys.exit(f"notices: cannot tell where the linked input {name} came from")


def component_for(path, header=False):
    for pattern, name, licence in HEADER_KINDS if header else KINDS:
        if re.search(pattern, path if header else os.path.basename(path)):
            return name, licence


def build(args):
    own = [os.path.realpath(o) for o in args.own]
    found = {}  # (component, package) -> entry
    needed = None
    if args.needed:
        listed = re.search(r'set\(_spybridge_runtime_dlls "([^"]*)"\)', open(args.needed).read())
        needed = {n.lower() for n in listed.group(1).split(";") if n} if listed else set()

    def add(path, image, role, header=False):
        if any(path.startswith(o + os.sep) for o in own):
            return None
        package = verified(path)
        name, licence = component_for(path, header)
        entry = found.setdefault((name, package), {
            "name": name, "package": package, "version": version_of(package),
            "source": source_of(package), "license": licence,
            "copyright": f"/usr/share/doc/{package}/copyright",
            "linkedInto": [], "compiledInto": [], "shippedAs": [], "modified": {}})
        if image not in entry[role]:
            entry[role].append(image)
        return entry

    for m in args.map:
        image = os.path.basename(m)[:-len(".map")]
        for name in sorted(map_inputs(m)):
            add(resolve(name, own), image, "linkedInto")
    for given in args.objects:
        image, folder = given.split("=", 1)
        headers = set()
        for d in sorted(glob.glob(os.path.join(folder, "**", "*.d"), recursive=True)):
            headers |= {os.path.realpath(h) for h in depfile_headers(d)}
        headers = sorted(h for h in headers
                         if not any(h.startswith(o + os.sep) for o in own + [os.path.realpath(args.source)]))
        packages_of(headers)
        for path in headers:
            add(path, image, "compiledInto", header=True)
    for dll in args.shipped:
        name = os.path.basename(dll)
        if needed is not None and name.lower() not in needed:
            continue
        entry = add(os.path.realpath(dll), name, "shippedAs")
        copy = os.path.join(args.bin, name) if args.bin else None
        if entry is not None and copy and os.path.exists(copy) and md5_of(copy) != md5_of(dll):
            entry["modified"][name] = {"from": os.path.realpath(dll), "change": CHANGES["no-seh"]}

    components = sorted(found.values(), key=lambda c: (c["name"], c["package"]))
    for c in components:
        for role in ("linkedInto", "compiledInto", "shippedAs"):
            c[role].sort()
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "third-party.json"), "w") as f:
        json.dump({"build": args.label, "components": components}, f, indent=2, sort_keys=True)
        f.write("\n")
    with open(os.path.join(args.out, "THIRD-PARTY-NOTICES.txt"), "w") as f:
        f.write(HEADER.format(label=args.label))
        write_builds(f, [{"build": args.label, "components": components}])


def write_builds(f, builds):
    texts = {}
    for b in builds:
        f.write(f"\n== {b['build']}\n")
        if not b["components"]:
            f.write("No third-party code is linked into this build's files or shipped beside them.\n")
        for c in b["components"]:
            parts = [f"linked into {', '.join(c['linkedInto'])}"] if c["linkedInto"] else []
            parts += [f"compiled into {', '.join(c['compiledInto'])}"] if c.get("compiledInto") else []
            parts += [f"shipped as {', '.join(c['shippedAs'])}"] if c["shippedAs"] else []
            f.write(f"- {c['name']}: Debian package {c['package']} {c['version']}, "
                    f"{c['license']}; {'; '.join(parts)}\n")
            for name, m in sorted(c.get("modified", {}).items()):
                f.write(f"  {name} is modified from {m['from']} of that package: {m['change']}. "
                        f"Its corresponding source is the Debian source package {c['source']} "
                        f"(apt-get source {c['source'].split()[0]}={c['source'].split()[1]}).\n")
            texts.setdefault(c["package"], (c["version"], c["copyright"]))
    # Packages built from one source carry one text: it is written once.
    by_text = {}
    for package, (version, path) in sorted(texts.items()):
        text = open(path, encoding="utf-8", errors="replace").read()
        by_text.setdefault(text, []).append(f"{package} {version}")
    for text, packages in by_text.items():
        f.write(f"\n\n==== Licence terms of {', '.join(packages)}\n\n")
        f.write(text)


def merge(args):
    builds = [json.load(open(p)) for p in args.json]
    with open(args.out, "w") as f:
        f.write(HEADER.format(label="every build of this archive"))
        write_builds(f, builds)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build")
    b.add_argument("--label", required=True)
    b.add_argument("--out", required=True)
    b.add_argument("--own", action="append", default=[])
    b.add_argument("--map", action="append", default=[])
    b.add_argument("--objects", action="append", default=[])
    b.add_argument("--shipped", action="append", default=[])
    b.add_argument("--needed")
    b.add_argument("--bin", help="the build's bin folder, where the shipped copies are")
    b.add_argument("--source", default="/nonexistent", help="the project's sources, which are ours")
    m = sub.add_parser("merge")
    m.add_argument("--out", required=True)
    m.add_argument("json", nargs="+")
    v = sub.add_parser("verify")
    v.add_argument("file")
    v.add_argument("--as", dest="as_path")
    args = parser.parse_args()
    if args.command == "verify":
        print(f"notices: {args.file}: as installed by {verified(args.file, args.as_path)}")
    else:
        build(args) if args.command == "build" else merge(args)


if __name__ == "__main__":
    main()
