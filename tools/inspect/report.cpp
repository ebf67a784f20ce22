// The report's one derived fact, the exit status, and the helpers every part
// of the tool shares.
#include "report.h"

#include <cstdio>

namespace inspect {

std::vector<const char *> blockFaults(const BlockReport &b)
{
    std::vector<const char *> faults;
    if (b.state != BlockState::Present)
        return faults;
    // Writes past the end of a smaller block land outside the view: in
    // whatever the caller's address space holds there, silently.
    if (b.size < kPromisedSize)
        faults.push_back("undersized");
    if (!b.file.empty())
        faults.push_back("file-backed");
    if (b.reserved > 0)
        faults.push_back("reserved-pages");
    if (b.noAccess > 0)
        faults.push_back("no-access-pages");
    if (b.ownerForeign)
        faults.push_back("foreign-owner");
    return faults;
}

std::string blockAdvice(const BlockReport &b)
{
    const char *again = "end the processes that hold it (listed above) so that the add-in's first call of "
                        "tolkvaGetSharedMem makes it anew";
    switch (b.state) {
    case BlockState::Absent:
        return "";
    case BlockState::Refused:
        return std::string(again) + ", as the user and at the elevation of the add-in: a block made by another "
                                    "user or an elevated process refuses the rest";
    case BlockState::WrongKind:
        return "end the process that holds an object of that name (listed above), or have its maker rename it: "
               "no other object may take the block's name";
    case BlockState::Unmappable:
        return b.error == ERROR_ACCESS_DENIED
                   ? std::string(again) + ": its maker made it read-only"
                   : std::string(again) + ", then run the tool again";
    case BlockState::Error:
        return "run the tool as the add-in's user, in its session, and again if the error passes";
    case BlockState::Present:
        break;
    }
    const std::vector<const char *> faults = blockFaults(b);
    if (faults.empty())
        return "";
    if (std::string(faults[0]) == "foreign-owner")
        return std::string(again) + ", as the add-in's user";
    return std::string(again) + ": another component made it other than the library makes it (a paging-file "
                                "section of 1048575 bytes, every page committed)";
}

std::string impostorAdvice(const std::vector<SpyWindow> &windows)
{
    for (const SpyWindow &s : windows)
        if (s.status == SpyStatus::Impostor)
            return "end process " + std::to_string(s.owner) + ", which owns a window bearing process " +
                   std::to_string(s.named) + "'s spy title: the library passes over it, but a component that "
                   "finds the spy window by its title alone would talk to it";
    return "";
}

int statusOf(const Report &r)
{
    const BlockState b = r.block.state;
    if (b == BlockState::Refused || b == BlockState::Unmappable || b == BlockState::Error ||
        !blockFaults(r.block).empty())
        return kBlockRefused;
    if (b == BlockState::WrongKind)
        return kNameTaken;
    // A probe the tool could not start or contain says nothing of the DLL;
    // one whose code it did not run, only what its headers and its import
    // graph say.
    const bool notRun = r.library.verdict == "not-run";
    const bool judged = r.library.verdict != "probe-failed" && !notRun;
    if ((!r.library.loads && judged) || (notRun && !r.library.missing.empty()))
        return kNoDll;
    // With a lookup, the code says whether it found the agent's spy window,
    // whatever impostors do: the library passes over them, so a script
    // waiting for its agent is neither failed by one nor fooled. They are
    // still reported, in the text and the JSON. Where the DLL was not
    // judged, the answer is the library's rule as the tool applies it.
    if (r.lookup.asked)
        return r.lookup.result() != NULL ? kOk : kNotFound;
    if (!r.library.loads && !notRun)
        return kNotJudged;
    for (const SpyWindow &s : r.spyWindows)
        if (s.status == SpyStatus::Impostor)
            return kImpostor;
    return kOk;
}

std::string utf8(const wchar_t *text, int length)
{
    if (text == nullptr || length == 0)
        return "";
    int n = WideCharToMultiByte(CP_UTF8, 0, text, length, NULL, 0, NULL, NULL);
    std::string s(n > 0 ? n : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, &s[0], n, NULL, NULL);
    if (length < 0 && !s.empty())
        s.pop_back(); // the terminator, counted with length -1
    return s;
}

std::wstring wide(const std::string &text)
{
    std::wstring w(MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), NULL, 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &w[0], (int)w.size());
    return w;
}

std::string hexHandle(HWND h)
{
    char buf[24];
    snprintf(buf, sizeof buf, "0x%08llx", (unsigned long long)(ULONG_PTR)h);
    return buf;
}

std::string describeError(DWORD error, const std::string &subject)
{
    wchar_t *text = NULL;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             NULL, error, 0, (LPWSTR)&text, 0, NULL);
    std::string s = n ? utf8(text, (int)n) : "";
    LocalFree(text);
    // Messages such as 193's name their subject with an insert (%1).
    for (size_t at = s.find('%'); at != std::string::npos && at + 1 < s.size(); at = s.find('%', at))
        if (s[at + 1] >= '1' && s[at + 1] <= '9')
            s.replace(at, 2, subject), at += subject.size();
        else
            ++at;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    // No Win32 error is that large: it is an NTSTATUS (from the native calls
    // of the holders walk), told by the Win32 error it maps to.
    if (s.empty() && error >= 0x80000000u) {
        typedef ULONG(WINAPI * ToDosError)(LONG);
        auto toDos = (ToDosError)(void *)GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlNtStatusToDosError");
        const ULONG dos = toDos ? toDos((LONG)error) : ERROR_MR_MID_NOT_FOUND;
        char status[24];
        snprintf(status, sizeof status, "0x%08lx", (unsigned long)error);
        return std::string("NTSTATUS ") + status + " (" +
               (dos == ERROR_MR_MID_NOT_FOUND ? "unknown status" : describeError(dos, subject)) + ")";
    }
    return "error " + std::to_string(error) + " (" + (s.empty() ? "unknown error" : s) + ")";
}

const char *nameOf(BlockState s)
{
    switch (s) {
    case BlockState::Absent: return "absent";
    case BlockState::Present: return "present";
    case BlockState::Refused: return "refused";
    case BlockState::WrongKind: return "wrong-kind";
    case BlockState::Unmappable: return "unmappable";
    case BlockState::Error: break;
    }
    return "error";
}

const char *nameOf(SpyStatus s)
{
    return s == SpyStatus::Ok ? "ok" : s == SpyStatus::Impostor ? "impostor" : "not-a-spy-title";
}

const char *nameOf(WaitOutcome o)
{
    switch (o) {
    case WaitOutcome::Found: return "found";
    case WaitOutcome::ProcessExited: return "process-exited";
    case WaitOutcome::NoSuchProcess: return "no-such-process";
    case WaitOutcome::NotLoaded: return "not-loaded";
    case WaitOutcome::TimedOut: break;
    }
    return "timeout";
}

void out(const std::string &text)
{
    // A console shows any character written wide; a pipe or a file gets the
    // UTF-8 bytes themselves, whatever the console's code page.
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0, n = 0;
    if (GetConsoleMode(h, &mode)) {
        const std::wstring w = wide(text);
        WriteConsoleW(h, w.data(), (DWORD)w.size(), &n, NULL);
    } else {
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
    }
}

} // namespace inspect
