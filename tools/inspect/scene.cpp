// What the tool sees itself: where it looks, the library it finds (judged
// from its headers, then loaded only in the probe), and the shared block.
#include "report.h"

#include <aclapi.h>
#include <psapi.h>

#include <cstring>
#include <set>

namespace inspect {

namespace {

std::string objectName(HANDLE object)
{
    wchar_t name[256] = L"";
    DWORD needed = 0;
    if (object == NULL || !GetUserObjectInformationW(object, UOI_NAME, name, sizeof name, &needed))
        return "(unknown)";
    return utf8(name);
}

bool isFile(const std::wstring &path)
{
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring folderOf(const std::wstring &path) { return path.substr(0, path.find_last_of(L"\\/") + 1); }

std::wstring fullPath(const std::wstring &path)
{
    wchar_t full[MAX_PATH] = L"";
    DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH, full, NULL);
    return n > 0 && n < MAX_PATH ? full : path;
}

// Every DLL of the import graph that the loader would find neither in the
// library's folder nor in System32, with the DLL that needs it. DLLs found in
// System32, and API sets, are the system's: their own imports are its affair.
// Each file is read once, under its full path; a name that is a path is
// reported, never followed out of the folder. A real graph is a handful of
// files: the walk reads at most kMaxWalk and names at most kMaxMissing.
const size_t kMaxWalk = 64, kMaxMissing = 256;

std::wstring lower(std::wstring s)
{
    CharLowerBuffW(&s[0], (DWORD)s.size());
    return s;
}

std::vector<Missing> missingImports(const std::wstring &library, const PeFile &pe, bool *cut)
{
    wchar_t system[MAX_PATH] = L"";
    GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring folder = folderOf(library);
    std::vector<Missing> missing;
    std::vector<std::wstring> queue(1, library);
    std::set<std::wstring> seen = {lower(library)};
    *cut = pe.importsCut;
    for (size_t i = 0; i < queue.size(); ++i) {
        const std::string needer = utf8(queue[i].c_str() + folderOf(queue[i]).size());
        const PeFile read = i == 0 ? PeFile() : readPe(queue[i]);
        // A file the reader cannot take whole (too large, unreadable, its
        // descriptors past the cap) hides what it imports.
        *cut = *cut || !read.fault.empty() || read.importsCut;
        for (const std::string &name : i == 0 ? pe.imports : read.imports) {
            if (missing.size() >= kMaxMissing) {
                *cut = true;
                return missing;
            }
            if (name.find_first_of("\\/:") != std::string::npos) {
                missing.push_back({name, needer, true});
                continue;
            }
            const std::wstring w = wide(name), beside = fullPath(folder + w);
            if (_strnicmp(name.c_str(), "api-ms-", 7) == 0 || _strnicmp(name.c_str(), "ext-ms-", 7) == 0 ||
                !seen.insert(lower(beside)).second || isFile(std::wstring(system) + L"\\" + w))
                continue;
            if (!isFile(beside))
                missing.push_back({name, needer});
            else if (queue.size() < kMaxWalk)
                queue.push_back(beside);
            else
                *cut = true;
        }
    }
    return missing;
}

// What the file is, from its headers, when it is not a spybridge.dll this
// tool can load: the verdict, and *why in words. Empty when it may be loaded.
std::string judged(const PeFile &pe, std::string *why)
{
    const unsigned mine = sizeof(void *) == 4 ? IMAGE_FILE_MACHINE_I386
#if defined(_M_ARM64) || defined(__aarch64__)
                                              : 0xAA64;
#else
                                              : IMAGE_FILE_MACHINE_AMD64;
#endif
    const std::string machine = *machineName(pe.machine) ? machineName(pe.machine) : "another machine";
    if (pe.fault == "unreadable")
        *why = "it cannot be read: " + describeError(pe.error);
    else if (pe.fault == "too-large")
        *why = "it is " + std::to_string(pe.size) + " bytes, more than this tool reads (64 MiB): spybridge.dll is a "
               "few KiB";
    else if (pe.fault == "not-pe")
        *why = pe.size == 0 ? "it is empty, not a PE file" : "it is not a PE file (its headers are not a DLL's)";
    else if (pe.fault == "too-many-sections")
        *why = "it has more sections than the Windows loader accepts (96)";
    else if (pe.fault == "bad-sections")
        *why = "its section headers overlap or are out of order, which the Windows loader refuses";
    else if (pe.machine != mine)
        *why = "it is a DLL for " + machine + (pe.machine == IMAGE_FILE_MACHINE_I386 || pe.machine == IMAGE_FILE_MACHINE_AMD64
                                                  ? std::string(", of the other bitness than this ") +
                                                        (sizeof(void *) == 8 ? "64-bit" : "32-bit") + " tool"
                                                  : std::string(", which this tool cannot load"));
    else if (!pe.dll)
        *why = "it is a program, not a DLL";
    else if ((pe.ordinal1 != "tolkvaGetSharedMem" || pe.ordinal2 != "tolkvaGetSpyWindow") && pe.namesCut)
        *why = "its export table names more functions than this tool reads (4096): spybridge.dll exports two, so it "
               "is not one";
    else if (pe.ordinal1 != "tolkvaGetSharedMem" || pe.ordinal2 != "tolkvaGetSpyWindow")
        *why = pe.ordinal1.empty() && pe.ordinal2.empty()
                   ? "it exports neither tolkvaGetSharedMem nor tolkvaGetSpyWindow at ordinals 1 and 2: it is not "
                     "spybridge.dll"
                   : "it does not export tolkvaGetSharedMem at ordinal 1 and tolkvaGetSpyWindow at ordinal 2: it is "
                     "not spybridge.dll";
    else if (pe.forwarded)
        *why = "it forwards tolkvaGetSharedMem or tolkvaGetSpyWindow to another DLL, which a lookup would load: it is "
               "not spybridge.dll";
    else if (!pe.version)
        *why = "it carries no version resource, as every spybridge.dll does: it is not one";
    else if (!pe.versionFault.empty())
        *why = "its version resource cannot be read (" + pe.versionFault + "): it is not a spybridge.dll";
    else
        return "";
    return !pe.fault.empty() ? pe.fault
           : pe.machine != mine ? "other-machine"
           : !pe.dll ? "not-a-dll" : "not-spybridge";
}

// Every spybridge.dll a host's ordinary search order (after its own folder)
// would find: System32, the Windows folder, the working folder, then PATH.
std::vector<Elsewhere> elsewhere(const std::wstring &chosen)
{
    std::vector<std::wstring> folders;
    wchar_t buf[MAX_PATH] = L"";
    if (GetSystemDirectoryW(buf, MAX_PATH))
        folders.push_back(buf);
    if (GetWindowsDirectoryW(buf, MAX_PATH))
        folders.push_back(buf);
    if (GetCurrentDirectoryW(MAX_PATH, buf))
        folders.push_back(buf);
    std::vector<wchar_t> path(32767);
    const DWORD n = GetEnvironmentVariableW(L"PATH", path.data(), (DWORD)path.size());
    std::wstring list(path.data(), n < path.size() ? n : 0);
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(L';', at);
        if (end == std::wstring::npos)
            end = list.size();
        std::wstring f = list.substr(at, end - at);
        if (f.size() >= 2 && f.front() == L'"' && f.back() == L'"')
            f = f.substr(1, f.size() - 2);
        if (!f.empty())
            folders.push_back(f);
        at = end + 1;
    }
    std::vector<std::wstring> listed(1, chosen);
    std::vector<Elsewhere> found;
    for (const std::wstring &f : folders) {
        const std::wstring candidate = fullPath(f + (f.back() == L'\\' ? L"" : L"\\") + L"spybridge.dll");
        bool known = false;
        for (const std::wstring &l : listed)
            known = known || lstrcmpiW(l.c_str(), candidate.c_str()) == 0;
        if (known || !isFile(candidate))
            continue;
        listed.push_back(candidate);
        found.push_back({utf8(candidate.c_str()), readPe(candidate).fileVersion});
    }
    return found;
}

// The kind of object holding the name, when it is one of those that can,
// and for those whose handles the holder listing can name, which.
std::string kindHolding(const char *name, Kind *kind)
{
    HANDLE h = NULL;
    if ((h = OpenMutexA(SYNCHRONIZE, FALSE, name)) != NULL)
        *kind = Kind::Mutex;
    else if ((h = OpenEventA(SYNCHRONIZE, FALSE, name)) != NULL)
        *kind = Kind::Event;
    else if ((h = OpenSemaphoreA(SYNCHRONIZE, FALSE, name)) != NULL)
        *kind = Kind::Semaphore;
    else if ((h = OpenWaitableTimerA(SYNCHRONIZE, FALSE, name)) != NULL)
        *kind = Kind::Timer;
    else if ((h = OpenJobObjectA(JOB_OBJECT_QUERY, FALSE, name)) != NULL) {
        CloseHandle(h);
        return "a job object";
    } else {
        return "another kind of object";
    }
    CloseHandle(h);
    return *kind == Kind::Mutex ? "a mutex" : *kind == Kind::Event ? "an event"
           : *kind == Kind::Semaphore ? "a semaphore" : "a waitable timer";
}

// The owner the system records for the object, as an account name, and
// whether it is neither the user running this tool nor the owner its token
// gives what it creates (an elevated administrator's objects are owned by
// the Administrators group).
void ownerOf(HANDLE object, BlockReport &b)
{
    PSID owner = NULL;
    PSECURITY_DESCRIPTOR sd = NULL;
    HANDLE token = NULL;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL, &sd) !=
            ERROR_SUCCESS ||
        owner == NULL) { // Wine records none for objects made without a descriptor
        LocalFree(sd);
        return;
    }
    wchar_t user[128], domain[128];
    DWORD userLength = 128, domainLength = 128;
    SID_NAME_USE use;
    b.ownerRead = true;
    if (LookupAccountSidW(NULL, owner, user, &userLength, domain, &domainLength, &use))
        b.owner = (domainLength ? utf8(domain) + "\\" : "") + utf8(user);
    else
        b.owner = "(an account this system cannot name)";
    alignas(8) char self[256], defaultOwner[256];
    DWORD n = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        const bool isUser = GetTokenInformation(token, TokenUser, self, sizeof self, &n) &&
                            EqualSid(owner, reinterpret_cast<TOKEN_USER *>(self)->User.Sid);
        const bool isDefault = GetTokenInformation(token, TokenOwner, defaultOwner, sizeof defaultOwner, &n) &&
                               EqualSid(owner, reinterpret_cast<TOKEN_OWNER *>(defaultOwner)->Owner);
        b.ownerForeign = !isUser && !isDefault;
        CloseHandle(token);
    }
    LocalFree(sd);
}

