#!/usr/bin/env python3
"""Writes the hostile files the inspect tool's tests give it, into FOLDER.

usage: make_corpus.py MACHINE FOLDER    (MACHINE: x86 or x64, the tool's)

Each file stands for one way a file where spybridge.dll should be can be
wrong: not a PE file at all, a PE file whose headers lead a reader or a
loader astray, a DLL for another machine, or a DLL that passes for
spybridge.dll (both exports at ordinals 1 and 2, a version resource) and
then crashes, hangs or lies once loaded. The bytes depend on nothing but
this script, so every build makes the same files.
"""
import struct
import sys

FILE_ALIGN, SECTION_ALIGN, TEXT_RVA = 0x200, 0x1000, 0x1000
MACHINES = {"x86": 0x14C, "x64": 0x8664, "arm64": 0xAA64}

# Machine code, by what it does and the machine it runs on.
CODE = {
    ("x86", "dllmain"): bytes.fromhex("b801000000c20c00"),  # mov eax,1; ret 12
    ("x64", "dllmain"): bytes.fromhex("b801000000c3"),  # mov eax,1; ret
    ("arm64", "dllmain"): bytes.fromhex("200080d2c0035fd6"),  # mov x0,#1; ret
    "hang": bytes.fromhex("ebfe"),  # jmp $
    "crash": bytes.fromhex("0f0b"),  # ud2
    "null": bytes.fromhex("31c0c3"),  # xor eax,eax; ret
    "liar": bytes.fromhex("b834120000c3"),  # mov eax,0x1234; ret
}


def version_block(key, value=b"", children=b"", text=False):
    """One block of a VS_VERSIONINFO: its length, its value's (in words for
    text), its type, its key, then its value and children, each on 4 bytes."""
    body = struct.pack("<HH", len(value) // 2 if text else len(value), 1 if text else 0) + (key + "\0").encode(
        "utf-16-le")
    body += b"\0" * (-(len(body) + 2) % 4) + value
    body += b"\0" * (-(len(body) + 2) % 4) + children
    return struct.pack("<H", len(body) + 2) + body


def version_resource(rva, data=None, strings=None):
    """A resource tree holding one VS_VERSIONINFO with its fixed part and,
    where given, `strings` in a StringFileInfo (a dict for the U.S. English
    table, or a list of (table key, dict)); `data`, where given, is the
    (rva, size) its data entry claims instead."""
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x10000, 0x10000, 0, 0x10000, 0, 0x3F, 0, 0x40004, 2, 0, 0, 0)
    tables = b""
    for key, pairs in [("040904B0", strings)] if isinstance(strings, dict) else strings or []:
        table = b""
        for k, v in pairs.items():
            table += b"\0" * (-len(table) % 4) + version_block(k, (v + "\0").encode("utf-16-le"), text=True)
        tables += b"\0" * (-len(tables) % 4) + version_block(key, children=table)
    info = version_block("VS_VERSION_INFO", fixed, version_block("StringFileInfo", children=tables) if strings else b"")

    def directory(entry_id, offset, leaf=False):
        return struct.pack("<IIHHHH", 0, 0, 0, 0, 0, 1) + struct.pack(
            "<II", entry_id, offset | (0 if leaf else 0x80000000))

    # Type (RT_VERSION), name (1), language (0x409), then the data entry.
    tree = directory(16, 24) + directory(1, 48) + directory(0x409, 72, leaf=True)
    data_rva = rva + 72 + 16
    tree += struct.pack("<IIII", *(data or (data_rva, len(info))), 0, 0)
    return tree + info


def exports(rva, entries, order=None):
    """An export directory naming `entries` (name, target) at ordinals 1, 2,
    ...: a target is an RVA, or the name of another DLL's export, which
    makes it a forwarder (its text inside the directory). `order`, where
    given, maps each name to another function than its own index."""
    n = len(entries)
    functions = rva + 40
    names = functions + 4 * n
    ordinals = names + 4 * n
    strings = ordinals + 2 * n
    dll_name = b"spybridge.dll\0"
    out = struct.pack("<IIHHIIIIIII", 0, 0, 0, 0, strings, 1, n, n, functions, names, ordinals)
    text = dll_name
    name_rvas = []
    for name, _ in entries:
        name_rvas.append(strings + len(text))
        text += name.encode() + b"\0"
    targets = []
    for _, target in entries:
        if isinstance(target, bytes):
            targets.append(strings + len(text))
            text += target + b"\0"
        else:
            targets.append(target)
    out += b"".join(struct.pack("<I", target) for target in targets)
    out += b"".join(struct.pack("<I", r) for r in name_rvas)
    out += b"".join(struct.pack("<H", i) for i in (order or range(n)))
    return out + text


