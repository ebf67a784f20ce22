// The probe: the only process in which the tool loads a spybridge.dll and
// calls its lookup. It is the tool itself, started with --probe-child, in a
// job that ends with the tool, suspended, and let run only where the system
// gave it fewer rights than the tool (or --run-unlowered asks): a process of
// the tool's own rights could do to the tool whatever it liked, and no check
// here could stop it. Whatever the DLL does there (crash, hang, exit, print,
// lie) reaches the tool only as a finding: the tool's own verdict and exit
// code are made here, from what the probe answered in time.
//
// Everything the probe says is the DLL's claim, since the DLL runs in it. So
// the probe inherits its three pipes and nothing else (never the tool's own
// standard handles), every read from it is bounded in bytes and in time, a
// request is written only into an empty pipe, an answer counts only once its
// request was read, the load is believed only after a lookup whose right
// answer the tool knows, and the probe must end as told before the report.
#include "report.h"

#include <cstdio>
#include <cstdlib>

namespace inspect {

namespace {

// A process start under Wine takes well under a second; ten allow for a
// loaded machine. A lookup is a few window calls.
const DWORD kLoadMs = 10000, kLookupMs = 5000, kEndMs = 5000;
const size_t kNoiseKept = 512, kLineMax = 256;
// What one pass of a drain reads at most: a probe that prints for ever is
// read and discarded this much at a time, and the deadline checked between.
const DWORD kDrainPass = 1 << 16;

DWORD probeId = 0;
HANDLE probeProcess = NULL, probeJob = NULL, requests = NULL, answers = NULL, noise = NULL;
// The tool's own copy of the probe's end of the requests: what is still
// there is what the probe has not read.
HANDLE unread = NULL;
std::string pending; // answer bytes read but not yet taken as a line
bool outOfTime = false; // a lookup outlived the time its caller had left

// The answer handle in the probe, for the exception filter.
HANDLE answerOut = NULL;

void writeLine(HANDLE to, const std::string &line)
{
    DWORD n = 0;
    WriteFile(to, (line + "\n").data(), (DWORD)line.size() + 1, &n, NULL);
}

DWORD waiting(HANDLE pipe)
{
    DWORD avail = 0;
    return pipe != NULL && PeekNamedPipe(pipe, NULL, 0, NULL, &avail, NULL) ? avail : 0;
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

// One pass: what the probe printed, kept up to kNoiseKept bytes, the rest
// read and dropped so that its writes never block it. Reads only what is
// there, so it never waits.
void drainNoise(LibraryReport &lib)
{
    char buf[4096];
    for (DWORD total = 0, avail = 0, n = 0; total < kDrainPass && (avail = waiting(noise)) > 0; total += n) {
        if (!ReadFile(noise, buf, avail < sizeof buf ? avail : (DWORD)sizeof buf, &n, NULL) || n == 0)
            return;
        if (lib.said.size() < kNoiseKept)
            lib.said.append(buf, n < kNoiseKept - lib.said.size() ? n : kNoiseKept - lib.said.size());
    }
}

void stopProbe()
{
    // Closing the job ends the probe and anything it started.
    for (HANDLE *h : {&requests, &unread, &answers, &noise, &probeProcess, &probeJob})
        if (*h != NULL) {
            if (h == &probeJob)
                TerminateJobObject(*h, 1);
            CloseHandle(*h);
            *h = NULL;
        }
    pending.clear();
    probeId = 0;
}

void nonsense(LibraryReport &lib, const std::string &why)
{
    lib.verdict = "nonsense";
    lib.why = why;
    lib.loads = false;
    drainNoise(lib);
    stopProbe();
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
    drainNoise(lib);
    stopProbe();
}

// One answer line within `ms`, or false with the verdict set. Every pass
// checks the deadline, and no pass waits on the probe.
bool answer(LibraryReport &lib, const char *during, DWORD ms, std::string *line, bool callersTime = false)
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
        if (pending.size() >= kLineMax) {
            nonsense(lib, std::string("the probe answered ") + during + " with a line of no meaning");
            return false;
        }
        drainNoise(lib);
        DWORD avail = 0, n = 0;
        char buf[kLineMax];
        const bool open = PeekNamedPipe(answers, NULL, 0, NULL, &avail, NULL) != FALSE;
        const DWORD room = (DWORD)(kLineMax - pending.size());
        if (open && avail > 0 && ReadFile(answers, buf, avail < room ? avail : room, &n, NULL))
            pending.append(buf, n);
        const DWORD waited = (DWORD)(GetTickCount64() - start);
        if (!open || waited >= ms) {
            // Ended: a moment for the exit code to be set, within the time.
            const DWORD left = waited < ms ? ms - waited : 0;
            WaitForSingleObject(probeProcess, open ? 0 : left < 1000 ? left : 1000);
            // A probe still at work when the caller's own time ran out is
            // not at fault: it is ended, its verdict kept.
            if (callersTime && open) {
                stopProbe();
                outOfTime = true;
                return false;
            }
            failed(lib, during, waited, "");
            return false;
        }
        if (avail == 0)
            WaitForSingleObject(probeProcess, 1);
    }
}

// A request and its answer. The request goes only into an empty pipe, so
// the write never waits on a probe that does not read; an answer waiting
// before it was asked for, or given before its request was read, is the
// DLL's, not the probe's.
bool ask(LibraryReport &lib, const std::string &request, const char *during, DWORD ms, std::string *line,
         bool callersTime = false)
{
    // A line waiting now is the DLL's: the last words of a crash, or unasked.
    if (!pending.empty() || waiting(answers) > 0 || waiting(unread) > 0) {
        if (waiting(unread) > 0 || answer(lib, during, kLookupMs, line))
            nonsense(lib, std::string("the probe answered unasked, before a request ") + during);
        return false;
    }
    writeLine(requests, request);
    if (!answer(lib, during, ms, line, callersTime))
        return false;
    if (waiting(unread) > 0) {
        nonsense(lib, std::string("the probe answered a request ") + during + " it had not read");
        return false;
    }
    return true;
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

// A pipe whose end `theirs` is for the probe (inheritable, and inherited
// only through the handle list), the other end the tool's own.
bool pipeEnds(HANDLE *ours, bool readHere, HANDLE *theirs)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE r = NULL, w = NULL;
    if (!CreatePipe(&r, &w, &inherit, 1 << 16))
        return false;
    *theirs = readHere ? w : r;
    *ours = readHere ? r : w;
    SetHandleInformation(*ours, HANDLE_FLAG_INHERIT, 0);
    return true;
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

// The probe started suspended, inheriting the listed handles alone, with no
// console of its own nor the tool's (DETACHED_PROCESS), and with the lesser
// token where the system gives one, else with the tool's own.
BOOL startProbe(const wchar_t *self, const std::wstring &cmd, HANDLE *inherited, size_t count, STARTUPINFOW &si,
                DWORD breakaway, PROCESS_INFORMATION *pi)
{
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(NULL, 1, 0, &size);
    std::vector<char> list(size);
    STARTUPINFOEXW six = {};
    six.StartupInfo = si;
    six.StartupInfo.cb = sizeof six;
    six.lpAttributeList = (LPPROC_THREAD_ATTRIBUTE_LIST)list.data();
    if (!InitializeProcThreadAttributeList(six.lpAttributeList, 1, 0, &size))
        return FALSE;
    if (!UpdateProcThreadAttribute(six.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   count * sizeof(HANDLE), NULL, NULL)) {
        DeleteProcThreadAttributeList(six.lpAttributeList);
        return FALSE;
    }
    HANDLE lesser = lesserToken();
    const DWORD flags = CREATE_SUSPENDED | DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT | breakaway;
    BOOL started = FALSE;
    // Wine now and then fails a start with ERROR_INTERNAL_ERROR; Windows
    // never gives it for a start, so another try costs nothing there.
    for (int tries = 0; !started && tries < 5; ++tries) {
        std::vector<wchar_t> line(cmd.begin(), cmd.end());
        line.push_back(0);
        started = lesser != NULL ? CreateProcessAsUserW(lesser, self, line.data(), NULL, NULL, TRUE, flags, NULL, NULL,
                                                        &six.StartupInfo, pi)
                                 : FALSE;
        if (!started) {
            line.assign(cmd.begin(), cmd.end());
            line.push_back(0);
            started = CreateProcessW(self, line.data(), NULL, NULL, TRUE, flags, NULL, NULL, &six.StartupInfo, pi);
        }
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR)
            break;
        if (!started)
            Sleep(100);
    }
    const DWORD error = GetLastError();
    if (lesser != NULL)
        CloseHandle(lesser);
    DeleteProcThreadAttributeList(six.lpAttributeList);
    SetLastError(error);
    return started;
}

// Lowered rights are claimed only as the system reports them on the probe's
// own token, before it runs. Wine accepts the low label and keeps the
// tool's level; a system can refuse the lesser token altogether.
bool lowered(HANDLE process) { return lowerThan(identityOf(process), identityOf(GetCurrentProcess())); }

BOOL WINAPI interrupted(DWORD)
{
    // The probe's job kills it when the tool's last handle to it closes,
    // which ending the tool does; a report cut short is no report.
    TerminateProcess(GetCurrentProcess(), kInterrupted);
    return TRUE;
}

// Windows 7 puts no process in two jobs, and a tool started from Explorer
// (by the Program Compatibility Assistant, for a program it does not know),
// the Task Scheduler, RunAs or a remote desktop's start program runs in one
// already. Its probe may still start outside that job where the job lets it
// (JOB_OBJECT_LIMIT_BREAKAWAY_OK); `lib.jobOuter` says why it cannot.
bool mayBreakAway(LibraryReport &lib)
{
    BOOL inJob = FALSE;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION outer = {};
    if (!IsProcessInJob(GetCurrentProcess(), NULL, &inJob) || !inJob)
        return false;
    const BOOL read = QueryInformationJobObject(NULL, JobObjectExtendedLimitInformation, &outer, sizeof outer, NULL);
    return jobWayOut(true, read ? outer.BasicLimitInformation.LimitFlags : 0, &lib.jobOuter);
}

void probeFailed(LibraryReport &lib, const char *what, DWORD error)
{
    lib.verdict = "probe-failed";
    lib.error = error;
    lib.why = std::string("the probe process could not be ") + what + ": " + describeError(error);
    stopProbe();
}

bool sameFile(const std::string &line, const FileId &judged)
{
    unsigned long volume = 0, high = 0, low = 0;
    char end = 0;
    return sscanf(line.c_str(), "loaded %lx %lx %lx%c", &volume, &high, &low, &end) == 3 && volume == judged.volume &&
           high == judged.high && low == judged.low;
}

// The lookup whose answer the tool knows: from one window of its own, the
// hidden spy window it made for its own process. Only a library that
// really loaded and looks up as its contract says gives it.
void roundTrip(LibraryReport &lib)
{
    const std::wstring title = wide(kPrefix + std::to_string(GetCurrentProcessId()));
    HWND spy = CreateWindowExW(0, L"STATIC", title.c_str(), WS_POPUP, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
    HWND from = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
    HWND got = NULL;
    if (spy == NULL || from == NULL) {
        probeFailed(lib, "checked (no window of the tool's own)", GetLastError());
    } else if (probeLookup(from, &got, lib, kLookupMs) && got != spy) {
        nonsense(lib, "tolkvaGetSpyWindow returned " + hexHandle(got) + " when asked from a window of this tool's, "
                      "whose spy window is " + hexHandle(spy) + " (" + utf8(title.c_str()) + ")");
    }
    for (HWND w : {spy, from})
        if (w != NULL)
            DestroyWindow(w);
}

// The probe's one line about the load: "loaded" and the file it loaded,
// "error N", or "exports-differ".
void loadAnswered(LibraryReport &lib, const std::string &line, const FileId &judged)
{
    if (line.compare(0, 7, "loaded ") == 0) {
        if (!sameFile(line, judged))
            return nonsense(lib, "the probe loaded another file than the one judged here (was it replaced?)");
        lib.loads = true;
        lib.verdict = "loads";
        return roundTrip(lib);
    }
    if (line == "exports-differ")
        return nonsense(lib, "tolkvaGetSharedMem and tolkvaGetSpyWindow do not resolve by name to what ordinals 1 "
                             "and 2 resolve to");
    char *end = NULL;
    const unsigned long error = line.compare(0, 6, "error ") == 0 ? strtoul(line.c_str() + 6, &end, 10) : 0;
    if (error == 0 || end == NULL || *end != '\0')
        return nonsense(lib, "the probe answered the load with a line of no meaning");
    lib.verdict = "load-error";
    lib.error = error;
    drainNoise(lib);
    stopProbe();
}

// A line from the requests, one byte at a time so that nothing past it is
// taken; false at the end of the pipe.
bool readLine(HANDLE from, std::string *line)
{
    line->clear();
    char c = 0;
    DWORD n = 0;
    while (ReadFile(from, &c, 1, &n, NULL) && n == 1) {
        if (c == '\n')
            return true;
        if (line->size() < kLineMax)
            *line += c;
    }
    return false;
}

// What the probe answers once the DLL is loaded: the file it was loaded
// from as the system knows it, or why it is not what it seemed.
std::string loadedLine(HMODULE dll)
{
    FARPROC byName[2] = {GetProcAddress(dll, "tolkvaGetSharedMem"), GetProcAddress(dll, "tolkvaGetSpyWindow")};
    FARPROC byOrdinal[2] = {GetProcAddress(dll, MAKEINTRESOURCEA(1)), GetProcAddress(dll, MAKEINTRESOURCEA(2))};
    for (int i = 0; i < 2; ++i) {
        if (byName[i] == NULL || byOrdinal[i] == NULL)
            return "error " + std::to_string(ERROR_PROC_NOT_FOUND);
        if (byName[i] != byOrdinal[i])
            return "exports-differ";
    }
    wchar_t path[MAX_PATH] = L"";
    BY_HANDLE_FILE_INFORMATION info = {};
    const DWORD n = GetModuleFileNameW(dll, path, MAX_PATH);
    HANDLE f = n > 0 && n < MAX_PATH ? CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                   FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL)
                                     : INVALID_HANDLE_VALUE;
    const BOOL known = f != INVALID_HANDLE_VALUE && GetFileInformationByHandle(f, &info);
    const DWORD error = known ? 0 : GetLastError();
    if (f != INVALID_HANDLE_VALUE)
        CloseHandle(f);
    if (!known)
        return "error " + std::to_string(error ? error : ERROR_FILE_NOT_FOUND);
    char line[64];
    snprintf(line, sizeof line, "loaded %lx %lx %lx", info.dwVolumeSerialNumber, info.nFileIndexHigh,
             info.nFileIndexLow);
    return line;
}

} // namespace

