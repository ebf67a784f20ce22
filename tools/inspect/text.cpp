// The report for people. Its wording may change; the JSON is the contract.
#include "report.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace inspect {

namespace {

// Format characters (Unicode's Cf), which a terminal shows as nothing or
// uses to reorder a line: bidirectional marks, overrides and isolates,
// zero-width spaces and joiners, the word joiner, the byte order mark and
// the tags among them.
bool invisible(unsigned cp)
{
    static const unsigned ranges[][2] = {
        {0x00ad, 0x00ad}, {0x0600, 0x0605}, {0x061c, 0x061c}, {0x06dd, 0x06dd}, {0x070f, 0x070f},
        {0x180e, 0x180e}, {0x200b, 0x200f}, {0x202a, 0x202e}, {0x2060, 0x2064}, {0x2066, 0x206f},
        {0xfeff, 0xfeff}, {0xfff9, 0xfffb}, {0x110bd, 0x110bd}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
        {0xe0020, 0xe007f},
    };
    for (const auto &r : ranges)
        if (cp >= r[0] && cp <= r[1])
            return true;
    return false;
}

} // namespace

// Text from outside the tool (window titles, version strings, names of
// files, imports, users and images) as visible escapes wherever it holds a
// byte that is not UTF-8, a C0 or C1 control, DEL, a line or paragraph
// separator, or a format character: none of those can end a row, move the
// cursor, hide or reorder what a terminal shows, so no text can forge a line
// of the report. The JSON carries the text as it is.
std::string escaped(const std::string &text)
{
    std::string s;
    char esc[12];
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = (unsigned char)text[i];
        // The code point at i and its length, or length 0 where the bytes
        // are not UTF-8 (overlong forms and surrogates included).
        unsigned cp = c, n = c < 0x80 ? 1 : c >= 0xc2 && c < 0xe0 ? 2 : c >= 0xe0 && c < 0xf0 ? 3
                                         : c >= 0xf0 && c < 0xf5 ? 4 : 0;
        if (n > 1) {
            cp = c & (0x7f >> n);
            for (unsigned k = 1; k < n; ++k) {
                const unsigned char t = i + k < text.size() ? (unsigned char)text[i + k] : 0;
                if ((t & 0xc0) != 0x80) {
                    n = 0;
                    break;
                }
                cp = cp << 6 | (t & 0x3f);
            }
            if (n != 0 && ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
                           (cp >= 0xd800 && cp <= 0xdfff)))
                n = 0;
        }
        if (n == 0) {
            snprintf(esc, sizeof esc, "\\x%02x", c);
            s += esc;
            ++i;
            continue;
        }
        if (cp == '\n' || cp == '\r' || cp == '\t')
            s += cp == '\n' ? "\\n" : cp == '\r' ? "\\r" : "\\t";
        else if (cp < 0x20 || cp == 0x7f)
            snprintf(esc, sizeof esc, "\\x%02x", cp), s += esc;
        else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || invisible(cp))
            snprintf(esc, sizeof esc, cp > 0xffff ? "\\U%08x" : "\\u%04x", cp), s += esc;
        else
            s.append(text, i, n);
        i += n;
    }
    return s;
}

