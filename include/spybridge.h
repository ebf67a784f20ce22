/*
 * spybridge.h - the bridge between a GUI test-automation add-in and the spy
 * agents inside the applications it drives.
 *
 * spybridge.dll is a Windows DLL, built for 32-bit (x86) and 64-bit (x64,
 * ARM64) processes from the same sources, with two exports, undecorated and
 * __cdecl (on x86 the caller removes the arguments; x64 has one calling
 * convention). Their names and ordinals are fixed for good:
 *
 *   1  tolkvaGetSharedMem
 *   2  tolkvaGetSpyWindow
 *
 * Link with spybridge.lib (MSVC, lld-link) or libspybridge.dll.a (MinGW), or
 * find the exports at run time with GetProcAddress, by name or by ordinal.
 */
#ifndef SPYBRIDGE_H
#define SPYBRIDGE_H

#define SPYBRIDGE_VERSION_MAJOR 1
#define SPYBRIDGE_VERSION_MINOR 5
#define SPYBRIDGE_VERSION_PATCH 0
#define SPYBRIDGE_VERSION "1.5.0"

/* What every process taking part shares, spelled once: the section's name
   and size, and the prefix of a spy window's title, which the process id
   in decimal follows ("%s%lu"). An agent or a tool written against this
   header takes them from here. */
#define SPYBRIDGE_SECTION_NAME "VA_TOLK_SHAREDMEM"
#define SPYBRIDGE_SECTION_SIZE 1048575u
#define SPYBRIDGE_SPY_TITLE_PREFIX "VA_SpyWindow"

/* The version resource includes this header to share the macros above. */
#ifndef RC_INVOKED

#include <windows.h>

/* The .def file owns the exports, so building the DLL needs no attribute;
   consumers import through the import library. */
#if defined(SPYBRIDGE_BUILDING)
#  define SPYBRIDGE_API
#else
#  define SPYBRIDGE_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The address of this process's view of the section "VA_TOLK_SHAREDMEM",
 * backed by the paging file and shared by every process of this session that
 * maps it by that name. Its size is 1,048,575 bytes when this call creates it;
 * when another component created it first, it is the creator's size, and the
 * view covers all of it. The view is read/write; its layout belongs to the
 * processes that share it.
 *
 * The first successful call maps the view; every later call returns the same
 * address and makes no system call. Safe from any thread, also for the first
 * call. The DLL owns the view and the section handle: never unmap or close
 * them. FreeLibrary unmaps the view and then closes the handle; at process
 * exit both are left to the system, so a module still detaching may read the
 * block. The block starts zero-filled; the DLL gives no lock over it.
 *
 * On failure an error message box with the caption "tolkvaGetSharedMem" is
 * shown (only where the window station is visible: not in a service), the
 * call returns NULL once it is dismissed, GetLastError() is the error of the
 * system call that failed (6: the name is held by another kind of object;
 * 5: the section refuses this process; 8: no room for the view), and the next
 * call tries again from the start.
 */
SPYBRIDGE_API void *__cdecl tolkvaGetSharedMem(void);

/*
 * The spy window of the process that owns `window` (any of its windows: top
 * level, child or control): the top-level window titled "VA_SpyWindow" and
 * that process's id in decimal, hidden or shown, of any class.
 *
 * The result is only ever a window owned by the process it names: a window of
 * another process bearing the same title is passed over. NULL when there is
 * no such window or `window` names no window. Keeps no state, shows nothing,
 * and may be called from any thread at any time.
 */
SPYBRIDGE_API HWND __cdecl tolkvaGetSpyWindow(HWND window);

#ifdef __cplusplus
}
#endif

#endif /* RC_INVOKED */
#endif /* SPYBRIDGE_H */
