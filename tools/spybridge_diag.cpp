// spybridge-inspect: what a support engineer needs on a machine where the
// add-in cannot reach its agent: where the tool looked, whether spybridge.dll
// loads, whether the shared block is there and usable, which spy windows are
// up (and which are impostors), and why one lookup finds what it finds.
//
//   spybridge-inspect [--pid PID | --window HWND] [--dll PATH] [--dump N] [--json]
//
// Exit codes (the first that applies, in this order):
//   0  healthy: nothing below holds (an absent block is healthy)
//   2  bad arguments
//   3  the block exists but this process may not map it (access denied), or
//      mapping it failed
//   4  the block's name is held by another kind of object
//   5  spybridge.dll does not load (not found, a DLL it needs is missing, or
//      it is of the other bitness)
//   6  a window bears a spy title for a process that does not own it
//   7  the lookup asked about (--pid, --window) finds no spy window
#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "spybridge.h"

namespace {

// Matched without regard to case. sizeof counts the closing NUL, so the code writes sizeof kPrefix
// - 1 for the 12 characters of the prefix itself.
const char kPrefix[] = "VA_SpyWindow";
const char kSectionName[] = "VA_TOLK_SHAREDMEM";

// The values are the process's exit codes, listed in the order run tests them; usage prints the
// same list, so a change here must be made there too.
enum Status { kOk = 0, kBadArgs = 2, kBlockRefused = 3, kNameTaken = 4, kNoDll = 5, kImpostor = 6, kNotFound = 7 };

// main allows at most one of havePid and haveWindow. The flags are kept apart from the values
// because 0 is a number parseNumber accepts: "--pid 0" is a question about process 0, not the lack
// of one.
struct Options {
    // 0 prints no dump.
    unsigned long dump = 0;
    bool json = false;
    bool havePid = false, haveWindow = false;
    DWORD pid = 0;
    HWND window = NULL;
    // Empty means that library() searches for spybridge.dll by the standard order.
    std::string dll;
};

// ---- output: the text report, or the same facts as one JSON object --------

std::string jsonString(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7f) {
            // An escape is six characters and the NUL, so 8 bytes are enough.
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c); // bytes of the ANSI code page, read as Latin-1
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

// Pads to eight digits, so 0x1002a prints as 0x0001002a; a larger value takes as many digits as it
// needs, at most 16, which the buffer holds.
std::string hexHandle(HWND h)
{
    char buf[24];
    snprintf(buf, sizeof buf, "0x%08llx", (unsigned long long)(ULONG_PTR)h);
    return buf;
}

// Asks the system for the message and strips its line end and full stop, so that it can stand
// inside the brackets describeError puts round it: "Access is denied." becomes "Access is denied".
std::string errorText(DWORD error)
{
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
    // here, hence the cast of a pointer to the pointer. It must go back through LocalFree, and
    // stays NULL when no message is found, which LocalFree accepts.
    char *text = NULL;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             NULL, error, 0, (LPSTR)&text, 0, NULL);
    std::string s = n ? std::string(text, n) : "";
    LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    // Reached with an empty string when the system has no message for the code, or one that was
    // all trimmed away.
    return s.empty() ? "unknown error" : s;
}

// "error N (text)", the form every failed call is reported in.
std::string describeError(DWORD error) { return "error " + std::to_string(error) + " (" + errorText(error) + ")"; }

// ---- where the tool looked ------------------------------------------------

struct Where {
    // These three tell whether the tool could see the agent's windows at all: EnumWindows lists
    // the windows of the caller's desktop only, so an agent in another session or station does not
    // show up in spyWindows.
    DWORD session = 0;
    std::string station, desktop;
    // Stays true when the station's flags cannot be read, so the warning is given only on a
    // definite answer.
    bool visible = true;
};

// The name of a window station or desktop. A NULL handle or a failed query gives "(unknown)" and
// not an error, since the rest of the report is still of use.
std::string objectName(HANDLE object)
{
    char name[256] = "";
    DWORD needed = 0;
    if (object == NULL || !GetUserObjectInformationA(object, UOI_NAME, name, sizeof name, &needed))
        return "(unknown)";
    return name;
}

// Fills each field on its own, so one failed call leaves the others good. The station and desktop
// handles are borrowed from the system and must not be closed.
Where where()
{
    Where w;
    ProcessIdToSessionId(GetCurrentProcessId(), &w.session);
    HWINSTA station = GetProcessWindowStation();
    w.station = objectName(station);
    w.desktop = objectName(GetThreadDesktop(GetCurrentThreadId()));
    USEROBJECTFLAGS flags;
    DWORD needed = 0;
    // WSF_VISIBLE marks the station that has a display; a service usually runs on one without it.
    if (station != NULL && GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed))
        w.visible = (flags.dwFlags & WSF_VISIBLE) != 0;
    return w;
}

