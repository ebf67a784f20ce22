// spybridge-inspect: what a support engineer needs on a machine where the
// add-in cannot reach its agent: where the tool looked, whether spybridge.dll
// loads, whether the shared block is there and usable and who holds it,
// which spy windows are up (and which are impostors), why one lookup finds
// what it finds, and, with --wait, when an agent's spy window comes up.
//
// The facts are gathered once into a report (report.h); the exit status is
// derived from it, and it is printed as text or, with --json, as JSON.
#include "options.h"

#include <shellapi.h>

using namespace inspect;

int main()
{
    // Before any DLL is loaded by name: from System32 only, never from the
    // working folder or PATH, where any process of the session may have put
    // one (the tool's static imports are all known DLLs, which the loader
    // takes from System32 whatever the search order). Wine honours it too.
    restrictDllSearch(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories"));
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // The probe the tool starts to load the DLL apart (probe.cpp).
    if (argv && argc == 3 && std::wstring(argv[1]) == L"--probe-child")
        return probeServe(argv[2]);
    Options o;
    int done = argv ? parseOptions(argc, argv, &o) : kBadArgs;
    LocalFree(argv);
    if (done >= 0)
        return done;

    // From here the tool may have a probe: a Ctrl-C ends both, with no report.
    endOnConsoleEvents();
    Report r;
    r.where = where();
    // The block before the probe starts: nothing the DLL does in it can
    // make or take the name first.
    r.block = block(o, r.where);
    r.library = library(o);
    if (o.wait) {
        waitForSpyWindow(o, r);
    } else {
        r.spyWindows = spyWindows();
        r.lookup = explain(o, r.spyWindows, r.library);
    }
    if (r.lookup.whoRead)
        r.lookup.unreachable = unreachable(r.lookup.who, r.block.state);
    // The probe can fail the library after the load: in a lookup, or by
    // not ending as told.
    probeEnd(r.library);
    if (r.library.probed && !r.library.loads)
        advise(r.library);
    // Input the DLL's code wrote into this console while it ran (no rule of
    // the system keeps it out) would be read by the shell once the tool ends.
    if (r.library.unlowered || r.library.restricted)
        discardConsoleInput();
    const int status = statusOf(r);
    if (o.json)
        printJson(r, status);
    else
        printText(r);
    return status;
}
