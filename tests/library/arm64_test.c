/* The first checks of the DLL for a machine with no GoogleTest build (ARM64):
   C, no C run-time, linked by lld-link against the installed tree's
   spybridge.lib as a consumer links, run under Wine for that machine.

   arm64_test.exe imports the DLL: its exports by name and by ordinal, its
   stack cookie set at load, one view per process, a second process of its own sharing the block to the
   last byte, and the spy window found from an ordinary window and a child
   control but never from another process's window bearing this process's
   title. Built with ARM64_TEST_AT_RUN_TIME (arm64_load_test.exe) it takes
   the DLL with LoadLibrary instead and checks the unload: the view gone and,
   with no other holder, the section with it.

   Prints a line per check and "<program>: N checks passed" when every check
   held; exits with the number that failed. */
#include <spybridge.h>

#include "start_process.h"

#define BLOCK_SIZE 1048575
#define LAST (BLOCK_SIZE - 1)
/* Function addresses compared as the one type every function pointer casts to. */
#define FN(f) ((void (*)(void))(f))

static int checks, failures;

static void say(const char *text)
{
    DWORD n;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)lstrlenA(text), &n, NULL);
}

static void check(int ok, const char *what)
{
    checks++;
    if (!ok)
        failures++;
    say(ok ? "ok: " : "FAILED: ");
    say(what);
    say("\r\n");
}

static int isOneView(const unsigned char *block)
{
    MEMORY_BASIC_INFORMATION info;
    return VirtualQuery(block, &info, sizeof info) == sizeof info && info.Type == MEM_MAPPED &&
           info.AllocationBase == block && info.RegionSize >= BLOCK_SIZE;
}

#ifndef ARM64_TEST_AT_RUN_TIME

/* The last word of the command line ("" when there is one word): how a
   process of this program learns its part. */
static const char *lastWord(void)
{
    const char *line = GetCommandLineA(), *word = line, *p;
    for (p = line; *p; p++)
        if (*p == ' ' && p[1] != ' ' && p[1] != '\0')
            word = p + 1;
    return word == line ? "" : word;
}

static int startsWith(const char *text, const char *prefix)
{
    while (*prefix && *text == *prefix)
        text++, prefix++;
    return *prefix == '\0';
}

