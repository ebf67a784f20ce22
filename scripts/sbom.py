#!/usr/bin/python3
"""The bill of materials of a release archive, an SPDX 2.3 document in JSON:
the spybridge package and every file of the archive with its checksums, the
third-party components of each build (from the build's third-party.json,
written with its notices) and the toolchain that made the clang-cl builds,
and which file contains or links which component (the NuGet package, which
of the trees' files); a file we ship modified
from a package's is recorded beside that package's original, with what we
changed. The same inputs give the same bytes: the one time in it is the
commit's, and it names the commit the archive was built from.

    sbom.py --archive ZIP --stage DIR --epoch SECONDS --commit ID --out FILE --build TREE=JSON...
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import zipfile

PUBLIC_DOMAIN = "LicenseRef-public-domain"


def digest(path, algorithm):
    h = hashlib.new(algorithm)
    with open(path, "rb") as f:
        h.update(f.read())
    return h.hexdigest()


def ref(kind, text):
    return f"SPDXRef-{kind}-" + re.sub(r"[^A-Za-z0-9.-]+", "-", text).strip("-")


def debian_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                          check=True, capture_output=True, text=True).stdout


def component(name, package, version, licence):
    return {
        "SPDXID": ref("Package", f"{name}-{package}"),
        "name": name,
        "versionInfo": version,
        "supplier": "Organization: Debian",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": licence,
        "copyrightText": "NOASSERTION",
        "comment": f"From the Debian package {package} {version}.",
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": f"pkg:deb/debian/{package}@{version}"}],
    }


def relation(element, kind, related, comment=None):
    r = {"spdxElementId": element, "relationshipType": kind, "relatedSpdxElement": related}
    if comment is not None:
        r["comment"] = comment
    return r


def archive_package(archive, version, commit):
    """The spybridge package: the archive, by its name and digest."""
    return {"SPDXID": "SPDXRef-Package-spybridge", "name": "spybridge", "versionInfo": version,
            "packageFileName": os.path.basename(archive),
            "checksums": [{"algorithm": "SHA256", "checksumValue": digest(archive, "sha256")}],
            "downloadLocation": "NOASSERTION", "filesAnalyzed": True,
            "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION",
            "licenseInfoFromFiles": ["NOASSERTION"], "copyrightText": "NOASSERTION",
            "primaryPackagePurpose": "LIBRARY",
            "sourceInfo": f"built from commit {commit} of the spybridge sources"}


def staged_files(stage):
    """Every file of the staged tree, by its path in the archive."""
    by_path = {}
    for root, _, names in os.walk(stage):
        for n in names:
            path = os.path.join(root, n)
            rel = os.path.relpath(path, stage).replace(os.sep, "/")
            by_path[rel] = {"SPDXID": ref("File", rel), "fileName": "./" + rel,
                            "checksums": [{"algorithm": "SHA1", "checksumValue": digest(path, "sha1")},
                                          {"algorithm": "SHA256", "checksumValue": digest(path, "sha256")}],
                            "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"}
    assert len({f["SPDXID"] for f in by_path.values()}) == len(by_path), "two files with one SPDX id"
    return by_path


def nupkg_copies(stage, by_path):
    """The NuGet package carries copies of tree files: each is named, with
    its place in the package."""
    by_sha256 = {f["checksums"][1]["checksumValue"]: rel for rel, f in sorted(by_path.items())}
    for rel in sorted(by_path):
        if not rel.endswith(".nupkg"):
            continue
        with zipfile.ZipFile(os.path.join(stage, rel)) as z:
            for entry in sorted(z.namelist()):
                copy = by_sha256.get(hashlib.sha256(z.read(entry)).hexdigest())
                if copy is not None and entry.endswith((".dll", ".lib", ".h", ".txt")):
                    yield relation(by_path[rel]["SPDXID"], "CONTAINS", by_path[copy]["SPDXID"], f"as {entry}")


def shipped_copy(c, dll, pkg, copy, originals):
    """A run-time DLL we ship: the package's own, or our copy modified from
    the package's file as its package recorded it."""
    modified = c.get("modified", {}).get(dll)
    if modified is None:
        yield relation(pkg["SPDXID"], "CONTAINS", copy)
        return
    original = originals.setdefault(modified["from"], {
        "SPDXID": ref("File", "debian-" + c["package"] + modified["from"]),
        "fileName": modified["from"],
        "checksums": [{"algorithm": a.upper(), "checksumValue": digest(modified["from"], a)}
                      for a in ("sha1", "sha256", "md5")],
        "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION",
        "comment": f"As installed by the Debian package {c['package']} {c['version']} "
                   f"(source {c['source']}); its MD5 is the one the package records."})
    yield relation(pkg["SPDXID"], "CONTAINS", original["SPDXID"])
    yield relation(copy, "FILE_MODIFIED", original["SPDXID"], f"{dll}: {modified['change']}")


