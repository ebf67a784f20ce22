// The spy-window lookup: from any window of a process to the top-level window
// that the spy agent in that process created, titled after the process id.
#include "internal.h"

#include <stdio.h>
#include <string.h>

void spybridgeSpyWindowTitle(DWORD processId, char title[SPYBRIDGE_TITLE_SIZE])
{
    // _snprintf is the run-time's own formatter on every toolchain (the C99
    // snprintf of MinGW brings its own printf along). It does not terminate
    // a truncated result, so the buffer is cleared and its last byte kept
    // out of reach. The longest title, for id 4294967295, has 22 characters.
    memset(title, 0, SPYBRIDGE_TITLE_SIZE);
    _snprintf(title, SPYBRIDGE_TITLE_SIZE - 1, "%s%lu", "VA_SpyWindow", (unsigned long)processId);
}

/*
** A title is no identity: any process may name its window after another's id.
** So the window found is returned only if the process it names owns it; others
** bearing the title are passed over.
*/
extern "C" HWND __cdecl tolkvaGetSpyWindow(HWND window)
{
    // Leaves the id untouched (0) when the handle names no window.
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    if (processId == 0)
        return NULL;

    char title[SPYBRIDGE_TITLE_SIZE];
    spybridgeSpyWindowTitle(processId, title);

    // With no parent, FindWindowExA walks the top-level windows in the order
    // FindWindowA searches them, of any class, hidden or shown, resuming
    // after the window it is given. Windows bearing the title may come and
    // go meanwhile (an impostor closing, short-lived copies):
    // - one destroyed before its owner is read (owner 0) has left the list,
    //   so the search goes on from the same place and passes it;
    // - when the window the walk stands on leaves the list, FindWindowExA
    //   fails although windows after it may still match. IsWindow cannot
    //   tell (a window being destroyed leaves the list before its handle
    //   dies), but a window still listed has a successor of any title unless
    //   it is the last: without one, the walk starts over.
    // Both are counted, so churn can slow a lookup but never hold it.
    HWND passed = NULL;
    for (int misses = 0; misses < 32;) {
        HWND found = FindWindowExA(NULL, passed, NULL, title);
        if (found == NULL) {
            if (passed == NULL || FindWindowExA(NULL, passed, NULL, NULL) != NULL)
                break; // the end of the list: no window of that process bears the title
            passed = NULL;
            ++misses;
            continue;
        }
        DWORD owner = 0;
        GetWindowThreadProcessId(found, &owner);
        if (owner == processId)
            return found;
        if (owner != 0)
            passed = found;
        else
            ++misses;
    }
    return NULL;
}
