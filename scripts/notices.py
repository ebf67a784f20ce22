#!/usr/bin/python3
"""The third-party code in a build, found from its link maps and the DLLs
shipped beside it, each input traced to the Debian package that installed
it; and the notices that must travel with it, with each package's licence
terms as that package states them (/usr/share/doc/PACKAGE/copyright).

    notices.py build --label LABEL --out DIR [--own DIR]... [--map MAP]... [--shipped DLL]...
        writes DIR/THIRD-PARTY-NOTICES.txt and DIR/third-party.json
    notices.py merge --out FILE JSON...
        the notices of several builds in one file (the release archive's)

A GNU ld map names every archive member and object it took; an lld-link map
names the libraries it imported through, which must be among the --own
folders. An input that is neither ours nor from a package stops the build.
"""
import argparse
import functools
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
HEADER = """Third-party notices: {label}

The files of this build contain or are shipped with the third-party
components below. Each is named with the Debian package it was built from,
that package's version, the files of this build it is part of, and the
licence terms as that package states them.
"""


@functools.lru_cache(maxsize=None)
def package_of(path):
    out = subprocess.run(["dpkg", "-S", os.path.realpath(path)], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return out.stdout.split(":")[0].strip()


def version_of(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                          check=True, capture_output=True, text=True).stdout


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


def component_for(path):
    base = os.path.basename(path)
    for pattern, name, licence in KINDS:
        if re.search(pattern, base):
            return name, licence


def build(args):
    own = [os.path.realpath(o) for o in args.own]
    found = {}  # (component, package) -> entry

    def add(path, image, role):
        if any(path.startswith(o + os.sep) for o in own):
            return
        package = package_of(path)
        if package is None:
            sys.exit(f"notices: {path} is neither ours nor from a Debian package")
        name, licence = component_for(path)
        entry = found.setdefault((name, package), {
            "name": name, "package": package, "version": version_of(package),
            "license": licence, "copyright": f"/usr/share/doc/{package}/copyright",
            "linkedInto": [], "shippedAs": []})
        if image not in entry[role]:
            entry[role].append(image)

    for m in args.map:
        image = os.path.basename(m)[:-len(".map")]
        for name in sorted(map_inputs(m)):
            add(resolve(name, own), image, "linkedInto")
    for dll in args.shipped:
        add(os.path.realpath(dll), os.path.basename(dll), "shippedAs")

    components = sorted(found.values(), key=lambda c: (c["name"], c["package"]))
    for c in components:
        c["linkedInto"].sort()
        c["shippedAs"].sort()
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
            parts += [f"shipped as {', '.join(c['shippedAs'])}"] if c["shippedAs"] else []
            f.write(f"- {c['name']}: Debian package {c['package']} {c['version']}, "
                    f"{c['license']}; {'; '.join(parts)}\n")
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
    b.add_argument("--shipped", action="append", default=[])
    m = sub.add_parser("merge")
    m.add_argument("--out", required=True)
    m.add_argument("json", nargs="+")
    args = parser.parse_args()
    build(args) if args.command == "build" else merge(args)


if __name__ == "__main__":
    main()
