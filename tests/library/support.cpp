#include "support.h"

#include "start_process.h"

#include <functional>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

namespace sb {

const char kSectionName[] = "VA_TOLK_SHAREDMEM";
// One byte short of 1 MiB (0x100000). Rounded up to whole pages, a view of this size takes the
// full 1 MiB.
const DWORD kSectionSize = 0xFFFFF;
const char kCaption[] = "tolkvaGetSharedMem";

// The count returned leaves out the terminating zero, so it is the length of the path; a failed
// call gives 0 and so an empty string.
std::string selfPath()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
    return std::string(path, n);
}

// The environment variable wins over the DLL beside the test program. An unset variable gives 0,
// and a value too long for the buffer gives the size it would need, at least MAX_PATH; both fall
// through to the default.
std::string dllPath()
{
    char buf[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("SPYBRIDGE_DLL", buf, MAX_PATH);
    if (n > 0 && n < MAX_PATH)
        return std::string(buf, n);
    std::string self = selfPath();
    // Keeps the last separator: from C:\t\a.exe it is at index 4, so five characters, C:\t\,
    // remain. Without a separator, npos + 1 wraps to 0 and the bare DLL name is left.
    return self.substr(0, self.find_last_of("\\/") + 1) + "spybridge.dll";
}

Library::Library() : module_(LoadLibraryA(dllPath().c_str()))
{
    if (module_ == NULL)
        throw std::runtime_error("LoadLibraryA(" + dllPath() + ") failed, error " +
                                 std::to_string(GetLastError()));
}

Library::~Library() { unload(); }

// May be called early by a test and again by the destructor: the handle is cleared, so the second
// call does nothing. Function pointers taken from the DLL must not be used after its last
// reference is gone.
void Library::unload()
{
    if (module_ != NULL)
        FreeLibrary(module_);
    module_ = NULL;
}

// Gives NULL if the DLL does not export the name, as does getSpyWindow.
GetSharedMemFn Library::getSharedMem() const
{
    return reinterpret_cast<GetSharedMemFn>(GetProcAddress(module_, "tolkvaGetSharedMem"));
}

GetSpyWindowFn Library::getSpyWindow() const
{
    return reinterpret_cast<GetSpyWindowFn>(GetProcAddress(module_, "tolkvaGetSpyWindow"));
}

// Redirects one imported function of one module and returns the address that was in the slot, or
// nullptr if the import is not there. Only calls that go through this module's import table are
// affected; this program's own calls still reach Windows, which is why a hook can call the real
// function by name. The replacement must have the same signature and calling convention.
void *patchImport(HMODULE module, const char *dll, const char *function, void *replacement)
{
    auto base = reinterpret_cast<BYTE *>(module);
    auto dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // Addresses in the headers are offsets from the module's base. The descriptor list has no
    // count; it ends at one whose Name is 0.
    for (auto imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
         imp->Name != 0; ++imp) {
        if (_stricmp(reinterpret_cast<char *>(base + imp->Name), dll) != 0)
            continue;
        // Two parallel arrays: the first still holds the names, while the loader has overwritten
        // the second with function addresses. They advance together, so a match by name gives the
        // slot to change.
        auto names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->OriginalFirstThunk);
        auto slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal has no name entry to read, so it must be passed over before the
            // entry is followed.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<char *>(byName->Name), function) != 0)
                continue;
            DWORD old;
            // The loader may leave the import table read-only, so the page is opened for the write
            // and its old protection put back.
            VirtualProtect(&slots->u1.Function, sizeof(void *), PAGE_READWRITE, &old);
            void *previous = reinterpret_cast<void *>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<uintptr_t>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof(void *), old, &old);
            return previous;
        }
    }
    return nullptr;
}

