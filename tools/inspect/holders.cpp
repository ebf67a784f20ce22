// Who holds the block: the system's handle table, read as Windows' own
// handle tools read it. Only handles whose object type is Section are
// duplicated into this process and asked their name: asking the name of some
// other kinds (a pipe waiting on a read) can block. A process that keeps a
// view but has closed its handle holds no handle, and is not seen.
#include "report.h"

#include <tlhelp32.h>

#include <cstring>
#include <map>

namespace diag {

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

std::wstring objectPath(QueryObject query, HANDLE h)
{
    alignas(8) char name[2048];
    ULONG got = 0;
    if (query(h, 1 /* ObjectNameInformation */, name, sizeof name, &got) < 0)
        return L"";
    const UnicodeString *s = reinterpret_cast<const UnicodeString *>(name);
    return s->buffer ? std::wstring(s->buffer, s->length / sizeof(wchar_t)) : L"";
}

std::map<DWORD, std::string> imageNames()
{
    std::map<DWORD, std::string> names;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e;
    e.dwSize = sizeof e;
    for (BOOL ok = snap != INVALID_HANDLE_VALUE && Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
        names[e.th32ProcessID] = utf8(e.szExeFile);
    if (snap != INVALID_HANDLE_VALUE)
        CloseHandle(snap);
    return names;
}

// The user, elevation and integrity level of a process, where its token
// opens for this one; otherwise the holder says it is not readable.
void describeProcess(Holder &h)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, h.pid), token = NULL;
    if (process == NULL || !OpenProcessToken(process, TOKEN_QUERY, &token)) {
        if (process != NULL)
            CloseHandle(process);
        return;
    }
    alignas(8) char buffer[512];
    DWORD n = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &n)) {
        wchar_t user[128], domain[128];
        DWORD userLength = 128, domainLength = 128;
        SID_NAME_USE use;
        if (LookupAccountSidW(NULL, reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, user, &userLength, domain,
                              &domainLength, &use))
            h.user = (domainLength ? utf8(domain) + "\\" : "") + utf8(user);
    }
    TOKEN_ELEVATION elevation;
    if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &n))
        h.elevated = elevation.TokenIsElevated != 0;
    if (GetTokenInformation(token, TokenIntegrityLevel, buffer, sizeof buffer, &n)) {
        PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL *>(buffer)->Label.Sid;
        DWORD rid = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
        h.integrity = rid >= SECURITY_MANDATORY_SYSTEM_RID ? "system"
                      : rid >= SECURITY_MANDATORY_HIGH_RID ? "high"
                      : rid >= SECURITY_MANDATORY_MEDIUM_RID ? "medium" : "low";
    }
    h.readable = !h.user.empty() && !h.integrity.empty();
    CloseHandle(token);
    CloseHandle(process);
}

// The Section type's index in the handle table, learnt from a section of
// this process's own.
int sectionTypeIndex(const std::vector<char> &table, HANDLE own)
{
    const HandleTable *t = reinterpret_cast<const HandleTable *>(table.data());
    for (ULONG_PTR i = 0; i < t->count; ++i)
        if (t->entries[i].pid == GetCurrentProcessId() && (HANDLE)t->entries[i].handle == own)
            return t->entries[i].typeIndex;
    return -1;
}

} // namespace

void listHolders(BlockReport &b, DWORD session)
{
    // The block's full name in this session's namespace, as the object
    // manager gives it.
    const std::wstring want = (session ? L"\\Sessions\\" + std::to_wstring(session) : std::wstring()) +
                              L"\\BaseNamedObjects\\" + std::wstring(kSectionName, kSectionName + strlen(kSectionName));
    HANDLE own = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READONLY, 0, 4096, NULL);
    std::vector<char> table = handleTable(&b.holdersError);
    int sectionType = table.empty() || own == NULL ? -1 : sectionTypeIndex(table, own);
    if (own != NULL)
        CloseHandle(own);
    if (sectionType < 0) {
        if (b.holdersError == 0)
            b.holdersError = ERROR_NOT_SUPPORTED;
        return;
    }
    b.holdersListed = true;
    auto query = (QueryObject)(void *)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject");
    std::map<DWORD, std::string> images = imageNames();
    std::map<DWORD, HANDLE> processes; // opened for duplication, or NULL
    std::map<DWORD, bool> holding;
    const HandleTable *t = reinterpret_cast<const HandleTable *>(table.data());
    for (ULONG_PTR i = 0; i < t->count; ++i) {
        const HandleEntry &e = t->entries[i];
        DWORD pid = (DWORD)e.pid, pidSession = 0;
        if (e.typeIndex != sectionType || pid == GetCurrentProcessId() || holding[pid])
            continue;
        // The block is one per session: processes of other sessions cannot hold it.
        if (ProcessIdToSessionId(pid, &pidSession) && pidSession != session)
            continue;
        auto it = processes.find(pid);
        if (it == processes.end()) {
            HANDLE p = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
            it = processes.emplace(pid, p).first;
            if (p == NULL)
                b.unexamined.push_back({pid, images[pid], GetLastError()});
        }
        HANDLE dup = NULL;
        if (it->second == NULL ||
            !DuplicateHandle(it->second, (HANDLE)e.handle, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
            continue;
        holding[pid] = query != NULL && lstrcmpiW(objectPath(query, dup).c_str(), want.c_str()) == 0;
        CloseHandle(dup);
        if (holding[pid]) {
            Holder h;
            h.pid = pid;
            h.image = images[pid];
            describeProcess(h);
            b.holders.push_back(h);
        }
    }
    for (auto &p : processes)
        if (p.second != NULL)
            CloseHandle(p.second);
}

} // namespace diag
