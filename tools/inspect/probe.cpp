// The probe: the only process in which the tool loads a spybridge.dll and
// calls its lookup. It is the tool itself, started with --probe-child, in a
// job that ends with the tool, and with fewer rights where the system grants
// them. Whatever the DLL does there (crash, hang, exit, print, lie) reaches
// the tool only as a finding: the tool's own verdict and exit code are made
// here, from what the probe answered in time.
//
// The requests and answers are lines on two pipes of their own; the probe's
// standard output and error, which the DLL's run-time may write to, are
// read apart and reported as what it printed.
#include "report.h"

#include <cstdio>
#include <cstdlib>

namespace inspect {

namespace {

// A process start under Wine takes well under a second; ten allow for a
// loaded machine. A lookup is a few window calls.
const DWORD kLoadMs = 10000, kLookupMs = 5000;
const size_t kNoiseKept = 512;

HANDLE probeProcess = NULL, probeJob = NULL, requests = NULL, answers = NULL, noise = NULL;
std::string pending; // answer bytes read but not yet taken as a line

// The answer handle in the probe, for the exception filter.
HANDLE answerOut = NULL;

void writeLine(HANDLE to, const std::string &line)
{
    DWORD n = 0;
    WriteFile(to, (line + "\n").data(), (DWORD)line.size() + 1, &n, NULL);
}

// The last resort of the probe's threads: say which exception it was, and
// end at once, before any debugger the system would start can hang it.
LONG WINAPI lastResort(EXCEPTION_POINTERS *e)
{
    char line[32];
    snprintf(line, sizeof line, "crashed %08lx", (unsigned long)e->ExceptionRecord->ExceptionCode);
    writeLine(answerOut, line);
    TerminateProcess(GetCurrentProcess(), e->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

void keepNoise(LibraryReport &lib)
{
    DWORD avail = 0, n = 0;
    char buf[512];
    while (noise != NULL && PeekNamedPipe(noise, NULL, 0, NULL, &avail, NULL) && avail > 0 &&
           ReadFile(noise, buf, avail < sizeof buf ? avail : (DWORD)sizeof buf, &n, NULL) && n > 0)
        if (lib.said.size() < kNoiseKept)
            lib.said.append(buf, n < kNoiseKept - lib.said.size() ? n : kNoiseKept - lib.said.size());
}

void stopProbe()
{
    // Closing the job ends the probe and anything it started.
    for (HANDLE *h : {&requests, &answers, &noise, &probeProcess, &probeJob})
        if (*h != NULL) {
            if (h == &probeJob)
                TerminateJobObject(*h, 1);
            CloseHandle(*h);
            *h = NULL;
        }
}

// The probe's verdict when it gave no answer: it crashed, ended, or hung.
void failed(LibraryReport &lib, const char *during, DWORD waitedMs, const std::string &crash)
{
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(probeProcess, &code);
    char why[160];
    if (!crash.empty()) {
        lib.verdict = "crashed";
        lib.exception = strtoul(crash.c_str(), NULL, 16);
        snprintf(why, sizeof why, "the library crashed the probe %s: exception %08lX", during, lib.exception);
    } else if (code == STILL_ACTIVE) {
        lib.verdict = "no-answer";
        lib.error = WAIT_TIMEOUT;
        snprintf(why, sizeof why, "the library did not answer %s in %lu ms", during, waitedMs);
    } else {
        lib.verdict = "crashed";
        // An exception ends a process with its code (0xC... ); anything
        // else is an exit the DLL's own code chose.
        if (code >= 0xC0000000u)
            lib.exception = code;
        snprintf(why, sizeof why, "the library ended the probe %s (exit code %lu, 0x%08lX)", during, code, code);
    }
    lib.why = why;
    lib.loads = false;
    keepNoise(lib);
    stopProbe();
}

// One answer line within `ms`, or false with the verdict set.
bool answer(LibraryReport &lib, const char *during, DWORD ms, std::string *line)
{
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        const size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            *line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line->compare(0, 8, "crashed ") != 0)
                return true;
            failed(lib, during, 0, line->substr(8));
            return false;
        }
        keepNoise(lib);
        DWORD avail = 0, n = 0;
        char buf[256];
        const bool open = PeekNamedPipe(answers, NULL, 0, NULL, &avail, NULL) != FALSE;
        if (open && avail > 0 && pending.size() < 256 &&
            ReadFile(answers, buf, avail < sizeof buf ? avail : (DWORD)sizeof buf, &n, NULL)) {
            pending.append(buf, n);
            continue;
        }
        const DWORD waited = (DWORD)(GetTickCount64() - start);
        if (!open || pending.size() >= 256 || waited >= ms) {
            if (pending.size() >= 256) {
                lib.verdict = "nonsense";
                lib.why = std::string("the probe answered ") + during + " with a line of no meaning";
                lib.loads = false;
                stopProbe();
            } else {
                // Ended: wait a moment for the exit code to be set.
                WaitForSingleObject(probeProcess, open ? 0 : 1000);
                failed(lib, during, waited, "");
            }
            return false;
        }
        WaitForSingleObject(probeProcess, 1);
    }
}

// A token of this process's own with its privileges taken away and a low
// integrity level, where the system makes one; NULL where it does not.
HANDLE lesserToken()
{
    HANDLE own = NULL, lesser = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT,
                          &own))
        return NULL;
    if (!CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE | LUA_TOKEN, 0, NULL, 0, NULL, 0, NULL, &lesser))
        lesser = NULL;
    CloseHandle(own);
    SID_IDENTIFIER_AUTHORITY label = SECURITY_MANDATORY_LABEL_AUTHORITY;
    PSID low = NULL;
    if (lesser != NULL && AllocateAndInitializeSid(&label, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0, 0, &low)) {
        TOKEN_MANDATORY_LABEL tml = {{low, SE_GROUP_INTEGRITY}};
        if (!SetTokenInformation(lesser, TokenIntegrityLevel, &tml, sizeof tml + GetLengthSid(low))) {
            CloseHandle(lesser);
            lesser = NULL;
        }
        FreeSid(low);
    }
    return lesser;
}