// The log is a fixed array: hooks must not allocate, since some tests run
// them with the address space used up.
namespace {
const size_t kMaxCalls = 8192;
Call g_calls[kMaxCalls];
// The next free slot in g_calls. Atomic, because the DLL may be called from several threads at
// once.
std::atomic<size_t> g_count{0};
bool g_realBoxes;
// Not 0: hookMap fails with this error without calling Windows. g_flagsError does the same for
// hookFlags.
std::atomic<DWORD> g_mapError{0};
std::atomic<DWORD> g_flagsError{0};
// Run by hookOwner just before each real owner query, so a test can change the window at exactly
// that moment; null when off.
void (*g_beforeOwner)(HWND, void *);
void *g_beforeOwnerContext;
// A lookup that would never end is ended here: past this many of its calls
// FindWindowExA finds nothing, and the count shows what it would have done.
const size_t kLookupCallCap = 4096;
// Counted apart from the log, over searches, passes, owner queries and text reads together, so the
// total stays right even when the log is full.
std::atomic<size_t> g_lookupCalls{0};
std::atomic<size_t> g_windowsPassed{0};

// Claims the next slot; the atomic increment gives each thread one of its own. Returns nullptr
// once the log is full, so every hook tests the result and still does its real work.
Call *record(Call::Kind kind)
{
    size_t i = g_count.fetch_add(1);
    if (i >= kMaxCalls) {
        g_count = kMaxCalls;
        return nullptr;
    }
    Call *c = &g_calls[i];
    // Clears what an earlier log left in the slot. copyText also relies on it for its terminating
    // zero.
    memset(c, 0, sizeof *c);
    c->kind = kind;
    return c;
}

// Copies at most 63 characters; the 64th byte stays 0 because record cleared it. A null text
// leaves the copy empty.
void copyText(char (&to)[64], const char *from)
{
    if (from != nullptr)
        strncpy(to, from, sizeof to - 1);
}

// The pattern for most hooks: call the real function, save the last error before anything can
// disturb it, record, then restore it. Here it matters even on success, as ERROR_ALREADY_EXISTS
// comes along with a valid handle.
HANDLE WINAPI hookCreate(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD high,
                         DWORD low, LPCSTR name)
{
    HANDLE h = CreateFileMappingA(file, sa, protect, high, low, name);
    DWORD error = GetLastError();
    if (Call *c = record(Call::Create)) {
        uintptr_t a[] = {(uintptr_t)file, (uintptr_t)sa, protect, high, low, 0};
        memcpy(c->arg, a, sizeof a);
        copyText(c->text, name);
        c->result = (uintptr_t)h;
    }
    SetLastError(error);
    return h;
}

LPVOID WINAPI hookMap(HANDLE section, DWORD access, DWORD high, DWORD low, SIZE_T size)
{
    // Read once, so the decision to fail and the error reported agree even if the switch changes
    // meanwhile.
    DWORD error = g_mapError;
    LPVOID v = error ? NULL : MapViewOfFile(section, access, high, low, size);
    if (!error)
        error = GetLastError();
    if (Call *c = record(Call::Map)) {
        uintptr_t a[] = {(uintptr_t)section, access, high, low, size, 0};
        memcpy(c->arg, a, sizeof a);
        c->result = (uintptr_t)v;
    }
    SetLastError(error);
    return v;
}

BOOL WINAPI hookUnmap(LPCVOID view)
{
    BOOL ok = UnmapViewOfFile(view);
    if (Call *c = record(Call::Unmap)) {
        c->arg[0] = (uintptr_t)view;
        c->result = ok;
    }
    return ok;
}

BOOL WINAPI hookClose(HANDLE h)
{
    BOOL ok = CloseHandle(h);
    if (Call *c = record(Call::Close)) {
        c->arg[0] = (uintptr_t)h;
        c->result = ok;
    }
    return ok;
}

// Unless real boxes were asked for, shows nothing and answers OK at once, so a test neither blocks
// nor needs a BoxWatcher.
int WINAPI hookBox(HWND owner, LPCSTR text, LPCSTR caption, UINT style)
{
    int answer = IDOK;
    if (g_realBoxes)
        answer = MessageBoxA(owner, text, caption, style);
    else
        SetLastError(ERROR_INVALID_WINDOW_HANDLE); // what a box's own calls may leave
    DWORD error = GetLastError();
    if (Call *c = record(Call::Box)) {
        c->arg[0] = (uintptr_t)owner;
        c->arg[1] = style;
        copyText(c->text, text);
        copyText(c->caption, caption);
        c->result = answer;
    }
    SetLastError(error);
    return answer;
}

BOOL WINAPI hookFlags(HANDLE object, int index, PVOID info, DWORD size, LPDWORD needed)
{
    DWORD error = g_flagsError;
    BOOL ok = error ? FALSE : GetUserObjectInformationA(object, index, info, size, needed);
    if (!error)
        error = GetLastError();
    if (Call *c = record(Call::StationFlags))
        c->result = ok;
    SetLastError(error);
    return ok;
}

HWND WINAPI hookFind(HWND parent, HWND after, LPCSTR cls, LPCSTR title)
{
    // The cap counts all lookup calls, not just searches: once 4,096 have been made, a search
    // returns NULL without asking Windows. The counter goes on rising, so lookupCalls still tells.
    HWND found = ++g_lookupCalls > kLookupCallCap ? NULL : FindWindowExA(parent, after, cls, title);
    DWORD error = GetLastError();
    if (Call *c = record(Call::Find)) {
        c->arg[0] = (uintptr_t)after;
        copyText(c->text, title);
        c->result = (uintptr_t)found;
    }
    SetLastError(error);
    return found;
}

// The DLL's callback, called through one that counts the windows handed to it.
WNDENUMPROC g_enumProc;
size_t g_enumWindows;
// Passes the DLL's answer on, so a callback that returns FALSE still ends the pass; the window it
// stopped at is counted.
BOOL CALLBACK countingEnumProc(HWND window, LPARAM context)
{
    ++g_enumWindows;
    ++g_windowsPassed;
    return g_enumProc(window, context);
}

// The DLL's callback and the count for this pass are plain globals, so only one pass may run at a
// time. The entry is made after the pass, so in the log it follows the text and owner reads that
// its callback made.
BOOL WINAPI hookEnum(WNDENUMPROC proc, LPARAM context)
{
    ++g_lookupCalls;
    g_enumProc = proc;
    g_enumWindows = 0;
    BOOL ok = EnumWindows(countingEnumProc, context);
    DWORD error = GetLastError();
    if (Call *c = record(Call::Pass))
        c->result = g_enumWindows;
    SetLastError(error);
    return ok;
}

// Records the length of the text, not the text itself.
int WINAPI hookText(HWND window, LPWSTR text, int size)
{
    ++g_lookupCalls;
    int n = InternalGetWindowText(window, text, size);
    DWORD error = GetLastError();
    if (Call *c = record(Call::Text)) {
        c->arg[0] = (uintptr_t)window;
        c->arg[1] = size;
        c->result = n;
    }
    SetLastError(error);
    return n;
}

DWORD WINAPI hookOwner(HWND window, LPDWORD pid)
{
    ++g_lookupCalls;
    // Comes before the real query, so a window the callback destroys is already gone when its
    // owner is read.
    if (g_beforeOwner != nullptr)
        g_beforeOwner(window, g_beforeOwnerContext);
    DWORD thread = GetWindowThreadProcessId(window, pid);
    DWORD error = GetLastError();
    if (Call *c = record(Call::Owner)) {
        c->arg[0] = (uintptr_t)window;
        // Holds the process id when the caller asked for it, otherwise the thread id.
        c->result = pid != nullptr ? *pid : thread;
    }
    SetLastError(error);
    return thread;
}
} // namespace

