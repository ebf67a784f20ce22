"""Copies every image of a release stage into a symbol store, under the key
a debugger asks a symbol server for when a minidump names the image:
<name>/<TimeDateStamp as 8 upper-case hex digits><SizeOfImage in hex>/<name>.
Identical images (the same file in two trees) share their key; two
different images with one key stop the release, since a debugger could then
fetch the wrong one.
    store_images.py STAGE STORE
"""
import filecmp
import os
import shutil
import sys

import pefile


def store_key(path):
    pe = pefile.PE(path, fast_load=True)
    return "%08X%X" % (pe.FILE_HEADER.TimeDateStamp, pe.OPTIONAL_HEADER.SizeOfImage)


def main():
    stage, store = sys.argv[1:3]
    failures = 0
    for folder, _, files in sorted(os.walk(stage)):
        for name in sorted(files):
            if not name.lower().endswith((".dll", ".exe")):
                continue
            image = os.path.join(folder, name)
            dest = os.path.join(store, name, store_key(image), name)
            if os.path.exists(dest):
                if not filecmp.cmp(image, dest, shallow=False):
                    print(f"store_images: {os.path.relpath(image, stage)} and another image share the key "
                          f"{os.path.relpath(dest, store)}", file=sys.stderr)
                    failures += 1
                continue
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copyfile(image, dest)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
