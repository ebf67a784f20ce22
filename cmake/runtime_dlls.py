"""Writes the CMake list of the run-time DLLs an image needs beside it: those
of CANDIDATEs it imports, and those they import in turn, read from the
import tables (a name the image does not import is left out, whatever the
build installs).
    runtime_dlls.py IMAGE OUT CANDIDATE...
"""
import os
import sys

import pefile


def imports(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    return {i.dll.decode().lower() for i in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}


image, out, *candidates = sys.argv[1:]
by_name = {os.path.basename(c).lower(): os.path.basename(c) for c in candidates}
paths = {os.path.basename(c).lower(): c for c in candidates}
needed, pending = [], sorted(imports(image) & by_name.keys())
while pending:
    name = pending.pop(0)
    if name in needed:
        continue
    needed.append(name)
    pending += sorted((imports(paths[name]) & by_name.keys()) - set(needed))
with open(out, "w", newline="\n") as f:
    f.write("# The run-time DLLs spybridge.dll needs beside it (written by the build).\n")
    f.write('set(_spybridge_runtime_dlls "%s")\n' % ";".join(by_name[n] for n in needed))
