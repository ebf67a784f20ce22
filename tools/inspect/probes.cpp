// Where the tool looked, the library it finds, and the shared block.
#include "report.h"

#include <cstring>

namespace diag {

namespace {

std::string objectName(HANDLE object)
{
    wchar_t name[256] = L"";
    DWORD needed = 0;
    if (object == NULL || !GetUserObjectInformationW(object, UOI_NAME, name, sizeof name, &needed))
        return "(unknown)";
    return utf8(name);
}

std::string versionValue(const std::wstring &path, const wchar_t *key)
{
    DWORD ignored = 0, size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0)
        return "";
    std::vector<char> info(size);
    wchar_t *value = NULL;
    UINT len = 0;
    if (!GetFileVersionInfoW(path.c_str(), 0, size, info.data()) ||
        !VerQueryValueW(info.data(), (std::wstring(L"\\StringFileInfo\\040904B0\\") + key).c_str(), (void **)&value,
                        &len) ||
        value == NULL)
        return "";
    return utf8(value);
}

// The DLLs a module imports, read from its import table without running it.
std::vector<std::string> importsOf(const std::wstring &path)
{
    std::vector<std::string> names;
    HMODULE image = LoadLibraryExW(path.c_str(), NULL, DONT_RESOLVE_DLL_REFERENCES);
    if (image == NULL)
        return names;
    auto base = reinterpret_cast<const BYTE *>(image);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + reinterpret_cast<const IMAGE_DOS_HEADER *>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress != 0)
        for (auto imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); imp->Name != 0; ++imp)
            names.push_back(reinterpret_cast<const char *>(base + imp->Name));
    FreeLibrary(image);
    return names;
}

// The kind of object holding the name, when it is one of those that can.
std::string kindHolding(const char *name)
{
    struct {
        const char *kind;
        HANDLE (*open)(const char *);
    } kinds[] = {
        {"a mutex", [](const char *n) { return OpenMutexA(SYNCHRONIZE, FALSE, n); }},
        {"an event", [](const char *n) { return OpenEventA(SYNCHRONIZE, FALSE, n); }},
        {"a semaphore", [](const char *n) { return OpenSemaphoreA(SYNCHRONIZE, FALSE, n); }},
        {"a waitable timer", [](const char *n) { return OpenWaitableTimerA(SYNCHRONIZE, FALSE, n); }},
        {"a job object", [](const char *n) { return OpenJobObjectA(JOB_OBJECT_QUERY, FALSE, n); }},
    };
    for (const auto &k : kinds)
        if (HANDLE h = k.open(name)) {
            CloseHandle(h);
            return k.kind;
        }
    return "another kind of object";
}

bool underWine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

// NtQuerySection tells a section's size as its creator gave it; Wine's
// rounds it to whole pages, as VirtualQuery always does.
unsigned long long sectionSize(HANDLE section, const void *view, bool *exact)
{
    struct BasicInfo {
        PVOID base;
        ULONG attributes;
        LARGE_INTEGER size;
    } info;
    typedef LONG(NTAPI * QuerySection)(HANDLE, int, PVOID, SIZE_T, PSIZE_T);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    QuerySection query = ntdll ? (QuerySection)(void *)GetProcAddress(ntdll, "NtQuerySection") : NULL;
    if (query != NULL && query(section, 0 /* SectionBasicInformation */, &info, sizeof info, NULL) >= 0) {
        *exact = !underWine();
        return (unsigned long long)info.size.QuadPart;
    }
    MEMORY_BASIC_INFORMATION mbi;
    *exact = false;
    return VirtualQuery(view, &mbi, sizeof mbi) ? mbi.RegionSize : 0;
}

} // namespace

Where where()
{
    Where w;
    ProcessIdToSessionId(GetCurrentProcessId(), &w.session);
    HWINSTA station = GetProcessWindowStation();
    w.station = objectName(station);
    w.desktop = objectName(GetThreadDesktop(GetCurrentThreadId()));
    USEROBJECTFLAGS flags;
    DWORD needed = 0;
    if (station != NULL && GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed))
        w.visible = (flags.dwFlags & WSF_VISIBLE) != 0;
    return w;
}

LibraryReport library(const std::wstring &given)
{
    LibraryReport r;
    // Without --dll: the file the standard search order finds from this
    // tool's folder (the application's folder comes first).
    wchar_t full[MAX_PATH] = L"";
    wchar_t *file = NULL;
    if (!given.empty())
        r.found = GetFullPathNameW(given.c_str(), MAX_PATH, full, &file) > 0 &&
                  GetFileAttributesW(full) != INVALID_FILE_ATTRIBUTES;
    else
        r.found = SearchPathW(NULL, L"spybridge.dll", NULL, MAX_PATH, full, &file) > 0;
    if (!r.found) {
        r.path = utf8(given.c_str());
        r.error = ERROR_MOD_NOT_FOUND;
        return r;
    }
    r.path = utf8(full);
    r.version = versionValue(full, L"FileVersion");
    r.description = versionValue(full, L"FileDescription");
    const std::string &d = r.description;
    r.build = d.find("shared run-time") != std::string::npos ? "shared"
              : d.find("static run-time") != std::string::npos ? "static" : "";
    r.arch = d.find("x64") != std::string::npos ? "x64" : d.find("x86") != std::string::npos ? "x86" : "";
    // Loaded as a host loads it: its imports are looked for by this tool's
    // search order, as they would be by the add-in's. Loading runs no code
    // of the library's but an entry notification that takes nothing.
    r.module = LoadLibraryW(full);
    r.loads = r.module != NULL;
    if (!r.loads) {
        r.error = GetLastError();
        for (const std::string &name : importsOf(full)) {
            HMODULE dep = LoadLibraryExA(name.c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
            if (dep == NULL)
                r.missing.push_back(name);
            else
                FreeLibrary(dep);
        }
    }
    return r;
}

BlockReport block(unsigned long dump, DWORD session)
{
    BlockReport b;
    // Read-only and by name only: inspecting never creates the block.
    // SECTION_QUERY lets NtQuerySection tell the size.
    HANDLE section = OpenFileMappingA(FILE_MAP_READ | SECTION_QUERY, FALSE, kSectionName);
    if (section == NULL) {
        b.error = GetLastError();
        if (b.error == ERROR_FILE_NOT_FOUND) {
            b.state = BlockState::Absent;
            b.error = 0;
            return b;
        }
        b.state = b.error == ERROR_ACCESS_DENIED ? BlockState::Refused
                  : b.error == ERROR_INVALID_HANDLE ? BlockState::WrongKind : BlockState::Error;
        if (b.state == BlockState::WrongKind)
            b.heldBy = kindHolding(kSectionName);
        if (b.state == BlockState::Refused)
            listHolders(b, session);
        return b;
    }
    const unsigned char *view = (const unsigned char *)MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
    if (view == NULL) {
        b.error = GetLastError();
        b.state = BlockState::Unmappable;
    } else {
        b.state = BlockState::Present;
        b.size = sectionSize(section, view, &b.sizeExact);
        b.head.assign(view, view + (dump < b.size ? dump : (unsigned long)b.size));
        UnmapViewOfFile(view);
    }
    CloseHandle(section);
    listHolders(b, session);
    return b;
}

} // namespace diag
