// The baseline for loading: a DLL with two empty exports, built like
// spybridge.dll, so only what spybridge itself does at load differs.
#include <windows.h>

extern "C" void *__cdecl emptyFirst(void) { return NULL; }
extern "C" HWND __cdecl emptySecond(HWND) { return NULL; }
