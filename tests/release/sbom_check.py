"""The notices and the bill of materials against the unpacked archive and the
builds, every figure recomputed rather than read back:
- every file of the archive, and no other, is in the spybridge package with
  its SHA-1 and SHA-256 as the files have them, and the package
  verification code is the SPDX 2.3 one (SHA-1 over the sorted SHA-1s);
- every package whose code a link took (read from the builds' link maps) or
  whose headers a compiler read (its dependency files) is named in the
  tree's notices with licence terms, and in the SPDX document as a
  component of the image it went into (STATIC_LINK from the maps, CONTAINS
  from the headers), and no other such relationship is there;
- each component declares the licence its authors give it (the table below);
- every third-party DLL of a tree is one its images import, is named in its
  notices, and is a component's file; a copy that differs from its
  package's file is recorded as FILE_MODIFIED from that file, whose
  checksums are the package's, and the notices say so with the source
  package;
- the document names the commit, and so does every image of ours;
- the spybridge package's file is the archive (its name and SHA-256, and the
  document's namespace), and each Debian component's version is the one of
  the binary package installed (dpkg-query);
- a shipped run-time DLL is recorded as modified exactly when its bytes
  differ from its package's file.
    sbom_check.py --archive ZIP ARCHIVE_TOP SPDX_JSON TREE=BUILD_DIR...
"""
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import zipfile

import pefile


GCC = "GPL-3.0-or-later WITH GCC-exception-3.1"
# The licence each component's authors give it, whatever the notices say.
LICENCES = {
    "GCC run-time library (libgcc)": GCC,
    "GNU C++ library (libstdc++)": GCC,
    "GCC stack protector library (libssp)": GCC,
    "winpthreads": "MIT AND BSD-3-Clause",
    "MinGW-w64 run-time": "ZPL-2.1 AND LicenseRef-public-domain",
    "nlohmann/json": "MIT",
    "LLVM (clang, lld-link)": "Apache-2.0 WITH LLVM-exception",
}
# The component a Debian package's files belong to, where the name says.
PACKAGES = [(r"^nlohmann-json", "nlohmann/json")]
# And the component a shipped run-time DLL belongs to, by its name.
SHIPPED = [(r"^libgcc_s_", "GCC run-time library (libgcc)"), (r"^libwinpthread", "winpthreads")]

# The component a linked archive or object is part of, by its file's name,
# and a header, by where it is installed: the first that matches. One Debian
# package can hold several (libgcc and libssp come in one).
LINKED = [(r"^(libgcc|libgcc_eh|libgcc_s.*|crtbegin|crtend)\.", "GCC run-time library (libgcc)"),
          (r"^(libstdc\+\+|libsupc\+\+)", "GNU C++ library (libstdc++)"),
          (r"^libssp", "GCC stack protector library (libssp)"),
          (r"^(libwinpthread|libpthread)", "winpthreads"),
          (r"", "MinGW-w64 run-time")]
HEADERS = [(r"/nlohmann/", "nlohmann/json"), (r"/include/c\+\+/", "GNU C++ library (libstdc++)"),
           (r"^/usr/lib/gcc/", "GCC run-time library (libgcc)"),
           (r"/(pthread|pthread_[a-z_]+|sched|semaphore)\.h$", "winpthreads"), (r"", "MinGW-w64 run-time")]


def first(table, text):
    return next(c for p, c in table if re.search(p, text))


failures = []


def fail(message):
    failures.append(message)
    print(f"sbom: {message}")


def digest(path, algorithm):
    return hashlib.new(algorithm, open(path, "rb").read()).hexdigest()


# What a build read, and which Debian package each file is from: read here
# anew, not with the generator's own reader, so that a fault in that reader
# shows as a difference.
_owners = {}


def packages_of(paths):
    """PATH -> the package dpkg says installed it, or None."""
    want = sorted({os.path.realpath(p) for p in paths} - set(_owners))
    for start in range(0, len(want), 300):
        batch = want[start:start + 300]
        _owners.update({p: None for p in batch})
        listed = subprocess.run(["dpkg-query", "-S", *batch], capture_output=True, text=True).stdout
        for line in listed.splitlines():
            owner, path = line.split(": ", 1) if ": " in line else ("", "")
            if path in _owners and owner and "," not in owner and not owner.startswith("diversion"):
                _owners[path] = owner
    return {p: _owners[os.path.realpath(p)] for p in paths}