// A device path as the system gives it (\Device\HarddiskVolume3\x, or
// \??\C:\x under Wine), with its drive letter where one names the device.
std::string dosPath(const std::wstring &device)
{
    if (device.compare(0, 4, L"\\??\\") == 0)
        return utf8(device.c_str() + 4);
    wchar_t target[MAX_PATH];
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        const wchar_t drive[3] = {letter, L':', 0};
        if (QueryDosDeviceW(drive, target, MAX_PATH) == 0)
            continue;
        const size_t n = wcslen(target);
        if (device.compare(0, n, target) == 0 && device.size() > n && device[n] == L'\\')
            return utf8(drive) + utf8(device.c_str() + n);
    }
    return utf8(device.c_str());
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

// Why the block could not be opened, and who holds what stands in its way.
void unopened(BlockReport &b, DWORD error, const Where &w)
{
    b.error = error;
    if (b.error == ERROR_FILE_NOT_FOUND) {
        b.state = BlockState::Absent;
        b.error = 0;
        return;
    }
    b.state = b.error == ERROR_ACCESS_DENIED ? BlockState::Refused
              : b.error == ERROR_INVALID_HANDLE ? BlockState::WrongKind : BlockState::Error;
    if (b.state == BlockState::WrongKind) {
        Kind kind = Kind::Section;
        b.heldBy = kindHolding(kSectionName, &kind);
        if (kind != Kind::Section)
            listHolders(b, w.session, kind);
    }
    if (b.state == BlockState::Refused) {
        // The owner may still let this process read who it is.
        if (HANDLE readable = OpenFileMappingA(READ_CONTROL, FALSE, kSectionName)) {
            ownerOf(readable, b);
            CloseHandle(readable);
        }
        listHolders(b, w.session, Kind::Section);
    }
}

