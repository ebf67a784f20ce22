// The command line, read wide so that a path in any script reaches the tool
// as it was typed.
#include "options.h"

#include <cstdio>

#include "spybridge.h"

namespace inspect {

namespace {

// A day: longer is a mistake, not a wait.
const unsigned long long kMaxWaitMs = 24ull * 60 * 60 * 1000;

const char kUsage[] =
    "usage: spybridge-inspect [--pid PID | --window HWND] [--wait MS] [--dll PATH] [--run-unlowered] [--dump N]"
    " [--json]";

void usage(FILE *to)
{
    fprintf(to, "%s\n"
           "       spybridge-inspect --version | --help\n"
           "\n"
           "Reports where it looks (session, window station, desktop, and who runs it),\n"
           "the spybridge.dll beside it (or --dll) and whether it loads, the shared block\n"
           "\"%s\" (opened as its callers open it, mapped read-only, never created),\n"
           "whether it is the block the library promises, and the processes holding it,\n"
           "and the top-level windows\n"
           "titled \"%s...\", marking an IMPOSTOR where the owner is not the process\n"
           "the title names.\n"
           "\n"
           "  --pid PID      explain the lookup of process PID's spy window (decimal)\n"
           "  --window HWND  explain the lookup from window HWND (hex 0x... or decimal)\n"
           "  --wait MS      with --pid or --window: wait up to MS milliseconds for the\n"
           "                 spy window (ends at once if the process exits)\n"
           "  --dll PATH     inspect this spybridge.dll instead of the one beside the tool\n"
           "  --run-unlowered\n"
           "                 load the DLL even where the system does not lower the\n"
           "                 probe's rights (under Wine, never): its code then runs with\n"
           "                 the tool's own rights; give it only for a file you trust\n"
           "  --dump N       also print the block's first N bytes in hex\n"
           "  --json         the same report as one JSON object\n"
           "  --version      the tool's version\n"
           "  --help         this text\n"
           "\n"
           "--json is described by the JSON Schema installed beside the tool,\n"
           "share/spybridge/inspect-report.schema.json.\n"
           "\n"
           "exit codes, the first that applies in this order:\n"
           "  0  healthy (an absent block is healthy)\n"
           "  2  bad arguments: the bad value is named and usage printed (with --json, as\n"
           "     a JSON object)\n"
           "  3  the block exists but is refused to this process, cannot be mapped, or is\n"
           "     not the block the library promises (smaller, file-backed, pages only\n"
           "     reserved, another owner: block.faults)\n"
           "  4  the block's name is held by another kind of object\n"
           "  5  spybridge.dll does not load or does not work: not found, not a\n"
           "     spybridge.dll of the tool's machine (judged from its headers, never\n"
           "     loaded), a DLL of its import graph missing, or it crashed, hung or\n"
           "     answered nonsense in the probe (library.verdict)\n"
           "  6  an impostor spy window is present (without --pid or --window)\n"
           "  7  the lookup asked about (--pid, --window) finds no spy window, or --pid\n"
           "     names no process\n"
           "  8  spybridge.dll was not judged: the tool could not start its probe or keep\n"
           "     it in a job of its own (library.verdict probe-failed), its own failure\n"
           "  9  interrupted: Ctrl-C, Ctrl-Break or the console's closing ended the run\n"
           "     and its probe; no report is written\n"
           "With --pid or --window, 0 or 7 says whether the agent was found, whatever\n"
           "impostors do, and whether or not the DLL was judged.\n",
           kUsage, kSectionName, kPrefix);
}

// Digits as a person writes them: decimal, a leading 0 included, or with
// `hex` also 0x and hex digits. Nothing else, and nothing above `max`.
bool parseNumber(const wchar_t *text, unsigned long long max, unsigned long long *value, bool hex = false)
{
    unsigned base = 10;
    // The prefix is recognised only where the caller allows hex; elsewhere the x of "0x10" is
    // refused as a non-digit.
    if (hex && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        base = 16;
        text += 2;
    }
    // Tested after the prefix is skipped, so both an empty string and a bare "0x" are refused.
    if (*text == L'\0')
        return false;
    unsigned long long v = 0;
    for (; *text; ++text) {
        const wchar_t c = *text;
        // 99 stands for no digit at all: it is above either base, so the single test below refuses
        // it along with anything else out of range.
        unsigned d = c >= L'0' && c <= L'9' ? c - L'0'
                     : base == 16 && c >= L'a' && c <= L'f' ? c - L'a' + 10
                     : base == 16 && c >= L'A' && c <= L'F' ? c - L'A' + 10 : 99;
        // Asks whether v * base + d would pass max without computing it, so nothing overflows.
        // With max 4294967295 and v 429496729, d = 5 gives a limit of 429496729 and is accepted,
        // while d = 6 gives 429496728 and is refused. The subtraction needs max to be at least the
        // largest digit, as it is for the callers here.
        if (d >= base || v > (max - d) / base)
            return false;
        v = v * base + d;
    }
    *value = v;
    return true;
}

// With --json, a script still gets one JSON object to read.
int bad(bool json, const std::string &what, const std::string &value)
{
    if (json) {
        printJsonBadArgs(what, value, kUsage);
    } else {
        fprintf(stderr, "spybridge-inspect: %s\n\n", what.c_str());
        usage(stderr);
    }
    // Returned in both forms, so a caller can report a fault and leave with its status in one
    // statement.
    return kBadArgs;
}

// The value of one of the options that take one: -1 when it is good, else
// the status its fault exits with.
int takeValue(const std::wstring &arg, const wchar_t *value, const std::string &name, Options *o)
{
    unsigned long long n = 0;
    // Shown escaped, as all outside text is; a control character (a CR
    // carried over from another program's output) is named as the fault.
    const std::string raw = utf8(value);
    // Messages use the escaped form, while the raw text goes along separately for the JSON value
    // field, where the JSON writer does its own escaping.
    const std::string shown = "bad value for " + name + ": '" + escaped(raw) + "'";
    bool control = false;
    // Covers the range below 0x20, DEL, and 0x80 to 0x9f. A process id followed by a carriage
    // return would fail as a number anyway; this check comes first so that the message can name
    // the invisible cause.
    for (const wchar_t *c = value; *c; ++c)
        control = control || *c < 0x20 || (*c >= 0x7f && *c <= 0x9f);
    if (control && arg != L"--dll")
        return bad(o->json, shown + " (it holds a control character)", raw);
    if (arg == L"--dll") {
        // An empty path would silently mean the DLL beside the tool.
        if (*value == L'\0')
            return bad(o->json, "--dll needs a path, not an empty one", "");
        o->dll = value;
    } else if (arg == L"--dump") {
        if (!parseNumber(value, 0xFFFFFFFFull, &n))
            return bad(o->json, shown + " (a decimal number of bytes)", raw);
        o->dump = (unsigned long)n;
        // A separate flag is needed because 0 is an accepted count: "--dump 0" still asks for a
        // dump. The flags for the process id, the wait and the window serve likewise, as zero
        // parses for them too.
        o->dumpAsked = true;
    } else if (arg == L"--pid") {
        if (!parseNumber(value, 0xFFFFFFFFull, &n))
            return bad(o->json, shown + " (a decimal process id)", raw);
        o->pid = (DWORD)n;
        o->havePid = true;
    } else if (arg == L"--wait") {
        if (!parseNumber(value, kMaxWaitMs, &n))
            return bad(o->json, shown + " (decimal milliseconds, at most a day: " + std::to_string(kMaxWaitMs) + ")",
                       raw);
        // The limit of a day is 86400000 ms, well within 32 bits, so the cast loses nothing.
        o->waitMs = (DWORD)n;
        o->wait = true;
    } else {
        // A handle is as wide as a pointer of this tool's bitness.
        if (!parseNumber(value, (ULONG_PTR)-1, &n, true))
            return bad(o->json, shown + " (a window handle of " + std::to_string(sizeof(void *) * 8) +
                                    " bits, 0x... or decimal)", raw);
        // This last branch is --window by elimination, relying on parseOptions to have refused
        // unknown names. A new option that takes a value needs its own branch above as well as a
        // place in that check.
        o->window = (HWND)(ULONG_PTR)n;
        o->haveWindow = true;
    }
    return -1;
}

} // namespace

int parseOptions(int argc, wchar_t **argv, Options *o)
{
    for (int i = 1; i < argc; ++i)
        o->json = o->json || std::wstring(argv[i]) == L"--json";
    for (int i = 1; i < argc; ++i) {
        // --opt=value is --opt value.
        std::wstring arg = argv[i], given;
        const size_t eq = arg.compare(0, 2, L"--") == 0 ? arg.find(L'=') : std::wstring::npos;
        if (eq != std::wstring::npos) {
            given = arg.substr(eq + 1);
            arg.resize(eq);
        }
        const bool inlined = eq != std::wstring::npos;
        const std::string name = escaped(utf8(arg.c_str()));
        const wchar_t *value = inlined ? given.c_str() : i + 1 < argc ? argv[i + 1] : NULL;
        const bool flag = arg == L"--help" || arg == L"-h" || arg == L"/?" || arg == L"--version" || arg == L"--json" ||
                          arg == L"--run-unlowered";
        if (flag && inlined)
            return bad(o->json, name + " takes no value", utf8(given.c_str()));
        if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
            usage(stdout);
            return kOk;
        }
        if (arg == L"--version") {
            if (o->json)
                printJsonVersion();
            else
                printf("spybridge-inspect %s (%s)\n", SPYBRIDGE_VERSION, sizeof(void *) == 8 ? "x64" : "x86");
            return kOk;
        }
        if (arg == L"--json")
            continue;
        if (arg == L"--run-unlowered") {
            o->runUnlowered = true;
            continue;
        }
        if (arg != L"--dump" && arg != L"--pid" && arg != L"--window" && arg != L"--dll" && arg != L"--wait")
            return bad(o->json, "unknown argument '" + escaped(utf8(argv[i])) + "'", utf8(argv[i]));
        if (value == NULL)
            return bad(o->json, name + " needs a value", "");
        if (!inlined)
            ++i;
        const int rc = takeValue(arg, value, name, o);
        if (rc != -1)
            return rc;
    }
    if (o->havePid && o->haveWindow)
        return bad(o->json, "--pid and --window ask about one lookup: give one of them", "");
    if (o->wait && !o->havePid && !o->haveWindow)
        return bad(o->json, "--wait waits for one lookup: give --pid or --window with it", "");
    return -1;
}

} // namespace inspect
