// The spy windows up now, one lookup explained as the library makes it, and
// the wait for an agent's spy window.
#include "report.h"

#include <cstdio>
#include <cwchar>

namespace inspect {

namespace {

// The process id a spy title names, or false when the title is not the
// prefix and a canonical decimal number (which the lookup never composes).
bool titlePid(const wchar_t *title, DWORD *pid)
{
    const wchar_t *digits = title + sizeof kPrefix - 1;
    size_t n = wcslen(digits);
    if (n == 0 || n > 10 || (digits[0] == L'0' && n > 1))
        return false;
    unsigned long long value = 0;
    for (const wchar_t *p = digits; *p; ++p) {
        if (*p < L'0' || *p > L'9')
            return false;
        value = value * 10 + (unsigned)(*p - L'0');
    }
    if (value > 0xFFFFFFFFull)
        return false;
    *pid = (DWORD)value;
    return true;
}

// EnumWindows takes its list at once, so windows made or destroyed meanwhile
// cannot send it round in circles as a GetWindow walk can.
BOOL CALLBACK collect(HWND w, LPARAM list)
{
    reinterpret_cast<std::vector<HWND> *>(list)->push_back(w);
    return TRUE;
}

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

// Wine's FindWindowExA also finds message-only windows, which Windows' never
// does, and the library hands on what the search finds first: a message-only
// window that this very search gives is Wine's answer, no fault of the DLL.
bool wineFinds(HWND w, const std::string &title)
{
    return underWine() && !(GetWindowLongPtrW(w, GWL_STYLE) & WS_CHILD) &&
           FindWindowExA(NULL, NULL, NULL, title.c_str()) == w;
}

// Why the DLL's answer is not one its contract allows, or "" when it is:
// none, or a top-level window (neither a child nor message-only) that the
// process looked up owns and that bears its title. The text is read as the
// library reads it, with no message sent.
std::string notTheContracts(HWND w, DWORD pid, const std::string &title)
{
    DWORD owner = 0;
    wchar_t text[64] = L"";
    if (w == NULL)
        return "";
    if (!IsWindow(w) || !GetWindowThreadProcessId(w, &owner))
        return "which is no window";
    if (owner != pid)
        return "a window that process " + std::to_string(owner) + " owns, not process " + std::to_string(pid);
    if (GetAncestor(w, GA_PARENT) != GetDesktopWindow() && !wineFinds(w, title))
        return "which is not a top-level window (a child or message-only window)";
    InternalGetWindowText(w, text, 64);
    if (_stricmp(utf8(text).c_str(), title.c_str()) != 0)
        return "which does not bear the title " + title;
    // A handle with its upper bits zeroed or changed still reaches the
    // window through every call, but it is not the window's handle: the
    // library returns what the system's search gives, bit for bit.
    std::vector<HWND> all;
    EnumWindows(collect, (LPARAM)&all);
    for (HWND listed : all)
        if (listed == w)
            return "";
    return wineFinds(w, title) ? "" : "which is not the handle the system gives the window (written otherwise)";
}

std::string utcNow()
{
    // To the microsecond where the system keeps it (Windows 8 and later).
    typedef VOID(WINAPI * GetTime)(LPFILETIME);
    static GetTime precise =
        (GetTime)(void *)GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime");
    FILETIME ft;
    (precise ? precise : GetSystemTimeAsFileTime)(&ft);
    SYSTEMTIME st;
    FileTimeToSystemTime(&ft, &st);
    ULARGE_INTEGER t = {{ft.dwLowDateTime, ft.dwHighDateTime}};
    char buf[40];
    snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.%06uZ", st.wYear, st.wMonth, st.wDay, st.wHour,
             st.wMinute, st.wSecond, (unsigned)(t.QuadPart / 10 % 1000000));
    return buf;
}

} // namespace

std::vector<SpyWindow> spyWindows()
{
    std::vector<HWND> all;
    EnumWindows(collect, (LPARAM)&all);
    std::vector<SpyWindow> found;
    wchar_t prefix[sizeof kPrefix];
    for (size_t i = 0; i < sizeof kPrefix; ++i)
        prefix[i] = (wchar_t)kPrefix[i];
    for (HWND w : all) {
        wchar_t title[256] = L"";
        GetWindowTextW(w, title, 256);
        // FindWindowA compares titles without regard to case; so does this.
        if (_wcsnicmp(title, prefix, sizeof kPrefix - 1) != 0)
            continue;
        SpyWindow s;
        s.hwnd = w;
        s.shown = IsWindowVisible(w) != FALSE;
        s.title = utf8(title);
        GetWindowThreadProcessId(w, &s.owner);
        // Gone since the list was taken, or the probe's own: windows the DLL
        // made there are no part of the scene, and end with the probe.
        if (s.owner == 0 || s.owner == probeProcessId())
            continue;
        if (titlePid(title, &s.named))
            s.status = s.owner == s.named ? SpyStatus::Ok : SpyStatus::Impostor;
        found.push_back(s);
    }
    return found;
}

