// spybridge-bench: each of the DLL's costs against the raw Win32 sequence it
// is made of, measured in this one process. The two sides alternate round by
// round and the median of the rounds' ratios is printed; nothing is asserted.
//
//   spybridge-bench [DLL ...]     the DLLs whose sizes the table gives (default: this build's)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent_launch.h"
#include "spybridge.h"

namespace {

const int kRounds = 9;
const char kSectionName[] = SPYBRIDGE_SECTION_NAME;

using GetSharedMemFn = void *(__cdecl *)(void);
using GetSpyWindowFn = HWND(__cdecl *)(HWND);

std::string beside(const char *name)
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
    std::string self(path, n);
    return self.substr(0, self.find_last_of("\\/") + 1) + name;
}

double seconds()
{
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / (double)freq.QuadPart;
}

struct Result {
    double ratio, ours, raw; // median ratio; median seconds per operation of each side
};

// ours() and raw() each return the seconds their batch took.
Result compare(int perBatch, const std::function<double()> &ours, const std::function<double()> &raw)
{
    std::vector<double> ratios, a, b;
    ours(), raw(); // warm both
    for (int r = 0; r < kRounds; ++r) {
        double x, y;
        if (r % 2 == 0) {
            x = ours();
            y = raw();
        } else {
            y = raw();
            x = ours();
        }
        ratios.push_back(x / y);
        a.push_back(x / perBatch);
        b.push_back(y / perBatch);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return {median(ratios), median(a), median(b)};
}

void row(const char *what, const Result &r, double goal)
{
    printf("  %-64s %6.3f  %10.3f %10.3f  <= %.2f  %s\n", what, r.ratio, r.ours * 1e6, r.raw * 1e6, goal,
           r.ratio <= goal ? "met" : "MISSED");
}

// The stand-in agent, started with `args`; says so when it does not start.
bool startBeside(const std::string &args, AgentProcess *agent)
{
    if (startAgent("\"" + beside("spy-agent.exe") + "\"" + args, agent))
        return true;
    fprintf(stderr, "spybridge-bench: the stand-in agent did not start\n");
    return false;
}

// The spy title of the process owning `window`, as a careful caller composes it.
DWORD titleFor(HWND window, char (&title)[64])
{
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    memset(title, 0, sizeof title);
    _snprintf(title, sizeof title - 1, "%s%lu", SPYBRIDGE_SPY_TITLE_PREFIX, pid);
    return pid;
}

// One owner query for each top-level window, and the text of each window of
// the process looked up, up to `until` (or the whole list).
struct Pass {
    DWORD pid;
    HWND until;
};
BOOL CALLBACK ownerOfEach(HWND window, LPARAM context)
{
    const Pass *pass = (const Pass *)context;
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == pass->pid) {
        WCHAR text[64];
        InternalGetWindowText(window, text, 64);
    }
    return window != pass->until;
}

void *g_stored;
// What a caller would write instead: a call that returns a stored pointer.
#if defined(_MSC_VER)
__declspec(noinline)
#else
__attribute__((noinline))
#endif
void *__cdecl storedPointer(void) { return g_stored; }

// A cached call against a call that returns a stored pointer.
bool cachedCall(const std::string &dll)
{
    HMODULE m = LoadLibraryA(dll.c_str());
    if (m == NULL) {
        fprintf(stderr, "spybridge-bench: cannot load %s\n", dll.c_str());
        return false;
    }
    auto get = (GetSharedMemFn)(void *)GetProcAddress(m, "tolkvaGetSharedMem");
    g_stored = get();
    GetSharedMemFn volatile plain = storedPointer;
    GetSharedMemFn volatile ours = get;
    const int n = 20000000;
    volatile uintptr_t sink = 0;
    auto batch = [&](GetSharedMemFn volatile &fn) {
        double t = seconds();
        uintptr_t acc = 0;
        for (int i = 0; i < n; ++i)
            acc ^= (uintptr_t)fn();
        sink = acc;
        return seconds() - t;
    };
    row("tolkvaGetSharedMem, mapped", compare(n, [&] { return batch(ours); }, [&] { return batch(plain); }), 1.25);
    FreeLibrary(m);
    return true;
}