// ---- the library ----------------------------------------------------------

struct LibraryReport {
    std::string path;         // the file that would be loaded, or empty
    bool found = false, loads = false;
    // Also ERROR_MOD_NOT_FOUND, set by library() itself, when there is no file to load.
    DWORD error = 0;          // the loader's, when it does not load
    std::string version, description;
    std::vector<std::string> missing; // DLLs it imports that cannot be found
    // Kept loaded until the tool ends, because explain calls a function in it.
    HMODULE module = NULL;
};

// One string from the file's version resource, read without loading the DLL, so it works even for
// one that will not load. Only the 040904B0 string block is looked in; a file without a version
// resource, that block or the key gives "".
std::string versionValue(const std::string &path, const char *key)
{
    DWORD ignored = 0, size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0)
        return "";
    // VerQueryValueA hands back a pointer into this buffer, not a copy. The return below makes a
    // std::string of it before the buffer goes.
    std::vector<char> info(size);
    char *value = NULL;
    UINT len = 0;
    if (!GetFileVersionInfoA(path.c_str(), 0, size, info.data()) ||
        !VerQueryValueA(info.data(), (std::string("\\StringFileInfo\\040904B0\\") + key).c_str(), (void **)&value, &len) ||
        value == NULL)
        return "";
    return value;
}

// The DLLs a module imports, read from its import table without running it.
std::vector<std::string> importsOf(const std::string &path)
{
    // The list stays empty when the file cannot be mapped, as with a DLL of the other bitness, so
    // an empty list does not prove that nothing is imported. Delay-loaded DLLs are in another
    // table and are not listed.
    std::vector<std::string> names;
    // Maps the file laid out as an image but neither loads its imports nor calls its entry point.
    // The layout matters: the addresses in the headers are offsets from the image's base, and
    // adding them to base works only when the sections lie where they would at run time.
    HMODULE image = LoadLibraryExA(path.c_str(), NULL, DONT_RESOLVE_DLL_REFERENCES);
    if (image == NULL)
        return names;
    auto base = reinterpret_cast<const BYTE *>(image);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + reinterpret_cast<const IMAGE_DOS_HEADER *>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The import table has no count; a descriptor with Name 0 ends it. A module that imports
    // nothing has no table, hence the test of the address first.
    if (dir.VirtualAddress != 0)
        for (auto imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); imp->Name != 0; ++imp)
            names.push_back(reinterpret_cast<const char *>(base + imp->Name));
    // The names were copied into strings above; pointers into the image would dangle from here on.
    FreeLibrary(image);
    return names;
}

std::string folderOfSelf()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
    std::string self(path, n);
    return self.substr(0, self.find_last_of("\\/") + 1);
}

// Finds the file, reads its version, then tries to load it, and explains a failure. The version
// comes before the load so that the report can tell which file it was even when the load fails.
LibraryReport library(const std::string &given)
{
    LibraryReport r;
    // Without --dll: the file the standard search order finds from this
    // tool's folder (the application's folder comes first).
    char full[MAX_PATH] = "";
    // The two path functions want somewhere to put the address of the file name part; it is not
    // used.
    char *file = NULL;
    // The path is made absolute so that the report names one definite file and LoadLibraryA does
    // not search for it. GetFullPathNameA does not look at the disk, so the attributes are asked
    // for to learn whether the file exists.
    if (!given.empty())
        r.found = GetFullPathNameA(given.c_str(), MAX_PATH, full, &file) > 0 &&
                  GetFileAttributesA(full) != INVALID_FILE_ATTRIBUTES;
    else
        r.found = SearchPathA(NULL, "spybridge.dll", NULL, MAX_PATH, full, &file) > 0;
    if (!r.found) {
        // Empty when no --dll was given, which run prints as the search order having found
        // nothing.
        r.path = given;
        r.error = ERROR_MOD_NOT_FOUND;
        return r;
    }
    r.path = full;
    r.version = versionValue(r.path, "FileVersion");
    r.description = versionValue(r.path, "FileDescription");
    // Loaded as a host loads it: its imports are looked for by this tool's
    // search order, as they would be by the add-in's. Loading runs no code
    // of the library's but an entry notification that takes nothing.
    r.module = LoadLibraryA(r.path.c_str());
    r.loads = r.module != NULL;
    if (!r.loads) {
        // Must be read before importsOf, whose own calls overwrite the thread's last error.
        r.error = GetLastError();
        for (const std::string &name : importsOf(r.path)) {
            // Opening as a data file only tests that the search order finds the DLL; it runs no
            // code and does not follow that DLL's own imports. So an import that is there but
            // lacks something itself is not listed as missing.
            HMODULE dep = LoadLibraryExA(name.c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
            if (dep == NULL)
                r.missing.push_back(name);
            else
                FreeLibrary(dep);
        }
    }
    return r;
}

// ---- the shared block -----------------------------------------------------

struct BlockReport {
    // run picks both the exit status and the wording by comparing these strings, so a new state
    // needs a branch in each place.
    std::string state;   // absent, present, wrong-kind, refused, unmappable, error
    std::string heldBy;  // with wrong-kind: the kind of object, when it opens as one
    // The error that led to the state; 0 when the block is absent or present.
    DWORD error = 0;
    unsigned long long size = 0;
    bool sizeExact = false;
    std::string dump;    // the text lines of --dump
};

// The kind of object holding the name, when it is one of those that can.
std::string kindHolding(const char *name)
{
    // Each entry tries to open the name as its kind, with little access asked for; opening
    // succeeds only when the kind is right and access is granted. An object of a listed kind that
    // refuses this process therefore ends up as "another kind of object". The lambdas capture
    // nothing, which is what lets them convert to plain function pointers.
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
            // Only the fact that it opened matters; keeping the handle would keep the object
            // alive.
            CloseHandle(h);
            return k.kind;
        }
    return "another kind of object";
}

