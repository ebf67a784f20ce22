// The shared block: one paging-file-backed section, mapped once per process
// and kept until the library is unloaded.
#include "internal.h"

static const char kSectionName[] = SPYBRIDGE_SECTION_NAME;
static const DWORD kSectionSize = SPYBRIDGE_SECTION_SIZE; // one byte short of 1 MiB
static const char kCaption[] = "tolkvaGetSharedMem";
#ifndef ERROR_NOT_SUPPORTED_IN_APPCONTAINER
#  define ERROR_NOT_SUPPORTED_IN_APPCONTAINER 4252L // winerror.h since Windows 8
#endif

// Both null at load. g_view is published at most once, by compare-exchange,
// and only the thread that published it writes g_section. Neither is reset
// after release: nothing may call in once the library is unloading.
static HANDLE g_section;
static void *volatile g_view;

// A box is shown only on a window station with display surfaces: on one
// without (a service's, session 0's, a task's with no desktop) MessageBoxA
// would wait for ever for a click no one can give. WSF_VISIBLE says nothing
// of whether anyone watches the interactive station.
static bool canShowBox(void)
{
    USEROBJECTFLAGS flags;
    DWORD needed = 0;
    HWINSTA station = GetProcessWindowStation();
    if (station == NULL || !GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed))
        return true; // when in doubt, the box as always
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

// `error` is the failed call's own code; the box and its checks overwrite
// the thread's last error, so it is set again for the caller to read.
static void *failWith(const char *text, DWORD error)
{
    // Modal and ownerless: the call returns only once the user has seen it.
    if (canShowBox())
        MessageBoxA(NULL, text, kCaption, MB_OK | MB_ICONERROR);
    SetLastError(error);
    return NULL;
}

// An app container sees only the named objects it made itself: the bare name
// would create a zero-filled block of its own that no other process ever
// sees, and both sides would carry on as if they shared it. Windows 8 brought
// app containers and the token pseudo-handle together; before it, as for any
// process outside one, the query fails or says no.
static bool inAppContainer(void)
{
    const HANDLE currentProcessToken = (HANDLE)(LONG_PTR)-4; // GetCurrentProcessToken()
    DWORD isAppContainer = 0, size = 0;
    return GetTokenInformation(currentProcessToken, TokenIsAppContainer, &isAppContainer, sizeof isAppContainer,
                               &size) &&
           isAppContainer != 0;
}

// The first call, or a call after a failure: creates or opens the section,
// maps it and publishes the view. A failure leaves no handle or view behind.
static SPYBRIDGE_NOINLINE void *mapSection(void)
{
    if (inAppContainer())
        return failWith("Failed to create mapping file", ERROR_NOT_SUPPORTED_IN_APPCONTAINER);

    // One call creates or opens: when the name exists as a section the handle
    // is to that section, at its creator's size (ERROR_ALREADY_EXISTS is not
    // a failure). NULL when the name belongs to another kind of object
    // (ERROR_INVALID_HANDLE) or the section's DACL refuses this process
    // (ERROR_ACCESS_DENIED, as for a block created elevated).
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE,
                                        0, kSectionSize, kSectionName);
    if (section == NULL)
        return failWith("Failed to create mapping file", GetLastError());

    // Length 0 maps the whole section, whatever size its creator gave it.
    void *view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0);
    if (view == NULL) {
        DWORD error = GetLastError();
        CloseHandle(section);
        return failWith("Failed to map view of file", error);
    }

    // Threads racing through the first call each map a view; the first to
    // publish keeps its own, the others release theirs (view before handle)
    // and return the published one.
    void *published = InterlockedCompareExchangePointer((PVOID volatile *)&g_view, view, NULL);
    if (published != NULL) {
        UnmapViewOfFile(view);
        CloseHandle(section);
        return published;
    }
    g_section = section;
    return view;
}

/*
** Returns this process's view of the section, creating or opening the section
** on the first call. Every caller, on any thread, gets the same address; once
** it is published a call is one read. A failed call shows its box (where the
** window station is visible), returns NULL with the failed call's error as
** the thread's last error, and the next call starts over.
*/
extern "C" void *__cdecl tolkvaGetSharedMem(void)
{
    void *view = g_view;
    if (view == NULL)
        view = mapSection();
    return view;
}

void spybridgeReleaseSharedMem(void)
{
    // The view is unmapped before its handle is closed. The section itself
    // lives on while any other process holds a handle or a view.
    if (g_view != NULL) {
        UnmapViewOfFile(g_view);
        CloseHandle(g_section);
    }
}
