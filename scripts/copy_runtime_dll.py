"""Copies one of the toolchain's run-time DLLs beside ours, once its contents
are seen to be those its Debian package installed: whatever else sits at
that path is never copied, patched or signed. A 32-bit copy is marked
NO_SEH, as our own images are linked (--no-seh): GCC on x86 unwinds with
DWARF tables and never registers an SEH handler, and the copy is marked only
once its code is seen not to touch the SEH chain at fs:[0]. Every copy's
header states the oldest Windows of the tree, as our own images do, and the
copy is held to it (cmake/floor_check.py).
    copy_runtime_dll.py SOURCE DEST OBJDUMP FLOOR_TABLE MACHINE
"""
import json
import os
import re
import subprocess
import sys

import pefile

import notices  # beside this script: verified, the file against its package's checksums

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake"))
import floor_check  # noqa: E402

IMAGE_DLLCHARACTERISTICS_NO_SEH = 0x0400

src, dest, objdump, floor_table, machine = sys.argv[1:6]
notices.verified(src)
pe = pefile.PE(src)
if pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]:
    code = subprocess.run([objdump, "-d", src], check=True, capture_output=True, text=True).stdout
    if re.search(r"%fs:0x0(?![0-9a-fx])", code):
        sys.exit(f"{src} uses the SEH chain at fs:[0]: it cannot be marked NO_SEH")
    pe.OPTIONAL_HEADER.DllCharacteristics |= IMAGE_DLLCHARACTERISTICS_NO_SEH
with open(floor_table) as f:
    table = json.load(f)
major, minor = floor_check.version(table["floors"][machine]["version"])
o = pe.OPTIONAL_HEADER
o.MajorOperatingSystemVersion = o.MajorSubsystemVersion = major
o.MinorOperatingSystemVersion = o.MinorSubsystemVersion = minor
o.CheckSum = pe.generate_checksum()
pe.write(dest)
bad = floor_check.faults(table, machine, dest)
if bad:
    os.remove(dest)
    sys.exit("\n".join(f"{os.path.basename(dest)} {fault}" for fault in bad))