// Wine's ntdll exports this function and Windows' does not, which is the usual way to tell them
// apart.
bool underWine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

// NtQuerySection tells a section's size as its creator gave it; Wine's
// rounds it to whole pages, as VirtualQuery always does.
unsigned long long sectionSize(HANDLE section, const void *view, bool *exact)
{
    // The layout NtQuerySection writes for this class of information, so the order and types of
    // the fields must stay as they are.
    struct BasicInfo {
        PVOID base;
        ULONG attributes;
        LARGE_INTEGER size;
    } info;
    typedef LONG(NTAPI * QuerySection)(HANDLE, int, PVOID, SIZE_T, PSIZE_T);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    // Looked up at run time, so that a system without the function falls back to VirtualQuery
    // below instead of keeping the tool from starting.
    QuerySection query = ntdll ? (QuerySection)(void *)GetProcAddress(ntdll, "NtQuerySection") : NULL;
    // An NTSTATUS of 0 or more is success. The section handle needs SECTION_QUERY access, which
    // block() asks for when opening it.
    if (query != NULL && query(section, 0 /* SectionBasicInformation */, &info, sizeof info, NULL) >= 0) {
        *exact = !underWine();
        return (unsigned long long)info.size.QuadPart;
    }
    // The fallback measures the mapped view, so the view must still be mapped when this is called.
    // A block created with 100 bytes would read as 4096 where pages are 4 KB.
    MEMORY_BASIC_INFORMATION mbi;
    *exact = false;
    return VirtualQuery(view, &mbi, sizeof mbi) ? mbi.RegionSize : 0;
}

// Rows of 16 bytes as hexdump prints them: a run of all-zero rows after the
// first is one "*" line, and the offset past the last byte ends the dump.
std::string hexDump(const unsigned char *p, unsigned long n)
{
    // Stays empty for n = 0, so a run without --dump prints nothing. For n = 20 there are two
    // rows, at 00000000 and 00000010, the second with 4 bytes, and then the end offset 00000014.
    std::string out;
    char line[128];
    bool starred = false;
    for (unsigned long i = 0; i < n; i += 16) {
        unsigned long len = n - i < 16 ? n - i : 16;
        bool zero = true;
        for (unsigned long j = 0; j < len; ++j)
            zero = zero && p[i + j] == 0;
        // Only a full row can be folded into the "*", and never the first, so a short last row is
        // always printed. With 64 zero bytes the row at 0 is printed, the one at 10 hex becomes
        // "*", the next two add nothing, and 00000040 ends the dump.
        if (zero && len == 16 && i > 0) {
            // The row before is looked at again in the data, so the first zero row after other
            // bytes is printed in full and only the later ones are folded.
            bool prevZero = true;
            for (unsigned long j = 0; j < 16; ++j)
                prevZero = prevZero && p[i - 16 + j] == 0;
            if (prevZero) {
                if (!starred)
                    out += "  *\n";
                // Keeps a long run to one "*"; the next printed row clears it, so that a later run
                // gets its own.
                starred = true;
                continue;
            }
        }
        starred = false;
        // A full row is 11 characters of offset, 48 of hex, 2 spaces and 16 of text, 77 in all,
        // well inside the 128 of line.
        int at = snprintf(line, sizeof line, "  %08lx ", i);
        // Bytes that a short last row lacks are filled with three blanks each, so the text column
        // stays in line.
        for (unsigned long j = 0; j < 16; ++j)
            at += j < len ? snprintf(line + at, sizeof line - at, " %02x", p[i + j])
                          : snprintf(line + at, sizeof line - at, "   ");
        at += snprintf(line + at, sizeof line - at, "  ");
        // Unprintable bytes show as dots, so control characters in the block cannot upset the
        // terminal.
        for (unsigned long j = 0; j < len; ++j)
            line[at++] = isprint(p[i + j]) ? (char)p[i + j] : '.';
        line[at] = '\0';
        out += line;
        out += '\n';
    }
    if (n > 0) {
        snprintf(line, sizeof line, "  %08lx\n", n);
        out += line;
    }
    return out;
}