// Starts with empty counts, then patches the imports. A missing import is reported as a test
// failure without stopping, so the others are still hooked and all missing ones are named.
CallLog::CallLog(HMODULE dll, bool realBoxes)
{
    g_realBoxes = realBoxes;
    clear();
    struct { const char *dll, *fn; void *hook; } hooks[] = {
        {"kernel32.dll", "CreateFileMappingA", (void *)hookCreate},
        {"kernel32.dll", "MapViewOfFile", (void *)hookMap},
        {"kernel32.dll", "UnmapViewOfFile", (void *)hookUnmap},
        {"kernel32.dll", "CloseHandle", (void *)hookClose},
        {"user32.dll", "MessageBoxA", (void *)hookBox},
        {"user32.dll", "GetUserObjectInformationA", (void *)hookFlags},
        {"user32.dll", "FindWindowExA", (void *)hookFind},
        {"user32.dll", "GetWindowThreadProcessId", (void *)hookOwner},
        {"user32.dll", "EnumWindows", (void *)hookEnum},
        {"user32.dll", "InternalGetWindowText", (void *)hookText},
    };
    for (auto &h : hooks)
        if (patchImport(dll, h.dll, h.fn, h.hook) == nullptr)
            ADD_FAILURE() << "the DLL does not import " << h.fn << " from " << h.dll;
}