namespace {

// The columns a code point takes in a terminal: none for a combining or
// zero-width one, two for East Asian wide and fullwidth forms and emoji,
// one for the rest (a byte that is not UTF-8 included).
unsigned columnsOf(unsigned cp)
{
    if ((cp >= 0x300 && cp <= 0x36f) || (cp >= 0xfe00 && cp <= 0xfe0f) || (cp >= 0x20d0 && cp <= 0x20ff))
        return 0;
    // East Asian wide and fullwidth forms, and the symbols shown as emoji
    // unasked (Emoji_Presentation), in order.
    static const unsigned wide[][2] = {
        {0x1100, 0x115f}, {0x231a, 0x231b}, {0x2329, 0x232a}, {0x23e9, 0x23ec}, {0x23f0, 0x23f0},
        {0x23f3, 0x23f3}, {0x25fd, 0x25fe}, {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267f, 0x267f},
        {0x2693, 0x2693}, {0x26a1, 0x26a1}, {0x26aa, 0x26ab}, {0x26bd, 0x26be}, {0x26c4, 0x26c5},
        {0x26ce, 0x26ce}, {0x26d4, 0x26d4}, {0x26ea, 0x26ea}, {0x26f2, 0x26f3}, {0x26f5, 0x26f5},
        {0x26fa, 0x26fa}, {0x26fd, 0x26fd}, {0x2705, 0x2705}, {0x270a, 0x270b}, {0x2728, 0x2728},
        {0x274c, 0x274c}, {0x274e, 0x274e}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797},
        {0x27b0, 0x27b0}, {0x27bf, 0x27bf}, {0x2b1b, 0x2b1c}, {0x2b50, 0x2b50}, {0x2b55, 0x2b55},
        {0x2e80, 0x303e}, {0x3041, 0xa4cf}, {0xa960, 0xa97f}, {0xac00, 0xd7a3}, {0xf900, 0xfaff},
        {0xfe10, 0xfe19}, {0xfe30, 0xfe6f}, {0xff00, 0xff60}, {0xffe0, 0xffe6}, {0x16fe0, 0x16fe4},
        {0x17000, 0x18cff}, {0x1b000, 0x1b2ff}, {0x1f004, 0x1f004}, {0x1f0cf, 0x1f0cf}, {0x1f18e, 0x1f18e},
        {0x1f191, 0x1f19a}, {0x1f200, 0x1f202}, {0x1f210, 0x1f23b}, {0x1f240, 0x1f248}, {0x1f250, 0x1f251},
        {0x1f260, 0x1f265}, {0x1f300, 0x1f64f}, {0x1f680, 0x1f6ff}, {0x1f7e0, 0x1f7eb}, {0x1f7f0, 0x1f7f0},
        {0x1f90c, 0x1f9ff}, {0x1fa70, 0x1faff}, {0x20000, 0x3fffd},
    };
    for (const auto &r : wide)
        if (cp >= r[0] && cp <= r[1])
            return 2;
    return 1;
}

// The code point at `i` and the bytes it takes; a byte that is not UTF-8
// stands alone.
size_t decode(const std::string &text, size_t i, unsigned *cp)
{
    const unsigned char c = (unsigned char)text[i];
    size_t n = c < 0xc0 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    *cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
        const unsigned char t = i + k < text.size() ? (unsigned char)text[i + k] : 0;
        if ((t & 0xc0) != 0x80) {
            *cp = c;
            return 1;
        }
        *cp = *cp << 6 | (t & 0x3f);
    }
    return n;
}

// Text from outside the tool, cut after `width` terminal columns, saying
// how many more characters there are; then escaped.
std::string cutTo(const std::string &text, size_t width)
{
    size_t used = 0, cut = std::string::npos, more = 0;
    for (size_t i = 0; i < text.size();) {
        unsigned cp = 0;
        const size_t n = decode(text, i, &cp);
        // As escaped() shows it: an invisible character is an escape of its
        // own width.
        const std::string one = escaped(text.substr(i, n));
        const unsigned columns = one.size() > n ? (unsigned)one.size() : columnsOf(cp);
        if (cut == std::string::npos && used + columns > width)
            cut = i;
        if (cut != std::string::npos)
            ++more;
        used += columns;
        i += n;
    }
    if (cut == std::string::npos)
        return escaped(text);
    return escaped(text.substr(0, cut)) + "[+" + std::to_string(more) + " more]";
}

// Titles have a column of the table; the strings a file or a process
// chooses (what the probe printed, version strings, import and image names)
// a part of a line. Paths are shown whole: a support engineer needs them so.
const size_t kTitleWidth = 40, kChosenWidth = 120;
// Use this one where the whole value must appear, such as paths; the two below also limit the
// length.
std::string shown(const std::string &text) { return escaped(text); }
std::string chosen(const std::string &text) { return cutTo(text, kChosenWidth); }
std::string columnTitle(const std::string &title) { return cutTo(title, kTitleWidth); }