// Opens the block, maps it, measures it, dumps it and lets it go again. When either of the first
// two steps fails, the error code is turned into one of the states of BlockReport.
BlockReport block(unsigned long dump)
{
    BlockReport b;
    // Read-only and by name only: inspecting never creates the block.
    // SECTION_QUERY lets NtQuerySection tell the size.
    HANDLE section = OpenFileMappingA(FILE_MAP_READ | SECTION_QUERY, FALSE, kSectionName);
    if (section == NULL) {
        // Read at once, before another call can replace it; kindHolding, for one, makes several.
        b.error = GetLastError();
        // An absent block is a healthy state, so its error is cleared and does not show up in the
        // report as a failure.
        if (b.error == ERROR_FILE_NOT_FOUND) {
            b.state = "absent";
            b.error = 0;
        } else if (b.error == ERROR_ACCESS_DENIED) {
            // Access denied still proves that the name exists, so this is reported apart from
            // absent.
            b.state = "refused";
        } else if (b.error == ERROR_INVALID_HANDLE) {
            // Windows gives this error when the name belongs to an object of another type, since
            // all these kinds share one set of names.
            b.state = "wrong-kind";
            b.heldBy = kindHolding(kSectionName);
        } else {
            b.state = "error";
        }
        return b;
    }
    // A length of 0 maps the section from the start to its end, so the dump can reach every byte
    // of it.
    const unsigned char *view = (const unsigned char *)MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
    if (view == NULL) {
        // Taken before CloseHandle, which could change it.
        b.error = GetLastError();
        b.state = "unmappable";
        CloseHandle(section);
        return b;
    }
    b.state = "present";
    b.size = sectionSize(section, view, &b.sizeExact);
    // Cut to the size of the block, because reading past the view would fault: --dump 100 on a
    // block of 64 bytes dumps 64. The result is text of its own, so the view can be unmapped after
    // it.
    b.dump = hexDump(view, dump < b.size ? dump : (unsigned long)b.size);
    UnmapViewOfFile(view);
    CloseHandle(section);
    return b;
}

// ---- spy windows ----------------------------------------------------------

struct SpyWindow {
    HWND hwnd;
    // owner is the process that made the window, named the one its title claims; named means
    // something only when spyTitle is true, and is 0 otherwise. A window with a spy title whose
    // two ids differ is an impostor.
    DWORD owner, named;
    bool shown, spyTitle;
    std::string title;
};

// The process id a spy title names, or false when the title is not the
// prefix and a canonical decimal number (which the lookup never composes).
bool titlePid(const char *title, DWORD *pid)
{
    // The caller must have checked that title begins with the prefix; otherwise this could point
    // past the end of the string.
    const char *digits = title + sizeof kPrefix - 1;
    size_t n = strlen(digits);
    // At most 10 digits, as many as the largest process id has, which also keeps value far from
    // overflowing. A leading zero is refused but "0" alone is not: VA_SpyWindow0 names process 0,
    // VA_SpyWindow007 names none.
    if (n == 0 || n > 10 || (digits[0] == '0' && n > 1))
        return false;
    unsigned long long value = 0;
    for (const char *p = digits; *p; ++p) {
        if (!isdigit((unsigned char)*p))
            return false;
        value = value * 10 + (unsigned)(*p - '0');
    }
    // Ten digits can still be too many for a DWORD: 4294967295 passes, 4294967296 does not. pid is
    // written only on success.
    if (value > 0xFFFFFFFFull)
        return false;
    *pid = (DWORD)value;
    return true;
}

// Every top-level window, in the order FindWindowA searches them. EnumWindows
// takes its list at once, so windows made or destroyed meanwhile cannot send
// it round in circles as a GetWindow walk can.
BOOL CALLBACK collect(HWND w, LPARAM list)
{
    reinterpret_cast<std::vector<HWND> *>(list)->push_back(w);
    // TRUE asks EnumWindows to go on to the next window.
    return TRUE;
}

// Takes one snapshot of the windows whose title begins with the prefix. Those whose title then
// fails titlePid are kept too, with spyTitle false, so that the report can show near misses. The
// order is that of EnumWindows, and explain relies on it to choose the first match.
std::vector<SpyWindow> spyWindows()
{
    std::vector<HWND> all;
    EnumWindows(collect, (LPARAM)&all);
    std::vector<SpyWindow> out;
    for (HWND w : all) {
        char title[256] = "";
        // For a window of another process this reads the title the system keeps and sends no
        // message, so a hung program cannot hang the tool. A title that cannot be read stays ""
        // and fails the test below.
        GetWindowTextA(w, title, sizeof title);
        // FindWindowA compares titles without regard to case; so does this.
        if (_strnicmp(title, kPrefix, sizeof kPrefix - 1) != 0)
            continue;
        SpyWindow s = {w, 0, 0, IsWindowVisible(w) != FALSE, false, title};
        GetWindowThreadProcessId(w, &s.owner);
        // The id stays 0 when the handle no longer names a window.
        if (s.owner == 0)
            continue; // destroyed since the list was taken
        s.spyTitle = titlePid(title, &s.named);
        out.push_back(s);
    }
    return out;
}

