// planted.dll: what a hostile process of the session leaves where a careless
// loader looks (the working folder, a folder on PATH), under the name of a
// DLL the tool or the library needs. Loaded, it leaves a marker file beside
// itself, "<its own name>.ran", so a test can tell that it ran. It exports
// what the x86 shared build imports from the GCC run-time, so a loader that
// takes it in place of the genuine one succeeds and its entry point runs.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH + 8];
        const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            lstrcatW(path, L".ran");
            CloseHandle(CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
        }
    }
    return TRUE;
}

// Exported under the run-time's names by planted.def.
extern "C" void plantedRegister(const void *, void *) {}
extern "C" void *plantedDeregister(const void *) { return 0; }
