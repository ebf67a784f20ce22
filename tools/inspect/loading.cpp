// Where the tool and its probe take DLLs from. Windows 8, and Windows 7 with
// update KB2533623, can be told to take them from System32 alone; the tool
// imports neither that call nor the search flags, so that it starts on the
// Windows 7 it claims, and without them it loads by full path only.
#include "report.h"

namespace inspect {

static bool g_systemOnly;

bool restrictDllSearch(FARPROC setDefaultDllDirectories)
{
    typedef BOOL(WINAPI * SetDefault)(DWORD);
    g_systemOnly = setDefaultDllDirectories != NULL &&
                   ((SetDefault)(void *)setDefaultDllDirectories)(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Without it, an empty DLL directory takes the working folder out of the
    // search order (Windows XP SP1 and later); known DLLs come from System32
    // whatever the order.
    if (!g_systemOnly)
        SetDllDirectoryW(L"");
    return g_systemOnly;
}

bool dllSearchRestricted() { return g_systemOnly; }

HMODULE loadByPath(const wchar_t *path)
{
    // The imports of the DLL at `path` from its own folder and System32. The
    // search flags fail with ERROR_INVALID_PARAMETER where the system lacks
    // them; a full path with LOAD_WITH_ALTERED_SEARCH_PATH looks in the
    // DLL's own folder first, then the system's.
    return g_systemOnly ? LoadLibraryExW(path, NULL, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)
                        : LoadLibraryExW(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
}

} // namespace inspect
