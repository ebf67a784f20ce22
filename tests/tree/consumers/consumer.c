/* A consumer of spybridge as users write one: built as C99 and as C++11 by
   MinGW against libspybridge.dll.a, by clang and lld-link against
   spybridge.lib with no C run-time at all, and through the CMake package.
   Exits 0 and prints "consumer ok" when both functions keep their contract.
   With CONSUMER_OWN_PROTOTYPES it declares the two functions itself, from
   their documented signatures, as code that does not use the header does:
   no dllimport, so the import library must provide the call thunks. */
#ifdef CONSUMER_OWN_PROTOTYPES
#include <windows.h>
#ifdef __cplusplus
extern "C" {
#endif
void *__cdecl tolkvaGetSharedMem(void);
HWND __cdecl tolkvaGetSpyWindow(HWND window);
#ifdef __cplusplus
}
#endif
#else
#include <spybridge.h>
#endif

static void say(const char *text)
{
    DWORD n;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, lstrlenA(text), &n, NULL);
}

static int run(void)
{
    char title[32];
    HWND spy, app;
    HANDLE peer;
    unsigned char *block = (unsigned char *)tolkvaGetSharedMem();
    if (block == NULL) {
        /* What failed, for the log: the box is not seen under test. */
        char why[64];
        wsprintfA(why, "tolkvaGetSharedMem: NULL, last error %lu\r\n", GetLastError());
        say(why);
        return 1;
    }
    if (tolkvaGetSharedMem() != block)
        return 1;
    block[0] = 0xA5;
    block[1048574] = 0x5A;
    /* Another component sees the same bytes by the name alone. */
    peer = OpenFileMappingA(FILE_MAP_READ, FALSE, "VA_TOLK_SHAREDMEM");
    if (peer == NULL)
        return 2;
    {
        const unsigned char *view = (const unsigned char *)MapViewOfFile(peer, FILE_MAP_READ, 0, 0, 0);
        int same = view != NULL && view[0] == 0xA5 && view[1048574] == 0x5A;
        if (view != NULL)
            UnmapViewOfFile(view);
        CloseHandle(peer);
        if (!same)
            return 3;
    }

    wsprintfA(title, "VA_SpyWindow%lu", GetCurrentProcessId());
    spy = CreateWindowExA(0, "STATIC", title, 0, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
    app = CreateWindowExA(0, "STATIC", "application", 0, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
    if (spy == NULL || app == NULL)
        return 4;
    if (tolkvaGetSpyWindow(app) != spy || tolkvaGetSpyWindow(NULL) != NULL)
        return 5;
    DestroyWindow(spy);
    if (tolkvaGetSpyWindow(app) != NULL)
        return 6;
    DestroyWindow(app);

    say("consumer ok\r\n");
    return 0;
}

#ifdef CONSUMER_NO_CRT
void __cdecl consumerEntry(void) { ExitProcess((UINT)run()); }
#else
int main(void) { return run(); }
#endif