// Turns off what tests can switch on, so it does not leak into the next one. The import slots go
// on pointing at the hooks for as long as the DLL stays loaded; a later CallLog just patches them
// again.
CallLog::~CallLog()
{
    g_realBoxes = false;
    g_mapError = 0;
    g_flagsError = 0;
    g_beforeOwner = nullptr;
}

void CallLog::failMaps(DWORD error) { g_mapError = error; }

void CallLog::failStationFlags(DWORD error) { g_flagsError = error; }

// Pass nullptr to switch it off. The context is handed on as it is and must live as long as the
// callback is set.
void CallLog::beforeOwnerRead(void (*fn)(HWND, void *), void *context)
{
    g_beforeOwnerContext = context;
    g_beforeOwner = fn;
}

size_t CallLog::lookupCalls() const { return g_lookupCalls; }

size_t CallLog::windowsPassed() const { return g_windowsPassed; }

// Empties the log and both counters but leaves failure switches and the callback as they are, so a
// test can clear midway and keep its set-up.
void CallLog::clear()
{
    g_count = 0;
    g_lookupCalls = 0;
    g_windowsPassed = 0;
}

// A copy, so later calls do not change it. The limit is applied here too, because record raises
// the counter past it for a moment before setting it back.
std::vector<Call> CallLog::calls() const
{
    size_t n = g_count.load();
    return std::vector<Call>(g_calls, g_calls + (n < kMaxCalls ? n : kMaxCalls));
}

std::vector<Call> CallLog::of(Call::Kind kind) const
{
    std::vector<Call> out;
    for (const Call &c : calls())
        if (c.kind == kind)
            out.push_back(c);
    return out;
}

std::string describe(const std::vector<Call> &calls)
{
    // Indexed by Call::Kind, so the order must be that of the enum; a new kind needs its name
    // added at the same place.
    static const char *names[] = {"CreateFileMappingA", "MapViewOfFile", "UnmapViewOfFile",
                                  "CloseHandle", "MessageBoxA", "FindWindowExA",
                                  "GetWindowThreadProcessId", "GetUserObjectInformationA", "EnumWindows",
                                  "InternalGetWindowText"};
    std::string s;
    char line[160];
    for (const Call &c : calls) {
        snprintf(line, sizeof line, "  %s(%#x, %#x, ...) = %#x %s\n", names[c.kind],
                 (unsigned)c.arg[0], (unsigned)c.arg[1], (unsigned)c.result, c.text);
        s += line;
    }
    return s.empty() ? "  (no calls)\n" : s;
}

// What the watcher's thread and its owner share. The mutex guards `seen`; `stop` is atomic and
// needs no lock.
struct BoxWatcher::State {
    std::mutex mutex;
    std::vector<SeenBox> seen;
    std::atomic<bool> stop{false};
    std::thread thread;
};