FileId fileIdOf(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION info = {};
    FileId id;
    if (GetFileInformationByHandle(file, &info))
        id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return id;
}

// Starts the probe on the DLL at `path`, which must be the file `judged`,
// and waits for it to load it.
void probeLoad(const std::wstring &path, const FileId &judged, bool unlowered, LibraryReport &lib)
{
    HANDLE reqRead = NULL, ansWrite = NULL, noiseWrite = NULL;
    if (!pipeEnds(&requests, false, &reqRead) || !pipeEnds(&answers, true, &ansWrite) ||
        !pipeEnds(&noise, true, &noiseWrite) ||
        !DuplicateHandle(GetCurrentProcess(), reqRead, GetCurrentProcess(), &unread, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return probeFailed(lib, "started", GetLastError());
    wchar_t self[MAX_PATH] = L"";
    GetModuleFileNameW(NULL, self, MAX_PATH);
    // No handle on the command line: the answers' is the first request.
    const std::wstring cmd = L"\"" + std::wstring(self) + L"\" --probe-child \"" + path + L"\"";
    STARTUPINFOW si = {sizeof si};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = reqRead;
    si.hStdOutput = si.hStdError = noiseWrite;
    HANDLE inherited[] = {reqRead, ansWrite, noiseWrite};
    PROCESS_INFORMATION pi = {};
    probeJob = probeJobObject();
    BOOL started = startProbe(self, cmd, inherited, 3, si, 0, &pi);
    DWORD error = started ? 0 : GetLastError();
    const char *failedTo = "started";
    // Without a job nothing would end the probe with the tool: a probe not
    // put in one is not let run.
    for (DWORD breakaway = 0; started && !(probeJob != NULL && AssignProcessToJobObject(probeJob, pi.hProcess));) {
        error = GetLastError();
        failedTo = "put in a job of its own";
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        started = FALSE;
        if (breakaway != 0 || !mayBreakAway(lib))
            break;
        breakaway = CREATE_BREAKAWAY_FROM_JOB;
        started = startProbe(self, cmd, inherited, 3, si, breakaway, &pi);
        if (!started)
            error = GetLastError();
    }
    char first[40];
    snprintf(first, sizeof first, "%llx", (unsigned long long)(ULONG_PTR)ansWrite);
    CloseHandle(reqRead);
    CloseHandle(ansWrite);
    CloseHandle(noiseWrite);
    if (!started) {
        const std::string outer = lib.jobOuter;
        probeFailed(lib, failedTo, error);
        if (!outer.empty())
            lib.why += " (" + outer + ")";
        return;
    }
    // A job the probe broke away from kept it from nothing.
    lib.jobOuter.clear();
    probeProcess = pi.hProcess;
    probeId = pi.dwProcessId;
    lib.restricted = lowered(pi.hProcess);
    if (!lib.restricted && !unlowered) {
        // Not one instruction of the probe has run: the DLL's code never does.
        CloseHandle(pi.hThread);
        stopProbe();
        lib.verdict = "not-run";
        lib.why = underWine() ? "judged from its headers only: Wine lowers no process's rights, so its code would "
                                "run with this tool's own (--run-unlowered runs it so)"
                              : "judged from its headers only: the system did not lower the probe's rights below "
                                "this tool's (--run-unlowered runs it with them)";
        return;
    }
    lib.unlowered = !lib.restricted;
    writeLine(requests, first);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    lib.probed = true;
    std::string line;
    if (!answer(lib, "while loading", kLoadMs, &line))
        return;
    if (waiting(unread) > 0)
        return nonsense(lib, "the probe answered the load before it read what it was given");
    loadAnswered(lib, line, judged);
}

DWORD probeProcessId() { return probeId; }

void endOnConsoleEvents() { SetConsoleCtrlHandler(interrupted, TRUE); }

bool probeOutOfTime() { return outOfTime; }

void discardConsoleInput()
{
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, 0, NULL);
    if (in == INVALID_HANDLE_VALUE)
        return;
    FlushConsoleInputBuffer(in);
    CloseHandle(in);
}

bool probeLookup(HWND from, HWND *result, LibraryReport &lib, DWORD ms)
{
    char request[32];
    snprintf(request, sizeof request, "%llx", (unsigned long long)(ULONG_PTR)from);
    std::string line;
    if (!ask(lib, request, "in tolkvaGetSpyWindow", ms < kLookupMs ? ms : kLookupMs, &line, ms < kLookupMs))
        return false;
    char *end = NULL;
    const unsigned long long h = line.compare(0, 7, "result ") == 0 ? strtoull(line.c_str() + 7, &end, 16) : 0;
    if (end == NULL || end == line.c_str() + 7 || *end != '\0' || h != (ULONG_PTR)h) {
        nonsense(lib, "the probe answered a lookup with a line of no meaning");
        return false;
    }
    *result = (HWND)(ULONG_PTR)h;
    return true;
}

void probeEnd(LibraryReport &lib)
{
    if (!lib.loads || requests == NULL)
        return stopProbe();
    std::string line;
    // A line waiting now is the DLL's: the last words of a crash, or unasked.
    if ((!pending.empty() || waiting(answers) > 0) && answer(lib, "after its last lookup", kLookupMs, &line))
        return nonsense(lib, "the probe answered unasked, after its last request");
    if (!lib.loads)
        return;
    // The end of the requests tells the probe to say "bye" and end itself
    // with 0; any other ending, later or sooner, is the DLL's.
    // The end has kEndMs in all: for "bye", then for the exit.
    CloseHandle(requests);
    requests = NULL;
    const ULONGLONG start = GetTickCount64();
    if (!answer(lib, "at its end", kEndMs, &line))
        return;
    DWORD code = STILL_ACTIVE;
    if (line != "bye")
        return nonsense(lib, "the probe answered its end with a line of no meaning");
    const ULONGLONG took = GetTickCount64() - start;
    if (WaitForSingleObject(probeProcess, took < kEndMs ? (DWORD)(kEndMs - took) : 0) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(probeProcess, &code) || code != 0)
        return failed(lib, "at its end", (DWORD)(GetTickCount64() - start), "");
    stopProbe();
}

// The probe itself: takes the answers' handle from the first request line,
// loads the DLL as a host that loads it safely does, then answers each
// request line (a window handle in hex) with what the DLL's lookup returns,
// until the tool closes the requests.
int probeServe(const wchar_t *path)
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    HANDLE requestIn = GetStdHandle(STD_INPUT_HANDLE);
    std::string line;
    if (!readLine(requestIn, &line))
        return 1;
    answerOut = (HANDLE)(ULONG_PTR)strtoull(line.c_str(), NULL, 16);
    SetUnhandledExceptionFilter(lastResort);
    HMODULE dll = loadByPath(path);
    if (dll == NULL) {
        writeLine(answerOut, "error " + std::to_string(GetLastError()));
        return 1;
    }
    const std::string loaded = loadedLine(dll);
    writeLine(answerOut, loaded);
    auto lookup = (HWND(__cdecl *)(HWND))(void *)GetProcAddress(dll, "tolkvaGetSpyWindow");
    while (loaded.compare(0, 7, "loaded ") == 0 && readLine(requestIn, &line)) {
        char reply[40];
        snprintf(reply, sizeof reply, "result %llx",
                 (unsigned long long)(ULONG_PTR)lookup((HWND)(ULONG_PTR)strtoull(line.c_str(), NULL, 16)));
        writeLine(answerOut, reply);
    }
    writeLine(answerOut, "bye");
    // Ends here, with 0, so that no code of the DLL's runs at the exit.
    TerminateProcess(GetCurrentProcess(), 0);
    return 0;
}

} // namespace inspect
