// The tool's PE reader: what a file's own headers say, read from a copy of
// the file in memory, never mapped as an image or run. Every walk is bounded
// by what a loader accepts, so no file can make it read out of bounds or
// spin: a hostile one gives a fault, or what could be read.
#include "report.h"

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

// The exported names at ordinals 1 and 2 (Base + index of the function).
void exportsOf(const Image &m, size_t dir, PeFile &pe)
{
    const size_t e = m.offsetOf(m.u32(dir));
    if (m.u32(dir + 4) == 0 || !m.at(e, 40))
        return;
    const DWORD base = m.u32(e + 16), names = m.u32(e + 24);
    const size_t nameRvas = m.offsetOf(m.u32(e + 32)), ordinals = m.offsetOf(m.u32(e + 36));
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

// Whether the resource root holds an RT_VERSION entry that is a directory.
bool hasVersion(const Image &m, size_t dir)
{
    const size_t root = m.offsetOf(m.u32(dir));
    if (m.u32(dir + 4) == 0 || !m.at(root, 16))
        return false;
    const unsigned named = m.u16(root + 12), ids = m.u16(root + 14);
    for (unsigned i = named; i < named + ids; ++i) {
        const size_t entry = root + 16 + 8 * (size_t)i;
        if (!m.at(entry, 8))
            return false;
        if (m.u32(entry) == 16 /* RT_VERSION */)
            return (m.u32(entry + 4) & 0x80000000u) != 0;
    }
    return false;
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
    PeFile pe;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE) {
        pe.fault = "unreadable";
        pe.error = GetLastError();
        return pe;
    }
    Image m;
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
    CloseHandle(f);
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
    for (unsigned i = 0; i < sections; ++i) {
        const size_t h = opt + optSize + 40 * (size_t)i;
        const DWORD raw = m.u32(h + 16), virt = m.u32(h + 8);
        // Only the bytes the file holds: the rest of a section is zeros.
        m.sections.push_back({m.u32(h + 12), raw < virt || virt == 0 ? raw : virt, m.u32(h + 20)});
    }
    const unsigned count = m.u32(dirs - 4); // NumberOfRvaAndSizes
    auto dir = [&](unsigned i) { return i < count && dirs + 8 * (size_t)i + 8 <= opt + optSize ? dirs + 8 * (size_t)i : 0; };
    if (size_t d = dir(IMAGE_DIRECTORY_ENTRY_EXPORT))
        exportsOf(m, d, pe);
    if (size_t d = dir(IMAGE_DIRECTORY_ENTRY_IMPORT))
        importsOf(m, d, pe);
    if (size_t d = dir(IMAGE_DIRECTORY_ENTRY_RESOURCE))
        pe.version = hasVersion(m, d);
    return pe;
}

} // namespace inspect
