// The report for people. Its wording may change; the JSON is the contract.
#include "report.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace diag {

namespace {

// Text from outside the tool (window titles, version strings, names of
// files, users and images) as visible escapes wherever it holds a C0 or C1
// control, DEL or a bidirectional override: none of those can end a row,
// move the cursor or reorder what a terminal shows, so no title can forge a
// line of the report. The JSON carries the text as it is.
std::string shown(const std::string &text)
{
    std::string s;
    char esc[12];
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = (unsigned char)text[i];
        const unsigned char next = i + 1 < text.size() ? (unsigned char)text[i + 1] : 0;
        const unsigned char third = i + 2 < text.size() ? (unsigned char)text[i + 2] : 0;
        if (c < 0x20 || c == 0x7f) {
            s += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : "";
            if (c != '\n' && c != '\r' && c != '\t') {
                snprintf(esc, sizeof esc, "\\x%02x", c);
                s += esc;
            }
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) { // U+0080-U+009F
            snprintf(esc, sizeof esc, "\\u%04x", next);
            s += esc;
            ++i;
        } else if (c == 0xe2 && ((next == 0x80 && third >= 0xaa && third <= 0xae) ||
                                 (next == 0x81 && third >= 0xa6 && third <= 0xa9))) { // U+202A-E, U+2066-9
            snprintf(esc, sizeof esc, "\\u%04x", 0x2000 | (next & 0x3f) << 6 | (third & 0x3f));
            s += esc;
            i += 2;
        } else {
            s += (char)c;
        }
    }
    return s;
}

const char *shown(const Identity &id, std::string *buffer)
{
    *buffer = id.readable ? "user " + shown(id.user) + ", " + (id.elevated ? "elevated" : "not elevated") + ", " +
                                id.integrity + " integrity"
                          : "user and elevation not readable from here";
    return buffer->c_str();
}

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
    say("Library: %s%s\n", shown(lib.path).c_str(), lib.found ? "" : ": not found");
    if (lib.found)
        say("         version %s, %s\n", lib.version.empty() ? "(none)" : shown(lib.version).c_str(),
            lib.description.empty() ? "no description" : shown(lib.description).c_str());
    if (lib.loads)
        say("         loads\n");
    else if (lib.found)
        say("         DOES NOT LOAD: %s\n", describeError(lib.error, "spybridge.dll").c_str());
    if (lib.error == ERROR_BAD_EXE_FORMAT)
        say("         it is of the other bitness than this %s tool\n", sizeof(void *) == 8 ? "64-bit" : "32-bit");
    for (const Missing &m : lib.missing)
        say("         missing: %s, needed by %s (in neither its folder nor System32)\n", shown(m.dll).c_str(),
            shown(m.neededBy).c_str());
    for (const Elsewhere &e : lib.elsewhere)
        say("         NOT LOADED: %s (version %s), which a host's ordinary search order would find\n",
            shown(e.path).c_str(), e.version.empty() ? "(none)" : shown(e.version).c_str());
    if (!lib.loads)
        say("         to fix: %s\n", lib.advice.c_str());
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
    std::string who;
    for (const Holder &h : b.holders)
        say("         held by process %lu (%s), %s\n", h.pid, shown(h.image).c_str(), shown(h.who, &who));
    for (const Unexamined &u : b.unexamined)
        say("         process %lu (%s) holds %s it does not let this process examine: %s\n", u.pid,
            shown(u.image).c_str(), b.state == BlockState::WrongKind ? "objects" : "sections",
            describeError(u.error).c_str());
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
        say("present but REFUSED to this process: %s\n", describeError(b.error).c_str());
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
    if (b.state == BlockState::Present && b.size < kPromisedSize)
        say("         SMALLER than the %llu bytes every caller may use: writes from offset %llu on land outside "
            "it, in the caller's own memory\n", kPromisedSize, b.size);
    if (!b.file.empty())
        say("         BACKED BY A FILE, %s: every byte written stays on disk after the last process ends\n",
            shown(b.file).c_str());
    if (b.reserved > 0)
        say("         %llu of its bytes are ONLY RESERVED, never committed: a caller touching them faults\n",
            b.reserved);
    if (b.ownerRead)
        say("         owned by %s%s\n", shown(b.owner).c_str(),
            b.ownerForeign ? ", NOT the user running this tool nor the owner it gives what it creates" : "");
    else if (b.state == BlockState::Present || b.state == BlockState::Refused)
        say("         its owner: not recorded, or not readable from here\n");
    holders(b);
    if (b.dumpAsked) {
        hexDump(b.head);
        if (b.dumpStop == "reserved")
            say("  the dump stops at offset %08lx: the page there is only reserved\n", (unsigned long)b.head.size());
        else if (b.dumpStop == "end-of-block")
            say("  the dump stops at offset %08lx: the block ends there\n", (unsigned long)b.head.size());
    }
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
            shown(s.title).c_str(), status);
    }
}

void lookup(const Report &r)
{
    const LookupReport &l = r.lookup;
    if (l.noProcess)
        say("Lookup:  for process %lu: NO SUCH PROCESS\n", l.pid);
    else if (l.byWindow)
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
    std::string who;
    say("Where:   session %lu, window station \"%s\", desktop \"%s\"\n", r.where.session,
        shown(r.where.station).c_str(), shown(r.where.desktop).c_str());
    say("         this tool runs as %s\n", shown(r.where.self, &who));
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
