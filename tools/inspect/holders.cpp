// Who holds the block: the system's handle table, read as Windows' own
// handle tools read it. Only handles the table gives the wanted type are
// duplicated into this process, and each duplicate is asked its type again
// before its name: the table is a snapshot, and by the time a handle is
// duplicated its value may name another object, such as a pipe, and asking
// a pipe its name can block. A process that keeps a view but has closed its
// handle holds no handle, and is not seen.
#include "report.h"

#include <cstring>
#include <map>

namespace inspect {

namespace {

// SystemExtendedHandleInformation (64): every handle of every process, with
// process ids and handle values at full width.
struct HandleEntry {
    PVOID object;
    ULONG_PTR pid;
    ULONG_PTR handle;
    ULONG access;
    USHORT creatorBackTrace;
    USHORT typeIndex;
    ULONG attributes;
    ULONG reserved;
};
struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};
struct UnicodeString {
    USHORT length, maximumLength;
    PWSTR buffer;
};
typedef LONG(NTAPI *QuerySystemInformation)(ULONG, PVOID, ULONG, PULONG);
typedef LONG(NTAPI *QueryObject)(HANDLE, ULONG, PVOID, ULONG, PULONG);
const LONG kInfoLengthMismatch = (LONG)0xC0000004;
// Handles of the wanted type examined (each duplicated and named): a
// process with more is examined no further, and the whole walk stops at the
// total. A real session holds a few hundred sections.
const unsigned kPerProcess = 4096, kTotal = 65536;

std::vector<char> handleTable(DWORD *error)
{
    auto query = (QuerySystemInformation)(void *)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation");
    std::vector<char> buffer(1 << 20);
    LONG status = kInfoLengthMismatch;
    // The table grows while it is read; a larger buffer is tried until it fits.
    while (query != NULL && status == kInfoLengthMismatch && buffer.size() <= (256u << 20)) {
        ULONG needed = 0;
        status = query(64 /* SystemExtendedHandleInformation */, buffer.data(), (ULONG)buffer.size(), &needed);
        if (status == kInfoLengthMismatch)
            buffer.resize(buffer.size() * 2 > needed + 65536 ? buffer.size() * 2 : needed + 65536);
    }
    if (query == NULL || status < 0) {
        *error = query == NULL ? ERROR_PROC_NOT_FOUND : (DWORD)status;
        buffer.clear();
    }
    return buffer;
}

// An object's name (1, ObjectNameInformation) or its type's (2,
// ObjectTypeInformation); both begin with the string.
std::wstring objectString(QueryObject query, HANDLE h, ULONG what)
{
    alignas(8) char info[2048];
    ULONG got = 0;
    if (query == NULL || query(h, what, info, sizeof info, &got) < 0)
        return L"";
    const UnicodeString *s = reinterpret_cast<const UnicodeString *>(info);
    return s->buffer ? std::wstring(s->buffer, s->length / sizeof(wchar_t)) : L"";
}

ULONGLONG ticksOf(const FILETIME &t) { return (ULONGLONG)t.dwHighDateTime << 32 | t.dwLowDateTime; }

// The image's file name, read through the process's own handle, so it is the
// name of the process examined, whatever has since become of its id.
std::string imageOf(HANDLE process)
{
    wchar_t path[MAX_PATH] = L"";
    DWORD n = MAX_PATH;
    if (process == NULL || !QueryFullProcessImageNameW(process, 0, path, &n))
        return "";
    const wchar_t *name = wcsrchr(path, L'\\');
    return utf8(name ? name + 1 : path);
}

// The machine a process runs as. Windows 11 names it for every process,
// an x64 one emulated on ARM64 too (for which IsWow64Process2 reports no
// WoW64 machine, and so the native one). A 32-bit process on 64-bit Windows
// runs under WoW64, which IsWow64Process2 names (Windows 10 and later);
// before it, IsWow64Process tells only whether, and the system's machine the
// rest.
std::string machineOf(HANDLE process)
{
    struct MachineInfo {
        USHORT processMachine, reserved;
        DWORD attributes;
    };
    typedef BOOL(WINAPI * ProcessInformation)(HANDLE, int, void *, DWORD);
    auto processInformation =
        (ProcessInformation)(void *)GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetProcessInformation");
    MachineInfo info = {};
    if (processInformation != NULL && processInformation(process, 9 /* ProcessMachineTypeInfo */, &info, sizeof info))
        return machineName(info.processMachine);
    typedef BOOL(WINAPI * Wow64Process2)(HANDLE, USHORT *, USHORT *);
    auto wow64Process2 =
        (Wow64Process2)(void *)GetProcAddress(GetModuleHandleA("kernel32.dll"), "IsWow64Process2");
    USHORT machine = 0, native = 0;
    if (wow64Process2 != NULL && wow64Process2(process, &machine, &native))
        return machineName(machine != IMAGE_FILE_MACHINE_UNKNOWN ? machine : native);
    BOOL wow = FALSE;
    SYSTEM_INFO si;
    GetNativeSystemInfo(&si);
    if (!IsWow64Process(process, &wow))
        return "";
    if (wow)
        return "x86";
    return si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "x64"
           : si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "arm64"
           : si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? "x86" : "";
}

// An unnamed object of the kind, made to learn the kind's index in the table.
HANDLE objectOf(Kind kind)
{
    switch (kind) {
    case Kind::Mutex: return CreateMutexW(NULL, FALSE, NULL);
    case Kind::Event: return CreateEventW(NULL, FALSE, FALSE, NULL);
    case Kind::Semaphore: return CreateSemaphoreW(NULL, 0, 1, NULL);
    case Kind::Timer: return CreateWaitableTimerW(NULL, FALSE, NULL);
    case Kind::Section: break;
    }
    return CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READONLY, 0, 4096, NULL);
}