HANDLE pipeEnd(HANDLE *other, bool readHere, HANDLE *theirs)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE r = NULL, w = NULL;
    if (!CreatePipe(&r, &w, &inherit, 1 << 16))
        return NULL;
    // Only the probe's end is inherited.
    *theirs = readHere ? w : r;
    *other = readHere ? r : w;
    SetHandleInformation(*other, HANDLE_FLAG_INHERIT, 0);
    return *other;
}

// The job ends the probe with the tool, whatever the probe does: closing its
// last handle kills every process in it, and it may start none. An exception
// it does not handle ends it rather than starting a debugger. Where the
// system refuses those limits, killing on close is the one kept.
HANDLE probeJobObject()
{
    HANDLE job = CreateJobObjectW(NULL, NULL);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION | JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
    limits.BasicLimitInformation.ActiveProcessLimit = 1;
    if (job != NULL && !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return job;
}

// The probe started suspended, with the lesser token where the system gives
// one (*restricted says whether it took), else with the tool's own.
BOOL startProbe(const wchar_t *self, const std::wstring &cmd, STARTUPINFOW &si, PROCESS_INFORMATION *pi,
                bool *restricted)
{
    HANDLE lesser = lesserToken();
    const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW;
    BOOL started = FALSE;
    // Wine now and then fails a start with ERROR_INTERNAL_ERROR; Windows
    // never gives it for a start, so another try costs nothing there.
    for (int tries = 0; !started && tries < 5; ++tries) {
        std::vector<wchar_t> line(cmd.begin(), cmd.end());
        line.push_back(0);
        started = lesser != NULL
                      ? CreateProcessAsUserW(lesser, self, line.data(), NULL, NULL, TRUE, flags, NULL, NULL, &si, pi)
                      : FALSE;
        *restricted = started != FALSE;
        if (!started) {
            line.assign(cmd.begin(), cmd.end());
            line.push_back(0);
            started = CreateProcessW(self, line.data(), NULL, NULL, TRUE, flags, NULL, NULL, &si, pi);
        }
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR)
            break;
        if (!started)
            Sleep(100);
    }
    const DWORD error = GetLastError();
    if (lesser != NULL)
        CloseHandle(lesser);
    SetLastError(error);
    return started;
}

void probeFailed(LibraryReport &lib, const char *what, DWORD error)
{
    lib.verdict = "probe-failed";
    lib.error = error;
    lib.why = std::string("the probe process could not be ") + what + ": " + describeError(error);
    stopProbe();
}