// ---- one lookup, explained --------------------------------------------------

struct LookupReport {
    // False without --pid or --window; the other fields then keep their defaults and are not
    // reported.
    bool asked = false;
    HWND window = NULL;      // with --window
    DWORD pid = 0;           // the process whose spy window is looked for
    // True only with --window, when the handle has no owner; title and bearers then stay empty.
    bool namesNoWindow = false;
    std::string title;
    std::vector<SpyWindow> bearers; // windows bearing exactly that title
    // Worked out here from the window list, independently of the DLL, so that the two can be
    // compared. It also stands in as the result when the DLL was not asked.
    HWND expected = NULL;    // what the library's rule gives
    bool dllAsked = false;
    HWND dllResult = NULL;
    // Empty when the lookup found a window.
    std::string why;
};

// Takes a pair through param: the process id to look for in first, the window found in second.
// Returning FALSE stops the enumeration at the first match; if there is none, second keeps the
// NULL it came with.
BOOL CALLBACK firstOfProcess(HWND w, LPARAM param)
{
    auto *want = reinterpret_cast<std::pair<DWORD, HWND> *>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner != want->first)
        return TRUE;
    want->second = w;
    return FALSE;
}

// Does the lookup twice: by the rule, from the given window list, and by calling the DLL when it
// is loaded and there is a window to ask with. The DLL's answer counts when there is one, and the
// rule's result serves to explain it. windows should be the same list the report prints, so that
// the two agree; dll may be NULL.
LookupReport explain(const Options &o, const std::vector<SpyWindow> &windows, HMODULE dll)
{
    LookupReport r;
    r.asked = o.havePid || o.haveWindow;
    if (!r.asked)
        return r;
    HWND ask = o.window;
    if (o.haveWindow) {
        r.window = o.window;
        GetWindowThreadProcessId(o.window, &r.pid);
        // A handle that names no window leaves pid at its 0.
        r.namesNoWindow = r.pid == 0;
    } else {
        r.pid = o.pid;
        // The library is asked with a window of the process: any will do.
        std::pair<DWORD, HWND> want(o.pid, NULL);
        // The return value says nothing here: EnumWindows also returns FALSE when the callback
        // stops it on a match.
        EnumWindows(firstOfProcess, (LPARAM)&want);
        ask = want.second;
    }
    if (!r.namesNoWindow) {
        char title[64];
        snprintf(title, sizeof title, "%s%lu", kPrefix, (unsigned long)r.pid);
        r.title = title;
        for (const SpyWindow &w : windows)
            if (_stricmp(w.title.c_str(), title) == 0) {
                r.bearers.push_back(w);
                // The first bearer the process owns wins. If process 1234 is looked up and the
                // list has the title owned first by 999 and then by 1234, both go into bearers and
                // the second becomes expected.
                if (r.expected == NULL && w.owner == r.pid)
                    r.expected = w.hwnd;
            }
    }
    // NULL when the DLL is not loaded or does not export the function; the lookup then rests on
    // expected alone.
    auto lookup = dll ? (HWND(__cdecl *)(HWND))(void *)GetProcAddress(dll, "tolkvaGetSpyWindow") : NULL;
    // With --window the DLL is asked even about a handle that names no window, since that is the
    // question put. With --pid a NULL ask means that the process has no top-level window, and
    // there is nothing to ask with.
    if (lookup != NULL && (ask != NULL || o.haveWindow)) {
        r.dllAsked = true;
        r.dllResult = lookup(ask);
    }
    HWND result = r.dllAsked ? r.dllResult : r.expected;
    if (result == NULL) {
        // The order matters: without a process the title is empty, so that case must come before
        // those that quote it. The last branch is reached only when the DLL was asked, because
        // otherwise the result is expected itself, which is not NULL there.
        if (r.namesNoWindow)
            r.why = "the handle names no window, so it names no process";
        else if (r.bearers.empty())
            r.why = "no window bears the title " + r.title + ": the agent of process " + std::to_string(r.pid) +
                    " has not made its spy window (or is not running there)";
        else if (r.expected == NULL)
            r.why = "only impostors bear the title " + r.title + ": no window bearing it is owned by process " +
                    std::to_string(r.pid);
        else
            r.why = "spybridge.dll returned NULL although a window of process " + std::to_string(r.pid) +
                    " bears the title";
    }
    return r;
}

