"""Copies one of the toolchain's run-time DLLs beside ours, once its contents
are seen to be those its Debian package installed: whatever else sits at
that path is never copied, patched or signed. A 32-bit copy is marked
NO_SEH, as our own images are linked (--no-seh): GCC on x86 unwinds with
DWARF tables and never registers an SEH handler, and the copy is marked only
once its code is seen not to touch the SEH chain at fs:[0].
    copy_runtime_dll.py SOURCE DEST OBJDUMP
"""
import os
import re
import subprocess
import sys

import pefile

import notices  # beside this script: verified, the file against its package's checksums

IMAGE_DLLCHARACTERISTICS_NO_SEH = 0x0400

src, dest, objdump = sys.argv[1:4]
notices.verified(src)
pe = pefile.PE(src)
if pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]:
    code = subprocess.run([objdump, "-d", src], check=True, capture_output=True, text=True).stdout
    if re.search(r"%fs:0x0(?![0-9a-fx])", code):
        sys.exit(f"{src} uses the SEH chain at fs:[0]: it cannot be marked NO_SEH")
    pe.OPTIONAL_HEADER.DllCharacteristics |= IMAGE_DLLCHARACTERISTICS_NO_SEH
    pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
pe.write(dest)