// Pages of a section made with SEC_RESERVE stay reserved until a process
// commits them, and an image's sections keep the protection their headers
// give, no access or a guard page included: touching one faults. The dump
// copies only readable pages, and says where and why it stopped.
void readPages(BlockReport &b, const unsigned char *view, unsigned long long dump)
{
    const unsigned long long want = dump < b.size ? dump : b.size;
    MEMORY_BASIC_INFORMATION m;
    for (unsigned long long at = 0; at < b.size && VirtualQuery(view + at, &m, sizeof m);) {
        unsigned long long end = (const unsigned char *)m.BaseAddress + m.RegionSize - view;
        end = end < b.size ? end : b.size;
        const bool unreadable = m.State == MEM_COMMIT && (m.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0;
        if (m.State != MEM_COMMIT || unreadable) {
            (unreadable ? b.noAccess : b.reserved) += end - at;
            if (b.dumpStop.empty() && b.head.size() < want)
                b.dumpStop = !unreadable ? "reserved" : (m.Protect & PAGE_GUARD) ? "guard" : "no-access";
        } else if (b.dumpStop.empty() && at < want) {
            b.head.insert(b.head.end(), view + at, view + (end < want ? end : want));
        }
        at = end;
    }
    if (b.dumpStop.empty() && dump > b.size)
        b.dumpStop = "end-of-block";
}

} // namespace

