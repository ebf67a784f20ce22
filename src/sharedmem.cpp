// The shared block: one paging-file-backed section, mapped once per process
// and kept until the library is unloaded.
#include "internal.h"

static const char kSectionName[] = "VA_TOLK_SHAREDMEM";
static const DWORD kSectionSize = 0xFFFFF; // one byte short of 1 MiB
static const char kCaption[] = "tolkvaGetSharedMem";

// Both null at load. g_view is published at most once, by compare-exchange,
// and only the thread that published it writes g_section. Neither is reset
// after release: nothing may call in once the library is unloading.
static HANDLE g_section;
static void *volatile g_view;

static void *failWith(const char *text)
{
    // Modal and ownerless: the call returns only once the user has seen it.
    MessageBoxA(NULL, text, kCaption, MB_OK | MB_ICONERROR);
    return NULL;
}

// The first call, or a call after a failure: creates or opens the section,
// maps it and publishes the view. A failure leaves no handle or view behind.
static SPYBRIDGE_NOINLINE void *mapSection(void)
{
    // One call creates or opens: when the name exists as a section the handle
    // is to that section, at its creator's size (ERROR_ALREADY_EXISTS is not
    // a failure). When the name belongs to another kind of object, NULL.
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE,
                                        0, kSectionSize, kSectionName);
    if (section == NULL)
        return failWith("Failed to create mapping file");

    // Length 0 maps the whole section, whatever size its creator gave it.
    void *view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0);
    if (view == NULL) {
        CloseHandle(section);
        return failWith("Failed to map view of file");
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
** it is published a call is one read. A failed call shows its box and returns
** NULL, and the next call starts over.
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