// This process's own entry for a handle: the kind's index in the table,
// and the object's identity where the system gives it.
const HandleEntry *entryOf(const std::vector<char> &table, HANDLE own)
{
    const HandleTable *t = reinterpret_cast<const HandleTable *>(table.data());
    for (ULONG_PTR i = 0; own != NULL && i < t->count; ++i)
        if (t->entries[i].pid == GetCurrentProcessId() && (HANDLE)t->entries[i].handle == own)
            return &t->entries[i];
    return nullptr;
}

// A process the table says may hold the block, opened for duplicating its
// handles; NULL where it cannot be examined (so listed, unless it has ended
// since: its id is no longer valid) or where it was started after the table
// was read (it has taken over an id from one that ended, and holds nothing
// the table lists). *decided is then true: the process needs no more looks.
HANDLE openHolder(DWORD pid, const FILETIME &taken, BlockReport &b, bool *decided)
{
    HANDLE p = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    const DWORD error = p ? 0 : GetLastError();
    HANDLE q = p ? p : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    FILETIME created, ignored[3];
    const bool reused = q != NULL && GetProcessTimes(q, &created, &ignored[0], &ignored[1], &ignored[2]) &&
                        ticksOf(created) > ticksOf(taken);
    if (p == NULL && !reused && error != ERROR_INVALID_PARAMETER)
        b.unexamined.push_back({pid, imageOf(q), error});
    *decided = p == NULL || reused;
    if (q != NULL && (q != p || reused))
        CloseHandle(q);
    return reused ? NULL : p;
}

// The block's name in this session's namespace, as the object manager gives it.
std::wstring sessionName(DWORD session)
{
    return (session ? L"\\Sessions\\" + std::to_wstring(session) : std::wstring()) + L"\\BaseNamedObjects\\" +
           std::wstring(kSectionName, kSectionName + strlen(kSectionName));
}

// The type names the object manager gives the kinds.
const wchar_t *typeNameOf(Kind kind)
{
    return kind == Kind::Mutex ? L"Mutant" : kind == Kind::Event ? L"Event" : kind == Kind::Semaphore ? L"Semaphore"
           : kind == Kind::Timer ? L"Timer" : L"Section";
}

} // namespace