static SeenBox inspectBox(HWND box)
{
    SeenBox b;
    char text[256] = "";
    // The text control has id 0xFFFF on Windows and on Wine; the icon's id
    // differs between them, so it is found by its SS_ICON style.
    GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
    b.text = text;
    b.ownerless = GetWindow(box, GW_OWNER) == NULL;
    // A system icon loaded this way is shared, with one handle for the process, so comparing
    // handles is enough to recognise it.
    HICON error = LoadIconA(NULL, MAKEINTRESOURCEA(32513) /* IDI_ERROR */);
    for (HWND c = GetWindow(box, GW_CHILD); c != NULL; c = GetWindow(c, GW_HWNDNEXT)) {
        if ((GetWindowLongA(c, GWL_STYLE) & SS_TYPEMASK) != SS_ICON)
            continue;
        HICON shown = (HICON)SendMessageA(c, STM_GETICON, 0, 0);
        b.errorIcon = b.errorIcon || (shown != NULL && shown == error);
    }
    return b;
}

// The thread keeps sweeping the top-level dialogs that bear the DLL's caption, reads each new one
// of this process and presses its OK button. It holds the state pointer rather than `this`.
BoxWatcher::BoxWatcher() : state_(new State)
{
    state_->thread = std::thread([s = state_] {
        // A dismissed box can still be there on the next sweep, as its message is only posted;
        // this keeps it from being recorded twice.
        std::set<HWND> done;
        DWORD self = GetCurrentProcessId();
        while (!s->stop) {
            // Each search resumes after the window found last, so a `continue` moves on to the
            // next box; NULL ends the sweep.
            for (HWND w = NULL; (w = FindWindowExA(NULL, w, "#32770", kCaption)) != NULL;) {
                DWORD pid = 0;
                GetWindowThreadProcessId(w, &pid);
                // A box is read only once it is shown: before that its
                // controls may not hold their text and icon yet.
                if (pid != self || done.count(w) || !IsWindowVisible(w))
                    continue;
                done.insert(w);
                SeenBox b = inspectBox(w);
                {
                    // On record before it is dismissed, so a caller that has
                    // returned from the box always finds it here.
                    std::lock_guard<std::mutex> lock(s->mutex);
                    s->seen.push_back(b);
                }
                // Posted, not sent, so the watcher never waits for the box's thread.
                PostMessageA(w, WM_COMMAND, IDOK, 0);
            }
            Sleep(10);
        }
    });
}

// The thread must have ended before the state it uses is deleted.
BoxWatcher::~BoxWatcher()
{
    state_->stop = true;
    state_->thread.join();
    delete state_;
}

// Returns a copy of all boxes seen as soon as there are `count`, or whatever there is when the
// time runs out; the caller must check the size.
std::vector<SeenBox> BoxWatcher::wait(size_t count, DWORD timeoutMs)
{
    // Unsigned subtraction keeps the elapsed time right when the tick count wraps: from 0xFFFFFFF0
    // to 0x10 is 0x20, or 32 ms.
    DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (state_->seen.size() >= count || GetTickCount() - start > timeoutMs)
                return state_->seen;
        }
        Sleep(10);
    }
}

// Opens the section by name and closes it again, so the check itself does not keep it alive. The
// error is fetched before CloseHandle can change it.
bool sectionExists(DWORD *error)
{
    // A marker: if it comes back in `error`, the open left the last error untouched.
    SetLastError(0xdeadbeef);
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, kSectionName);
    if (error != nullptr)
        *error = GetLastError();
    if (h == NULL)
        return false;
    CloseHandle(h);
    return true;
}

// Zeroed first, so a query that fails gives a region with no state or protection.
MEMORY_BASIC_INFORMATION queryRegion(const void *address)
{
    MEMORY_BASIC_INFORMATION mbi;
    memset(&mbi, 0, sizeof mbi);
    VirtualQuery(address, &mbi, sizeof mbi);
    return mbi;
}