def package_of(path):
    return packages_of([path])[path]


def recorded_md5(package, path):
    """The MD5 dpkg recorded for PATH when it installed PACKAGE."""
    for listing in glob.glob(f"/var/lib/dpkg/info/{package}.md5sums") + glob.glob(f"/var/lib/dpkg/info/{package}:*.md5sums"):
        with open(listing, errors="replace") as f:
            for line in f:
                md5, _, rel = line.rstrip("\n").partition("  ")
                if "/" + rel == path:
                    return md5
    return None


def link_inputs(map_path):
    """The archives and objects a link map says the link took code from. GNU
    ld lists each archive member it took as "archive(member)" on a line of its
    own and each object as "LOAD object"; lld-link ends each public symbol's
    line with "library:member"."""
    with open(map_path, errors="replace") as f:
        lines = f.read().splitlines()
    gnu = any(l.startswith("LOAD ") or l.startswith("Archive member included") for l in lines)
    found = set()
    for line in lines:
        if gnu:
            bare = line.rstrip()
            if bare.startswith("LOAD ") and bare.endswith(".o"):
                found.add(bare[5:])
            elif " " not in bare and bare.endswith(")") and ".a(" in bare:
                found.add(bare[:bare.index(".a(") + 2])
        else:
            m = re.search(r"\s(\w+):\S+\.(?:dll|obj)$", line)
            if m:
                found.add(m.group(1) + ".lib")
    return {f for f in found if not f.startswith("CMakeFiles/")}


def compiled_headers(depfile):
    """The headers a compiler's dependency file names."""
    with open(depfile, errors="replace") as f:
        text = f.read().replace("\\\n", " ")
    names = text.split(": ", 1)[1].split() if ": " in text else []
    return {n for n in names if n.endswith((".h", ".hpp", ".hxx", ".inl", ".tcc")) or "/include/c++/" in n}


def used_packages(build_dir, own):
    """(image, package, component, relationship) for every component a link
    took code from or a compiler read headers of, recomputed from the
    build's files."""
    used = set()
    for m in glob.glob(os.path.join(build_dir, "**", "*.map"), recursive=True):
        image = os.path.basename(m)[:-len(".map")]
        if image.startswith("bench") or not image.startswith("spybridge"):
            continue
        for name in link_inputs(m):
            path = os.path.realpath(name)
            if os.path.isabs(name) and path.startswith("/usr/"):
                package = package_of(path)
                if package is None:
                    fail(f"{path}, linked in {image}, belongs to no package")
                used.add((image, package, first(LINKED, os.path.basename(path)), "STATIC_LINK"))
    for image, target in (("spybridge.dll", "spybridge"), ("spybridge-inspect.exe", "spybridge-inspect")):
        headers = set()
        for d in glob.glob(os.path.join(build_dir, "**", f"{target}.dir", "**", "*.d"), recursive=True):
            headers |= {os.path.realpath(h) for h in compiled_headers(d)}
        headers = [h for h in headers if h.startswith("/usr/") and not any(h.startswith(o) for o in own)]
        for path, package in packages_of(headers).items():
            if package is None:
                fail(f"{path}, read for {image}, belongs to no package")
            used.add((image, package, first(HEADERS, path), "CONTAINS"))
    return used


