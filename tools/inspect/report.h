// spybridge-inspect's report: the facts the probes gather, as plain data.
// The exit status is derived from it in one place (statusOf), and the two
// printers, text for people and JSON for scripts, read nothing else. All
// text is UTF-8, read with the wide Win32 calls.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace diag {

// Exit codes, the first that applies in this order; see statusOf.
enum Status { kOk = 0, kBadArgs = 2, kBlockRefused = 3, kNameTaken = 4, kNoDll = 5, kImpostor = 6, kNotFound = 7 };

const char kPrefix[] = "VA_SpyWindow";
const char kSectionName[] = "VA_TOLK_SHAREDMEM";

struct Options {
    unsigned long dump = 0;
    bool json = false;
    bool havePid = false, haveWindow = false;
    DWORD pid = 0;
    HWND window = NULL;
    std::wstring dll;
    bool wait = false;
    DWORD waitMs = 0;
};

struct Where {
    DWORD session = 0;
    std::string station, desktop;
    bool visible = true;
};

struct LibraryReport {
    std::string path;                 // the file that would be loaded, or the one given
    bool found = false, loads = false;
    DWORD error = 0;                  // the loader's, when it does not load
    std::string version, description;
    std::string build, arch;          // static/shared, x86/x64, from the description
    std::vector<std::string> missing; // DLLs it imports that cannot be found
    HMODULE module = NULL;
};

enum class BlockState { Absent, Present, Refused, WrongKind, Unmappable, Error };

// A process holding a handle to the block, and who runs it where readable.
struct Holder {
    DWORD pid = 0;
    std::string image;
    bool readable = false;    // user, elevation and integrity could be read
    std::string user, integrity;
    bool elevated = false;
};

// A process holding sections whose names it does not let this one read.
struct Unexamined {
    DWORD pid = 0;
    std::string image;
    DWORD error = 0;
};

struct BlockReport {
    BlockState state = BlockState::Absent;
    std::string heldBy; // with WrongKind: the kind of object, when it opens as one
    DWORD error = 0;
    unsigned long long size = 0;
    bool sizeExact = false;
    std::vector<unsigned char> head; // the first bytes, for --dump
    bool holdersListed = false;       // the system's handle table was read
    DWORD holdersError = 0;
    std::vector<Holder> holders;
    std::vector<Unexamined> unexamined;
};

enum class SpyStatus { Ok, Impostor, NotASpyTitle };

struct SpyWindow {
    HWND hwnd = NULL;
    DWORD owner = 0, named = 0; // its owner, and the process its title names
    bool shown = false;
    SpyStatus status = SpyStatus::NotASpyTitle;
    std::string title;
};

struct LookupReport {
    bool asked = false;
    bool byWindow = false;
    HWND window = NULL;      // with --window
    DWORD pid = 0;           // the process whose spy window is looked for
    bool namesNoWindow = false;
    std::string title;
    std::vector<SpyWindow> bearers; // windows bearing exactly that title
    HWND expected = NULL;    // what the library's rule gives
    bool dllAsked = false;
    HWND dllResult = NULL;
    std::string why;
    HWND result() const { return dllAsked ? dllResult : expected; }
};

enum class WaitOutcome { Found, TimedOut, ProcessExited, NoSuchProcess };

struct WaitReport {
    bool asked = false;
    DWORD limitMs = 0, waitedMs = 0;
    unsigned tries = 0;
    WaitOutcome outcome = WaitOutcome::TimedOut;
    std::string foundAt; // UTC, to the microsecond, when the spy window was seen
};

struct Report {
    Where where;
    LibraryReport library;
    BlockReport block;
    std::vector<SpyWindow> spyWindows;
    LookupReport lookup;
    WaitReport wait;
};

// Gathering (probes.cpp, holders.cpp, windows.cpp).
Where where();
LibraryReport library(const std::wstring &given);
BlockReport block(unsigned long dump, DWORD session);
void listHolders(BlockReport &block, DWORD session);
std::vector<SpyWindow> spyWindows();
LookupReport explain(const Options &o, const std::vector<SpyWindow> &windows, HMODULE dll);
void waitForSpyWindow(const Options &o, Report &r);

// Deriving and printing (report.cpp, text.cpp, json.cpp).
int statusOf(const Report &r);
void printText(const Report &r);
void printJson(const Report &r, int status);

// Helpers (report.cpp).
std::string utf8(const wchar_t *text, int length = -1);
std::string hexHandle(HWND h);
std::string describeError(DWORD error); // "error N (text)"
const char *nameOf(BlockState s);
const char *nameOf(SpyStatus s);
const char *nameOf(WaitOutcome o);
void out(const std::string &text); // UTF-8 to a pipe or file, wide to a console

} // namespace diag