def build_components(tree, notices, by_path, packages, originals):
    """What one build's notices record: the components linked, compiled in or
    shipped, and for a clang-cl build the linker that made its images."""
    for c in json.load(open(notices))["components"]:
        pkg = component(c["name"], c["package"], c["version"], c["license"])
        packages.setdefault(pkg["SPDXID"], pkg)
        for image in c["linkedInto"]:
            yield relation(by_path[f"{tree}/bin/{image}"]["SPDXID"], "STATIC_LINK", pkg["SPDXID"])
        for image in c.get("compiledInto", []):
            yield relation(by_path[f"{tree}/bin/{image}"]["SPDXID"], "CONTAINS", pkg["SPDXID"],
                           "compiled in from the package's headers")
        for dll in c["shippedAs"]:
            yield from shipped_copy(c, dll, pkg, by_path[f"{tree}/bin/{dll}"]["SPDXID"], originals)
    if tree.endswith("-clang-cl"):
        llvm = component("LLVM (clang, lld-link)", "lld-19", debian_version("lld-19"),
                         "Apache-2.0 WITH LLVM-exception")
        packages.setdefault(llvm["SPDXID"], llvm)
        for rel in sorted(by_path):
            if rel.startswith(tree + "/") and rel.endswith((".dll", ".lib")):
                yield relation(llvm["SPDXID"], "BUILD_TOOL_OF", by_path[rel]["SPDXID"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--archive", required=True)
    parser.add_argument("--stage", required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--commit", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--build", action="append", default=[])
    args = parser.parse_args()

    name = os.path.basename(args.stage)
    version = re.search(r"spybridge-(.+)-windows", name).group(1)
    top = archive_package(args.archive, version, args.commit)
    packages = {top["SPDXID"]: top}
    by_path = staged_files(args.stage)
    files = [by_path[rel] for rel in sorted(by_path)]
    relationships = [relation("SPDXRef-DOCUMENT", "DESCRIBES", top["SPDXID"])]
    relationships += [relation(top["SPDXID"], "CONTAINS", f["SPDXID"]) for f in files]
    relationships += nupkg_copies(args.stage, by_path)
    sha1s = sorted(f["checksums"][0]["checksumValue"] for f in files)
    top["packageVerificationCode"] = {
        "packageVerificationCodeValue": hashlib.sha1("".join(sha1s).encode()).hexdigest()}
    originals = {}
    for given in args.build:
        tree, notices = given.split("=", 1)
        relationships += build_components(tree, notices, by_path, packages, originals)

    created = datetime.datetime.fromtimestamp(args.epoch, datetime.timezone.utc)
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": f"urn:spybridge:spdx:{name}:{top['checksums'][0]['checksumValue']}",
        "creationInfo": {"created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
                         "creators": ["Tool: spybridge-scripts-sbom.py"]},
        "documentDescribes": [top["SPDXID"]],
        "packages": [packages[k] for k in sorted(packages)],
        "files": files + [originals[k] for k in sorted(originals)],
        "relationships": relationships,
        "hasExtractedLicensingInfos": [{
            "licenseId": PUBLIC_DOMAIN, "name": "public domain",
            "extractedText": "Parts of the MinGW-w64 run-time are in the public domain; see "
                             "THIRD-PARTY-NOTICES.txt for the terms as its Debian package states them."}],
    }
    with open(args.out, "w") as f:
        json.dump(document, f, indent=2, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