/* This program again, with ARGUMENT; finish() waits for its exit code. */
static HANDLE start(const char *argument)
{
    char self[MAX_PATH], line[MAX_PATH + 64];
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    DWORD i;
    GetModuleFileNameA(NULL, self, MAX_PATH);
    wsprintfA(line, "\"%s\" %s", self, argument);
    for (i = 0; i < sizeof si; i++)
        ((char *)&si)[i] = 0;
    si.cb = sizeof si;
    if (!startProcess(NULL, line, FALSE, 0, NULL, &si, &pi))
        return NULL;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

static DWORD finish(HANDLE process)
{
    DWORD code = (DWORD)-1;
    if (process == NULL || WaitForSingleObject(process, 60000) != WAIT_OBJECT_0)
        return (DWORD)-1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
}

/* The stack cookie the DLL's load configuration names is set before the DLL
   runs: neither the value it was built with nor zero. */
static int cookieIsSet(HMODULE dll)
{
    const BYTE *base = (const BYTE *)dll;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY *dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
    const IMAGE_LOAD_CONFIG_DIRECTORY *config = (const IMAGE_LOAD_CONFIG_DIRECTORY *)(base + dir->VirtualAddress);
    ULONG_PTR cookie;
    if (dir->VirtualAddress == 0 || config->SecurityCookie == 0)
        return 0;
    cookie = *(const ULONG_PTR *)config->SecurityCookie;
    return cookie != 0 && cookie != (ULONG_PTR)0x00002B992DDFA232ull;
}

/* The second process: sees the first one's bytes, and answers in the last. */
static int reader(void)
{
    unsigned char *block = (unsigned char *)tolkvaGetSharedMem();
    if (block == NULL || block[0] != 0x5A || block[LAST] != 0xA5)
        return 1;
    block[LAST] = 0x3C;
    return 0;
}

/* Another process's window titled with the first process's spy title. */
static int impostor(void)
{
    char title[64], name[64];
    HANDLE ready, done;
    DWORD parent = 0;
    const char *p;
    HWND window;
    for (p = lastWord() + 9; *p >= '0' && *p <= '9'; p++)
        parent = parent * 10 + (DWORD)(*p - '0');
    wsprintfA(title, "VA_SpyWindow%lu", parent);
    window = CreateWindowExA(0, "STATIC", title, 0, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
    wsprintfA(name, "arm64_test.ready.%lu", parent);
    ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    wsprintfA(name, "arm64_test.done.%lu", parent);
    done = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (window == NULL || ready == NULL || done == NULL)
        return 1;
    SetEvent(ready);
    WaitForSingleObject(done, 60000);
    DestroyWindow(window);
    return 0;
}

static void run(void)
{
    HMODULE dll = GetModuleHandleA("spybridge.dll");
    unsigned char *block;
    char title[64], name[64];
    HANDLE ready, done, other;
    HWND app, control, spy;

    check(dll != NULL && FN(GetProcAddress(dll, "tolkvaGetSharedMem")) == FN(tolkvaGetSharedMem) &&
              FN(GetProcAddress(dll, MAKEINTRESOURCEA(1))) == FN(tolkvaGetSharedMem) &&
              FN(GetProcAddress(dll, "tolkvaGetSpyWindow")) == FN(tolkvaGetSpyWindow) &&
              FN(GetProcAddress(dll, MAKEINTRESOURCEA(2))) == FN(tolkvaGetSpyWindow) &&
              GetProcAddress(dll, MAKEINTRESOURCEA(3)) == NULL,
          "the exports by name and by ordinal 1 and 2, and no third");

    check(dll != NULL && cookieIsSet(dll), "the stack cookie is set at load");

    block = (unsigned char *)tolkvaGetSharedMem();
    check(block != NULL && tolkvaGetSharedMem() == block && isOneView(block),
          "one view of 1,048,575 bytes, the same at every call");
    if (block == NULL)
        return;
    block[0] = 0x5A;
    block[LAST] = 0xA5;
    check(finish(start("reader")) == 0 && block[LAST] == 0x3C,
          "a second process sees both ends of the block and writes its last byte");

    app = CreateWindowExA(0, "STATIC", "application", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, NULL, NULL, NULL, NULL);
    control = CreateWindowExA(0, "BUTTON", "control", WS_CHILD, 0, 0, 10, 10, app, NULL, NULL, NULL);
    wsprintfA(name, "arm64_test.ready.%lu", GetCurrentProcessId());
    ready = CreateEventA(NULL, TRUE, FALSE, name);
    wsprintfA(name, "arm64_test.done.%lu", GetCurrentProcessId());
    done = CreateEventA(NULL, TRUE, FALSE, name);
    wsprintfA(name, "impostor-%lu", GetCurrentProcessId());
    other = start(name);
    check(app != NULL && control != NULL && other != NULL && WaitForSingleObject(ready, 60000) == WAIT_OBJECT_0,
          "an application window, its control, and another process with this process's spy title");
    check(tolkvaGetSpyWindow(app) == NULL, "no spy window while only the other process bears the title");

    wsprintfA(title, "VA_SpyWindow%lu", GetCurrentProcessId());
    spy = CreateWindowExA(0, "STATIC", title, 0, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
    check(spy != NULL && tolkvaGetSpyWindow(app) == spy && tolkvaGetSpyWindow(control) == spy &&
              tolkvaGetSpyWindow(spy) == spy,
          "the spy window from the application window, its control and itself");
    DestroyWindow(spy);
    check(tolkvaGetSpyWindow(app) == NULL && tolkvaGetSpyWindow(NULL) == NULL,
          "none once it is destroyed, and none for no window");
    SetEvent(done);
    check(finish(other) == 0, "the other process made its window and ended");
    DestroyWindow(app);
}

#else

typedef void *(__cdecl *GetSharedMem)(void);

static void run(void)
{
    HMODULE dll = LoadLibraryA("spybridge.dll");
    GetSharedMem get = dll ? (GetSharedMem)(void (*)(void))GetProcAddress(dll, MAKEINTRESOURCEA(1)) : NULL;
    unsigned char *block = get ? (unsigned char *)get() : NULL;
    MEMORY_BASIC_INFORMATION info;
    HANDLE section;

    check(block != NULL && isOneView(block) && FN(get) == FN(GetProcAddress(dll, "tolkvaGetSharedMem")),
          "loaded at run time, ordinal 1 maps one view");
    if (block == NULL)
        return;
    block[LAST] = 0x77;
    check(FreeLibrary(dll) && GetModuleHandleA("spybridge.dll") == NULL, "FreeLibrary unloads it");
    check(VirtualQuery(block, &info, sizeof info) == sizeof info && info.State == MEM_FREE,
          "the view is unmapped at unload");
    /* No other process holds the section here: its name went with the
       DLL's handle. */
    section = OpenFileMappingA(FILE_MAP_READ, FALSE, "VA_TOLK_SHAREDMEM");
    check(section == NULL && GetLastError() == ERROR_FILE_NOT_FOUND, "the section's handle is closed at unload");
    if (section != NULL)
        CloseHandle(section);

    dll = LoadLibraryA("spybridge.dll");
    get = dll ? (GetSharedMem)(void (*)(void))GetProcAddress(dll, "tolkvaGetSharedMem") : NULL;
    block = get ? (unsigned char *)get() : NULL;
    check(block != NULL && block[LAST] == 0, "loaded again, a new block, zero-filled");
    if (dll != NULL)
        FreeLibrary(dll);
}

#endif

static void printCount(void)
{
    char line[96];
    char self[MAX_PATH];
    const char *name = self, *p;
    GetModuleFileNameA(NULL, self, MAX_PATH);
    for (p = self; *p; p++)
        if (*p == '\\' || *p == '/')
            name = p + 1;
    if (failures == 0)
        wsprintfA(line, "%s: %d checks passed\r\n", name, checks);
    else
        wsprintfA(line, "%s: %d of %d checks FAILED\r\n", name, failures, checks);
    say(line);
}

void __cdecl testEntry(void)
{
#ifndef ARM64_TEST_AT_RUN_TIME
    const char *mode = lastWord();
    if (lstrcmpA(mode, "reader") == 0)
        ExitProcess((UINT)reader());
    if (startsWith(mode, "impostor-"))
        ExitProcess((UINT)impostor());
#endif
    run();
    printCount();
    ExitProcess((UINT)failures);
}