bool underWine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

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
    w.self = identityOf(GetCurrentProcess());
    w.dllSearchRestricted = dllSearchRestricted();
    return w;
}

LibraryReport library(const Options &o)
{
    const std::wstring &given = o.dll;
    LibraryReport r;
    // Without --dll: the one beside this tool, as the add-in's components
    // ship it; never one the search order would find elsewhere.
    wchar_t self[MAX_PATH] = L"";
    GetModuleFileNameW(NULL, self, MAX_PATH);
    const std::wstring path = given.empty() ? folderOf(self) + L"spybridge.dll" : fullPath(given);
    r.path = utf8(path.c_str());
    r.elsewhere = elsewhere(path);
    r.found = isFile(path);
    const char *bitness = sizeof(void *) == 8 ? "64-bit" : "32-bit";
    if (!r.found) {
        r.verdict = "not-found";
        r.error = ERROR_MOD_NOT_FOUND;
        r.advice = std::string("put the spybridge.dll of this tool's bitness (") + bitness +
                   ") beside the tool, or give its path with --dll";
        return r;
    }
    // Judged from its headers before anything of it is trusted: a file that
    // is not a spybridge.dll of this tool's machine is never loaded. It is
    // held open from the check to the load with no sharing but reading, so
    // that no one may write, rename or delete it meanwhile, and the probe
    // must find this very file (volume and file id) in what it loaded.
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    PeFile pe;
    if (held == INVALID_HANDLE_VALUE) {
        pe.fault = "unreadable";
        pe.error = GetLastError();
    } else {
        pe = readPe(held);
    }
    r.machine = machineName(pe.machine);
    r.verdict = judged(pe, &r.why);
    if (!r.verdict.empty()) {
        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(held);
        r.error = r.verdict == "too-large" ? ERROR_FILE_TOO_LARGE
                  : r.verdict == "unreadable" ? pe.error
                  : r.verdict == "not-spybridge" ? ERROR_PROC_NOT_FOUND : ERROR_BAD_EXE_FORMAT;
        r.advice = r.verdict != "other-machine"
                       ? "replace it with spybridge.dll from a release: this file is not one this tool loads"
                   : pe.machine == IMAGE_FILE_MACHINE_I386 || pe.machine == IMAGE_FILE_MACHINE_AMD64
                       ? std::string("use the spybridge.dll of this tool's bitness (") + bitness +
                             ") beside the tool, or inspect this one with the spybridge-inspect of the " +
                             (pe.machine == IMAGE_FILE_MACHINE_I386 ? "x86-static" : "x64-static") +
                             " tree, which ships the tool of its machine (no clang-cl tree ships one)"
                   : r.machine == "arm64"
                       ? std::string("it is the arm64 DLL, for arm64 processes (the arm64-static-clang-cl and "
                                     "arm64-shared-clang-cl trees), which only an arm64 process loads; "
                                     "spybridge-inspect ships only in the x86 and x64 trees, so inspect the "
                                     "spybridge.dll of this tool's bitness (") + bitness + ") for the rest of the scene"
                       : "it is a DLL for another machine, which no spybridge tree serves: replace it with "
                         "spybridge.dll from a release";
        return r;
    }
    r.version = pe.fileVersion;
    r.description = pe.description;
    const std::string &d = r.description;
    r.build = d.find("shared run-time") != std::string::npos ? "shared"
              : d.find("static run-time") != std::string::npos ? "static" : "";
    r.arch = d.find("x64") != std::string::npos ? "x64" : d.find("x86") != std::string::npos ? "x86" : "";
    // Loaded only in the probe, with its imports from its own folder and
    // System32, as a host that loads it safely takes them: a DLL planted in
    // the working folder or on PATH never stands in for a missing one. A
    // name with no extension gets a trailing dot, without which the loader
    // would append ".dll" and load another file.
    // Its import graph is read first, as every other file the tool reads:
    // once the DLL's code has run, no file is what it was.
    bool cut = false;
    std::vector<Missing> missing = missingImports(path, pe, &cut);
    const size_t name = path.find_last_of(L"\\/") + 1;
    probeLoad(path.find(L'.', name) == std::wstring::npos ? path + L"." : path, fileIdOf(held), o.runUnlowered, r);
    CloseHandle(held);
    if (r.loads)
        return r;
    if (r.verdict == "load-error" || r.verdict == "not-run") {
        r.missing = missing;
        r.missingCut = cut;
    }
    advise(r);
    return r;
}