def imports(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    return {i.dll.decode().lower() for i in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}


def comments(path):
    pe = pefile.PE(path)
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                if b"Comments" in table.entries:
                    return table.entries[b"Comments"].decode()
    return None


def check_files(doc, top):
    ids = {f["SPDXID"]: f for f in doc.get("files", [])}
    spybridge = "SPDXRef-Package-spybridge"
    contained = [ids[r["relatedSpdxElement"]] for r in doc.get("relationships", [])
                 if r["spdxElementId"] == spybridge and r["relationshipType"] == "CONTAINS"
                 and r["relatedSpdxElement"] in ids]
    listed = {}
    for f in contained:
        listed[f["fileName"][2:] if f["fileName"].startswith("./") else f["fileName"]] = {
            c["algorithm"]: c["checksumValue"] for c in f.get("checksums", [])}
    actual = {}
    for root, _, files in os.walk(top):
        for n in files:
            path = os.path.join(root, n)
            actual[os.path.relpath(path, top)] = {"SHA1": digest(path, "sha1"), "SHA256": digest(path, "sha256")}
    for rel in sorted(set(actual) | set(listed)):
        for algorithm in ("SHA1", "SHA256"):
            said, has = listed.get(rel, {}).get(algorithm), actual.get(rel, {}).get(algorithm)
            if said != has:
                fail(f"{rel}: the document gives {algorithm} {said}, the archive has {has}")
    code = hashlib.sha1("".join(sorted(a["SHA1"] for a in actual.values())).encode()).hexdigest()
    top_package = next((p for p in doc.get("packages", []) if p["SPDXID"] == spybridge), {})
    said = top_package.get("packageVerificationCode", {}).get("packageVerificationCodeValue")
    if said != code:
        fail(f"packageVerificationCode is {said}; by the SPDX 2.3 rule it is {code}")
    print(f"sbom: {len(listed)} files with their SHA-1 and SHA-256, verification code {code[:12]}..., "
          f"{len(doc.get('packages', []))} packages, {len(doc.get('relationships', []))} relationships")
    return top_package


def check_spdx(doc):
    for field in ("spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace", "creationInfo"):
        if field not in doc:
            fail(f"the document lacks {field}")
    if doc.get("spdxVersion") != "SPDX-2.3" or doc.get("dataLicense") != "CC0-1.0":
        fail("the document is not SPDX-2.3 under CC0-1.0")
    if not doc.get("creationInfo", {}).get("created") or not doc.get("creationInfo", {}).get("creators"):
        fail("creationInfo lacks created or creators")
    for p in doc.get("packages", []):
        for field in ("SPDXID", "name", "downloadLocation"):
            if field not in p:
                fail(f"package {p.get('name')} lacks {field}")
        if p["SPDXID"] != "SPDXRef-Package-spybridge":
            want = LICENCES.get(p["name"])
            if want is None or p.get("licenseDeclared") != want:
                fail(f"{p['name']} declares {p.get('licenseDeclared')}, its authors give {want}")


def installed_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True).stdout


def original_of(dll, tree):
    """The file of a Debian package a shipped run-time DLL is a copy of: the
    one of the tree's machine and of the posix threading model."""
    listed = subprocess.run(["dpkg", "-S", "*/" + dll], capture_output=True, text=True).stdout
    triplet = "i686-w64-mingw32" if tree.startswith("x86") else "x86_64-w64-mingw32"
    paths = sorted({l.split(": ", 1)[1] for l in listed.splitlines() if ": " in l})
    paths = [p for p in paths if triplet in p and "-win32" not in p and p.endswith("/" + dll)]
    return paths[0] if len(paths) == 1 else None


def check_package_file(doc, top_package, archive):
    sha = digest(archive, "sha256")
    name = os.path.basename(archive)
    if top_package.get("packageFileName") != name:
        fail(f"the package's file is {top_package.get('packageFileName')}, the archive {name}")
    sums = {c["algorithm"]: c["checksumValue"] for c in top_package.get("checksums", [])}
    if sums.get("SHA256") != sha:
        fail(f"the package's SHA-256 is {sums.get('SHA256')}, the archive's {sha}")
    if not doc.get("documentNamespace", "").endswith(":" + sha):
        fail(f"the document's namespace {doc.get('documentNamespace')} does not end with the archive's SHA-256")
    print(f"sbom: the package's file is {name}, SHA-256 {sha[:12]}..., as the namespace says")


class Document:
    """The SPDX document's parts, indexed as the checks look them up."""

    def __init__(self, doc):
        self.files = {f["SPDXID"]: f for f in doc.get("files", [])}
        self.by_name = {f["fileName"][2:]: f["SPDXID"] for f in self.files.values() if f["fileName"].startswith("./")}
        self.packages = {p["SPDXID"]: p for p in doc.get("packages", [])}
        self.debian = {}  # SPDXID -> Debian package name, from its purl
        for p in self.packages.values():
            for r in p.get("externalRefs", []):
                m = re.match(r"pkg:deb/debian/([^@]+)@", r.get("referenceLocator", ""))
                if m:
                    self.debian[p["SPDXID"]] = m.group(1)
        self.relationships = doc.get("relationships", [])

    def related(self, kind, element=None, related=None):
        return [r for r in self.relationships if r["relationshipType"] == kind and
                element in (None, r["spdxElementId"]) and related in (None, r["relatedSpdxElement"])]


