// The tool's PE reader: what a file's own headers say, read from a copy of
// the file in memory, never mapped as an image or run. Every walk is bounded
// by what a loader accepts, so no file can make it read out of bounds or
// spin: a hostile one gives a fault, or what could be read.
#include "report.h"

#include <cwchar>

namespace inspect {

namespace {

// A spybridge.dll is a few KiB; the system DLLs it imports are read by the
// import walk only when they lie beside it, and none is near this size.
const unsigned long long kMaxFile = 64ull << 20;
// The Windows loader limits the number of sections to 96 (the PE format's
// own documentation says so), so a file with more loads nowhere.
const unsigned kMaxSections = 96;
// Import descriptors are one per DLL imported; export names are read only
// until ordinals 1 and 2 are named. Neither cap is reached by a real DLL.
const unsigned kMaxDescriptors = 1024, kMaxNames = 4096;

struct Image {
    std::vector<unsigned char> file;
    struct Section {
        DWORD va, extent, raw;
    };
    std::vector<Section> sections;
    DWORD headers = 0; // SizeOfHeaders: RVAs below it lie in the file as they are

    bool at(size_t offset, size_t n) const { return offset <= file.size() && n <= file.size() - offset; }
    unsigned u16(size_t o) const { return at(o, 2) ? (unsigned)(file[o] | file[o + 1] << 8) : 0; }
    DWORD u32(size_t o) const { return at(o, 4) ? (DWORD)(u16(o) | u16(o + 2) << 16) : 0; }
    // The file offset of an RVA, or -1 where it lies in no section's bytes.
    size_t offsetOf(DWORD rva) const
    {
        if (rva < headers)
            return rva;
        for (const Section &s : sections)
            if (rva >= s.va && rva - s.va < s.extent)
                return (size_t)s.raw + (rva - s.va);
        return (size_t)-1;
    }
    // A zero-terminated name at an RVA, at most 256 bytes; empty if none.
    std::string name(DWORD rva) const
    {
        const size_t start = offsetOf(rva);
        size_t end = start;
        while (at(end, 1) && file[end] != 0 && end - start < 256)
            ++end;
        return at(end, 1) && file[end] == 0 ? std::string(file.begin() + start, file.begin() + end) : "";
    }
};

// The exported names at ordinals 1 and 2 (Base + index of the function),
// and whether either is a forwarder: an address inside the export
// directory is the name of another DLL's export, which GetProcAddress loads.
void exportsOf(const Image &m, size_t dir, PeFile &pe)
{
    const DWORD dirRva = m.u32(dir), dirSize = m.u32(dir + 4);
    const size_t e = m.offsetOf(dirRva);
    if (dirSize == 0 || !m.at(e, 40))
        return;
    const DWORD base = m.u32(e + 16), functions = m.u32(e + 20), names = m.u32(e + 24);
    const size_t addresses = m.offsetOf(m.u32(e + 28));
    for (DWORD ordinal = 1; ordinal <= 2; ++ordinal) {
        const DWORD index = ordinal - base;
        const DWORD rva = ordinal >= base && index < functions ? m.u32(addresses + 4 * (size_t)index) : 0;
        pe.forwarded = pe.forwarded || (rva >= dirRva && rva - dirRva < dirSize);
    }
    const size_t nameRvas = m.offsetOf(m.u32(e + 32)), ordinals = m.offsetOf(m.u32(e + 36));
    pe.namesCut = names > kMaxNames;
    for (DWORD i = 0; i < names && i < kMaxNames; ++i) {
        if (!m.at(nameRvas + 4 * (size_t)i, 4) || !m.at(ordinals + 2 * (size_t)i, 2))
            break;
        const DWORD ordinal = base + m.u16(ordinals + 2 * (size_t)i);
        if (ordinal == 1 || ordinal == 2)
            (ordinal == 1 ? pe.ordinal1 : pe.ordinal2) = m.name(m.u32(nameRvas + 4 * (size_t)i));
    }
}

void importsOf(const Image &m, size_t dir, PeFile &pe)
{
    if (m.u32(dir) == 0)
        return;
    size_t d = m.offsetOf(m.u32(dir));
    // Every descriptor counts, whether its name resolves or not. As for the
    // loader, the list ends at a null descriptor; past the file's end or the
    // cap, it is cut.
    for (unsigned i = 0; i < kMaxDescriptors && m.at(d, 20); ++i, d += 20) {
        bool null = true;
        for (size_t b = 0; b < 20 && null; ++b)
            null = m.file[d + b] == 0;
        if (null)
            return;
        const std::string name = m.name(m.u32(d + 12));
        if (!name.empty())
            pe.imports.push_back(name);
    }
    pe.importsCut = true;
}

// A version resource is a few hundred bytes; a size past this is a lie.
const DWORD kMaxVersion = 64 << 10;

// The resource directory entry under `dir` (an offset from the resource
// root) with `id`, or the first where `id` is 0: the offset its entry
// names, with the directory flag as given.
bool resourceEntry(const Image &m, size_t root, DWORD dir, DWORD id, DWORD *to)
{
    const size_t d = root + dir;
    if (!m.at(d, 16))
        return false;
    const unsigned named = m.u16(d + 12), ids = m.u16(d + 14);
    for (unsigned i = id == 0 ? 0 : named; i < named + ids && i < kMaxNames; ++i) {
        const size_t entry = d + 16 + 8 * (size_t)i;
        if (!m.at(entry, 8))
            return false;
        if (id == 0 || m.u32(entry) == id) {
            *to = m.u32(entry + 4);
            return true;
        }
    }
    return false;
}

// One block of a VS_VERSIONINFO tree at `o`, inside [o, end): its length,
// key, and where its value and its children start. The layout is that of
// every such block: wLength, wValueLength, wType, the key in UTF-16 with its
// terminator, padding to 4 bytes, the value, padding, the children.
struct Block {
    size_t end = 0, value = 0, children = 0;
    std::wstring key;
};

bool blockAt(const Image &m, size_t o, size_t limit, Block *b)
{
    const unsigned length = m.u16(o), valueLength = m.u16(o + 2), type = m.u16(o + 4);
    if (length < 6 || o + length > limit || !m.at(o, length))
        return false;
    b->end = o + length;
    b->key.clear();
    size_t k = o + 6;
    for (; k + 2 <= b->end && m.u16(k) != 0; k += 2)
        b->key += (wchar_t)m.u16(k);
    if (k + 2 > b->end)
        return false;
    b->value = (k + 2 + 3) & ~(size_t)3;
    const size_t valueBytes = type == 1 ? 2 * (size_t)valueLength : valueLength;
    b->children = (b->value + valueBytes + 3) & ~(size_t)3;
    return b->value + valueBytes <= b->end;
}

// The string under `key` in a StringTable block, cut at 256 characters.
std::string tableString(const Image &m, const Block &table, const wchar_t *key)
{
    Block s;
    for (size_t o = table.children; o < table.end && blockAt(m, o, table.end, &s); o = (s.end + 3) & ~(size_t)3) {
        if (s.key != key)
            continue;
        std::wstring text;
        for (size_t c = s.value; c + 2 <= s.end && m.u16(c) != 0 && text.size() < 256; c += 2)
            text += (wchar_t)m.u16(c);
        return utf8(text.c_str());
    }
    return "";
}

// The version resource read as bytes of the file, bounded by the file and
// by its own lengths: RT_VERSION, its first name and language, the data
// entry, then FileVersion and FileDescription from the U.S. English table
// (else the first). A resource that cannot be read says why.
void versionOf(const Image &m, size_t dir, PeFile &pe)
{
    const size_t root = m.offsetOf(m.u32(dir));
    DWORD names = 0, languages = 0, leaf = 0;
    if (m.u32(dir + 4) == 0 || !m.at(root, 16) || !resourceEntry(m, root, 0, 16 /* RT_VERSION */, &names))
        return;
    pe.version = true;
    if (!(names & 0x80000000u) || !resourceEntry(m, root, names & 0x7FFFFFFFu, 0, &languages) ||
        !(languages & 0x80000000u) || !resourceEntry(m, root, languages & 0x7FFFFFFFu, 0, &leaf) ||
        (leaf & 0x80000000u) || !m.at(root + leaf, 16)) {
        pe.versionFault = "its resource directory is malformed";
        return;
    }
    const DWORD rva = m.u32(root + leaf), size = m.u32(root + leaf + 4);
    const size_t data = m.offsetOf(rva);
    if (size > kMaxVersion)
        pe.versionFault = "it claims " + std::to_string(size) + " bytes, more than any version resource";
    else if (data == (size_t)-1)
        pe.versionFault = "its data lies in no section of the file";
    else if (!m.at(data, size))
        pe.versionFault = "its data runs past the end of the file";
    Block info, child, table;
    if (!pe.versionFault.empty())
        return;
    if (!blockAt(m, data, data + size, &info) || info.key != L"VS_VERSION_INFO") {
        pe.versionFault = "it is not a VS_VERSIONINFO";
        return;
    }
    for (size_t o = info.children; o < info.end && blockAt(m, o, info.end, &child); o = (child.end + 3) & ~(size_t)3) {
        if (child.key != L"StringFileInfo")
            continue;
        bool chosen = false;
        for (size_t t = child.children; !chosen && t < child.end && blockAt(m, t, child.end, &table);
             t = (table.end + 3) & ~(size_t)3)
            chosen = _wcsicmp(table.key.c_str(), L"040904B0") == 0;
        if (!chosen && !blockAt(m, child.children, child.end, &table))
            break;
        pe.fileVersion = tableString(m, table, L"FileVersion");
        pe.description = tableString(m, table, L"FileDescription");
        break;
    }
}

} // namespace

const char *machineName(unsigned machine)
{
    switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return "x86";
    case IMAGE_FILE_MACHINE_AMD64: return "x64";
    case 0xAA64: return "arm64"; // IMAGE_FILE_MACHINE_ARM64
    }
    return "";
}

