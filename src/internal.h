// Declarations shared by the library's own files; not part of the API.
#ifndef SPYBRIDGE_INTERNAL_H
#define SPYBRIDGE_INTERNAL_H

#define SPYBRIDGE_BUILDING
// _snprintf is used with its bound kept (see spywindow.cpp).
#ifndef _CRT_SECURE_NO_WARNINGS
#  define _CRT_SECURE_NO_WARNINGS
#endif
#include "spybridge.h"

// Keeps a cold path out of its caller, whose fast path then needs no frame.
#if defined(_MSC_VER)
#  define SPYBRIDGE_NOINLINE __declspec(noinline)
#else
#  define SPYBRIDGE_NOINLINE __attribute__((noinline))
#endif

// Unmaps the view and closes the section handle if a view is mapped. Called
// once, from the entry notification at unload.
void spybridgeReleaseSharedMem(void);

// The spy window's title for a process: "VA_SpyWindow" and the id in decimal,
// written into a buffer of SPYBRIDGE_TITLE_SIZE bytes and always terminated.
enum { SPYBRIDGE_TITLE_SIZE = 64 };
void spybridgeSpyWindowTitle(DWORD processId, char title[SPYBRIDGE_TITLE_SIZE]);

#endif