def check_versions(d):
    """Each Debian component as installed, under the name it is known by."""
    for sid, package in sorted(d.debian.items()):
        installed = installed_version(package)
        said = re.search(r"@([^?]+)", next(r["referenceLocator"] for r in d.packages[sid]["externalRefs"]))
        if not installed or said.group(1) != installed or d.packages[sid].get("versionInfo") != installed:
            fail(f"{package} is given version {d.packages[sid].get('versionInfo')} ({said.group(1)}); "
                 f"the installed package is {installed or 'not installed'}")
        want = next((c for p, c in PACKAGES if re.search(p, package)), None)
        if want is not None and d.packages[sid]["name"] != want:
            fail(f"{package} is named {d.packages[sid]['name']}, not {want}")


def check_commit(top, top_package):
    """One commit, named by the document and by every image of ours."""
    commit = re.search(r"built from commit (\S+)", top_package.get("sourceInfo", ""))
    commit = commit.group(1) if commit else None
    if commit is None:
        fail("the document names no commit")
    ours = 0
    for root, _, names in os.walk(top):
        for n in names:
            if n.startswith("spybridge") and n.endswith((".dll", ".exe")):
                ours += 1
                said = comments(os.path.join(root, n))
                if said != f"built from commit {commit}":
                    fail(f"{os.path.relpath(os.path.join(root, n), top)} says '{said}', the document commit {commit}")
    print(f"sbom: the document and {ours} images name commit {commit}")


def check_nupkg(d, top):
    """Each DLL and import library in the NuGet package is a tree's file, and
    the document says which."""
    for root, _, names in os.walk(top):
        for n in (n for n in names if n.endswith(".nupkg")):
            nupkg = os.path.relpath(os.path.join(root, n), top)
            said = {(r["relatedSpdxElement"], r.get("comment")) for r in d.related("CONTAINS", d.by_name.get(nupkg))}
            with zipfile.ZipFile(os.path.join(top, nupkg)) as z:
                for entry in (e for e in z.namelist() if e.endswith((".dll", ".lib"))):
                    sha = hashlib.sha256(z.read(entry)).hexdigest()
                    copies = [i for i, f in d.files.items() if f["checksums"][1]["checksumValue"] == sha and
                              f["fileName"].startswith("./") and (i, f"as {entry}") in said]
                    if not copies:
                        fail(f"{nupkg}: {entry} is no tree's file the document names")
                    # Each platform's notices are those of the tree its DLL is.
                    tree = d.files[copies[0]]["fileName"][2:].split("/")[0] if copies else None
                    platform = entry.split("/")[-2]
                    notices = f"notices/{platform}/THIRD-PARTY-NOTICES.txt"
                    if tree and entry.endswith(".dll") and (
                            notices not in z.namelist() or z.read(notices) !=
                            open(os.path.join(top, tree, "share/doc/spybridge/THIRD-PARTY-NOTICES.txt"), "rb").read()):
                        fail(f"{nupkg}: {notices} is not the notices of {tree}, whose DLL it carries")
            print(f"sbom: {nupkg}: its DLLs and import libraries are the trees', as the document says,"
                  " each platform with its tree's notices")


def check_original(d, tree, dll, original, text):
    """A file we modified, recorded from its package's file with the
    package's checksums; the components that hold that file."""
    if original is None:
        fail(f"{tree}: {dll} is modified from no file of the document")
        return []
    path = original["fileName"]
    sums = {c["algorithm"]: c["checksumValue"] for c in original.get("checksums", [])}
    if sums.get("SHA256") != digest(path, "sha256") or sums.get("MD5") != recorded_md5(package_of(path) or "", path):
        fail(f"{tree}: the original of {dll}, {path}, is not recorded with its package's checksums")
    if f"{dll} is modified from {path}" not in text or "apt-get source" not in text:
        fail(f"{tree}: the notices do not say {dll} is modified from {path}, nor its source")
    return [r["spdxElementId"] for r in d.related("CONTAINS", related=original["SPDXID"])]


