"""The notices and the bill of materials against the unpacked archive:
- every third-party DLL of a tree is named in that tree's
  THIRD-PARTY-NOTICES.txt and in the archive's, and in the SPDX document as
  a file that a component contains;
- every package whose code a link took (read from the build's link maps
  here, not from what the notices were written from) is named in the tree's
  notices, with licence terms;
- the SPDX document has the fields SPDX 2.3 requires and lists every file of
  the archive, and no other, with its SHA-256.
    sbom_check.py ARCHIVE_TOP SPDX_JSON TREE=BUILD_DIR...
"""
import hashlib
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "scripts"))
import notices  # noqa: E402  (map_inputs: what a link map says was linked)

failures = []


def fail(message):
    failures.append(message)
    print(f"sbom: {message}")


def linked_packages(build_dir):
    packages = set()
    for root, _, files in os.walk(build_dir):
        for n in files:
            if n.endswith(".map") and not n.startswith("bench"):
                for name in notices.map_inputs(os.path.join(root, n)):
                    path = os.path.realpath(name)
                    if os.path.isabs(name) and path.startswith("/usr/"):
                        out = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
                        if out.returncode == 0:
                            packages.add(out.stdout.split(":")[0])
                        else:
                            fail(f"{path}, linked in {n}, belongs to no package")
    return packages


def check_spdx(doc, top):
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
    listed = {}
    for f in doc.get("files", []):
        algorithms = {c["algorithm"]: c["checksumValue"] for c in f.get("checksums", [])}
        if "SHA1" not in algorithms or not f.get("SPDXID"):
            fail(f"file {f.get('fileName')} lacks its SPDXID or SHA1")
        listed[f["fileName"][2:]] = algorithms.get("SHA256")
    actual = {}
    for root, _, files in os.walk(top):
        for n in files:
            path = os.path.join(root, n)
            actual[os.path.relpath(path, top)] = hashlib.sha256(open(path, "rb").read()).hexdigest()
    for rel in sorted(set(actual) | set(listed)):
        if listed.get(rel) != actual.get(rel):
            fail(f"{rel}: the document says {listed.get(rel)}, the archive has {actual.get(rel)}")
    print(f"sbom: {len(listed)} files listed with their SHA-256, "
          f"{len(doc.get('packages', []))} packages, {len(doc.get('relationships', []))} relationships")


def main():
    top, spdx_path = sys.argv[1:3]
    doc = json.load(open(spdx_path))
    check_spdx(doc, top)
    ids = {f["fileName"][2:]: f["SPDXID"] for f in doc.get("files", [])}
    contained = {r["relatedSpdxElement"] for r in doc.get("relationships", [])
                 if r["relationshipType"] == "CONTAINS" and r["spdxElementId"] != "SPDXRef-Package-spybridge"}
    root_notices = open(os.path.join(top, "THIRD-PARTY-NOTICES.txt")).read()
    for given in sys.argv[3:]:
        tree, build_dir = given.split("=", 1)
        text = open(os.path.join(top, tree, "share/doc/spybridge/THIRD-PARTY-NOTICES.txt")).read()
        for dll in sorted(os.listdir(os.path.join(top, tree, "bin"))):
            if dll.endswith(".dll") and not dll.startswith("spybridge"):
                if f"shipped as {dll}" not in text and f", {dll}" not in text:
                    fail(f"{tree}: {dll} is not named in its notices")
                if dll not in root_notices:
                    fail(f"{tree}: {dll} is not named in the archive's notices")
                if ids.get(f"{tree}/bin/{dll}") not in contained:
                    fail(f"{tree}: {dll} is no component's file in the SPDX document")
        packages = linked_packages(build_dir)
        for package in sorted(packages):
            terms = [l for l in text.splitlines() if l.startswith("==== Licence terms of")]
            if f"Debian package {package} " not in text or not any(f" {package} " in l for l in terms):
                fail(f"{tree}: {package}, linked in, is not named in its notices with its licence terms")
            if f"Debian package {package} " not in root_notices:
                fail(f"{tree}: {package} is not named in the archive's notices")
        print(f"sbom: {tree}: notices name the {len(packages)} packages its links took code from"
              f"{' (none)' if not packages else ': ' + ', '.join(sorted(packages))}")
    print(f"sbom: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