#if !defined(_WIN64)
// Reserves, without committing memory, blocks of 1 GiB, then 512 MiB and so on down to 1 MiB, each
// size until no more fit. What remains free is too small for another 1 MiB block, and so for a
// view of kSectionSize bytes.
AddressSpaceHog::AddressSpaceHog()
{
    // Largest first, so the few blocks cover the space quickly.
    for (SIZE_T size = (SIZE_T)1 << 30; size >= ((SIZE_T)1 << 20); size /= 2) {
        while (void *p = VirtualAlloc(NULL, size, MEM_RESERVE, PAGE_NOACCESS)) {
            blocks_.push_back(p);
            bytes_ += size;
            // Grows the list ahead of need, while an allocation can still succeed: with 66 blocks
            // and no room left, it reserves 66 * 2 + 64 = 196.
            if (blocks_.size() == blocks_.capacity())
                blocks_.reserve(blocks_.size() * 2 + 64); // the heap still has room below 1 MiB
        }
    }
}

AddressSpaceHog::~AddressSpaceHog() { release(); }

void AddressSpaceHog::release()
{
    // MEM_RELEASE needs the block's base address and a size of 0. Clearing the list makes a second
    // release, from the destructor, do nothing.
    for (void *p : blocks_)
        VirtualFree(p, 0, MEM_RELEASE);
    blocks_.clear();
    bytes_ = 0;
}
#endif

// Children die with the test program: a child left behind would hold the
// section's name for the next test.
static HANDLE childJob()
{
    // Made once and held open to the end. The system closes the handle when this process ends,
    // even by a crash, and that kills the children in the job.
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectA(NULL, NULL);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info;
        memset(&info, 0, sizeof info);
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (j != NULL)
            SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
        return j;
    }();
    return job;
}

// The role must be the first argument, as main looks for it only there.
Child::Child(const std::string &role, const std::string &args) : process_(NULL), pid_(0)
{
    std::string cmd = "\"" + selfPath() + "\" --sb-role=" + role + (args.empty() ? "" : " " + args);
    // A zero-terminated copy that may be written to, since process creation can modify its command
    // line.
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!startProcess(NULL, line.data(), FALSE, 0, NULL, &si, &pi))
        throw std::runtime_error("starting " + cmd + " failed, error " +
                                 std::to_string(GetLastError()));
    if (HANDLE job = childJob())
        AssignProcessToJobObject(job, pi.hProcess);
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
}

// Leaves the source without a handle, so its destructor does not kill the process that moved.
Child::Child(Child &&other) noexcept : process_(other.process_), pid_(other.pid_)
{
    other.process_ = NULL;
}

Child::~Child()
{
    if (process_ != NULL) {
        kill();
        CloseHandle(process_);
    }
}

// Gives -1 on a timeout and leaves the child running, so it can be waited for again.
int Child::wait(DWORD timeoutMs)
{
    if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return (int)code;
}

// A child that has already ended is left alone and keeps its own exit code. Termination is
// asynchronous, so the wait gives its handles, and any names they hold, time to go away.
void Child::kill()
{
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_, 255);
        WaitForSingleObject(process_, 5000);
    }
}

Agent::Agent(const std::string &args, Bitness bitness)
{
    std::string self = selfPath();
    std::string cmd = "\"" + self.substr(0, self.find_last_of("\\/") + 1) +
                      (bitness == Bitness::Other ? "..\\other-bitness\\bin\\" : "") + "spy-agent.exe\" " + args;
    // An agent Wine left hanging before its first window is started once
    // more; one that cannot start, or ends first, fails at once.
    for (int attempt = 1; !startAgent(cmd, &process_); ++attempt) {
        // Saved before building a message or printing can replace it.
        const DWORD error = GetLastError();
        if (error != ERROR_TIMEOUT || attempt == 2)
            throw std::runtime_error("spy-agent " + args + " did not get ready, error " + std::to_string(error));
        printf("[ slow     ] spy-agent %s: not ready after %lu ms, started again\n", args.c_str(), kAgentReadyMs);
        fflush(stdout);
    }
    running_ = true;
    if (HANDLE job = childJob())
        AssignProcessToJobObject(job, process_.pi.hProcess);
}

Agent::~Agent() { stop(); }

// Safe to repeat: a test may stop the agent early, and the destructor then does nothing.
void Agent::stop()
{
    if (running_)
        stopAgent(&process_);
    running_ = false;
}