// The probe's one line about the load: "loaded", or "error N".
void loadAnswered(LibraryReport &lib, const std::string &line)
{
    if (line == "loaded") {
        lib.loads = true;
        lib.verdict = "loads";
        return;
    }
    char *end = NULL;
    const unsigned long error = line.compare(0, 6, "error ") == 0 ? strtoul(line.c_str() + 6, &end, 10) : 0;
    if (error == 0 || end == NULL || *end != '\0') {
        lib.verdict = "nonsense";
        lib.why = "the probe answered the load with a line of no meaning";
    } else {
        lib.verdict = "load-error";
        lib.error = error;
    }
    keepNoise(lib);
    stopProbe();
}

} // namespace

// Starts the probe on the DLL at `path` and waits for it to load it.
void probeLoad(const std::wstring &path, LibraryReport &lib)
{
    HANDLE reqRead = NULL, ansWrite = NULL, noiseWrite = NULL;
    if (!pipeEnd(&requests, false, &reqRead) || !pipeEnd(&answers, true, &ansWrite) ||
        !pipeEnd(&noise, true, &noiseWrite))
        return probeFailed(lib, "started", GetLastError());
    wchar_t self[MAX_PATH] = L"";
    GetModuleFileNameW(NULL, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --probe-child " + std::to_wstring((ULONG_PTR)reqRead) + L" " +
                       std::to_wstring((ULONG_PTR)ansWrite) + L" \"" + path + L"\"";
    STARTUPINFOW si = {sizeof si};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = reqRead; // read by no one: the requests come through the handle named
    si.hStdOutput = si.hStdError = noiseWrite;
    PROCESS_INFORMATION pi = {};
    probeJob = probeJobObject();
    const BOOL started = startProbe(self, cmd, si, &pi, &lib.restricted);
    const DWORD error = started ? 0 : GetLastError();
    CloseHandle(reqRead);
    CloseHandle(ansWrite);
    CloseHandle(noiseWrite);
    if (!started)
        return probeFailed(lib, "started", error);
    if (probeJob == NULL || !AssignProcessToJobObject(probeJob, pi.hProcess)) {
        // Without a job nothing would end it with the tool: it is not let run.
        const DWORD jobError = GetLastError();
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return probeFailed(lib, "put in a job", jobError);
    }
    probeProcess = pi.hProcess;
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    lib.probed = true;
    std::string line;
    if (answer(lib, "while loading", kLoadMs, &line))
        loadAnswered(lib, line);
}

bool probeLookup(HWND ask, HWND *result, LibraryReport &lib)
{
    char request[32];
    snprintf(request, sizeof request, "%llx", (unsigned long long)(ULONG_PTR)ask);
    writeLine(requests, request);
    std::string line;
    if (!answer(lib, "in tolkvaGetSpyWindow", kLookupMs, &line))
        return false;
    char *end = NULL;
    const unsigned long long h = line.compare(0, 7, "result ") == 0 ? strtoull(line.c_str() + 7, &end, 16) : 0;
    if (end == NULL || end == line.c_str() + 7 || *end != '\0' || h != (ULONG_PTR)h) {
        lib.verdict = "nonsense";
        lib.why = "the probe answered a lookup with a line of no meaning";
        lib.loads = false;
        stopProbe();
        return false;
    }
    *result = (HWND)(ULONG_PTR)h;
    return true;
}

// The probe itself: loads the DLL as a host that loads it safely does, then
// answers each request line (a window handle in hex) with what the DLL's
// lookup returns, until the tool closes the requests.
int probeServe(const wchar_t *in, const wchar_t *out, const wchar_t *path)
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    HANDLE requestIn = (HANDLE)(ULONG_PTR)wcstoull(in, NULL, 10);
    answerOut = (HANDLE)(ULONG_PTR)wcstoull(out, NULL, 10);
    SetUnhandledExceptionFilter(lastResort);
    HMODULE dll = LoadLibraryExW(path, NULL, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == NULL) {
        writeLine(answerOut, "error " + std::to_string(GetLastError()));
        return 1;
    }
    auto lookup = (HWND(__cdecl *)(HWND))(void *)GetProcAddress(dll, "tolkvaGetSpyWindow");
    writeLine(answerOut, lookup != NULL ? "loaded" : "error " + std::to_string(ERROR_PROC_NOT_FOUND));
    std::string line;
    char c = 0;
    DWORD n = 0;
    while (lookup != NULL && ReadFile(requestIn, &c, 1, &n, NULL) && n == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        char reply[40];
        snprintf(reply, sizeof reply, "result %llx",
                 (unsigned long long)(ULONG_PTR)lookup((HWND)(ULONG_PTR)strtoull(line.c_str(), NULL, 16)));
        writeLine(answerOut, reply);
        line.clear();
    }
    return 0;
}

} // namespace inspect
