// Helpers for the tests: loading the DLL by path, watching the Win32 calls it
// makes through its own import table, finding its message boxes, and running
// this test program again as a second process.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_launch.h"

namespace sb {

extern const char kSectionName[];   // "VA_TOLK_SHAREDMEM"
extern const DWORD kSectionSize;    // 1,048,575
extern const char kCaption[];       // the boxes' caption

using GetSharedMemFn = void *(__cdecl *)(void);
using GetSpyWindowFn = HWND(__cdecl *)(HWND);

// The DLL under test: beside this program, or SPYBRIDGE_DLL when set (to test
// an installed tree).
std::string dllPath();
std::string selfPath();

// One load of the DLL; unloads on destruction unless already unloaded.
class Library {
public:
    Library();
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    HMODULE module() const { return module_; }
    GetSharedMemFn getSharedMem() const;
    GetSpyWindowFn getSpyWindow() const;
    void unload();

private:
    HMODULE module_;
};

// Replaces one entry of a module's import address table; returns the old one.
void *patchImport(HMODULE module, const char *dll, const char *function, void *replacement);

// The calls the DLL makes to the section, box and lookup functions, recorded
// through its import table. Boxes are answered with IDOK at once unless
// realBoxes is set, in which case they are shown for a BoxWatcher to
// dismiss; the stand-in box leaves the thread's last error changed, as a
// real one may.
struct Call {
    // Pass: one EnumWindows pass, its result the number of windows it was
    // handed. Text: one InternalGetWindowText.
    enum Kind { Create, Map, Unmap, Close, Box, Find, Owner, StationFlags, Pass, Text } kind;
    uintptr_t arg[6];
    uintptr_t result;
    char text[64];
    char caption[64];
};
class CallLog {
public:
    // Patches the DLL's imports; the log lives on after the DLL is unloaded,
    // so what it does in its entry notification at unload is recorded too.
    explicit CallLog(HMODULE dll, bool realBoxes = false);
    ~CallLog();
    // While set, MapViewOfFile is not called: it fails with `error`, as it
    // does when the address space has no room for the view.
    void failMaps(DWORD error);
    // While set, GetUserObjectInformationA fails with `error`: the window
    // station's flags cannot be read.
    void failStationFlags(DWORD error);
    // Called with each window whose owner the DLL is about to read, before
    // GetWindowThreadProcessId runs (one at a time; nullptr for none).
    void beforeOwnerRead(void (*fn)(HWND window, void *context), void *context);
    // The lookup's calls (FindWindowExA, GetWindowThreadProcessId,
    // EnumWindows and InternalGetWindowText), and the windows its passes
    // were handed, counted even once the log is full.
    size_t lookupCalls() const;
    size_t windowsPassed() const;
    std::vector<Call> calls() const;
    std::vector<Call> of(Call::Kind kind) const;
    void clear();
};
std::string describe(const std::vector<Call> &calls);

// Finds a message box of this process with the DLL's caption, checks it,
// and dismisses it; the box's text and whether it shows the error icon.
struct SeenBox {
    std::string text;
    bool errorIcon = false;
    bool ownerless = false;
};
class BoxWatcher {
public:
    BoxWatcher();
    ~BoxWatcher();
    // The boxes seen so far, waiting up to timeoutMs for `count` of them.
    std::vector<SeenBox> wait(size_t count, DWORD timeoutMs = 10000);

private:
    struct State;
    State *state_;
};

// True when the name opens as a section (some process still holds it).
bool sectionExists(DWORD *error = nullptr);

// The region a view occupies, from VirtualQuery.
MEMORY_BASIC_INFORMATION queryRegion(const void *address);

#if !defined(_WIN64)
// Reserves every free stretch of address space of 1 MiB or more, so that no
// view of the section can be mapped; released on destruction. 32-bit only:
// in a 64-bit process that is terabytes, and Wine's bookkeeping for them
// alone would take the machine's memory.
class AddressSpaceHog {
public:
    AddressSpaceHog();
    ~AddressSpaceHog();
    void release();
    size_t reservedBytes() const { return bytes_; }

private:
    std::vector<void *> blocks_;
    size_t bytes_ = 0;
};
#endif

// This program started again as a second process, in a role that main()
// dispatches (see SB_ROLE). Killed, if still running, on destruction.
class Child {
public:
    explicit Child(const std::string &role, const std::string &args = "");
    ~Child();
    Child(Child &&other) noexcept;
    Child(const Child &) = delete;
    // The exit code, or -1 when it did not end within timeoutMs.
    int wait(DWORD timeoutMs = 20000);
    void kill();
    DWORD pid() const { return pid_; }
    HANDLE process() const { return process_; }

private:
    HANDLE process_;
    DWORD pid_;
};

// The stand-in spy agent (spy-agent.exe, beside this program) in a process of
// its own, started with `args`; it runs until this object is destroyed. Of
// the other bitness, it is the one built in this build's other-bitness/bin,
// with a DLL of its own bitness beside it.
enum class Bitness { Same, Other };
class Agent {
public:
    explicit Agent(const std::string &args = "", Bitness bitness = Bitness::Same);
    ~Agent();
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;
    // The index-th window the agent reported as `what` (app, control, spy,
    // title, child), or NULL.
    HWND window(const std::string &what, int index = 0) const;
    DWORD pid() const { return process_.pi.dwProcessId; }
    void stop();

private:
    AgentProcess process_;
    bool running_ = false;
};

// Runs a program with `args`; its exit code, or -1 when it did not end within
// timeoutMs (it is killed then). Standard output and error are captured.
// `desktop` ("station\\desktop") places it on another window station;
// `flags` are CreateProcess's (CREATE_NEW_CONSOLE: a console of its own).
int runProgram(const std::string &path, const std::string &args, std::string *output,
               DWORD timeoutMs = 20000, const char *currentDir = nullptr, const char *desktop = nullptr,
               DWORD flags = 0);
// The same with the path, arguments and folder in UTF-16, for names outside
// the ANSI code page.
int runProgramW(const std::wstring &path, const std::wstring &args, std::string *output, DWORD timeoutMs = 20000,
                const wchar_t *currentDir = nullptr);
// The same, with `beforeItRuns` called while the program is started but
// suspended: its image mapped, not one of its instructions run.
int runProgramSuspended(const std::string &path, const std::string &args, std::string *output, DWORD timeoutMs,
                        const std::function<void()> &beforeItRuns);
// The program runProgramSuspended started, while its beforeItRuns runs.
HANDLE suspendedProcess();
// The same for a program found beside this one, and for this program in a role.
int runBeside(const std::string &program, const std::string &args, std::string *output,
              DWORD timeoutMs = 20000);
int runRole(const std::string &role, const std::string &args, std::string *output,
            DWORD timeoutMs = 20000);

// The DLLs a loaded module imports, in lower case, and whether one ships
// with Windows.
std::vector<std::string> importedDlls(HMODULE module);
bool isSystemDll(const std::string &name);

// Roles a test program can be started in: SB_ROLE(name) { return exit code; }
using RoleFn = int (*)(const std::vector<std::string> &args);
bool registerRole(const char *name, RoleFn fn);
#define SB_ROLE(name)                                                          \
    static int role_##name(const std::vector<std::string> &args);              \
    static const bool registered_##name = ::sb::registerRole(#name, role_##name); \
    static int role_##name(const std::vector<std::string> &args)

// Threads held at a gate and let go at once.
void runTogether(int threads, const std::function<void(int)> &body);

// What `threads` threads let go at once on tolkvaGetSharedMem got, by thread.
std::vector<void *> callTogether(GetSharedMemFn get, int threads);

// Starts and ends with no process holding the section's name, so a test that
// leaks a handle or a view is caught at once.
class SectionFreeTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(sectionExists()) << "a process still holds " << kSectionName; }
    void TearDown() override { EXPECT_FALSE(sectionExists()) << "the test left " << kSectionName << " held"; }
};

} // namespace sb
