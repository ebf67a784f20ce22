// The command line, read wide so that a path in any script reaches the tool
// as it was typed.
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cwchar>

namespace diag {

namespace {

// A day: longer is a mistake, not a wait.
const unsigned long long kMaxWaitMs = 24ull * 60 * 60 * 1000;

void usage(FILE *to)
{
    fprintf(to,
            "usage: spybridge-inspect [--pid PID | --window HWND] [--wait MS] [--dll PATH] [--dump N] [--json]\n"
            "\n"
            "Reports where it looks (session, window station, desktop), which spybridge.dll\n"
            "loads and whether it does, the shared block \"%s\" (opened read-only,\n"
            "never created) and the processes holding it, and the top-level windows titled\n"
            "\"%s...\", marking an IMPOSTOR where the owner is not the process the title\n"
            "names.\n"
            "\n"
            "  --pid PID      explain the lookup of process PID's spy window\n"
            "  --window HWND  explain the lookup from window HWND (hex 0x... or decimal)\n"
            "  --wait MS      with --pid or --window: wait up to MS milliseconds for the\n"
            "                 spy window (ends at once if the process exits)\n"
            "  --dll PATH     inspect this spybridge.dll instead of the one the search order finds\n"
            "  --dump N       also print the block's first N bytes in hex\n"
            "  --json         the same report as one JSON object\n"
            "  --help         this text\n"
            "\n"
            "exit codes (the first that applies):\n"
            "  0 healthy   2 bad arguments   3 block refused to this process or not mappable\n"
            "  4 name held by another kind of object   5 spybridge.dll does not load\n"
            "  6 impostor spy window present   7 the lookup asked about finds no spy window\n",
            kSectionName, kPrefix);
}

bool parseNumber(const wchar_t *text, unsigned long long max, unsigned long long *value)
{
    if (text == NULL || text[0] < L'0' || text[0] > L'9')
        return false;
    wchar_t *end = NULL;
    errno = 0;
    unsigned long long v = wcstoull(text, &end, 0); // 0x... or decimal
    if (errno != 0 || *end != L'\0' || v > max)
        return false;
    *value = v;
    return true;
}

int bad(const std::string &what)
{
    fprintf(stderr, "spybridge-inspect: %s\n\n", what.c_str());
    usage(stderr);
    return kBadArgs;
}

} // namespace

int parseOptions(int argc, wchar_t **argv, Options *o)
{
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        const std::string name = utf8(argv[i]);
        const wchar_t *value = i + 1 < argc ? argv[i + 1] : NULL;
        unsigned long long n = 0;
        if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
            usage(stdout);
            return kOk;
        }
        if (arg == L"--json") {
            o->json = true;
            continue;
        }
        if (arg != L"--dump" && arg != L"--pid" && arg != L"--window" && arg != L"--dll" && arg != L"--wait")
            return bad("unknown argument '" + name + "'");
        if (value == NULL)
            return bad(name + " needs a value");
        ++i;
        const std::string shown = "bad value for " + name + ": '" + utf8(value) + "'";
        if (arg == L"--dll") {
            o->dll = value;
        } else if (arg == L"--dump") {
            if (!parseNumber(value, 0xFFFFFFFFull, &n))
                return bad(shown + " (a number of bytes)");
            o->dump = (unsigned long)n;
        } else if (arg == L"--pid") {
            if (!parseNumber(value, 0xFFFFFFFFull, &n))
                return bad(shown + " (a process id)");
            o->pid = (DWORD)n;
            o->havePid = true;
        } else if (arg == L"--wait") {
            if (!parseNumber(value, kMaxWaitMs, &n))
                return bad(shown + " (milliseconds, at most a day: " + std::to_string(kMaxWaitMs) + ")");
            o->waitMs = (DWORD)n;
            o->wait = true;
        } else {
            if (!parseNumber(value, ~0ull, &n))
                return bad(shown + " (a window handle, 0x... or decimal)");
            o->window = (HWND)(ULONG_PTR)n;
            o->haveWindow = true;
        }
    }
    if (o->havePid && o->haveWindow)
        return bad("--pid and --window ask about one lookup: give one of them");
    if (o->wait && !o->havePid && !o->haveWindow)
        return bad("--wait waits for one lookup: give --pid or --window with it");
    return -1;
}

} // namespace diag
