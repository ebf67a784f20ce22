"""The symbols archive against the SDK archive, as a debugger meets them: for
every binary of ours in every tree, the symbol file its CodeView record
leads to exists and carries the same GUID and age (a PDB in the symbol-server
layout, or the build's DWARF file, which also has the name .gnu_debuglink
gives), and each export's address resolves through it, with llvm-symbolizer,
to its function in its source file, which it does not without the file.
And the archive as a symbol store: every image of every tree (ours and the
run-time DLLs) has a key of its own (TimeDateStamp and SizeOfImage, read
from the image), and the store holds the very image under that key.
    symbols_check.py SDK_TOP SYMBOLS_TOP
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pefile

LLVM = open(os.path.join(os.path.dirname(__file__), "..", "..", "cmake", "llvm-bin.txt")).read().strip()
SOURCES = {"tolkvaGetSharedMem": "src/sharedmem.cpp", "tolkvaGetSpyWindow": "src/spywindow.cpp"}


def codeview(path):
    pe = pefile.PE(path)
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        if entry.entry is not None and entry.entry.name == "CV_INFO_PDB70":
            e = entry.entry
            guid = "%08X%04X%04X%02X%02X%s" % (e.Signature_Data1, e.Signature_Data2, e.Signature_Data3,
                                               e.Signature_Data4, e.Signature_Data5,
                                               e.Signature_Data6.hex().upper())
            return pe, guid, e.Age, e.PdbFileName.rstrip(b"\0").decode()
    raise AssertionError(f"{path} has no CodeView record")


def debuglink(path):
    out = subprocess.run([f"{LLVM}/llvm-readobj", "--string-dump=.gnu_debuglink", path],
                         capture_output=True, text=True).stdout
    m = re.search(r"^\[\s*0\] (\S+)$", out, re.M)
    return m.group(1) if m else None


def pdb_identity(path):
    out = subprocess.run([f"{LLVM}/llvm-pdbutil", "dump", "--summary", path],
                         check=True, capture_output=True, text=True).stdout
    guid = re.search(r"GUID: \{(.*)\}", out).group(1).replace("-", "").upper()
    return guid, int(re.search(r"Age: (\d+)", out).group(1))


def symbolize(image, address):
    # Without its PDB, llvm-symbolizer fails; without DWARF, it prints ??.
    out = subprocess.run([f"{LLVM}/llvm-symbolizer", f"--obj={image}", hex(address)],
                         capture_output=True, text=True).stdout.split("\n") + ["??", "??"]
    return out[0], out[1]


def check(tree, image, symbols_top, failures):
    pe, guid, age, pdbname = codeview(image)
    name = os.path.basename(image)
    if pdbname:
        symbol = os.path.join(symbols_top, pdbname, f"{guid}{age:X}", pdbname)
        if not os.path.exists(symbol):
            return failures.append(f"{tree}/{name}: no {os.path.relpath(symbol, symbols_top)}")
        found = pdb_identity(symbol)
        beside = pdbname
    else:
        symbol = os.path.join(symbols_top, tree, name + ".debug")
        if not os.path.exists(symbol):
            return failures.append(f"{tree}/{name}: no {tree}/{name}.debug")
        found = codeview(symbol)[1:3]
        beside = name + ".debug"
        if debuglink(image) != beside:
            return failures.append(f"{tree}/{name}: .gnu_debuglink names {debuglink(image)}, not {beside}")
    if found != (guid, age):
        return failures.append(f"{tree}/{name}: its symbol file is {found}, the image names {(guid, age)}")

    base = pe.OPTIONAL_HEADER.ImageBase
    exports = [(e.name.decode(), base + e.address) for e in getattr(pe, "DIRECTORY_ENTRY_EXPORT", None).symbols] \
        if hasattr(pe, "DIRECTORY_ENTRY_EXPORT") else []
    if not exports:  # a program: its entry point
        exports = [(None, base + pe.OPTIONAL_HEADER.AddressOfEntryPoint)]
    with tempfile.TemporaryDirectory() as alone, tempfile.TemporaryDirectory() as paired:
        shutil.copy(image, alone)
        shutil.copy(image, paired)
        shutil.copy(symbol, os.path.join(paired, beside))
        for export, address in exports:
            function, line = symbolize(os.path.join(paired, name), address)
            source, number = (line.split(":") + ["", ""])[:2]
            want = SOURCES.get(export)
            if (export and function != export) or not number.isdigit() or int(number) == 0 or \
                    (want and not source.endswith(want)):
                failures.append(f"{tree}/{name}: {export or 'entry'} at {address:#x} resolves to {function} {line}")
                continue
            without = symbolize(os.path.join(alone, name), address)[1]
            if "??" not in without:
                failures.append(f"{tree}/{name}: {export or 'entry'} resolves without its symbol file ({without})")
            print(f"{tree}/{name}: {export or 'entry point'} -> {function} {line} (through {beside})")


def check_store(sdk, symbols, failures):
    keys = {}  # key -> (image, its bytes)
    for tree in sorted(os.listdir(sdk)):
        bin_dir = os.path.join(sdk, tree, "bin")
        for name in sorted(os.listdir(bin_dir)) if os.path.isdir(bin_dir) else []:
            if not name.lower().endswith((".dll", ".exe")):
                continue
            image = os.path.join(bin_dir, name)
            pe = pefile.PE(image, fast_load=True)
            key = f"{name}/{pe.FILE_HEADER.TimeDateStamp:08X}{pe.OPTIONAL_HEADER.SizeOfImage:X}/{name}"
            with open(image, "rb") as f:
                data = f.read()
            if pe.FILE_HEADER.TimeDateStamp == 0:
                failures.append(f"{tree}/{name}: TimeDateStamp 0, a key any image of its size shares")
            if key in keys and keys[key][1] != data:
                failures.append(f"{tree}/{name} and {keys[key][0]} are different images with one key {key}")
            keys.setdefault(key, (f"{tree}/{name}", data))
            stored = os.path.join(symbols, key)
            if not os.path.exists(stored):
                failures.append(f"{tree}/{name}: the store has no {key}")
            else:
                with open(stored, "rb") as f:
                    if f.read() != data:
                        failures.append(f"{tree}/{name}: {key} in the store is another image")
    print(f"symbols: {len(keys)} distinct images, each under a key of its own in the store")


def main():
    sdk, symbols = sys.argv[1:3]
    failures, seen = [], 0
    check_store(sdk, symbols, failures)
    for tree in sorted(os.listdir(sdk)):
        bin_dir = os.path.join(sdk, tree, "bin")
        if not os.path.isdir(bin_dir):
            continue
        for name in sorted(os.listdir(bin_dir)):
            if name.startswith("spybridge") and name.endswith((".dll", ".exe")):
                seen += 1
                check(tree, os.path.join(bin_dir, name), symbols, failures)
    for f in failures:
        print(f"symbols: {f}")
    print(f"symbols: {seen} binaries, {len(failures)} failures")
    return 1 if failures or not seen else 0


if __name__ == "__main__":
    sys.exit(main())
