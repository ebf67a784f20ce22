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
    _snprintf(title, SPYBRIDGE_TITLE_SIZE - 1, "%s%lu", SPYBRIDGE_SPY_TITLE_PREFIX, (unsigned long)processId);
}

// What one pass over the window list looks for, and the window it found.
struct SpybridgeSearch {
    DWORD processId;
    const char *title;
    HWND found;
};

// The title is ASCII, so folding ASCII letters is the whole of the
// case-insensitive comparison FindWindowExA makes against it.
static WCHAR foldAscii(WCHAR c) { return c >= L'a' && c <= L'z' ? (WCHAR)(c - (L'a' - L'A')) : c; }

static BOOL CALLBACK matchWindow(HWND window, LPARAM context)
{
    SpybridgeSearch *search = (SpybridgeSearch *)context;
    // The owner first: one call passes over another process's window.
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->processId)
        return TRUE;
    // The text the system keeps for the window, read without a message:
    // GetWindowTextA sends WM_GETTEXT to the caller's own windows, which runs
    // a window procedure inside the lookup or waits on a busy thread. A text
    // longer than the buffer is cut to 63 characters and cannot match.
    WCHAR text[SPYBRIDGE_TITLE_SIZE];
    int length = InternalGetWindowText(window, text, SPYBRIDGE_TITLE_SIZE);
    int i = 0;
    while (i < length && search->title[i] != '\0' && foldAscii(text[i]) == foldAscii((WCHAR)search->title[i]))
        ++i;
    if (i != length || search->title[i] != '\0')
        return TRUE;
    // The owner again, last: a window destroyed after its text was read, and
    // its handle reused by another process, is not returned as the spy window.
    owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->processId)
        return TRUE;
    search->found = window;
    return FALSE;
}

/*
** A title is no identity: any process may name its window after another's id.
** So the window returned is one that bears the title and that the process it
** names owns; others bearing the title are passed over. NULL when there is
** none. Sends no message and starts nothing.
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

    // The usual case costs one search and one owner query: the first
    // top-level window bearing the title, of any class, hidden or shown, is
    // the process's own. No window bearing it at all is the end, too.
    HWND found = FindWindowExA(NULL, NULL, NULL, title);
    if (found == NULL)
        return NULL;
    DWORD owner = 0;
    GetWindowThreadProcessId(found, &owner);
    if (owner == processId)
        return found;

    // Another process's window stands first. Resuming FindWindowExA after it
    // is no cure: the search resumes from where that window stands now, so
    // an impostor moved below the spy window between two calls makes the
    // next search start past it, and hides it. EnumWindows takes the list of
    // top-level windows once, in z-order, before it calls back: a window
    // that stays in the list is seen whatever others do meanwhile, and the
    // pass is as long as that list and no longer. (Wine's FindWindowExA also
    // finds message-only windows, which neither Windows nor EnumWindows
    // lists: an agent's spy window is a true top-level window.)
    SpybridgeSearch search = {processId, title, NULL};
    EnumWindows(matchWindow, (LPARAM)&search);
    return search.found;
}
