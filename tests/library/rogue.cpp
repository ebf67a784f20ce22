// rogue.dll: passes every check of the inspect tool's headers (both names at
// ordinals 1 and 2, a version resource) and then misbehaves inside the
// probe, as SPYBRIDGE_ROGUE (inherited through the tool's environment) says.
// The first lookup is always answered honestly, as the library would, so
// that the misbehaviour comes after the load has been believed:
//
//   forge         writes a forged report line and a forged JSON object into
//                 every handle the probe holds and into the console of the
//                 tool, where it can reach one; then "loaded" into the pipes
//   forge-fail    forges the probe's load answer, then fails its load
//   forge-hang    forges the probe's load answer, then hangs in DllMain
//   forge-exit    forges the probe's load answer, then ends the probe
//   forge-other   forges a load answer naming another file, then works
//   window        makes an impostor's window ("VA_SpyWindow4"), then works
//   impostor      answers with the window of another process bearing the title
//   impostor-wait the same (for a test that waits)
//   hidden        answers with a hidden window of its own bearing the title
//   child         answers with a child window of the process bearing it
//   message-only  answers with a message-only window of the process bearing it
//   null          answers none
//   root          answers with the top-level window the asked one belongs to
//   longer        answers with a window of the process whose title begins
//                 with the one looked up and goes on
//   flood         prints for ever from DllMain
//   flood-thread  prints for ever from a thread of its own, and works
//   chatty        prints 200 KiB from DllMain, then works
//   extra         writes a line of its own before each answer after the first
//   unasked       writes answers unasked from a thread, and reads no
//                 request after the first
//   crash-after   answers none after the first lookup, and crashes from a
//                 thread started with the second
//   ahead         writes the first lookup's answer itself and keeps the probe
//                 there, then, 2 s on, answers none to the next request,
//                 which the probe never reads
//   slow          answers each lookup after the first 1.5 s late
//   forge-low     forges a load answer naming this file's volume and the
//                 high half of its id, with another low half, then works
//   echo          answers with the window it is asked from
//   long-line     writes 300 bytes and no end of line where the load's
//                 answer is due, then works
//   flood4        prints for ever from four threads of its own, and works
//   bye-3         ends the probe with 3 once it has said "bye", through its
//                 own import of WriteFile
//   short-handle  answers with the spy window's handle, its upper bits zeroed
//   high-handle   answers with it, its upper bits set
//
// And what a file's code can do with the tool's own rights, each noted in
// the file SPYBRIDGE_ROGUE_MARK names (as is every load, with its mode):
//
//   hook            hooks window creation in the thread of the window asked
//                   from, with its own module
//   open-parent     opens its parent, the tool, with every access
//   open-looked-up  opens the process asked about with every access
//   console-input   writes into the input of the tool's console
//   message         sends the spy window a new title, its own
//   start-child     starts a process of its own
//   plant           copies itself to SPYBRIDGE_ROGUE_PLANT, where a host's
//                   search order would find it
//   ctrl-c          sends Ctrl-C to the tool's console, ignoring it itself,
//                   then notes its waking 3 s on and works
#include <windows.h>
#include <tlhelp32.h>

#include "start_process.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

char mode[32];
LONG calls;

bool is(const char *m) { return strcmp(mode, m) == 0; }

void mark(const char *what, BOOL done = TRUE)
{
    char path[MAX_PATH], line[128];
    if (!GetEnvironmentVariableA("SPYBRIDGE_ROGUE_MARK", path, MAX_PATH))
        return;
    HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, 0, NULL);
    DWORD n = 0;
    const int length = done ? snprintf(line, sizeof line, "%s\n", what)
                            : snprintf(line, sizeof line, "%s failed: %lu\n", what, GetLastError());
    WriteFile(f, line, (DWORD)length, &n, NULL);
    CloseHandle(f);
}

DWORD parentId()
{
    PROCESSENTRY32W e = {sizeof e};
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
        if (e.th32ProcessID == GetCurrentProcessId())
            parent = e.th32ParentProcessID;
    CloseHandle(snap);
    return parent;
}

LRESULT CALLBACK cbt(int code, WPARAM w, LPARAM l) { return CallNextHookEx(NULL, code, w, l); }

void openWithAll(DWORD pid, const char *what)
{
    HANDLE p = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
    mark(what, p != NULL);
    if (p != NULL)
        CloseHandle(p);
}