def pe(machine, sections_body, entry=0, directories=None, extra_sections=0, no_access_page=False, size=None,
       overlap=False, dll=True, rva_count=16):
    """A PE image: headers, one section at TEXT_RVA holding `sections_body`,
    then a page of a section with no access rights where asked, a section
    mapped over the first where asked, and `extra_sections` empty section
    headers after them; the optional header holds `rva_count` directories."""
    plus = machine != "x86"
    directories = directories or {}
    opt_size = (112 if plus else 96) + rva_count * 8
    sections = 1 + extra_sections + no_access_page + bool(overlap)
    headers_size = 0x40 + 24 + opt_size + 40 * sections
    headers_aligned = -(-headers_size // FILE_ALIGN) * FILE_ALIGN
    raw = sections_body + b"\0" * (-len(sections_body) % FILE_ALIGN)
    text_pages = -(-max(len(raw), 1) // SECTION_ALIGN) * SECTION_ALIGN
    image_size = TEXT_RVA + text_pages + (SECTION_ALIGN if no_access_page else 0)
    dos = b"MZ" + b"\0" * 58 + struct.pack("<I", 0x40)
    characteristics = (0x2102 if dll else 0x0102) | (0 if plus else 0x100)  # executable, DLL, 32-bit machine
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", MACHINES[machine], sections, 0, 0, 0, opt_size, characteristics)
    base = 0x180000000 if plus else 0x10000000
    opt = struct.pack("<HBBIIIII", 0x20B if plus else 0x10B, 14, 0, len(raw), 0, 0, entry, TEXT_RVA)
    opt += struct.pack("<Q", base) if plus else struct.pack("<II", 0, base)
    opt += struct.pack("<IIHHHHHHIIIIHH", SECTION_ALIGN, FILE_ALIGN, 6, 0, 0, 0, 6, 0, 0, image_size,
                       headers_aligned, 0, 2, 0)
    stack = struct.pack("<QQQQ", 0x100000, 0x1000, 0x100000, 0x1000) if plus else struct.pack(
        "<IIII", 0x100000, 0x1000, 0x100000, 0x1000)
    opt += stack + struct.pack("<II", 0, rva_count)
    for i in range(rva_count):
        opt += struct.pack("<II", *directories.get(i, (0, 0)))
    text = struct.pack("<8sIIIIIIHHI", b".text", max(len(sections_body), 1), TEXT_RVA, len(raw), headers_aligned,
                       0, 0, 0, 0, 0x60000020 | 0x40000000)
    closed = struct.pack("<8sIIIIIIHHI", b".closed", SECTION_ALIGN, TEXT_RVA + text_pages, FILE_ALIGN,
                         headers_aligned + len(raw), 0, 0, 0, 0, 0x40)  # initialized data, no rights
    # Empty, at the image's end: in order, each after the one before.
    empty = struct.pack("<8sIIIIIIHHI", b".e", 0, image_size, 0, 0, 0, 0, 0, 0, 0) * extra_sections
    # Its first byte lies inside .text, and the loader would map it there:
    # 16 bytes in, or ("page") just past .text's bytes rounded to the file's
    # alignment, inside the page the loader maps .text to.
    over_at = TEXT_RVA + (len(raw) if overlap == "page" else 0x10)
    over = struct.pack("<8sIIIIIIHHI", b".over", SECTION_ALIGN, over_at, FILE_ALIGN, headers_aligned, 0, 0, 0,
                       0, 0x40000040)
    image = dos + coff + opt + text + (closed if no_access_page else b"") + (over if overlap else b"") + empty
    image += b"\0" * (headers_aligned - len(image)) + raw
    if no_access_page:
        image += b"\x5a" * FILE_ALIGN
    if size is not None:
        image += b"\0" * (size - len(image))
    return image


def imports(rva, machine, dll_names):
    """An import directory taking ordinal 1 of each of `dll_names`, then its
    null descriptor; each descriptor's lookup and address thunks and name
    follow the directory."""
    plus = machine != "x86"
    thunk = struct.pack("<Q", 1 << 63 | 1) + b"\0" * 8 if plus else struct.pack("<I", 1 << 31 | 1) + b"\0" * 4
    descriptors, tail = b"", b""
    at = rva + 20 * (len(dll_names) + 1)
    for dll_name in dll_names:
        lookup, address, name = at + len(tail), at + len(tail) + len(thunk), at + len(tail) + 2 * len(thunk)
        descriptors += struct.pack("<IIIII", lookup, 0, 0, name, address)
        tail += thunk + thunk + dll_name + b"\0"
    return descriptors + b"\0" * 20 + tail


def spybridge_like(machine, entry_code, lookup_code, imported=None, version_data=None, forward=None, overlap=False,
                   dll=True, ordinals=None, extra_sections=0, strings=None, names_before=0, forward1=None):
    """Passes for spybridge.dll: both exports, a version resource; importing
    `imported` (a name, or a list of names) where given; with the version's data entry claiming
    `version_data` (rva, size), tolkvaGetSpyWindow forwarded to `forward`, a
    section over the first, no DLL flag, the names' `ordinals` given,
    `extra_sections` empty sections, or the version's `strings`, where
    asked; with `names_before` other names listed before the two, or
    tolkvaGetSharedMem forwarded to `forward1`."""
    body = bytearray(CODE[(machine, "dllmain")] if entry_code is None else entry_code)
    body += b"\xcc" * (-len(body) % 16)
    shared_mem = TEXT_RVA + len(body)
    body += CODE["null"] + b"\xcc" * 13
    spy_window = TEXT_RVA + len(body)
    body += lookup_code + b"\xcc" * (-len(lookup_code) % 16)
    export_rva = TEXT_RVA + len(body)
    entries = [("tolkvaGetSharedMem", forward1 or shared_mem), ("tolkvaGetSpyWindow", forward or spy_window)]
    if names_before:
        # The two keep ordinals 1 and 2 (functions 0 and 1, which the first
        # two others' targets fill); the others' names come first.
        others = [("other%05d" % i, spy_window if i == 1 else shared_mem) for i in range(names_before)]
        entries = others + entries
        ordinals = [i + 2 for i in range(names_before)] + [0, 1]
    body += exports(export_rva, entries, ordinals)
    body += b"\0" * (-len(body) % 16)
    resource_rva = TEXT_RVA + len(body)
    resource = version_resource(resource_rva, version_data, strings)
    body += resource
    export_size = resource_rva - export_rva
    directories = {0: (export_rva, export_size), 2: (resource_rva, len(resource))}
    if imported is not None:
        body += b"\0" * (-len(body) % 16)
        import_rva = TEXT_RVA + len(body)
        names = imported if isinstance(imported, list) else [imported]
        body += imports(import_rva, machine, names)
        directories[1] = (import_rva, 20 * (len(names) + 1))
    # 96 section headers fit before TEXT_RVA only after a short optional
    # header: the three directories used here.
    return pe(machine, bytes(body), entry=TEXT_RVA, directories=directories, overlap=overlap, dll=dll,
              extra_sections=extra_sections, rva_count=3 if extra_sections else 16)


def missing_names(n):
    return [b"missing-%03d.dll" % i for i in range(n)]


def random_bytes(n, seed=12345):
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 6364136223846793005 + 1442695040888963407) % 2**64
        out.append(x >> 56)
    return bytes(out)


def corpus(machine):
    files = {
        "empty.dll": b"",
        "random.dll": random_bytes(4096),
        # The NT headers said to lie past the file's end.
        "past-end.dll": b"MZ" + b"\0" * 58 + struct.pack("<I", 0x10000) + random_bytes(448),
        # Passes for spybridge.dll, built for ARM64.
        "arm64.dll": spybridge_like("arm64", None, CODE[("arm64", "dllmain")]),
        # Passes for spybridge.dll, then misbehaves once loaded.
        "hang-on-load.dll": spybridge_like(machine, CODE["hang"], CODE["null"]),
        "crash-in-lookup.dll": spybridge_like(machine, None, CODE["crash"]),
        "liar.dll": spybridge_like(machine, None, CODE["liar"]),
        # Imports a DLL that is nowhere, under a name that is not UTF-8 and
        # holds the 8-bit CSI.
        "odd-import.dll": spybridge_like(machine, None, CODE["null"], imported=b"\x9bodd\xff.dll"),
        # Version resources whose data entry lies: a size of almost 2 GiB, data
        # running past the file's end, data at an RVA in no section.
        "version-huge.dll": spybridge_like(machine, None, CODE["null"], version_data=(TEXT_RVA, 0x7FFFFFF0)),
        "version-past-end.dll": spybridge_like(machine, None, CODE["null"], version_data=(TEXT_RVA + 0x100, 0xF000)),
        "version-nowhere.dll": spybridge_like(machine, None, CODE["null"], version_data=(0x7FFF0000, 0x100)),
        # tolkvaGetSpyWindow forwarded to a DLL a hostile process may plant.
        "forwarder.dll": spybridge_like(machine, None, CODE["null"], forward=b"planted.plantedRegister"),
        "forwarder-1.dll": spybridge_like(machine, None, CODE["null"], forward1=b"planted.plantedRegister"),
        # Imports one missing DLL under two spellings of its name.
        "imports-twice.dll": spybridge_like(machine, None, CODE["null"], imported=[b"gone.dll", b"GONE.DLL"]),
        # German first, then U.S. English under a key in lower case, which
        # names the same table.
        "version-tables.dll": spybridge_like(machine, None, CODE["null"], strings=[
            ("040704b0", {"FileVersion": "9.9", "FileDescription": "spybridge, Deutsch"}),
            ("040904b0", {"FileVersion": "1.0", "FileDescription": "spybridge"})]),
        # A version string longer than the 256 characters the tool keeps.
        "version-long.dll": spybridge_like(machine, None, CODE["null"], strings={
            "FileVersion": "1." + "9" * 298, "FileDescription": "spybridge"}),
        # A program, not a DLL, that exports both names.
        "program.dll": spybridge_like(machine, None, CODE["null"], dll=False),
        # The two names, in their sorted order, at each other's ordinals.
        "swapped.dll": spybridge_like(machine, None, CODE["null"], ordinals=(1, 0)),
        # A second section mapped over the first.
        "overlap.dll": spybridge_like(machine, None, CODE["null"], overlap=True),
        "overlap-page.dll": spybridge_like(machine, None, CODE["null"], overlap="page"),
        # Imports a DLL by a path that leads out of its folder.
        "path-import.dll": spybridge_like(machine, None, CODE["null"], imported=b"..\\x\\evil.dll"),
        "slash-import.dll": spybridge_like(machine, None, CODE["null"], imported=b"../x/evil.dll"),
        # Version strings that would erase the screen and reverse the line.
        "version-escape.dll": spybridge_like(machine, None, CODE["null"], strings={
            "FileDescription": "spybridge\x1b[2J", "FileVersion": "1.0\x1b[2J\u202a\u202e"}),
        # A description that, were the report's lines left for the terminal
        # to wrap at 80 columns, would begin rows of its own.
        "version-row.dll": spybridge_like(machine, None, CODE["null"], strings={
            "FileVersion": "1.0", "FileDescription": "x" * 60 + " " * 7 + "Block:   FORGED " + " " * 4 +
                                                     "Lookup:  FORGED"}),
        # As many sections as the Windows loader takes, and one more.
        "sections-96.dll": spybridge_like(machine, None, CODE["null"], extra_sections=95),
        "sections-97.dll": spybridge_like(machine, None, CODE["null"], extra_sections=96),
        # As many missing DLLs as the tool names, and one more.
        "imports-256.dll": spybridge_like(machine, None, CODE["null"], imported=missing_names(256)),
        "imports-257.dll": spybridge_like(machine, None, CODE["null"], imported=missing_names(257)),
        # The two names past the first 4,096 of its export table.
        "names-4097.dll": spybridge_like(machine, None, CODE["null"], names_before=4095),
        # Imports a DLL of its folder (given beside it by the tests) that
        # lists more import descriptors than the tool reads.
        "imports-wide.dll": spybridge_like(machine, None, CODE["null"], imported=b"wide.dll"),
        "wide.dll": spybridge_like(machine, None, CODE["null"], imported=[b"kernel32.dll"] * 1025),
    }
    # A chain of imports 65 files long, chain-00.dll first: the walk reads
    # 64 (from chain-01.dll, all of it).
    for i in range(65):
        files["chain-%02d.dll" % i] = spybridge_like(machine, None, CODE["null"],
                                                     imported=b"chain-%02d.dll" % (i + 1) if i < 64 else None)
    # The import directory at the file's last 20 bytes, all 0xFF.
    body = bytearray(b"\0" * 0x400)
    body[-20:] = b"\xff" * 20
    files["import-tail.dll"] = pe(machine, bytes(body), directories={1: (TEXT_RVA + 0x400 - 20, 20)})
    # 21 import descriptors and no terminator, each naming an RVA in no section.
    descriptors = b"".join(struct.pack("<IIIII", 0x2000, 0, 0, 0x7FFF0000 + i, 0x2000) for i in range(21))
    files["unterminated.dll"] = pe(machine, descriptors, directories={1: (TEXT_RVA, len(descriptors) + 20)})
    # 52,428 empty section headers in 4 MiB, the imports' names in none of them.
    files["many-sections.dll"] = pe(machine, descriptors, directories={1: (TEXT_RVA, len(descriptors))},
                                    extra_sections=52427, size=4 << 20)
    # Three pages, the last of a section with no access rights: mapped as an
    # image, reading it faults.
    files["no-access-image.dll"] = pe(machine, b"\x11" * 0x100, no_access_page=True)
    return files


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("x86", "x64"):
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    import os
    os.makedirs(sys.argv[2], exist_ok=True)
    for name, data in corpus(sys.argv[1]).items():
        with open(os.path.join(sys.argv[2], name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
