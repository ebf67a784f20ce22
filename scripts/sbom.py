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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--archive", required=True)
    parser.add_argument("--stage", required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--commit", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--build", action="append", default=[])
    args = parser.parse_args()

    version = re.search(r"spybridge-(.+)-windows", os.path.basename(args.stage)).group(1)
    archive_sha = digest(args.archive, "sha256")
    top = {"SPDXID": "SPDXRef-Package-spybridge", "name": "spybridge", "versionInfo": version,
           "packageFileName": os.path.basename(args.archive),
           "checksums": [{"algorithm": "SHA256", "checksumValue": archive_sha}],
           "downloadLocation": "NOASSERTION", "filesAnalyzed": True,
           "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION",
           "licenseInfoFromFiles": ["NOASSERTION"], "copyrightText": "NOASSERTION",
           "primaryPackagePurpose": "LIBRARY",
           "sourceInfo": f"built from commit {args.commit} of the spybridge sources"}
    packages = {top["SPDXID"]: top}
    files, relationships = [], [
        {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
         "relatedSpdxElement": top["SPDXID"]}]

    by_path, originals = {}, {}
    for root, _, names in os.walk(args.stage):
        for n in names:
            path = os.path.join(root, n)
            rel = os.path.relpath(path, args.stage).replace(os.sep, "/")
            by_path[rel] = {"SPDXID": ref("File", rel), "fileName": "./" + rel,
                            "checksums": [{"algorithm": "SHA1", "checksumValue": digest(path, "sha1")},
                                          {"algorithm": "SHA256", "checksumValue": digest(path, "sha256")}],
                            "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"}
    assert len({f["SPDXID"] for f in by_path.values()}) == len(by_path), "two files with one SPDX id"
    for rel in sorted(by_path):
        files.append(by_path[rel])
        relationships.append({"spdxElementId": top["SPDXID"], "relationshipType": "CONTAINS",
                              "relatedSpdxElement": by_path[rel]["SPDXID"]})
    # The NuGet package carries copies of tree files: each is named, with
    # its place in the package.
    by_sha256 = {f["checksums"][1]["checksumValue"]: rel for rel, f in sorted(by_path.items())}
    for rel in sorted(by_path):
        if rel.endswith(".nupkg"):
            with zipfile.ZipFile(os.path.join(args.stage, rel)) as z:
                for entry in sorted(z.namelist()):
                    copy = by_sha256.get(hashlib.sha256(z.read(entry)).hexdigest())
                    if copy is not None and entry.endswith((".dll", ".lib", ".h", ".txt")):
                        relationships.append({"spdxElementId": by_path[rel]["SPDXID"], "relationshipType": "CONTAINS",
                                              "relatedSpdxElement": by_path[copy]["SPDXID"],
                                              "comment": f"as {entry}"})
    sha1s = sorted(f["checksums"][0]["checksumValue"] for f in files)
    top["packageVerificationCode"] = {
        "packageVerificationCodeValue": hashlib.sha1("".join(sha1s).encode()).hexdigest()}

    for given in args.build:
        tree, path = given.split("=", 1)
        for c in json.load(open(path))["components"]:
            pkg = component(c["name"], c["package"], c["version"], c["license"])
            packages.setdefault(pkg["SPDXID"], pkg)
            for image in c["linkedInto"]:
                relationships.append({"spdxElementId": by_path[f"{tree}/bin/{image}"]["SPDXID"],
                                      "relationshipType": "STATIC_LINK", "relatedSpdxElement": pkg["SPDXID"]})
            for image in c.get("compiledInto", []):
                relationships.append({"spdxElementId": by_path[f"{tree}/bin/{image}"]["SPDXID"],
                                      "relationshipType": "CONTAINS", "relatedSpdxElement": pkg["SPDXID"],
                                      "comment": "compiled in from the package's headers"})
            for dll in c["shippedAs"]:
                copy = by_path[f"{tree}/bin/{dll}"]["SPDXID"]
                modified = c.get("modified", {}).get(dll)
                if modified is None:
                    relationships.append({"spdxElementId": pkg["SPDXID"], "relationshipType": "CONTAINS",
                                          "relatedSpdxElement": copy})
                    continue
                # The package's own file, as its package recorded it, and
                # our copy as modified from it.
                original = originals.setdefault(modified["from"], {
                    "SPDXID": ref("File", "debian-" + c["package"] + modified["from"]),
                    "fileName": modified["from"],
                    "checksums": [{"algorithm": a.upper(), "checksumValue": digest(modified["from"], a)}
                                  for a in ("sha1", "sha256", "md5")],
                    "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION",
                    "comment": f"As installed by the Debian package {c['package']} {c['version']} "
                               f"(source {c['source']}); its MD5 is the one the package records."})
                relationships.append({"spdxElementId": pkg["SPDXID"], "relationshipType": "CONTAINS",
                                      "relatedSpdxElement": original["SPDXID"]})
                relationships.append({"spdxElementId": copy, "relationshipType": "FILE_MODIFIED",
                                      "relatedSpdxElement": original["SPDXID"],
                                      "comment": f"{dll}: {modified['change']}"})
        if tree.endswith("-clang-cl"):
            llvm = component("LLVM (clang, lld-link)", "lld-19", debian_version("lld-19"),
                             "Apache-2.0 WITH LLVM-exception")
            packages.setdefault(llvm["SPDXID"], llvm)
            for rel in sorted(by_path):
                if rel.startswith(tree + "/") and rel.endswith((".dll", ".lib")):
                    relationships.append({"spdxElementId": llvm["SPDXID"], "relationshipType": "BUILD_TOOL_OF",
                                          "relatedSpdxElement": by_path[rel]["SPDXID"]})

    created = datetime.datetime.fromtimestamp(args.epoch, datetime.timezone.utc)
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": os.path.basename(args.stage),
        "documentNamespace": f"urn:spybridge:spdx:{os.path.basename(args.stage)}:{archive_sha}",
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
