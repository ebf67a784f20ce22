// The entry notification. Nothing is taken at load, so loading never fails on
// this library's account, whatever holds the section's name.
#include "internal.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    (void)module;
    (void)reserved;
    // Released on FreeLibrary and at process exit alike: a view left mapped
    // in a process that goes on running would pin the section for everyone.
    if (reason == DLL_PROCESS_DETACH)
        spybridgeReleaseSharedMem();
    return TRUE;
}