void advise(LibraryReport &r)
{
    r.advice = !r.missing.empty() ? std::string("put the missing DLLs beside spybridge.dll: a shared run-time tree "
                                                "ships them in its bin folder") +
                                        (r.missingCut ? "; then run the tool again, since the walk was cut and more "
                                                        "may be missing" : "")
               : r.verdict == "not-run" ? ""
               : r.verdict == "probe-failed" && !r.jobOuter.empty()
                   ? "start the tool where no job holds it (a command prompt of its own, not a scheduled task, RunAs "
                     "or a remote desktop's start program), or on Windows 8 or later, where jobs nest; spybridge.dll "
                     "itself was not judged"
               : r.verdict == "probe-failed"
                   ? "run the tool again; if it keeps failing, the system refuses it a process; spybridge.dll itself "
                     "was not judged"
               : r.verdict == "load-error" ? "replace it with spybridge.dll from a release: this file does not load"
                                           : "replace it with spybridge.dll from a release: this file does not work";
}

BlockReport block(const Options &o, const Where &w)
{
    BlockReport b;
    b.dumpAsked = o.dumpAsked;
    // By name only: inspecting never creates the block. Opened and mapped
    // with the access every caller of the library needs (a view for writing),
    // so that a block that refuses it is reported as refused: a section made
    // PAGE_READONLY opens, and its view for writing fails with
    // ERROR_ACCESS_DENIED, as the library's does. Nothing is written through
    // it. SECTION_QUERY lets NtQuerySection tell the size, READ_CONTROL the
    // owner.
    const DWORD access = FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY;
    HANDLE section = OpenFileMappingA(access | READ_CONTROL, FALSE, kSectionName);
    if (section == NULL && GetLastError() == ERROR_ACCESS_DENIED)
        section = OpenFileMappingA(access, FALSE, kSectionName);
    if (section == NULL) {
        unopened(b, GetLastError(), w);
        return b;
    }
    ownerOf(section, b);
    const unsigned char *view = (const unsigned char *)MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0);
    if (view == NULL) {
        b.error = GetLastError();
        b.state = BlockState::Unmappable;
    } else {
        b.state = BlockState::Present;
        b.size = sectionSize(section, view, &b.sizeExact);
        // A section backed by a file of its creator's choosing keeps every
        // byte written to it on disk; one of the paging file names none.
        wchar_t file[MAX_PATH + 64] = L"";
        if (K32GetMappedFileNameW(GetCurrentProcess(), (void *)view, file, MAX_PATH + 64))
            b.file = dosPath(file);
        readPages(b, view, o.dump);
        UnmapViewOfFile(view);
    }
    listHolders(b, w.session, Kind::Section, section);
    CloseHandle(section);
    return b;
}

} // namespace inspect
