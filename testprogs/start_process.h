// The one way the tests, the test programs and the benchmark start a
// process. Wine now and then fails a start with ERROR_INTERNAL_ERROR when
// the machine is busy (seen under full parallel runs, in tests that had
// passed the run before; 3,200 starts in a loop at a load of 11 failed
// none, so load alone is not the trigger); another try succeeds. Windows
// does not fail a start so, and there the loop ends at the first try. The
// tests run with Wine's error channel on (WINEDEBUG=err+all), so a failed
// start leaves Wine's own words in the test's log.
#pragma once
#include <windows.h>

static inline BOOL startProcess(LPCSTR application, char *line, BOOL inherit, DWORD flags, LPCSTR dir, STARTUPINFOA *si,
                                PROCESS_INFORMATION *pi)
{
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessA(application, line, NULL, NULL, inherit, flags, NULL, dir, si, pi))
            return TRUE;
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 5)
            return FALSE;
        Sleep(100);
    }
}

static inline BOOL startProcessW(LPCWSTR application, wchar_t *line, BOOL inherit, DWORD flags, LPCWSTR dir,
                                 STARTUPINFOW *si, PROCESS_INFORMATION *pi)
{
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(application, line, NULL, NULL, inherit, flags, NULL, dir, si, pi))
            return TRUE;
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 5)
            return FALSE;
        Sleep(100);
    }
}
