// The report for people. Its wording may change; the JSON is the contract.
#include "report.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace diag {

namespace {

void say(const char *format, ...)
{
    char buf[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    out(buf);
}

// Rows of 16 bytes as hexdump prints them: a run of all-zero rows after the
// first is one "*" line, and the offset past the last byte ends the dump.
void hexDump(const std::vector<unsigned char> &p)
{
    const size_t n = p.size();
    auto zeroRow = [&](size_t at) {
        for (size_t j = 0; j < 16; ++j)
            if (at + j >= n || p[at + j] != 0)
                return false;
        return true;
    };
    bool starred = false;
    for (size_t i = 0; i < n; i += 16) {
        if (i > 0 && zeroRow(i) && zeroRow(i - 16)) {
            if (!starred)
                say("  *\n");
            starred = true;
            continue;
        }
        starred = false;
        std::string row, chars;
        char hex[8];
        for (size_t j = 0; j < 16; ++j) {
            snprintf(hex, sizeof hex, i + j < n ? " %02x" : "   ", i + j < n ? p[i + j] : 0);
            row += hex;
            if (i + j < n)
                chars += isprint(p[i + j]) ? (char)p[i + j] : '.';
        }
        say("  %08lx %s  %s\n", (unsigned long)i, row.c_str(), chars.c_str());
    }
    if (n > 0)
        say("  %08lx\n", (unsigned long)n);
}

void library(const LibraryReport &lib)
{
    if (!lib.found) {
        say("Library: spybridge.dll %s: not found\n",
            lib.path.empty() ? "(search order from this tool's folder)" : lib.path.c_str());
        return;
    }
    say("Library: %s\n", lib.path.c_str());
    say("         version %s, %s\n", lib.version.empty() ? "(none)" : lib.version.c_str(),
        lib.description.empty() ? "no description" : lib.description.c_str());
    if (lib.loads) {
        say("         loads\n");
        return;
    }
    say("         DOES NOT LOAD: %s\n", describeError(lib.error).c_str());
    if (lib.error == ERROR_BAD_EXE_FORMAT)
        say("         it is of the other bitness than this %s tool\n", sizeof(void *) == 8 ? "64-bit" : "32-bit");
    for (const std::string &m : lib.missing)
        say("         missing: %s, which it imports (not beside the application, nor on PATH)\n", m.c_str());
}

void holders(const BlockReport &b)
{
    if (!b.holdersListed) {
        if (b.state == BlockState::Present || b.state == BlockState::Refused)
            say("         holders: cannot be listed (%s)\n", describeError(b.holdersError).c_str());
        return;
    }
    if (b.holders.empty())
        say("         held by no other process with a handle (one that keeps only a view is not seen)\n");
    for (const Holder &h : b.holders)
        if (h.readable)
            say("         held by process %lu (%s), user %s, %s, %s integrity\n", h.pid, h.image.c_str(),
                h.user.c_str(), h.elevated ? "elevated" : "not elevated", h.integrity.c_str());
        else
            say("         held by process %lu (%s), user and elevation not readable from here\n", h.pid,
                h.image.c_str());
    for (const Unexamined &u : b.unexamined)
        say("         process %lu (%s) holds sections it does not let this process examine: %s\n", u.pid,
            u.image.c_str(), describeError(u.error).c_str());
}

void block(const BlockReport &b)
{
    say("Block:   \"%s\": ", kSectionName);
    switch (b.state) {
    case BlockState::Absent:
        say("absent (no process holds it; the first call of tolkvaGetSharedMem creates it)\n");
        break;
    case BlockState::Present:
        say("present, %llu bytes (%s)\n", b.size,
            b.sizeExact ? "exact, as its creator gave it" : "rounded to whole pages by the system");
        break;
    case BlockState::Refused:
        say("present but REFUSED to this process: %s; it was created by another user or at a higher elevation\n",
            describeError(b.error).c_str());
        break;
    case BlockState::WrongKind:
        say("the name is held by %s, not a section: every call of tolkvaGetSharedMem fails (%s)\n",
            b.heldBy.c_str(), describeError(b.error).c_str());
        break;
    case BlockState::Unmappable:
        say("present but cannot be mapped: %s\n", describeError(b.error).c_str());
        break;
    case BlockState::Error:
        say("cannot be opened: %s\n", describeError(b.error).c_str());
        break;
    }
    holders(b);
    hexDump(b.head);
}

void spyWindows(const std::vector<SpyWindow> &windows)
{
    say("Spy windows (top-level, title beginning \"%s\"):\n", kPrefix);
    if (windows.empty())
        say("  none\n");
    else
        say("  %-10s  %-6s  %-6s  %-24s  %s\n", "HANDLE", "OWNER", "SHOWN", "TITLE", "STATUS");
    for (const SpyWindow &s : windows) {
        char status[96];
        if (s.status == SpyStatus::NotASpyTitle)
            snprintf(status, sizeof status, "not a spy title (never looked up)");
        else if (s.status == SpyStatus::Ok)
            snprintf(status, sizeof status, "ok");
        else
            snprintf(status, sizeof status, "IMPOSTOR: owned by %lu, title names %lu", s.owner, s.named);
        say("  %-10s  %-6lu  %-6s  %-24s  %s\n", hexHandle(s.hwnd).c_str(), s.owner, s.shown ? "shown" : "hidden",
            s.title.c_str(), status);
    }
}

void lookup(const Report &r)
{
    const LookupReport &l = r.lookup;
    if (l.byWindow)
        say("Lookup:  from window %s: %s\n", hexHandle(l.window).c_str(),
            l.namesNoWindow ? "names no window" : ("owned by process " + std::to_string(l.pid)).c_str());
    else
        say("Lookup:  for process %lu\n", l.pid);
    if (!l.namesNoWindow) {
        say("         looks for the title \"%s\"\n", l.title.c_str());
        for (const SpyWindow &s : l.bearers)
            say("         %s owned by %lu: %s\n", hexHandle(s.hwnd).c_str(), s.owner,
                s.owner == l.pid ? "accepted" : "passed over (impostor)");
    }
    if (l.dllAsked)
        say("         tolkvaGetSpyWindow returns %s\n", l.dllResult ? hexHandle(l.dllResult).c_str() : "NULL");
    else if (!r.library.loads)
        say("         tolkvaGetSpyWindow not asked: spybridge.dll does not load\n");
    else
        say("         tolkvaGetSpyWindow not asked: process %lu has no top-level window to ask with\n", l.pid);
    if (!l.why.empty())
        say("         why: %s\n", l.why.c_str());
    const WaitReport &w = r.wait;
    if (!w.asked)
        return;
    const char *outcome = w.outcome == WaitOutcome::Found           ? "the spy window appeared"
                          : w.outcome == WaitOutcome::ProcessExited ? "the process exited while waited for"
                          : w.outcome == WaitOutcome::NoSuchProcess ? "no such process to wait for"
                                                                    : "the time ran out";
    say("Waited:  %lu of %lu ms, %u tries: %s%s%s\n", w.waitedMs, w.limitMs, w.tries, outcome,
        w.foundAt.empty() ? "" : ", at ", w.foundAt.c_str());
}

} // namespace

void printText(const Report &r)
{
    say("Where:   session %lu, window station \"%s\", desktop \"%s\"\n", r.where.session, r.where.station.c_str(),
        r.where.desktop.c_str());
    if (!r.where.visible)
        say("         WARNING: window station not visible: no one sees its windows, and the user's spy windows "
            "are on another station\n");
    library(r.library);
    block(r.block);
    spyWindows(r.spyWindows);
    if (r.lookup.asked)
        lookup(r);
}

} // namespace diag
