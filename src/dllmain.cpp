// The entry notification. Nothing is taken at load, so loading never fails on
// this library's account, whatever holds the section's name.
#include "internal.h"

#if SPYBRIDGE_OWN_LOAD_CONFIG
// The stack cookie of the clang-cl builds (loadconfig.c).
extern "C" void spybridgeInitCookie(void);
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    (void)module;
#if SPYBRIDGE_OWN_LOAD_CONFIG
    if (reason == DLL_PROCESS_ATTACH)
        spybridgeInitCookie();
#endif
    // On FreeLibrary (reserved is NULL) the process goes on, and a view left
    // mapped would pin the section for everyone: release it. When the
    // process is ending (reserved is not NULL) other modules may still be
    // detaching and reading the block; the system frees the view and the
    // handle with the process, as DllMain's rules ask.
    if (reason == DLL_PROCESS_DETACH && reserved == NULL)
        spybridgeReleaseSharedMem();
    return TRUE;
}