// The first call: create and map (then released by unloading, untimed).
void firstCall(const std::string &dll)
{
    const int n = 200;
    auto ours = [&] {
        double total = 0;
        for (int i = 0; i < n; ++i) {
            HMODULE m = LoadLibraryA(dll.c_str());
            auto get = (GetSharedMemFn)(void *)GetProcAddress(m, "tolkvaGetSharedMem");
            double t = seconds();
            get();
            total += seconds() - t;
            FreeLibrary(m);
        }
        return total;
    };
    // The same load and unload around the raw calls, untimed, so both sides
    // run in the same state of the process.
    auto raw = [&] {
        double total = 0;
        for (int i = 0; i < n; ++i) {
            HMODULE m = LoadLibraryA(dll.c_str());
            double t = seconds();
            HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, SPYBRIDGE_SECTION_SIZE, kSectionName);
            void *v = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0);
            total += seconds() - t;
            UnmapViewOfFile(v);
            CloseHandle(h);
            FreeLibrary(m);
        }
        return total;
    };
    row("tolkvaGetSharedMem, first call (create and map)", compare(n, ours, raw), 1.10);
}

// The lookup, with the spy window behind others in the search order.
bool lookupPastOthers(const std::string &dll)
{
    HMODULE m = LoadLibraryA(dll.c_str());
    auto lookup = (GetSpyWindowFn)(void *)GetProcAddress(m, "tolkvaGetSpyWindow");
    AgentProcess agent;
    if (!startBeside(" --spy", &agent))
        return false;
    HWND control = agentWindow(agent, "control");
    if (lookup(control) == NULL) {
        fprintf(stderr, "spybridge-bench: the stand-in agent did not start\n");
        return false;
    }
    std::vector<HWND> others;
    for (int count : {10, 100, 1000}) {
        while ((int)others.size() < count)
            others.push_back(CreateWindowExA(0, "STATIC", ("other window " + std::to_string(others.size())).c_str(),
                                             0, 0, 0, 1, 1, NULL, NULL, NULL, NULL));
        const int n = count >= 1000 ? 100 : count >= 100 ? 500 : 2000;
        auto ours = [&] {
            double t = seconds();
            for (int i = 0; i < n; ++i)
                lookup(control);
            return seconds() - t;
        };
        auto sequence = [&](bool ownerCheck) {
            double t = seconds();
            for (int i = 0; i < n; ++i) {
                char title[64];
                DWORD owner = 0;
                titleFor(control, title);
                HWND found = FindWindowA(NULL, title);
                if (ownerCheck)
                    GetWindowThreadProcessId(found, &owner);
            }
            return seconds() - t;
        };
        // The raw side is what a careful caller writes: FindWindowA and
        // the one owner query that tells the spy window from an impostor.
        char what[80];
        snprintf(what, sizeof what, "tolkvaGetSpyWindow, %d other top-level windows", count);
        row(what, compare(n, ours, [&] { return sequence(true); }), 1.10);
        // For reference: against FindWindowA alone, with no owner check.
        snprintf(what, sizeof what, "  the same against no owner check (reference)");
        printf("  %-64s %6.3f\n", what, compare(n, ours, [&] { return sequence(false); }).ratio);
    }
    for (HWND w : others)
        DestroyWindow(w);
    stopAgent(&agent);
    FreeLibrary(m);
    return true;
}

// One row of lookups from `from`, `n` of them against the sequence a correct
// lookup is made of: the search and its owner query, and when another
// process's window stands first, one pass over the top-level windows with an
// owner query for each and the text of each window of the process looked up
// (without it no pass can tell the spy window). For reference, `nResumed`
// against the walk that resumes the search past each impostor, which is no
// correct lookup (see spywindow.cpp).
void pastImpostors(const char *what, GetSpyWindowFn lookup, HWND from, int n, int nResumed, HWND until)
{
    auto ours = [=](int n) {
        double t = seconds();
        for (int i = 0; i < n; ++i)
            lookup(from);
        return seconds() - t;
    };
    auto snapshot = [=] {
        double t = seconds();
        for (int i = 0; i < n; ++i) {
            char title[64];
            DWORD owner = 0, pid = titleFor(from, title);
            HWND found = FindWindowExA(NULL, NULL, NULL, title);
            if (found == NULL)
                continue;
            GetWindowThreadProcessId(found, &owner);
            Pass pass = {pid, until};
            if (owner != pid)
                EnumWindows(ownerOfEach, (LPARAM)&pass);
        }
        return seconds() - t;
    };
    auto resumed = [=](int n) {
        double t = seconds();
        for (int i = 0; i < n; ++i) {
            char title[64];
            DWORD owner = 0, pid = titleFor(from, title);
            for (HWND found = FindWindowA(NULL, title); found != NULL; found = FindWindowExA(NULL, found, NULL, title)) {
                GetWindowThreadProcessId(found, &owner);
                if (owner == pid)
                    break;
            }
        }
        return seconds() - t;
    };
    row(what, compare(n, [&] { return ours(n); }, snapshot), 1.10);
    printf("  %-64s %6.3f\n", "  the same against the resumed walk (reference)",
           compare(nResumed, [&] { return ours(nResumed); }, [&] { return resumed(nResumed); }).ratio);
}