// ---- arguments --------------------------------------------------------------

void usage(FILE *to)
{
    // Goes to stdout for --help and to stderr after a bad argument. The two %s in the text take
    // the section name and the prefix, in that order.
    fprintf(to,
            "usage: spybridge-inspect [--pid PID | --window HWND] [--dll PATH] [--dump N] [--json]\n"
            "\n"
            "Reports where it looks (session, window station, desktop), which spybridge.dll\n"
            "loads and whether it does, the shared block \"%s\" (opened read-only,\n"
            "never created), and the top-level windows titled \"%s...\", marking an\n"
            "IMPOSTOR where the owner is not the process the title names.\n"
            "\n"
            "  --pid PID      explain the lookup of process PID's spy window\n"
            "  --window HWND  explain the lookup from window HWND (hex 0x... or decimal)\n"
            "  --dll PATH     inspect this spybridge.dll instead of the one the search order finds\n"
            "  --dump N       also print the block's first N bytes in hex\n"
            "  --json         the same report as one JSON object\n"
            "  --help         this text\n"
            "\n"
            "exit codes (the first that applies):\n"
            "  0 healthy   2 bad arguments   3 block refused to this process or not mappable\n"
            "  4 name held by another kind of object   5 spybridge.dll does not load\n"
            "  6 impostor spy window present   7 the lookup asked about finds no spy window\n",
            kSectionName, kPrefix);
}

// Takes the whole of text as one number from 0 to max, so "0x1F" gives 31, while "", "12x" and
// "-1" are refused. value is written only on success.
bool parseNumber(const char *text, unsigned long long max, unsigned long long *value)
{
    // strtoull would skip leading spaces and accept a sign, turning "-1" into the largest number;
    // asking for a digit first rules out both.
    if (text == NULL || !isdigit((unsigned char)text[0]))
        return false;
    char *end = NULL;
    // strtoull sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0); // 0x... or decimal
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *value = v;
    return true;
}

// Returns the exit code, so that main can report and leave in one statement.
int badArgument(const std::string &what)
{
    fprintf(stderr, "spybridge-inspect: %s\n\n", what.c_str());
    usage(stderr);
    return kBadArgs;
}

// ---- the report ---------------------------------------------------------------

