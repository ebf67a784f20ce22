#!/usr/bin/python3
"""The NuGet package of a release: a native package for Visual C++ projects,
written as the zip that the Open Packaging Conventions describe, with the
manifest, its content types and the relationship that names the manifest
(without those NuGet 2 refuses a package). Names in one order, one time (the
commit's) and fixed attributes: the same inputs give the same bytes, which
`nuget pack` does not.

    nupkg.py --stage DIR --version X.Y.Z --epoch SECONDS --targets FILE --out FILE
             --platform PLATFORM=TREE...

Each PLATFORM (Win32, x64, ARM64) takes bin/spybridge.dll, lib/spybridge.lib
and the notices from TREE under DIR; the header comes from the first.
"""
import argparse
import datetime
import os
import sys
import zipfile
from xml.sax.saxutils import escape

ID = "spybridge"
DESCRIPTION = ("Bridge between a GUI test-automation add-in and its spy agents: the shared block "
               "and the spy window lookup, as spybridge.dll for Win32, x64 and ARM64.")


def nuspec(version):
    # Only what the project has: no licence, project URL or icon is invented.
    # NuGet requires authors; the project names itself.
    return f"""<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://schemas.microsoft.com/packaging/2010/07/nuspec.xsd">
  <metadata>
    <id>{ID}</id>
    <version>{escape(version)}</version>
    <authors>spybridge</authors>
    <description>{escape(DESCRIPTION)}</description>
    <tags>native</tags>
  </metadata>
</package>
"""


CONTENT_TYPES = """<?xml version="1.0" encoding="utf-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml" />
  <Default Extension="nuspec" ContentType="application/octet" />
  <Default Extension="targets" ContentType="application/octet" />
  <Default Extension="h" ContentType="application/octet" />
  <Default Extension="lib" ContentType="application/octet" />
  <Default Extension="dll" ContentType="application/octet" />
  <Default Extension="txt" ContentType="application/octet" />
</Types>
"""

RELS = f"""<?xml version="1.0" encoding="utf-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/{ID}.nuspec" Id="R{ID}" />
</Relationships>
"""


def entries(args):
    """(name in the package, bytes), in no particular order."""
    def read(path):
        with open(path, "rb") as f:
            return f.read()
    platforms = [p.split("=", 1) for p in args.platform]
    yield "[Content_Types].xml", CONTENT_TYPES.encode()
    yield "_rels/.rels", RELS.encode()
    yield f"{ID}.nuspec", nuspec(args.version).encode()
    yield f"build/native/{ID}.targets", read(args.targets)
    yield "build/native/include/spybridge.h", read(os.path.join(args.stage, platforms[0][1], "include", "spybridge.h"))
    for platform, tree in platforms:
        root = os.path.join(args.stage, tree)
        yield f"build/native/bin/{platform}/spybridge.dll", read(os.path.join(root, "bin", "spybridge.dll"))
        yield f"build/native/lib/{platform}/spybridge.lib", read(os.path.join(root, "lib", "spybridge.lib"))
        yield (f"notices/{platform}/THIRD-PARTY-NOTICES.txt",
               read(os.path.join(root, "share", "doc", "spybridge", "THIRD-PARTY-NOTICES.txt")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stage", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--targets", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--platform", action="append", required=True)
    args = parser.parse_args()
    # A zip holds local time to two seconds, from 1980: the commit's time in UTC.
    when = datetime.datetime.fromtimestamp(max(args.epoch, 315532800), datetime.timezone.utc)
    stamp = (when.year, when.month, when.day, when.hour, when.minute, when.second - when.second % 2)
    tmp = args.out + ".tmp"
    with zipfile.ZipFile(tmp, "w") as z:
        for name, data in sorted(entries(args)):
            info = zipfile.ZipInfo(name, stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, with the mode below, whoever builds it
            info.external_attr = 0o100644 << 16
            z.writestr(info, data, compresslevel=9)
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