PeFile readPe(const std::wstring &path)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE) {
        PeFile pe;
        pe.fault = "unreadable";
        pe.error = GetLastError();
        return pe;
    }
    PeFile pe = readPe(f);
    CloseHandle(f);
    return pe;
}

PeFile readPe(HANDLE f)
{
    PeFile pe;
    Image m;
    LARGE_INTEGER zero = {};
    SetFilePointerEx(f, zero, NULL, FILE_BEGIN);
    LARGE_INTEGER size = {};
    DWORD got = 0;
    if (!GetFileSizeEx(f, &size)) {
        pe.fault = "unreadable";
        pe.error = GetLastError();
    } else if ((unsigned long long)size.QuadPart > kMaxFile) {
        pe.fault = "too-large";
    } else {
        m.file.resize((size_t)size.QuadPart);
        if (!m.file.empty() && (!ReadFile(f, m.file.data(), (DWORD)m.file.size(), &got, NULL) || got != m.file.size())) {
            pe.fault = "unreadable";
            pe.error = GetLastError();
        }
    }
    pe.size = (unsigned long long)size.QuadPart;
    if (!pe.fault.empty())
        return pe;
    pe.fault = "not-pe";
    const size_t nt = m.u32(0x3c), opt = nt + 24;
    if (m.u16(0) != IMAGE_DOS_SIGNATURE || !m.at(nt, 24) || m.u32(nt) != IMAGE_NT_SIGNATURE)
        return pe;
    const unsigned magic = m.u16(opt), optSize = m.u16(nt + 20), sections = m.u16(nt + 6);
    // The data directories: 96 bytes into a PE32 optional header, 112 into a
    // PE32+; each entry is an RVA and a size.
    const size_t dirs = opt + (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? 112 : 96);
    if ((magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC && magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) ||
        !m.at(opt, optSize) || optSize < dirs - opt || !m.at(opt + optSize, 40 * (size_t)sections))
        return pe;
    pe.machine = m.u16(nt + 4);
    pe.dll = (m.u16(nt + 22) & IMAGE_FILE_DLL) != 0;
    if (sections > kMaxSections) {
        pe.fault = "too-many-sections";
        return pe;
    }
    pe.fault.clear();
    m.headers = m.u32(opt + 60);
    const DWORD alignment = m.u32(opt + 32) ? m.u32(opt + 32) : 0x1000;
    unsigned long long next = 0; // where the section before ends in memory
    for (unsigned i = 0; i < sections; ++i) {
        const size_t h = opt + optSize + 40 * (size_t)i;
        const DWORD raw = m.u32(h + 16), virt = m.u32(h + 8), va = m.u32(h + 12);
        // The loader maps the sections in order, each after the one before:
        // where they overlap, its mapping and this reader would disagree.
        if (va < next) {
            pe.fault = "bad-sections";
            return pe;
        }
        const unsigned long long extent = virt ? virt : raw;
        next = va + (extent + alignment - 1) / alignment * alignment;
        // Only the bytes the file holds: the rest of a section is zeros.
        m.sections.push_back({va, raw < virt || virt == 0 ? raw : virt, m.u32(h + 20)});
    }
    const unsigned count = m.u32(dirs - 4); // NumberOfRvaAndSizes
    auto dir = [&](unsigned i) { return i < count && dirs + 8 * (size_t)i + 8 <= opt + optSize ? dirs + 8 * (size_t)i : 0; };
    if (size_t d = dir(IMAGE_DIRECTORY_ENTRY_EXPORT))
        exportsOf(m, d, pe);
    if (size_t d = dir(IMAGE_DIRECTORY_ENTRY_IMPORT))
        importsOf(m, d, pe);
    if (size_t d = dir(IMAGE_DIRECTORY_ENTRY_RESOURCE))
        versionOf(m, d, pe);
    return pe;
}

} // namespace inspect
