/* An image with the floor in its header that imports a function of Windows 8
   all the same: the floor check must refuse it, as it would refuse any
   shipped image that did. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    (void)module;
    (void)reason;
    (void)reserved;
    return TRUE;
}

__declspec(dllexport) BOOL floorFixture(void) { return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }
