// spybridge-inspect's report: the facts the probes gather, as plain data.
// The exit status is derived from it in one place (statusOf), and the two
// printers, text for people and JSON for scripts, read nothing else. All
// text is UTF-8, read with the wide Win32 calls.
#pragma once

#include <windows.h>

#include "spybridge.h"

#include <string>
#include <vector>

namespace inspect {

// Exit codes, the first that applies in this order; see statusOf. Code 3
// also covers a block that is there but not the one the library promises.
// With --pid or --window, 0 and 7 say whether the lookup found the spy
// window, and impostors give no 6.
// 8 is the tool's own failure: it could not start its probe or keep it in a
// job, so the DLL was not judged; a lookup still gives 0 or 7. 9 is a run a
// console control event ended, with no report.
enum Status {
    kOk = 0, kBadArgs = 2, kBlockRefused = 3, kNameTaken = 4, kNoDll = 5, kImpostor = 6, kNotFound = 7, kNotJudged = 8,
    kInterrupted = 9
};

const char kPrefix[] = SPYBRIDGE_SPY_TITLE_PREFIX;
const char kSectionName[] = SPYBRIDGE_SECTION_NAME;
// What every caller of tolkvaGetSharedMem may use: offsets 0 to 1,048,574.
const unsigned long long kPromisedSize = SPYBRIDGE_SECTION_SIZE;

struct Options {
    bool dumpAsked = false;
    unsigned long dump = 0;
    bool json = false;
    bool havePid = false, haveWindow = false;
    DWORD pid = 0;
    HWND window = NULL;
    std::wstring dll;
    bool wait = false;
    DWORD waitMs = 0;
    bool runUnlowered = false; // load the DLL where the probe's rights are not lowered
};

// Who runs a process, where its token opens for this one.
struct Identity {
    bool readable = false; // user, elevation and integrity could all be read
    std::string user, integrity;
    bool elevated = false;
    bool appContainer = false;
};

struct Where {
    DWORD session = 0;
    std::string station, desktop;
    bool visible = true;
    bool dllSearchRestricted = true; // SetDefaultDllDirectories, else full paths only
    Identity self; // this tool's own, to compare with a block's owner and holders
};

// A DLL a module needs that is neither beside it nor the system's, or that
// it names by a path (which the tool does not follow out of the folder).
struct Missing {
    std::string dll, neededBy;
    bool path = false;
};

// A file as the system knows it, whatever path reaches it.
struct FileId {
    DWORD volume = 0, high = 0, low = 0;
};

// What a file's own headers say (pe.cpp): nothing of it is mapped or run.
struct PeFile {
    // Empty for a PE image; else "unreadable", "too-large", "not-pe",
    // "too-many-sections" or "bad-sections" (overlapping or out of order).
    std::string fault;
    DWORD error = 0; // with "unreadable"
    unsigned long long size = 0;
    unsigned machine = 0;
    bool dll = false, version = false;
    std::string versionFault;          // why the version resource cannot be read
    std::string fileVersion, description;
    std::string ordinal1, ordinal2;   // the names exported at ordinals 1 and 2
    bool forwarded = false;           // ordinal 1 or 2 forwards to another DLL
    bool namesCut = false;            // more export names than the reader looks through
    std::vector<std::string> imports; // as written in the file, unchecked
    bool importsCut = false;          // no terminating descriptor within the bounds
};

// A spybridge.dll that a host's ordinary search order would find, never loaded.
struct Elsewhere {
    std::string path, version;
};

struct LibraryReport {
    std::string path;                 // the file that would be loaded, or the one given
    bool found = false, loads = false;
    // One word for what became of it: "loads"; "not-found"; what its headers
    // show it is not ("unreadable", "too-large", "not-pe", "too-many-sections",
    // "other-machine", "not-a-dll", "not-spybridge"); or what the probe saw
    // ("load-error", "crashed", "no-answer", "nonsense", "probe-failed"); or
    // "not-run": it passed its headers, and the probe's rights were not
    // lowered, so its code was not run.
    std::string verdict;
    std::string why;                  // the verdict in words, when not "loads"
    std::string machine;              // from its header: "x86", "x64", "arm64", or ""
    DWORD error = 0;                  // the loader's, when it does not load
    DWORD exception = 0;              // the one that ended the probe
    bool probed = false, restricted = false; // the probe ran, with lowered rights
    bool unlowered = false;           // the probe ran it with the tool's rights (--run-unlowered)
    std::string said;                 // what the probe printed, the DLL's run-time included
    std::string version, description;
    std::string build, arch;          // static/shared, x86/x64, from the description
    std::vector<Missing> missing;     // through the whole import graph
    bool missingCut = false;          // the walk stopped at its bound
    std::vector<Elsewhere> elsewhere;
    std::string advice;               // what to do when it does not load
    std::string jobOuter;             // the job this tool runs in, where it kept the probe from one of its own
};

enum class BlockState { Absent, Present, Refused, WrongKind, Unmappable, Error };

// A process holding a handle to the block (or to what holds its name), and
// who runs it where readable.
struct Holder {
    DWORD pid = 0;
    std::string image;
    std::string machine; // "x86", "x64", "arm64", or "" where it cannot be read
    Identity who;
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
    std::string file;                 // the file backing it, when not the paging file
    unsigned long long reserved = 0;  // bytes of it only reserved, never committed
    unsigned long long noAccess = 0;  // bytes committed but not readable (no access, guard)
    bool ownerRead = false, ownerForeign = false;
    std::string owner;                // its owner, when the system records one
    bool dumpAsked = false;
    std::vector<unsigned char> head;  // the first bytes, for --dump, committed pages only
    std::string dumpStop;             // why the dump ended short: "reserved", "no-access", "guard", "end-of-block"
    bool holdersListed = false;       // the system's handle table was read
    bool holdersMayMiss = false;      // a handle's name may not tell the block (see holders.cpp)
    bool holdersCut = false;          // the walk stopped at its bound (holders.cpp)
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
    bool noProcess = false;  // --pid of a process that does not exist
    std::string title;
    bool whoRead = false;    // the process looked up could be opened
    Identity who;            // its user, integrity level and app container
    std::string unreachable; // why that keeps it from the block, or empty
    std::vector<SpyWindow> bearers; // windows bearing exactly that title
    HWND expected = NULL;    // what the library's rule gives
    bool dllAsked = false;
    HWND dllResult = NULL;
    bool wineMessageOnly = false; // the result is a message-only window, as Wine's search gives
    std::string why;
    bool cut = false;        // the DLL was asked, and the wait's limit came before its answer
    HWND result() const { return cut ? NULL : dllAsked ? dllResult : expected; }
};

// NotLoaded: the DLL was judged not to load or work, so no answer of its
// could come.
enum class WaitOutcome { Found, TimedOut, ProcessExited, NoSuchProcess, NotLoaded };

struct WaitReport {
    bool asked = false;
    DWORD limitMs = 0, waitedMs = 0;
    unsigned tries = 0;
    WaitOutcome outcome = WaitOutcome::TimedOut;
    bool lookupCut = false; // the limit came in a lookup the DLL had not answered: the probe was ended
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

// Gathering (scene.cpp, holders.cpp, windows.cpp).
Where where();
LibraryReport library(const Options &o);
// What to do about a library that does not load or work, once its verdict is known.
void advise(LibraryReport &lib);
BlockReport block(const Options &o, const Where &w);
// The kinds of object that can hold the block's name and whose handles the
// holder listing names; naming none of them can block. `own` is this
// process's handle to the object, where it has one.
enum class Kind { Section, Mutex, Event, Semaphore, Timer };
void listHolders(BlockReport &block, DWORD session, Kind kind, HANDLE own = NULL);
Identity identityOf(HANDLE process);
std::vector<SpyWindow> spyWindows();
// The DLL's lookup is given at most `ms`.
LookupReport explain(const Options &o, const std::vector<SpyWindow> &windows, LibraryReport &lib,
                     DWORD ms = INFINITE);
void waitForSpyWindow(const Options &o, Report &r);

// The PE reader (pe.cpp) and the probe (probe.cpp).
PeFile readPe(const std::wstring &path);
PeFile readPe(HANDLE file);
const char *machineName(unsigned machine);
FileId fileIdOf(HANDLE file);
// Loads `path` in the probe, which must find there the file `judged`.
// Where the probe's rights are not lowered, it is ended before any code of
// the DLL runs, unless `unlowered`.
void probeLoad(const std::wstring &path, const FileId &judged, bool unlowered, LibraryReport &lib);
// False when the probe failed meanwhile; `lib` then says how.
// Waits at most `ms` for the answer. Where that is less than a lookup's own
// limit and runs out, the probe is ended with its verdict kept, and
// probeOutOfTime() says so.
bool probeLookup(HWND from, HWND *result, LibraryReport &lib, DWORD ms);
bool probeOutOfTime();
// Has the probe end as told, before the report: one that ended otherwise,
// or answered unasked, no longer loads.
void probeEnd(LibraryReport &lib);
DWORD probeProcessId(); // 0 when no probe runs
// Ends the probe and the tool with kInterrupted on a console control event.
void endOnConsoleEvents();
// Drops what waits in this tool's console's input, where it has one.
void discardConsoleInput();
int probeServe(const wchar_t *path);

// What Windows' rights and jobs decide (rights.cpp). Whether the probe may
// break away from the job this tool runs in (with `why` the job in words);
// whether a probe's rights are lowered; why a process of that identity
// cannot reach the block, or "".
bool jobWayOut(bool toolInJob, DWORD outerLimits, std::string *why);
// Whether the system gave a probe of that identity less power than the tool:
// a lower integrity level, or an app container the tool is not in.
bool lowerThan(const Identity &probe, const Identity &tool);
std::string unreachable(const Identity &process, BlockState block);

// Deriving and printing (report.cpp, text.cpp, json.cpp).
int statusOf(const Report &r);
// What makes a present block other than the one the library promises:
// "undersized", "file-backed", "reserved-pages", "foreign-owner".
std::vector<const char *> blockFaults(const BlockReport &b);
// What to do about a block that is refused, taken, unmappable or faulty,
// and about impostors (exit codes 3, 4 and 6); "" where nothing is wrong.
std::string blockAdvice(const BlockReport &b);
std::string impostorAdvice(const std::vector<SpyWindow> &windows);
void printText(const Report &r);
void printJson(const Report &r, int status);
void printJsonVersion();
void printJsonBadArgs(const std::string &error, const std::string &value, const std::string &usage);

// Text from outside the tool, as the text report shows it (text.cpp).
std::string escaped(const std::string &text);

bool underWine(); // (scene.cpp)

// How DLLs are searched for (loading.cpp): System32 alone where the system
// has SetDefaultDllDirectories (given as looked up, or NULL), else by full
// path only; true for the former.
bool restrictDllSearch(FARPROC setDefaultDllDirectories);
bool dllSearchRestricted();
HMODULE loadByPath(const wchar_t *path); // with its imports from its folder and System32

// Helpers (report.cpp).
std::string utf8(const wchar_t *text, int length = -1);
std::wstring wide(const std::string &text);
std::string hexHandle(HWND h);
// "error N (text)", an insert such as %1 replaced by `subject`.
std::string describeError(DWORD error, const std::string &subject = "the file");
const char *nameOf(BlockState s);
const char *nameOf(SpyStatus s);
const char *nameOf(WaitOutcome o);
void out(const std::string &text); // UTF-8 to a pipe or file, wide to a console

} // namespace inspect