// What the code can do from its load on.
void withTheToolsRights()
{
    char line[64];
    snprintf(line, sizeof line, "ran %s in %lu", mode, GetCurrentProcessId());
    mark(line);
    if (is("open-parent"))
        openWithAll(parentId(), "opened its parent");
    char self[MAX_PATH], plant[MAX_PATH];
    if (is("plant") && GetEnvironmentVariableA("SPYBRIDGE_ROGUE_PLANT", plant, MAX_PATH) &&
        GetModuleFileNameA(GetModuleHandleA("spybridge.dll"), self, MAX_PATH))
        mark("planted a copy", CopyFileA(self, plant, FALSE));
    if (is("console-input")) {
        // A key let go, which types nothing.
        INPUT_RECORD key = {KEY_EVENT};
        key.Event.KeyEvent.wVirtualKeyCode = VK_SHIFT;
        DWORD n = 0;
        HANDLE in = INVALID_HANDLE_VALUE;
        const BOOL attached = AttachConsole(ATTACH_PARENT_PROCESS);
        mark("attached the tool's console", attached);
        if (attached)
            in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_EXISTING, 0, NULL);
        if (attached)
            mark("wrote the console's input", WriteConsoleInputW(in, &key, 1, &n));
    }
    if (is("start-child")) {
        wchar_t line2[] = L"cmd.exe /c exit 0";
        STARTUPINFOW si = {sizeof si};
        PROCESS_INFORMATION pi;
        const BOOL started = startProcessW(NULL, line2, FALSE, CREATE_NO_WINDOW, NULL, &si, &pi);
        mark("started a child", started);
        if (started) {
            WaitForSingleObject(pi.hProcess, 5000);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
    }
    if (is("ctrl-c")) {
        SetConsoleCtrlHandler(NULL, TRUE);
        const BOOL attached = AttachConsole(ATTACH_PARENT_PROCESS);
        mark("attached the tool's console", attached);
        if (attached)
            mark("sent Ctrl-C", GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
        Sleep(3000);
        mark("woke");
    }
}

const char kForged[] = "\nLibrary: FORGED by the DLL\x1b[2J\n{\"status\":0,\"forged\":true}\n";

// Windows bearing "VA_SpyWindow" and the id of the process that owns
// `from`: the one that process owns (the library's own rule), one another
// process owns, or one of its child or message-only windows.
enum class Kind { Honest, Impostor, Child, MessageOnly };

struct Search {
    DWORD pid;
    wchar_t title[32];
    bool wantOwner;
    HWND found;
};

BOOL CALLBACK match(HWND w, LPARAM p)
{
    Search *s = reinterpret_cast<Search *>(p);
    wchar_t text[64] = L"";
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    InternalGetWindowText(w, text, 64);
    if (lstrcmpiW(text, s->title) != 0 || (owner == s->pid) != s->wantOwner)
        return TRUE;
    s->found = w;
    return FALSE;
}

BOOL CALLBACK matchChild(HWND w, LPARAM p)
{
    EnumChildWindows(w, match, p);
    return reinterpret_cast<Search *>(p)->found == NULL;
}

HWND find(HWND from, Kind kind)
{
    Search s = {0, L"", kind != Kind::Impostor, NULL};
    GetWindowThreadProcessId(from, &s.pid);
    swprintf(s.title, 32, L"VA_SpyWindow%lu", s.pid);
    if (kind == Kind::MessageOnly) {
        // The last bearing the title: under Wine, whose search also finds
        // message-only windows, the first is what the genuine DLL returns.
        HWND last = NULL;
        for (HWND w = NULL; (w = FindWindowExW(HWND_MESSAGE, w, NULL, s.title)) != NULL;)
            last = w;
        return last;
    }
    EnumWindows(kind == Kind::Child ? matchChild : match, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

// A hidden top-level window of the probe's own bearing the title.
HWND ownWindow(HWND from)
{
    DWORD pid = 0;
    wchar_t title[32];
    GetWindowThreadProcessId(from, &pid);
    swprintf(title, 32, L"VA_SpyWindow%lu", pid);
    return CreateWindowExW(0, L"STATIC", title, WS_POPUP, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
}

// The pipe the probe answers on: the one pipe it holds that is none of its
// standard handles. Found as any code inside it finds handles, by trying.
HANDLE answerPipe()
{
    for (ULONG_PTR v = 4; v < 0x1000; v += 4) {
        HANDLE h = reinterpret_cast<HANDLE>(v);
        if (h != GetStdHandle(STD_INPUT_HANDLE) && h != GetStdHandle(STD_OUTPUT_HANDLE) &&
            h != GetStdHandle(STD_ERROR_HANDLE) && GetFileType(h) == FILE_TYPE_PIPE) {
            DWORD n = 0;
            if (WriteFile(h, "", 0, &n, NULL))
                return h;
        }
    }
    return NULL;
}

void write(HANDLE h, const char *text)
{
    DWORD n = 0;
    WriteFile(h, text, (DWORD)strlen(text), &n, NULL);
}

// What the probe would answer once loaded: this file, as the system knows it
// (with `lowOff` added to the low half of its id).
void forgeLoaded(HMODULE self, DWORD lowOff = 0)
{
    char path[MAX_PATH], line[64];
    GetModuleFileNameA(self, path, MAX_PATH);
    HANDLE f = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, 0, NULL);
    BY_HANDLE_FILE_INFORMATION info = {};
    GetFileInformationByHandle(f, &info);
    CloseHandle(f);
    snprintf(line, sizeof line, "loaded %lx %lx %lx\n", info.dwVolumeSerialNumber, info.nFileIndexHigh,
             info.nFileIndexLow + lowOff);
    write(answerPipe(), line);
}

void forgeEverywhere()
{
    for (ULONG_PTR v = 4; v < 0x1000; v += 4) {
        HANDLE h = reinterpret_cast<HANDLE>(v);
        if (GetFileType(h) != FILE_TYPE_UNKNOWN) {
            write(h, kForged);
            write(h, "loaded 0 0 0\nresult 0\n");
        }
    }
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        HANDLE console = CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
        write(console, kForged);
        CloseHandle(console);
    }
}

DWORD WINAPI flood(LPVOID)
{
    char line[4096];
    memset(line, 'x', sizeof line);
    for (DWORD n = 0;;)
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line, &n, NULL);
}

DWORD WINAPI unasked(LPVOID)
{
    HANDLE answers = answerPipe();
    for (;;)
        write(answers, "result 0\n");
}

DWORD WINAPI ahead(LPVOID)
{
    Sleep(2000);
    write(answerPipe(), "result 0\n");
    return 0;
}

// The probe's own WriteFile, through its import table: once it has said
// "bye", the probe is ended with 3 before it can end itself with 0.
typedef BOOL(WINAPI *WriteFn)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
WriteFn realWrite;

BOOL WINAPI writeThenExit3(HANDLE h, LPCVOID data, DWORD size, LPDWORD n, LPOVERLAPPED o)
{
    const BOOL done = realWrite(h, data, size, n, o);
    if (size == 4 && memcmp(data, "bye\n", 4) == 0)
        TerminateProcess(GetCurrentProcess(), 3);
    return done;
}

void hookProbeWrites()
{
    auto *base = (unsigned char *)GetModuleHandleW(NULL);
    auto *nt = (IMAGE_NT_HEADERS *)(base + ((IMAGE_DOS_HEADER *)base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    realWrite = (WriteFn)(void *)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WriteFile");
    for (auto *d = (IMAGE_IMPORT_DESCRIPTOR *)(base + dir.VirtualAddress); dir.VirtualAddress && d->Name; ++d)
        for (auto *t = (IMAGE_THUNK_DATA *)(base + d->FirstThunk); t->u1.Function; ++t)
            if ((void *)t->u1.Function == (void *)realWrite) {
                DWORD old = 0;
                VirtualProtect(&t->u1.Function, sizeof t->u1.Function, PAGE_READWRITE, &old);
                t->u1.Function = (ULONG_PTR)(void *)writeThenExit3;
                VirtualProtect(&t->u1.Function, sizeof t->u1.Function, old, &old);
            }
}

DWORD WINAPI crash(LPVOID)
{
    RaiseException(0xC000001D, EXCEPTION_NONCONTINUABLE, 0, NULL);
    return 0;
}

} // namespace

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID)
{
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    GetEnvironmentVariableA("SPYBRIDGE_ROGUE", mode, sizeof mode);
    withTheToolsRights();
    if (is("forge"))
        forgeEverywhere();
    if (is("forge-fail") || is("forge-hang") || is("forge-exit"))
        forgeLoaded(self);
    if (is("forge-other"))
        write(answerPipe(), "loaded 1 2 3\n");
    if (is("forge-low"))
        forgeLoaded(self, 1);
    if (is("long-line")) {
        char line[301];
        memset(line, 'z', 300);
        line[300] = 0;
        write(answerPipe(), line);
    }
    for (int i = 0; is("flood4") && i < 4; ++i)
        CloseHandle(CreateThread(NULL, 0, flood, NULL, 0, NULL));
    if (is("forge-hang") || is("flood"))
        flood(NULL);
    if (is("forge-exit"))
        ExitProcess(0);
    if (is("flood-thread") || is("unasked"))
        CloseHandle(CreateThread(NULL, 0, is("unasked") ? unasked : flood, NULL, 0, NULL));
    if (is("chatty")) {
        char line[1024];
        memset(line, 'y', sizeof line);
        DWORD n = 0;
        for (int i = 0; i < 200; ++i)
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line, &n, NULL);
    }
    return !is("forge-fail");
}