int run(const Options &o)
{
    // The facts are gathered once, before anything is printed, and both forms of output use them.
    // The library comes before the lookup, which needs its module, and the one window list serves
    // the table, the impostor check and the lookup alike.
    const Where w = where();
    LibraryReport lib = library(o.dll);
    const BlockReport b = block(o.dump);
    const std::vector<SpyWindow> windows = spyWindows();
    const LookupReport l = explain(o, windows, lib.module);

    // A window whose title names no process cannot be an impostor and does not count.
    bool impostor = false;
    for (const SpyWindow &s : windows)
        impostor = impostor || (s.spyTitle && s.owner != s.named);
    // The first branch that holds decides, so a machine with both a refused block and a DLL that
    // does not load exits with 3, not 5. The states absent and present match no branch and leave
    // the choice to the later checks.
    int status = kOk;
    if (b.state == "refused" || b.state == "unmappable" || b.state == "error")
        status = kBlockRefused;
    else if (b.state == "wrong-kind")
        status = kNameTaken;
    else if (!lib.loads)
        status = kNoDll;
    else if (impostor)
        status = kImpostor;
    else if (l.asked && (l.dllAsked ? l.dllResult : l.expected) == NULL)
        status = kNotFound;

    const std::string interactiveNote =
        w.visible ? "" : "not visible: no one sees its windows, and the user's spy windows are on another station";
    // Read from words in the file's description, and "" when neither is there, as for a DLL
    // without a version resource. Only the JSON report carries build and arch.
    std::string build = lib.description.find("shared run-time") != std::string::npos   ? "shared"
                        : lib.description.find("static run-time") != std::string::npos ? "static"
                                                                                        : "";
    std::string arch = lib.description.find("x64") != std::string::npos   ? "x64"
                       : lib.description.find("x86") != std::string::npos ? "x86"
                                                                          : "";

    // Built up as one string and printed in one go. Text that comes from the system or the user
    // goes through jsonString; numbers, true and false are written bare.
    if (o.json) {
        std::string j = "{";
        j += "\"tool\":\"spybridge-inspect\",\"version\":" + jsonString(SPYBRIDGE_VERSION) + ",";
        j += "\"status\":" + std::to_string(status) + ",";
        j += "\"where\":{\"session\":" + std::to_string(w.session) + ",\"windowStation\":" + jsonString(w.station) +
             ",\"desktop\":" + jsonString(w.desktop) + ",\"visible\":" + (w.visible ? "true" : "false") + "},";
        j += "\"library\":{\"path\":" + jsonString(lib.path) + ",\"found\":" + (lib.found ? "true" : "false") +
             ",\"loads\":" + (lib.loads ? "true" : "false") + ",\"error\":" + std::to_string(lib.error) +
             ",\"version\":" + jsonString(lib.version) + ",\"build\":" + jsonString(build) +
             ",\"arch\":" + jsonString(arch) + ",\"missing\":[";
        for (size_t i = 0; i < lib.missing.size(); ++i)
            j += (i ? "," : "") + jsonString(lib.missing[i]);
        j += "]},";
        j += "\"block\":{\"state\":" + jsonString(b.state) + ",\"heldBy\":" + jsonString(b.heldBy) +
             ",\"error\":" + std::to_string(b.error) + ",\"size\":" + std::to_string(b.size) +
             ",\"sizeExact\":" + (b.sizeExact ? "true" : "false") + "},";
        j += "\"spyWindows\":[";
        for (size_t i = 0; i < windows.size(); ++i) {
            const SpyWindow &s = windows[i];
            // One of three fixed words, which is why it is put between quotes below without
            // escaping.
            const char *st = !s.spyTitle ? "not-a-spy-title" : s.owner == s.named ? "ok" : "impostor";
            j += std::string(i ? "," : "") + "{\"handle\":" + jsonString(hexHandle(s.hwnd)) + ",\"owner\":" +
                 std::to_string(s.owner) + ",\"shown\":" + (s.shown ? "true" : "false") + ",\"title\":" +
                 jsonString(s.title) + ",\"status\":\"" + st + "\"}";
        }
        j += "]";
        // Without --pid or --window the key is left out altogether, so a reader must test for it.
        if (l.asked) {
            j += ",\"lookup\":{\"pid\":" + std::to_string(l.pid) + ",\"window\":" +
                 (o.haveWindow ? jsonString(hexHandle(l.window)) : std::string("null")) +
                 ",\"title\":" + jsonString(l.title) + ",\"bearers\":[";
            // "accepted" tells only whether the process looked up owns the window; if two bearers
            // belong to it, both are marked so, and "result" tells which one was returned.
            for (size_t i = 0; i < l.bearers.size(); ++i)
                j += std::string(i ? "," : "") + "{\"handle\":" + jsonString(hexHandle(l.bearers[i].hwnd)) +
                     ",\"owner\":" + std::to_string(l.bearers[i].owner) +
                     ",\"accepted\":" + (l.bearers[i].owner == l.pid ? "true" : "false") + "}";
            j += "],\"dllAsked\":" + std::string(l.dllAsked ? "true" : "false") + ",\"result\":" +
                 ((l.dllAsked ? l.dllResult : l.expected) ? jsonString(hexHandle(l.dllAsked ? l.dllResult : l.expected))
                                                          : std::string("null")) +
                 ",\"why\":" + jsonString(l.why) + "}";
        }
        j += "}";
        printf("%s\n", j.c_str());
        return status;
    }

    printf("Where:   session %lu, window station \"%s\", desktop \"%s\"\n", w.session, w.station.c_str(),
           w.desktop.c_str());
    if (!w.visible)
        printf("         WARNING: window station %s\n", interactiveNote.c_str());

    if (!lib.found)
        printf("Library: spybridge.dll %s: not found\n", lib.path.empty() ? "(search order from this tool's folder)"
                                                                          : lib.path.c_str());
    else {
        printf("Library: %s\n", lib.path.c_str());
        printf("         version %s, %s\n", lib.version.empty() ? "(none)" : lib.version.c_str(),
               lib.description.empty() ? "no description" : lib.description.c_str());
        if (lib.loads)
            printf("         loads\n");
        else {
            printf("         DOES NOT LOAD: %s\n", describeError(lib.error).c_str());
            // The loader's error for a file that is not an image this process can run; the size of
            // a pointer tells which bitness the tool has.
            if (lib.error == ERROR_BAD_EXE_FORMAT)
                printf("         it is of the other bitness than this %s tool\n",
                       sizeof(void *) == 8 ? "64-bit" : "32-bit");
            for (const std::string &m : lib.missing)
                printf("         missing: %s, which it imports (not beside the application, nor on PATH)\n", m.c_str());
        }
    }

    printf("Block:   \"%s\": ", kSectionName);
    if (b.state == "absent")
        printf("absent (no process holds it; the first call of tolkvaGetSharedMem creates it)\n");
    else if (b.state == "present")
        printf("present, %llu bytes (%s)\n", b.size,
               b.sizeExact ? "exact, as its creator gave it" : "rounded to whole pages by the system");
    else if (b.state == "refused")
        printf("present but REFUSED to this process: %s; it was created by another user or at a higher "
               "elevation\n", describeError(b.error).c_str());
    else if (b.state == "wrong-kind")
        printf("the name is held by %s, not a section: every call of tolkvaGetSharedMem fails (%s)\n",
               b.heldBy.c_str(), describeError(b.error).c_str());
    else if (b.state == "unmappable")
        printf("present but cannot be mapped: %s\n", describeError(b.error).c_str());
    else
        printf("cannot be opened: %s\n", describeError(b.error).c_str());
    // fputs and not printf, because the text column of the dump can hold a percent sign.
    fputs(b.dump.c_str(), stdout);

    printf("Spy windows (top-level, title beginning \"%s\"):\n", kPrefix);
    if (windows.empty())
        printf("  none\n");
    else
        printf("  %-10s  %-6s  %-6s  %-24s  %s\n", "HANDLE", "OWNER", "SHOWN", "TITLE", "STATUS");
    for (const SpyWindow &s : windows) {
        // The longest text, with two ten-digit ids, is under 60 characters.
        char status_[96];
        if (!s.spyTitle)
            snprintf(status_, sizeof status_, "not a spy title (never looked up)");
        else if (s.owner == s.named)
            snprintf(status_, sizeof status_, "ok");
        else
            snprintf(status_, sizeof status_, "IMPOSTOR: owned by %lu, title names %lu", s.owner, s.named);
        // The title column is 24 wide: the prefix and a ten-digit id take 22, so any genuine spy
        // title keeps the status column in line.
        printf("  %-10s  %-6lu  %-6s  %-24s  %s\n", hexHandle(s.hwnd).c_str(), s.owner, s.shown ? "shown" : "hidden",
               s.title.c_str(), status_);
    }

    if (l.asked) {
        if (o.haveWindow)
            printf("Lookup:  from window %s: %s\n", hexHandle(l.window).c_str(),
                   l.namesNoWindow ? "names no window" : ("owned by process " + std::to_string(l.pid)).c_str());
        else
            printf("Lookup:  for process %lu\n", l.pid);
        // Without a process no title was composed and there are no bearers to list.
        if (!l.namesNoWindow) {
            printf("         looks for the title \"%s\"\n", l.title.c_str());
            for (const SpyWindow &s : l.bearers)
                printf("         %s owned by %lu: %s\n", hexHandle(s.hwnd).c_str(), s.owner,
                       s.owner == l.pid ? "accepted" : "passed over (impostor)");
        }
        if (l.dllAsked)
            printf("         tolkvaGetSpyWindow returns %s\n",
                   l.dllResult ? hexHandle(l.dllResult).c_str() : "NULL");
        else if (!lib.loads)
            printf("         tolkvaGetSpyWindow not asked: spybridge.dll does not load\n");
        else
            printf("         tolkvaGetSpyWindow not asked: process %lu has no top-level window to ask with\n", l.pid);
        if (!l.why.empty())
            printf("         why: %s\n", l.why.c_str());
    }
    return status;
}

} // namespace