// Lookups past impostors: windows of this process titled for an agent's id.
bool lookupPastImpostors(const std::string &dll)
{
    HMODULE m = LoadLibraryA(dll.c_str());
    auto lookup = (GetSpyWindowFn)(void *)GetProcAddress(m, "tolkvaGetSpyWindow");
    AgentProcess bare, spy;
    if (!startBeside("", &bare) || !startBeside(" --spy", &spy))
        return false;
    HWND app = agentWindow(bare, "app");
    pastImpostors("tolkvaGetSpyWindow finding nothing, no window bears the title", lookup, app, 2000, 2000, NULL);
    char title[64];
    titleFor(app, title);
    HWND impostor = CreateWindowExA(0, "STATIC", title, 0, 0, 0, 1, 1, NULL, NULL, NULL, NULL);
    pastImpostors("tolkvaGetSpyWindow finding nothing, only an impostor bears it", lookup, app, 2000, 2000, NULL);
    DestroyWindow(impostor);

    HWND control = agentWindow(spy, "control"), spyWindow = agentWindow(spy, "spy");
    titleFor(control, title);
    std::vector<HWND> impostors;
    for (int i = 0; i < 1000; ++i)
        impostors.push_back(CreateWindowExA(0, "STATIC", title, 0, 0, 0, 1, 1, NULL, NULL, NULL, NULL));
    if (lookup(control) != spyWindow) {
        fprintf(stderr, "spybridge-bench: the spy window was not found past the impostors\n");
        return false;
    }
    pastImpostors("tolkvaGetSpyWindow past 1,000 impostors", lookup, control, 300, 3, spyWindow);
    for (HWND w : impostors)
        DestroyWindow(w);
    stopAgent(&spy);
    stopAgent(&bare);
    FreeLibrary(m);
    return true;
}

// Loading and unloading against a DLL of two empty exports.
void loadAndUnload(const std::string &dll)
{
    const std::string empty = beside("bench-empty.dll");
    const int n = 300;
    auto cycle = [&](const std::string &path) {
        double t = seconds();
        for (int i = 0; i < n; ++i)
            FreeLibrary(LoadLibraryA(path.c_str()));
        return seconds() - t;
    };
    row("LoadLibrary and FreeLibrary of spybridge.dll", compare(n, [&] { return cycle(dll); },
                                                             [&] { return cycle(empty); }), 1.10);
}

// The sizes of the DLLs named, or of this build's own.
void sizes(const std::string &dll, int argc, char **argv)
{
    printf("\n  sizes:\n");
    std::vector<std::string> sized(argv + 1, argv + argc);
    if (sized.empty())
        sized.push_back(dll);
    for (const std::string &path : sized) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
            printf("  %-64s %7lu bytes\n", path.c_str(), data.nFileSizeLow);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const std::string dll = beside("spybridge.dll");
    printf("spybridge benchmarks (%s): spybridge / raw Win32, median of %d alternating rounds\n\n",
           sizeof(void *) == 8 ? "x64" : "x86", kRounds);
    printf("  %-64s %6s  %10s %10s  %-7s\n", "", "ratio", "ours us", "raw us", "goal");

    if (!cachedCall(dll))
        return 1;
    firstCall(dll);
    if (!lookupPastOthers(dll) || !lookupPastImpostors(dll))
        return 1;
    loadAndUnload(dll);

    sizes(dll, argc, argv);
    return 0;
}