def check_shipped(d, top, tree, dll, imported, text, root_notices):
    """A run-time DLL a tree ships: imported, named in the notices, and a
    component's file, as shipped or as modified from the package's."""
    bindir = os.path.join(top, tree, "bin")
    if dll.lower() not in imported:
        fail(f"{tree}: {dll} is shipped, but none of its images imports it")
    if f"shipped as {dll}" not in text and f", {dll}" not in text:
        fail(f"{tree}: {dll} is not named in its notices")
    if dll not in root_notices:
        fail(f"{tree}: {dll} is not named in the archive's notices")
    fid = d.by_name.get(f"{tree}/bin/{dll}")
    owner = [r["spdxElementId"] for r in d.related("CONTAINS", related=fid)
             if r["spdxElementId"] != "SPDXRef-Package-spybridge"]
    originals = [d.files.get(r["relatedSpdxElement"]) for r in d.related("FILE_MODIFIED", fid)]
    # A package holds its own file, never our modified copy of it.
    for o in owner if originals else []:
        fail(f"{tree}: the document says {d.packages.get(o, {}).get('name')} contains {dll}, our modified copy")
    for original in originals:
        owner += check_original(d, tree, dll, original, text)
    # Modified is a matter of content, not of size.
    original = original_of(dll, tree)
    if original is None:
        fail(f"{tree}: {dll} is a copy of no single file of a Debian package")
    elif (digest(os.path.join(bindir, dll), "sha256") != digest(original, "sha256")) != bool(originals):
        fail(f"{tree}: {dll} {'differs from' if not originals else 'is'} {original}, "
             f"but the document {'does not record' if not originals else 'records'} it as modified")
    if not owner:
        fail(f"{tree}: {dll} is no component's file in the SPDX document")
    want = next((c for p, c in SHIPPED if re.search(p, dll)), None)
    for o in owner:
        if d.packages.get(o, {}).get("name") != want:
            fail(f"{tree}: {dll} is a file of {d.packages.get(o, {}).get('name')}, not of {want}")


def check_build(d, tree, build_dir, text, root_notices):
    """The relationships from a tree's images to components, recomputed from
    its build, both ways; each component named in the notices."""
    used = used_packages(build_dir, [os.path.realpath(build_dir)])
    said = set()
    for r in d.relationships:
        f = d.files.get(r["spdxElementId"], {}).get("fileName", "")
        if f.startswith(f"./{tree}/bin/") and r["relatedSpdxElement"] in d.debian and \
                r["relationshipType"] in ("STATIC_LINK", "CONTAINS"):
            related = r["relatedSpdxElement"]
            said.add((os.path.basename(f), d.debian[related], d.packages[related]["name"], r["relationshipType"]))
    for image, package, part, kind in sorted(used - said):
        fail(f"{tree}: {image} takes code from {part} ({package}, {kind}), which the document does not say")
    for image, package, part, kind in sorted(said - used):
        fail(f"{tree}: the document says {image} {kind} {part} ({package}), which its build does not show")
    # The archive's notices are the trees' merged: each package's licence
    # terms travel with it there too.
    for package in sorted({p for _, p, _, _ in used}):
        for where, notices in ((tree, text), ("the archive", root_notices)):
            terms = [l for l in notices.splitlines() if l.startswith("==== Licence terms of")]
            if f"Debian package {package} " not in notices or not any(f" {package} " in l for l in terms):
                fail(f"{where}: {package}, built in, is not named in the notices with its licence terms")
    print(f"sbom: {tree}: {len(used)} image-component relationships recomputed from the build"
          f"{': ' + ', '.join(sorted({c for _, _, c, _ in used})) if used else ' (none)'}")


def main():
    archive = None
    if sys.argv[1] == "--archive":
        archive = sys.argv[2]
        del sys.argv[1:3]
    top, spdx_path = sys.argv[1:3]
    doc = json.load(open(spdx_path))
    check_spdx(doc)
    top_package = check_files(doc, top)
    d = Document(doc)
    if archive is not None:
        check_package_file(doc, top_package, archive)
    check_versions(d)
    check_commit(top, top_package)
    check_nupkg(d, top)
    root_notices = open(os.path.join(top, "THIRD-PARTY-NOTICES.txt")).read()
    for given in sys.argv[3:]:
        tree, build_dir = given.split("=", 1)
        text = open(os.path.join(top, tree, "share/doc/spybridge/THIRD-PARTY-NOTICES.txt")).read()
        bindir = os.path.join(top, tree, "bin")
        images = [n for n in os.listdir(bindir) if n.endswith((".dll", ".exe"))]
        imported = set().union(*(imports(os.path.join(bindir, n)) for n in images))
        for dll in sorted(images):
            if dll.endswith(".dll") and not dll.startswith("spybridge"):
                check_shipped(d, top, tree, dll, imported, text, root_notices)
        check_build(d, tree, build_dir, text, root_notices)
    print(f"sbom: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