// Fills the caller's buffer and returns a pointer into it, so that the result can go straight to a
// %s of `say`. The pointer holds until the buffer is changed or destroyed; two identities in one
// call would need two buffers.
const char *shown(const Identity &id, std::string *buffer)
{
    *buffer = id.readable ? "user " + shown(id.user) + ", " + (id.elevated ? "elevated" : "not elevated") + ", " +
                                id.integrity + " integrity"
                          : "user and elevation not readable from here";
    return buffer->c_str();
}

// A row of an 80-column terminal, and how a line longer than that goes on:
// the tool breaks it itself, so that every row a terminal shows begins as
// the tool began it, never with text from outside.
const unsigned kRow = 80;
const char kGoesOn[] = "      -> ";
unsigned column = 0;
// Said at the end of each line, while the lines may show what the DLL's
// code, run with the tool's own rights, made of the scene.
const char *tag = "";
const char kTag[] = " [after unlowered code]";

unsigned widthOf(const std::string &text)
{
    unsigned w = 0, cp = 0;
    for (size_t i = 0; i < text.size(); w += columnsOf(cp))
        i += decode(text, i, &cp);
    return w;
}

// The row being written, up to its end: a line too long for it is broken
// after its last space (the space kept, so the line reads the same with
// each "\n" + kGoesOn taken out), or where none is, at the row's end.
std::string row;

void rows(const std::string &text)
{
    std::string tagged;
    for (char c : text)
        tagged += c == '\n' ? std::string(tag) + c : std::string(1, c);
    for (size_t i = 0, n = 0; i < tagged.size(); i += n) {
        unsigned cp = 0;
        n = decode(tagged, i, &cp);
        if (cp == '\n') {
            out(row + "\n");
            row.clear();
            column = 0;
            continue;
        }
        const unsigned w = columnsOf(cp);
        if (column + w > kRow) {
            const size_t space = row.find_last_of(' ');
            const size_t keep = space != std::string::npos && space >= sizeof kGoesOn ? space + 1 : row.size();
            out(row.substr(0, keep) + "\n");
            row = kGoesOn + row.substr(keep);
            column = widthOf(row);
        }
        row.append(tagged, i, n);
        column += w;
    }
}

// Formatted whole, however long: a line is never split by a buffer.
void say(const char *format, ...)
{
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int n = vsnprintf(NULL, 0, format, args);
    va_end(args);
    std::string line(n > 0 ? (size_t)n + 1 : 1, '\0');
    if (n > 0)
        vsnprintf(&line[0], line.size(), format, again);
    va_end(again);
    line.resize(n > 0 ? (size_t)n : 0);
    rows(line);
}

