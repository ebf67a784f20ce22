"""The mitigations of every PE image under the given folders, read from their
headers: ASLR (DYNAMIC_BASE with a relocation table), DEP (NX_COMPAT), on x64
high-entropy ASLR, and on x86 either NO_SEH or a SafeSEH table. Prints one
line per image and fails, naming the image and what it lacks, when one is
missing. --dll-limit also bounds the size of spybridge.dll.
    pe_check.py [--dll-limit BYTES] FOLDER...
"""
import argparse
import os
import sys

import pefile

DLLCHAR = pefile.DLL_CHARACTERISTICS
I386 = pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]
AMD64 = pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]


def has_safeseh_table(pe):
    config = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    return config is not None and getattr(config.struct, "SEHandlerTable", 0) != 0


def mitigations(path):
    """What the image has, and what it lacks of what every image must have."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"],
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]])
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    relocated = bool(getattr(pe, "DIRECTORY_ENTRY_BASERELOC", None)) and not (
        pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"])
    checks = [
        ("ASLR", bool(flags & DLLCHAR["IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE"]) and relocated),
        ("DEP", bool(flags & DLLCHAR["IMAGE_DLLCHARACTERISTICS_NX_COMPAT"])),
    ]
    if pe.FILE_HEADER.Machine == AMD64:
        checks.append(("HIGH_ENTROPY_VA", bool(flags & DLLCHAR["IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA"])))
    elif pe.FILE_HEADER.Machine == I386:
        if has_safeseh_table(pe):
            checks.append(("SafeSEH", True))
        else:
            checks.append(("NO_SEH", bool(flags & DLLCHAR["IMAGE_DLLCHARACTERISTICS_NO_SEH"])))
    else:
        checks.append(("a known machine", False))
    if flags & DLLCHAR["IMAGE_DLLCHARACTERISTICS_GUARD_CF"]:
        checks.append(("CFG", True))
    return [n for n, ok in checks if ok], [n for n, ok in checks if not ok]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dll-limit", type=int)
    parser.add_argument("folders", nargs="+")
    args = parser.parse_args()
    failures = 0
    images = 0
    for folder in args.folders:
        for root, _, files in sorted(os.walk(folder)):
            for name in sorted(files):
                if not name.lower().endswith((".dll", ".exe")):
                    continue
                path = os.path.join(root, name)
                shown = os.path.relpath(path, folder)
                images += 1
                has, lacks = mitigations(path)
                size = os.path.getsize(path)
                if args.dll_limit and name == "spybridge.dll" and size > args.dll_limit:
                    lacks.append(f"a size within {args.dll_limit} bytes (it has {size})")
                if lacks:
                    failures += 1
                    print(f"{shown}: lacks {', '.join(lacks)}")
                else:
                    print(f"{shown}: {' '.join(has)}")
    if images == 0:
        print("no PE image found")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