HWND Agent::window(const std::string &what, int index) const { return agentWindow(process_, what, index); }

namespace {
std::wstring wide(const char *text)
{
    if (text == nullptr)
        return L"";
    // A length of -1 makes the count include the terminating zero: "abc" needs 4 characters, and
    // pop_back leaves 3.
    std::wstring w(MultiByteToWideChar(CP_ACP, 0, text, -1, NULL, 0), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, &w[0], (int)w.size());
    w.pop_back();
    return w;
}

HANDLE g_suspended;

int runCommand(std::wstring cmd, const wchar_t *currentDir, const wchar_t *desktop, std::string *output,
               DWORD timeoutMs, const std::function<void()> *beforeItRuns = nullptr, DWORD flags = 0)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE outRead, outWrite;
    if (!CreatePipe(&outRead, &outWrite, &sa, 0))
        return -1;
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(L'\0');
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = outWrite;
    si.hStdError = outWrite;
    std::wstring desk = desktop != nullptr ? desktop : L"";
    if (desktop != nullptr)
        si.lpDesktop = &desk[0];
    PROCESS_INFORMATION pi;
    BOOL started =
        startProcessW(NULL, line.data(), TRUE, flags | (beforeItRuns ? CREATE_SUSPENDED : 0), currentDir, &si, &pi);
    CloseHandle(outWrite);
    if (!started) {
        CloseHandle(outRead);
        return -1;
    }
    if (beforeItRuns) {
        g_suspended = pi.hProcess;
        (*beforeItRuns)();
        g_suspended = NULL;
        ResumeThread(pi.hThread);
    }
    CloseHandle(pi.hThread);
    // The pipe is polled, never read blind: a child that hangs with its
    // output open (or hands it on to a process of its own) must not hold the
    // test past its deadline.
    output->clear();
    auto drain = [&] {
        DWORD avail = 0;
        char buf[512];
        while (PeekNamedPipe(outRead, NULL, 0, NULL, &avail, NULL) && avail > 0) {
            DWORD n = 0;
            if (!ReadFile(outRead, buf, avail < sizeof buf ? avail : sizeof buf, &n, NULL))
                break;
            output->append(buf, n);
        }
    };
    const DWORD start = GetTickCount();
    bool ended = false;
    while (!ended && GetTickCount() - start <= timeoutMs) {
        ended = WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0;
        drain();
    }
    CloseHandle(outRead);
    // A program that takes half its time or more is what a loaded machine
    // shows before a test runs out of it: the log says which one.
    const DWORD took = GetTickCount() - start;
    if (!ended || took > timeoutMs / 2) {
        // Flushed: a test that then runs out of time is killed with
        // whatever its buffer still holds.
        printf("[ slow     ] %ls: %s after %lu ms\n", cmd.c_str(), ended ? "ended" : "killed", took);
        fflush(stdout);
    }
    DWORD code = (DWORD)-1;
    if (ended) {
        GetExitCodeProcess(pi.hProcess, &code);
    } else {
        TerminateProcess(pi.hProcess, 255);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    CloseHandle(pi.hProcess);
    return (int)code;
}
} // namespace

int runProgram(const std::string &path, const std::string &args, std::string *output, DWORD timeoutMs,
               const char *currentDir, const char *desktop, DWORD flags)
{
    std::wstring dir = wide(currentDir), desk = wide(desktop);
    return runCommand(wide(("\"" + path + "\" " + args).c_str()), currentDir ? dir.c_str() : nullptr,
                      desktop ? desk.c_str() : nullptr, output, timeoutMs, nullptr, flags);
}

int runProgramW(const std::wstring &path, const std::wstring &args, std::string *output, DWORD timeoutMs,
                const wchar_t *currentDir)
{
    return runCommand(L"\"" + path + L"\" " + args, currentDir, nullptr, output, timeoutMs);
}