// The user, elevation and integrity level of a process, where its token
// opens for this one; otherwise the identity says it is not readable.
Identity identityOf(HANDLE process)
{
    Identity id;
    HANDLE token = NULL;
    if (process == NULL || !OpenProcessToken(process, TOKEN_QUERY, &token))
        return id;
    alignas(8) char buffer[512];
    DWORD n = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &n)) {
        wchar_t user[128], domain[128];
        DWORD userLength = 128, domainLength = 128;
        SID_NAME_USE use;
        if (LookupAccountSidW(NULL, reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, user, &userLength, domain,
                              &domainLength, &use))
            id.user = (domainLength ? utf8(domain) + "\\" : "") + utf8(user);
    }
    TOKEN_ELEVATION elevation;
    if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &n))
        id.elevated = elevation.TokenIsElevated != 0;
    if (GetTokenInformation(token, TokenIntegrityLevel, buffer, sizeof buffer, &n)) {
        PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL *>(buffer)->Label.Sid;
        DWORD rid = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
        id.integrity = rid >= SECURITY_MANDATORY_SYSTEM_RID ? "system"
                       : rid >= SECURITY_MANDATORY_HIGH_RID ? "high"
                       : rid >= SECURITY_MANDATORY_MEDIUM_RID ? "medium" : "low";
    }
    DWORD inContainer = 0;
    // TokenIsAppContainer is Windows 8's: before it, the query fails.
    id.appContainer =
        GetTokenInformation(token, TokenIsAppContainer, &inContainer, sizeof inContainer, &n) && inContainer != 0;
    id.readable = !id.user.empty() && !id.integrity.empty();
    CloseHandle(token);
    return id;
}

void listHolders(BlockReport &b, DWORD session, Kind kind, HANDLE block)
{
    const std::wstring want = sessionName(session);
    const wchar_t *typeName = typeNameOf(kind);
    HANDLE own = objectOf(kind);
    // Processes started after the table was read cannot hold what it lists.
    FILETIME taken;
    GetSystemTimeAsFileTime(&taken);
    std::vector<char> table = handleTable(&b.holdersError);
    const HandleEntry *mine = table.empty() ? nullptr : entryOf(table, own);
    const int type = mine ? mine->typeIndex : -1;
    // Where the table gives objects' identities, a handle to the block is
    // known by it whatever its name query answers: Wine names a section
    // backed by a file after the file. Where it gives none, such a holder
    // can be missed, and the report says so.
    const HandleEntry *blockEntry = table.empty() ? nullptr : entryOf(table, block);
    const PVOID identity = blockEntry ? blockEntry->object : NULL;
    b.holdersMayMiss = identity == NULL && !b.file.empty();
    if (own != NULL)
        CloseHandle(own);
    if (type < 0) {
        if (b.holdersError == 0)
            b.holdersError = ERROR_NOT_SUPPORTED;
        return;
    }
    b.holdersListed = true;
    auto query = (QueryObject)(void *)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject");
    std::map<DWORD, HANDLE> processes; // opened for duplication, or NULL
    std::map<DWORD, bool> decided;     // listed as a holder, or as unexamined
    const HandleTable *t = reinterpret_cast<const HandleTable *>(table.data());
    std::map<DWORD, unsigned> examined;
    unsigned total = 0;
    for (ULONG_PTR i = 0; i < t->count; ++i) {
        const HandleEntry &e = t->entries[i];
        DWORD pid = (DWORD)e.pid, pidSession = 0;
        if (e.typeIndex != type || pid == GetCurrentProcessId() || decided[pid])
            continue;
        if (examined[pid] >= kPerProcess || total >= kTotal) {
            b.holdersCut = true;
            if (total >= kTotal)
                break;
            continue;
        }
        ++examined[pid];
        ++total;
        // The name is one per session: processes of other sessions cannot hold it.
        if (ProcessIdToSessionId(pid, &pidSession) && pidSession != session)
            continue;
        // Once per process, however many handles it has.
        auto it = processes.find(pid);
        if (it == processes.end())
            it = processes.emplace(pid, openHolder(pid, taken, b, &decided[pid])).first;
        HANDLE dup = NULL;
        if (it->second == NULL ||
            !DuplicateHandle(it->second, (HANDLE)e.handle, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
            continue;
        // Kernel object names are case-sensitive: "va_tolk_sharedmem" is
        // another object, on Windows as under Wine.
        decided[pid] = objectString(query, dup, 2) == typeName &&
                       ((identity != NULL && e.object == identity) || objectString(query, dup, 1) == want);
        CloseHandle(dup);
        if (decided[pid])
            b.holders.push_back({pid, imageOf(it->second), machineOf(it->second), identityOf(it->second)});
    }
    for (auto &p : processes)
        if (p.second != NULL)
            CloseHandle(p.second);
}

} // namespace inspect