LookupReport explain(const Options &o, const std::vector<SpyWindow> &windows, LibraryReport &lib, DWORD ms)
{
    LookupReport r;
    r.asked = o.havePid || o.haveWindow;
    if (!r.asked)
        return r;
    HWND ask = o.window;
    r.byWindow = o.haveWindow;
    if (o.haveWindow) {
        r.window = o.window;
        GetWindowThreadProcessId(o.window, &r.pid);
        r.namesNoWindow = r.pid == 0;
    } else {
        r.pid = o.pid;
        // The library is asked with a window of the process: any will do.
        std::pair<DWORD, HWND> want(o.pid, NULL);
        EnumWindows(firstOfProcess, (LPARAM)&want);
        ask = want.second;
    }
    if (!r.namesNoWindow) {
        // OpenProcess refuses an id no process has with ERROR_INVALID_PARAMETER;
        // one it may not open (another user's) exists. Who it runs as is what
        // Windows decides its reach to the block by.
        HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, r.pid);
        r.noProcess = !o.haveWindow && p == NULL && GetLastError() == ERROR_INVALID_PARAMETER;
        r.who = identityOf(p);
        r.whoRead = r.who.readable;
        if (p != NULL)
            CloseHandle(p);
    }
    if (!r.namesNoWindow) {
        r.title = kPrefix + std::to_string(r.pid);
        for (const SpyWindow &w : windows)
            if (_stricmp(w.title.c_str(), r.title.c_str()) == 0) {
                r.bearers.push_back(w);
                if (r.expected == NULL && w.owner == r.pid)
                    r.expected = w.hwnd;
            }
    }
    if (lib.loads && (ask != NULL || o.haveWindow)) {
        r.dllAsked = probeLookup(ask, &r.dllResult, lib, ms);
        const std::string wrong = r.dllAsked ? notTheContracts(r.dllResult, r.pid, r.title) : "";
        if (!wrong.empty()) {
            lib.loads = false;
            lib.verdict = "nonsense";
            lib.why = "tolkvaGetSpyWindow returned " + hexHandle(r.dllResult) + ", " + wrong;
        }
        if (!lib.loads) {
            r.dllAsked = false;
            r.dllResult = NULL;
        }
        r.wineMessageOnly = r.dllResult != NULL && GetAncestor(r.dllResult, GA_PARENT) != GetDesktopWindow();
    }
    if (r.result() != NULL)
        return r;
    const std::string pid = std::to_string(r.pid);
    if (r.namesNoWindow)
        r.why = "the handle names no window, so it names no process";
    else if (r.noProcess && r.bearers.empty())
        r.why = "no process " + pid + " exists (it has ended, or the id is mistyped)";
    else if (r.bearers.empty())
        r.why = "no window bears the title " + r.title + ": the agent of process " + pid +
                " has not made its spy window (or is not running there)";
    else if (r.expected == NULL)
        r.why = "only impostors bear the title " + r.title + ": no window bearing it is owned by process " + pid;
    else
        r.why = "spybridge.dll returned NULL although a window of process " + pid + " bears the title";
    return r;
}

const DWORD kFirstTryMs = 100;

void waitForSpyWindow(const Options &o, Report &r)
{
    // Asked through the DLL every 10 ms, and no longer once the process
    // waited for has ended: its handle is the sleep, so an exit ends it at once.
    WaitReport &w = r.wait;
    w.asked = true;
    w.limitMs = o.waitMs;
    DWORD pid = o.haveWindow ? 0 : o.pid;
    if (o.haveWindow)
        GetWindowThreadProcessId(o.window, &pid);
    HANDLE process = pid ? OpenProcess(SYNCHRONIZE, FALSE, pid) : NULL;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        ++w.tries;
        r.spyWindows = spyWindows();
        // The DLL's lookup has what is left of the limit, so that no try
        // outlasts it; the first, at least kFirstTryMs, so that a limit of
        // 0 is one try.
        const ULONGLONG before = GetTickCount64() - start;
        DWORD left = before < w.limitMs ? (DWORD)(w.limitMs - before) : 0;
        const LookupReport last = r.lookup;
        r.lookup = explain(o, r.spyWindows, r.library, w.tries == 1 && left < kFirstTryMs ? kFirstTryMs : left);
        w.waitedMs = (DWORD)(GetTickCount64() - start);
        // A try the limit cut short answered nothing: the one before stands.
        if (probeOutOfTime()) {
            w.lookupCut = true;
            if (w.tries-- > 1)
                r.lookup = last;
            else {
                r.lookup.cut = true;
                r.lookup.why = "spybridge.dll had not answered its first lookup when the wait's limit came";
            }
            w.outcome = WaitOutcome::TimedOut;
            break;
        }
        // A DLL judged not to load or work gives no answer however long it
        // is waited for; the tool's own rule stands in only where it was not
        // judged.
        if (!r.library.loads && r.library.verdict != "not-run" && r.library.verdict != "probe-failed") {
            w.outcome = WaitOutcome::NotLoaded;
            break;
        }
        if (r.lookup.result() != NULL) {
            w.outcome = WaitOutcome::Found;
            w.foundAt = utcNow();
            break;
        }
        if (process == NULL) {
            w.outcome = WaitOutcome::NoSuchProcess;
            break;
        }
        if (w.waitedMs >= w.limitMs) {
            w.outcome = WaitOutcome::TimedOut;
            break;
        }
        left = w.limitMs - w.waitedMs;
        if (WaitForSingleObject(process, left < 10 ? left : 10) == WAIT_OBJECT_0) {
            w.outcome = WaitOutcome::ProcessExited;
            w.waitedMs = (DWORD)(GetTickCount64() - start);
            break;
        }
    }
    if (process != NULL)
        CloseHandle(process);
}

} // namespace inspect