int runProgramSuspended(const std::string &path, const std::string &args, std::string *output, DWORD timeoutMs,
                        const std::function<void()> &beforeItRuns)
{
    return runCommand(wide(("\"" + path + "\" " + args).c_str()), nullptr, nullptr, output, timeoutMs, &beforeItRuns);
}

HANDLE suspendedProcess() { return g_suspended; }

int runBeside(const std::string &program, const std::string &args, std::string *output, DWORD timeoutMs)
{
    std::string self = selfPath();
    return runProgram(self.substr(0, self.find_last_of("\\/") + 1) + program, args, output, timeoutMs);
}

int runRole(const std::string &role, const std::string &args, std::string *output, DWORD timeoutMs)
{
    return runProgram(selfPath(), "--sb-role=" + role + (args.empty() ? "" : " " + args), output, timeoutMs);
}

// Walks the import descriptors as patchImport does. Names are put in lower case because their
// spelling varies between modules and isSystemDll compares exactly.
std::vector<std::string> importedDlls(HMODULE module)
{
    auto base = reinterpret_cast<const BYTE *>(module);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER *>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::vector<std::string> names;
    for (auto imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
         imp->Name != 0; ++imp) {
        std::string name = reinterpret_cast<const char *>(base + imp->Name);
        for (char &c : name)
            c = (char)tolower((unsigned char)c);
        names.push_back(name);
    }
    return names;
}

// Expects a name in lower case, as importedDlls returns it.
bool isSystemDll(const std::string &name)
{
    static const char *system[] = {"kernel32.dll", "user32.dll", "ntdll.dll", "msvcrt.dll", "advapi32.dll"};
    for (const char *s : system)
        if (name == s)
            return true;
    return name.rfind("api-ms-win-", 0) == 0; // the universal C run-time's forwarders
}

// A static inside a function is built on first use, so a role can be registered by a static
// initialiser in another source file whatever the order they run in.
static std::map<std::string, RoleFn> &roles()
{
    static std::map<std::string, RoleFn> r;
    return r;
}

// Returns a value so that a static variable's initialiser can make the call. A name registered
// twice keeps the later function.
bool registerRole(const char *name, RoleFn fn)
{
    roles()[name] = fn;
    return true;
}

// Runs `body` once on each thread with its index, started as nearly at once as possible, and
// returns when all are done; so `body` may refer to the caller's locals.
void runTogether(int threads, const std::function<void(int)> &body)
{
    // A manual-reset event, so that one SetEvent lets every waiting thread through.
    HANDLE gate = CreateEventA(NULL, TRUE, FALSE, NULL);
    std::atomic<int> waiting{0}, released{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            ++waiting;
            WaitForSingleObject(gate, INFINITE);
            // The event wakes threads one after another; they go on only
            // once every one of them is awake, so they start as one.
            ++released;
            while (released < threads)
                YieldProcessor();
            body(i);
        });
    while (waiting < threads)
        Sleep(1);
    Sleep(20); // let the last arrivals reach the wait
    SetEvent(gate);
    for (auto &t : pool)
        t.join();
    CloseHandle(gate);
}

std::vector<void *> callTogether(GetSharedMemFn get, int threads)
{
    // Sized beforehand, so each thread writes only its own element and no lock is needed.
    std::vector<void *> got(threads);
    runTogether(threads, [&](int i) { got[i] = get(); });
    return got;
}

} // namespace sb

int main(int argc, char **argv)
{
    const char prefix[] = "--sb-role=";
    // Checked before GoogleTest sees the arguments. sizeof counts the terminating zero, so the
    // prefix is 11 - 1 = 10 characters: for "--sb-role=hold a b" the role is "hold" and it gets
    // "a" and "b". Its return value is the exit code the parent reads.
    if (argc > 1 && strncmp(argv[1], prefix, sizeof prefix - 1) == 0) {
        auto it = sb::roles().find(argv[1] + sizeof prefix - 1);
        if (it == sb::roles().end()) {
            fprintf(stderr, "unknown role %s\n", argv[1]);
            return 100;
        }
        return it->second(std::vector<std::string>(argv + 2, argv + argc));
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
