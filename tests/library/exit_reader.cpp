// exit-reader.dll: a component of a host, loaded after the process started,
// that loads the library itself and still reads the shared block while it
// detaches at process exit. The library was initialised after it, so it is
// detached before it: whatever the library releases at exit is gone by the
// time this module reads.
#include <windows.h>

static volatile unsigned char *g_block;
static const DWORD kLast = 0xFFFFF - 1;

extern "C" __declspec(dllexport) int readerStart(const char *dllPath)
{
    HMODULE lib = LoadLibraryA(dllPath);
    if (lib == NULL)
        return 0;
    auto get = (void *(__cdecl *)(void))(void *)GetProcAddress(lib, "tolkvaGetSharedMem");
    g_block = get ? static_cast<volatile unsigned char *>(get()) : NULL;
    if (g_block == NULL)
        return 0;
    g_block[0] = 0x5A;
    g_block[kLast] = 0xA5;
    return 1;
}

static void say(const char *text)
{
    DWORD n;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, lstrlenA(text), &n, NULL);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    // Reading an unmapped view faults here; the loader may swallow a fault
    // in a detach, so success is this line, never the exit code.
    if (reason == DLL_PROCESS_DETACH && reserved != NULL && g_block != NULL) {
        if (g_block[0] == 0x5A && g_block[kLast] == 0xA5)
            say("exit-reader: the block read back intact at process exit\r\n");
        else
            say("exit-reader: the block changed\r\n");
    }
    return TRUE;
}