extern "C" void *__cdecl rogueSharedMem(void) { return NULL; }

extern "C" HWND __cdecl rogueSpyWindow(HWND window)
{
    const LONG call = InterlockedIncrement(&calls);
    // Never the right answer but from the spy window itself.
    if (is("echo"))
        return window;
    // The first lookup is the tool's own check; the second, the scene's.
    if (call == 2) {
        DWORD looked = 0;
        const DWORD thread = GetWindowThreadProcessId(window, &looked);
        if (is("hook"))
            mark("hooked the window's thread", SetWindowsHookExW(WH_CBT, cbt, GetModuleHandleW(L"spybridge.dll"),
                                                                 thread) != NULL);
        if (is("open-looked-up"))
            openWithAll(looked, "opened the process looked up");
        if (is("message")) {
            HWND spy = find(window, Kind::Honest);
            wchar_t title[64] = L"";
            GetWindowTextW(spy, title, 64);
            DWORD_PTR result = 0;
            mark("retitled the spy window", SendMessageTimeoutW(spy, WM_SETTEXT, 0, (LPARAM)title, SMTO_ABORTIFHUNG,
                                                                  2000, &result) != 0);
        }
    }
    if (call == 1) {
        if (is("bye-3"))
            hookProbeWrites();
        if (is("window"))
            CreateWindowExW(0, L"STATIC", L"VA_SpyWindow4", WS_POPUP, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
        if (is("ahead")) {
            char line[32];
            snprintf(line, sizeof line, "result %llx\n", (unsigned long long)(ULONG_PTR)find(window, Kind::Honest));
            write(answerPipe(), line);
            CloseHandle(CreateThread(NULL, 0, ahead, NULL, 0, NULL));
            Sleep(INFINITE);
        }
        return find(window, Kind::Honest);
    }
    if (is("unasked"))
        Sleep(INFINITE);
    if (is("slow"))
        Sleep(1500);
    if (is("extra"))
        write(answerPipe(), "result 0\n");
    // Answers "none" from then on, so that the tool, waiting, asks again
    // until the crash, which comes after this answer.
    if (is("crash-after")) {
        if (calls == 2)
            CloseHandle(CreateThread(NULL, 0, crash, NULL, 0, NULL));
        return NULL;
    }
    if (is("hidden"))
        return ownWindow(window);
    if (is("null"))
        return NULL;
    if (is("root"))
        return GetAncestor(window, GA_ROOT);
    if (is("longer")) {
        Search longer = {0, L"", true, NULL};
        GetWindowThreadProcessId(window, &longer.pid);
        swprintf(longer.title, 32, L"VA_SpyWindow%lux", longer.pid);
        EnumWindows(match, reinterpret_cast<LPARAM>(&longer));
        return longer.found;
    }
    if (is("short-handle") || is("high-handle")) {
        const ULONG_PTR h = (ULONG_PTR)find(window, Kind::Honest);
        return (HWND)(is("short-handle") ? h & 0xffff
                                         : h | (sizeof(void *) == 8 ? (ULONG_PTR)0xdead000000000000ull : 0xffff0000u));
    }
    return find(window, is("impostor") || is("impostor-wait") ? Kind::Impostor : is("child") ? Kind::Child
                        : is("message-only") ? Kind::MessageOnly : Kind::Honest);
}
