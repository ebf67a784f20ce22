"""The mitigations of every PE image under the given folders, read from their
headers: ASLR (DYNAMIC_BASE with a relocation table), DEP (NX_COMPAT), on
x64 and ARM64 high-entropy ASLR, on x86 either NO_SEH or a SafeSEH table,
and Control Flow Guard where the image has it. Prints one line per image and
fails, naming the image and what it lacks, when one is missing. --cfg
requires CFG of every image: the flag, guard flags saying the code is
instrumented and the function table present, a non-empty table, and a load
configuration of the size its machine's loader reads; --gs a stack cookie
that the load configuration names. --dll-limit also bounds the size of
spybridge.dll.
    pe_check.py [--cfg] [--gs] [--dll-limit BYTES] FOLDER...
"""
import argparse
import json
import os
import sys
import xml.etree.ElementTree as ElementTree

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))
import floor_check  # noqa: E402

DLLCHAR = pefile.DLL_CHARACTERISTICS
I386 = pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]
AMD64 = pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
ARM64 = pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_ARM64"]
# IMAGE_LOAD_CONFIG_DIRECTORY32 and 64 as the Windows 10 SDK has them.
LOAD_CONFIG_SIZE = {I386: 192, AMD64: 320, ARM64: 320}
MACHINES = {I386: "x86", AMD64: "x64", ARM64: "arm64"}
RT_MANIFEST = 24
# The compatibility GUIDs of Windows 7, 8, 8.1 and 10 (which 11 shares).
SUPPORTED_OS = {
    "Windows 7": "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "Windows 8": "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "Windows 8.1": "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "Windows 10 and 11": "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}
GUARD_CF_INSTRUMENTED = 0x100
GUARD_CF_FUNCTION_TABLE_PRESENT = 0x400


def has_safeseh_table(pe):
    config = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    return config is not None and getattr(config.struct, "SEHandlerTable", 0) != 0


def cfg_checks(pe):
    """Control Flow Guard, each part the loader needs, as (name, present)."""
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    config = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    struct = config.struct if config is not None else None
    size = LOAD_CONFIG_SIZE.get(pe.FILE_HEADER.Machine)
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]]
    guard = getattr(struct, "GuardFlags", 0) if struct is not None else 0
    return [
        ("CFG", bool(flags & DLLCHAR["IMAGE_DLLCHARACTERISTICS_GUARD_CF"])),
        (f"a load configuration of {size} bytes",
         struct is not None and struct.Size == size and directory.Size == size),
        ("guard flags for instrumented code with its function table",
         guard & (GUARD_CF_INSTRUMENTED | GUARD_CF_FUNCTION_TABLE_PRESENT) ==
         GUARD_CF_INSTRUMENTED | GUARD_CF_FUNCTION_TABLE_PRESENT),
        ("a non-empty guard function table",
         struct is not None and getattr(struct, "GuardCFFunctionTable", 0) != 0 and
         getattr(struct, "GuardCFFunctionCount", 0) > 0),
    ]


def manifest_of(pe):
    """The text of the image's embedded manifest, or None."""
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    for kind in getattr(getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None), "entries", []):
        if kind.id == RT_MANIFEST:
            for named in kind.directory.entries:
                for language in named.directory.entries:
                    return pe.get_data(language.data.struct.OffsetToData, language.data.struct.Size)
    return None


def manifest_checks(pe):
    """What a program's manifest must state, as (name, present)."""
    text = manifest_of(pe)
    try:
        root = ElementTree.fromstring(text) if text else None
    except ElementTree.ParseError:
        root = None
    levels = [e.get("level") for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")] if root else []
    ids = {e.get("Id", "").lower() for e in root.iter() if e.tag.endswith("}supportedOS")} if root else set()
    return [("a manifest", root is not None), ("asInvoker", levels == ["asInvoker"])] + [
        (f"supportedOS {name}", guid in ids) for name, guid in SUPPORTED_OS.items()]


def mitigations(path, require_cfg=False, require_gs=False, floor=None):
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
    if pe.FILE_HEADER.Machine in (AMD64, ARM64):
        checks.append(("HIGH_ENTROPY_VA", bool(flags & DLLCHAR["IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA"])))
    elif pe.FILE_HEADER.Machine == I386:
        if has_safeseh_table(pe):
            checks.append(("SafeSEH", True))
        else:
            checks.append(("NO_SEH", bool(flags & DLLCHAR["IMAGE_DLLCHARACTERISTICS_NO_SEH"])))
    else:
        checks.append(("a known machine", False))
    # A checksum in the header is the image's own: one computed before a
    # later change (a new TimeDateStamp) no longer matches, and a loader
    # that checks it refuses the image. Zero means none was written.
    if pe.OPTIONAL_HEADER.CheckSum != 0:
        checks.append(("a header checksum that matches", pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum()))
    if require_gs:
        config = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
        checks.append(("GS", config is not None and getattr(config.struct, "SecurityCookie", 0) != 0))
    if floor is not None:
        machine = MACHINES.get(pe.FILE_HEADER.Machine)
        faults = floor_check.faults(floor, machine, path) if machine else ["a known machine"]
        checks += [(f"the floor of its machine ({fault})", False) for fault in faults]
        if not faults:
            checks.append((f"a floor of {floor['floors'][machine]['name']}", True))
        if not pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]:
            checks += manifest_checks(pe)
    if require_cfg:
        checks += cfg_checks(pe)
    elif flags & DLLCHAR["IMAGE_DLLCHARACTERISTICS_GUARD_CF"]:
        checks.append(("CFG", True))
    return [n for n, ok in checks if ok], [n for n, ok in checks if not ok]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cfg", action="store_true")
    parser.add_argument("--gs", action="store_true")
    parser.add_argument("--dll-limit", type=int)
    parser.add_argument("--floor")
    parser.add_argument("folders", nargs="+")
    args = parser.parse_args()
    floor = None
    if args.floor:
        with open(args.floor) as f:
            floor = json.load(f)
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
                has, lacks = mitigations(path, args.cfg, args.gs, floor)
                size = os.path.getsize(path)
                if args.dll_limit and name == "spybridge.dll" and size > args.dll_limit:
                    lacks.append(f"a size within {args.dll_limit} bytes (it has {size})")
                if lacks:
                    failures += 1
                    print(f"{shown}: lacks {', '.join(lacks)}")
                else:
                    print(f"{shown}: {' '.join(n for n in has if not n.startswith(('a ', 'guard ', 'supportedOS')))}")
    if images == 0:
        print("no PE image found")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