// Rows of 16 bytes as hexdump prints them: a run of all-zero rows after the
// first is one "*" line, and the offset past the last byte ends the dump.
void hexDump(const std::vector<unsigned char> &p)
{
    const size_t n = p.size();
    // True only for a full row of 16 zero bytes. A short last row counts as not zero, so it is
    // printed even when it follows a run of zeros.
    auto zeroRow = [&](size_t at) {
        for (size_t j = 0; j < 16; ++j)
            if (at + j >= n || p[at + j] != 0)
                return false;
        return true;
    };
    bool starred = false;
    for (size_t i = 0; i < n; i += 16) {
        // The first zero row of a run is printed and only the ones after it collapse, which is why
        // the row before is tested too; i > 0 keeps i - 16 from wrapping round. For 64 zero bytes
        // the output is row 00000000, one "*", then 00000040.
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
            // Past the end of the data a cell is three blanks, as wide as a printed one, so the
            // character column still lines up: 20 bytes give a second row of 4 values and 12
            // blanks. The index test also keeps p[i + j] from being read out of range.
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
    if (lib.found && (lib.why.empty() || lib.verdict == "not-run") && lib.verdict != "load-error" &&
        !lib.version.empty())
        say("         version %s, %s\n", chosen(lib.version).c_str(),
            lib.description.empty() ? "no description" : chosen(lib.description).c_str());
    if (lib.unlowered)
        say("         ITS CODE RAN WITH THIS TOOL'S RIGHTS (--run-unlowered): it could open this tool and the "
            "processes it looks at, and change what the lines marked %s say\n", kTag + 1);
    tag = lib.unlowered ? kTag : "";
    if (lib.loads)
        say("         loads (in a probe process of its own%s)\n", lib.restricted ? ", with lowered rights" : "");
    else if (lib.verdict == "not-run")
        say("         NOT RUN: %s\n", lib.why.c_str());
    else if (lib.verdict == "load-error")
        say("         DOES NOT LOAD: %s\n", describeError(lib.error, "spybridge.dll").c_str());
    else if (lib.found && lib.verdict == "probe-failed")
        say("         NOT JUDGED: %s\n", lib.why.c_str());
    else if (lib.found && !lib.probed)
        say("         NOT LOADED: %s\n", lib.why.c_str());
    else if (lib.found)
        say("         DOES NOT WORK: %s\n", lib.why.c_str());
    if (!lib.said.empty())
        say("         the probe printed: %s\n", chosen(lib.said).c_str());
    // Read before the probe ran.
    tag = "";
    for (const Missing &m : lib.missing)
        say(m.path ? "         missing: %s, needed by %s (a path: the tool does not follow it out of the folder)\n"
                   : "         missing: %s, needed by %s (in neither its folder nor System32)\n",
            chosen(m.dll).c_str(), chosen(m.neededBy).c_str());
    if (lib.missingCut)
        say("         (the walk of its imports was cut, at its bound or at a file it cannot read whole: there "
            "may be more)\n");
    for (const Elsewhere &e : lib.elsewhere)
        say("         NOT LOADED: %s (version %s), which a host's ordinary search order would find\n",
            shown(e.path).c_str(), e.version.empty() ? "(none)" : chosen(e.version).c_str());
    if (!lib.loads && !lib.advice.empty())
        say("         to fix: %s\n", lib.advice.c_str());
}

void holders(const BlockReport &b)
{
    // Without a list, only a block that is present or refused gets a line on why; for the other
    // states silence is enough. The return keeps an unlisted block from being reported as held by
    // no one.
    if (!b.holdersListed) {
        if (b.state == BlockState::Present || b.state == BlockState::Refused)
            say("         holders: cannot be listed (%s)\n", describeError(b.holdersError).c_str());
        return;
    }
    if (b.holders.empty())
        say("         held by no other process with a handle (one that keeps only a view is not seen)\n");
    // These caveats are independent of the list's length, so they can also follow the "no other
    // process" line and qualify it.
    if (b.holdersMayMiss)
        say("         the list may be incomplete: this system names a file-backed section after its file, and tells "
            "no object's identity\n");
    if (b.holdersCut)
        say("         the list may be incomplete: the walk examines at most 4096 handles a process and 65536 in "
            "all\n");
    // One buffer serves the whole loop: each line is printed before the next holder overwrites it.
    std::string who;
    for (const Holder &h : b.holders)
        say("         held by process %lu (%s, %s), %s\n", h.pid, chosen(h.image).c_str(),
            h.machine.empty() ? "machine not readable" : h.machine.c_str(), shown(h.who, &who));
    for (const Unexamined &u : b.unexamined)
        say("         process %lu (%s) holds %s it does not let this process examine: %s\n", u.pid,
            chosen(u.image).c_str(), b.state == BlockState::WrongKind ? "objects" : "sections",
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
        say("present but REFUSED to this process: %s (every caller of tolkvaGetSharedMem opens it for "
            "writing)\n", describeError(b.error).c_str());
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
    if (b.noAccess > 0)
        say("         %llu of its bytes are NOT READABLE (no access, or guard pages): a caller touching them faults\n",
            b.noAccess);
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
        else if (b.dumpStop == "no-access" || b.dumpStop == "guard")
            say("  the dump stops at offset %08lx: the page there is %s\n", (unsigned long)b.head.size(),
                b.dumpStop == "guard" ? "a guard page" : "not readable (no access)");
        else if (b.dumpStop == "end-of-block")
            say("  the dump stops at offset %08lx: the block ends there\n", (unsigned long)b.head.size());
    }
    const std::string advice = blockAdvice(b);
    if (!advice.empty())
        say("         to fix: %s\n", advice.c_str());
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
            columnTitle(s.title).c_str(), status);
    }
    const std::string advice = impostorAdvice(windows);
    if (!advice.empty())
        say("  to fix: %s\n", advice.c_str());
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
    std::string who;
    if (l.whoRead)
        say("         the process runs as %s%s\n", shown(l.who, &who), l.who.appContainer ? ", in an app container" : "");
    if (!l.unreachable.empty())
        say("         it cannot reach the block: %s\n", l.unreachable.c_str());
    if (!l.namesNoWindow) {
        say("         looks for the title \"%s\"\n", l.title.c_str());
        for (const SpyWindow &s : l.bearers)
            say("         %s owned by %lu: %s\n", hexHandle(s.hwnd).c_str(), s.owner,
                s.owner == l.pid ? "accepted" : "passed over (impostor)");
    }
    if (l.dllAsked) {
        say("         tolkvaGetSpyWindow returns %s\n", l.dllResult ? hexHandle(l.dllResult).c_str() : "NULL");
        if (l.wineMessageOnly)
            say("         a message-only window, which Wine's FindWindowA finds and Windows' never does: on Windows "
                "this lookup finds no spy window (the agent must make a top-level one)\n");
    } else if (r.library.verdict == "probe-failed")
        say("         tolkvaGetSpyWindow not asked: spybridge.dll was not judged; the answer is the library's rule\n");
    else if (r.wait.lookupCut && r.wait.tries == 0)
        say("         tolkvaGetSpyWindow did not answer before the wait's limit: the probe was ended\n");
    else if (r.library.verdict == "not-run")
        say("         tolkvaGetSpyWindow not asked: spybridge.dll's code was not run; the answer is the library's "
            "rule\n");
    else if (!r.library.loads)
        say("         tolkvaGetSpyWindow not asked: spybridge.dll does not load\n");
    else
        say("         tolkvaGetSpyWindow not asked: process %lu has no top-level window to ask with\n", l.pid);
    if (!l.why.empty())
        say("         why: %s\n", l.why.c_str());
    if (l.result() == NULL)
        say("         to fix: %s\n", l.namesNoWindow || l.noProcess
                                         ? "give a window or the id of a process that runs now"
                                         : "check that the application's spy agent runs in that process and makes "
                                           "its spy window, or wait for it with --wait");
    const WaitReport &w = r.wait;
    if (!w.asked)
        return;
    const char *outcome = w.outcome == WaitOutcome::Found           ? "the spy window appeared"
                          : w.outcome == WaitOutcome::ProcessExited ? "the process exited while waited for"
                          : w.outcome == WaitOutcome::NoSuchProcess ? "no such process to wait for"
                          : w.outcome == WaitOutcome::NotLoaded     ? "spybridge.dll does not load or work, so "
                                                                        "no answer of its could come"
                                                                    : "the time ran out";
    say("Waited:  %lu of %lu ms, %u tries: %s%s%s%s\n", w.waitedMs, w.limitMs, w.tries, outcome,
        w.foundAt.empty() ? "" : ", at ", w.foundAt.c_str(),
        w.lookupCut ? " (in a lookup the DLL had not answered: the probe was ended)" : "");
}

} // namespace

void printText(const Report &r)
{
    std::string who;
    say("Where:   session %lu, window station \"%s\", desktop \"%s\"\n", r.where.session,
        shown(r.where.station).c_str(), shown(r.where.desktop).c_str());
    say("         this tool runs as %s\n", shown(r.where.self, &who));
    say(r.where.dllSearchRestricted
            ? "         DLLs load from System32 alone (SetDefaultDllDirectories)\n"
            : "         DLLs load by full path only, with the DLL's own folder first (this system lacks "
              "SetDefaultDllDirectories: Windows 7 without update KB2533623)\n");
    if (!r.where.visible)
        say("         WARNING: window station not visible: no one sees its windows, and the user's spy windows "
            "are on another station\n");
    library(r.library);
    block(r.block);
    tag = r.library.unlowered ? kTag : "";
    spyWindows(r.spyWindows);
    if (r.lookup.asked)
        lookup(r);
    tag = "";
}

} // namespace inspect