// Reads all the arguments before doing any work, so a bad one ends the tool before the DLL is
// loaded or the block opened. When an option is repeated the last value holds.
int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // NULL when the option is the last argument; only options that take a value look at it.
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        unsigned long long n = 0;
        // Acts at once, so arguments after it are not checked, whereas a bad one before it has
        // already ended the run.
        if (arg == "--help" || arg == "-h" || arg == "/?") {
            usage(stdout);
            return kOk;
        } else if (arg == "--json") {
            o.json = true;
            continue;
        } else if (arg == "--dump" || arg == "--pid" || arg == "--window" || arg == "--dll") {
            if (value == NULL)
                return badArgument(arg + " needs a value");
            // Steps over the value whatever it looks like, so in "--dll --json" the second word is
            // the path and not an option.
            ++i;
            if (arg == "--dll") {
                o.dll = value;
            } else if (arg == "--dump") {
                if (!parseNumber(value, 0xFFFFFFFFull, &n))
                    return badArgument("bad value for --dump: '" + std::string(value) + "' (a number of bytes)");
                o.dump = (unsigned long)n;
            } else if (arg == "--pid") {
                if (!parseNumber(value, 0xFFFFFFFFull, &n))
                    return badArgument("bad value for --pid: '" + std::string(value) + "' (a process id)");
                o.pid = (DWORD)n;
                o.havePid = true;
            } else {
                // A handle is as wide as a pointer, so the limit is the full 64 bits, not the 32
                // of a process id.
                if (!parseNumber(value, ~0ull, &n))
                    return badArgument("bad value for --window: '" + std::string(value) +
                                       "' (a window handle, 0x... or decimal)");
                o.window = (HWND)(ULONG_PTR)n;
                o.haveWindow = true;
            }
            continue;
        }
        return badArgument("unknown argument '" + arg + "'");
    }
    // Tested after the loop so that the order in which the two were given does not matter.
    if (o.havePid && o.haveWindow)
        return badArgument("--pid and --window ask about one lookup: give one of them");
    return run(o);
}
