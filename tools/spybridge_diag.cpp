// spybridge-inspect: what a support engineer needs to see on a machine where
// the bridge does not work: which spy windows are up, whether any of them is
// an impostor, and whether the shared block exists.
//
//   spybridge-inspect [--dump N]
//
// Exit codes: 0 the report was printed (whatever it found), 2 bad arguments,
// 3 the shared block exists but could not be read.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char kPrefix[] = "VA_SpyWindow";
static const char kSectionName[] = "VA_TOLK_SHAREDMEM";

static void usage(FILE *to)
{
    fprintf(to,
            "usage: spybridge-inspect [--dump N]\n"
            "\n"
            "Lists the top-level windows titled \"%s...\" with their owners, marking\n"
            "an IMPOSTOR where the owner is not the process the title names, and\n"
            "reports the shared block \"%s\" (opened read-only, never created).\n"
            "\n"
            "  --dump N   also print the block's first N bytes in hex\n"
            "  --help     this text\n"
            "\n"
            "exit codes: 0 report printed, 2 bad arguments, 3 block present but unreadable\n",
            kPrefix, kSectionName);
}

// The process id a spy title names, or false when the title is not the
// prefix and a canonical decimal number (which the lookup never composes).
static bool titlePid(const char *title, DWORD *pid)
{
    const char *digits = title + sizeof kPrefix - 1;
    size_t n = strlen(digits);
    if (n == 0 || n > 10 || (digits[0] == '0' && n > 1))
        return false;
    unsigned long long value = 0;
    for (const char *p = digits; *p; ++p) {
        if (!isdigit((unsigned char)*p))
            return false;
        value = value * 10 + (unsigned)(*p - '0');
    }
    if (value > 0xFFFFFFFFull)
        return false;
    *pid = (DWORD)value;
    return true;
}

static void listSpyWindows()
{
    printf("Spy windows (top-level, title beginning \"%s\"):\n", kPrefix);
    int count = 0;
    for (HWND w = GetWindow(GetDesktopWindow(), GW_CHILD); w != NULL; w = GetWindow(w, GW_HWNDNEXT)) {
        char title[256] = "";
        GetWindowTextA(w, title, sizeof title);
        // FindWindowA compares titles without regard to case; so does this.
        if (_strnicmp(title, kPrefix, sizeof kPrefix - 1) != 0)
            continue;
        DWORD owner = 0, named = 0;
        GetWindowThreadProcessId(w, &owner);
        const char *status;
        char buf[96];
        if (!titlePid(title, &named)) {
            status = "not a spy title (never looked up)";
        } else if (owner == named) {
            status = "ok";
        } else {
            _snprintf(buf, sizeof buf - 1, "IMPOSTOR: owned by %lu, title names %lu", owner, named);
            buf[sizeof buf - 1] = '\0';
            status = buf;
        }
        if (count++ == 0)
            printf("  %-10s  %-6s  %-6s  %-24s  %s\n", "HANDLE", "OWNER", "SHOWN", "TITLE", "STATUS");
        printf("  0x%08lx  %-6lu  %-6s  %-24s  %s\n", (unsigned long)(ULONG_PTR)w, owner,
               IsWindowVisible(w) ? "shown" : "hidden", title, status);
    }
    if (count == 0)
        printf("  none\n");
}

// The section's exact size; VirtualQuery alone only gives it in whole pages.
static bool sectionSize(HANDLE section, const void *view, unsigned long long *size)
{
    struct BasicInfo {
        PVOID base;
        ULONG attributes;
        LARGE_INTEGER size;
    } info;
    typedef LONG(NTAPI * QuerySection)(HANDLE, int, PVOID, ULONG, PULONG);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    QuerySection query = ntdll ? (QuerySection)(void *)GetProcAddress(ntdll, "NtQuerySection") : NULL;
    if (query != NULL && query(section, 0 /* SectionBasicInformation */, &info, sizeof info, NULL) >= 0) {
        *size = (unsigned long long)info.size.QuadPart;
        return true;
    }
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(view, &mbi, sizeof mbi) == 0)
        return false;
    *size = mbi.RegionSize;
    return false;
}

static int reportSection(unsigned long dump)
{
    // Read-only and by name only: inspecting must never create the block.
    // SECTION_QUERY lets NtQuerySection tell the exact size.
    HANDLE section = OpenFileMappingA(FILE_MAP_READ | SECTION_QUERY, FALSE, kSectionName);
    if (section == NULL) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            printf("Shared block \"%s\": absent\n", kSectionName);
        else
            printf("Shared block \"%s\": name held, but not as a section (error %lu)\n", kSectionName, error);
        return 0;
    }
    const unsigned char *view = (const unsigned char *)MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
    if (view == NULL) {
        printf("Shared block \"%s\": present, but cannot be mapped (error %lu)\n", kSectionName, GetLastError());
        CloseHandle(section);
        return 3;
    }
    unsigned long long size = 0;
    bool exact = sectionSize(section, view, &size);
    printf("Shared block \"%s\": present, %llu bytes%s\n", kSectionName, size, exact ? "" : " (in whole pages)");
    if (dump > size)
        dump = (unsigned long)size;
    for (unsigned long i = 0; i < dump; i += 16) {
        printf("  %08lx ", i);
        for (unsigned long j = i; j < i + 16; ++j)
            j < dump ? printf(" %02x", view[j]) : printf("   ");
        printf("  ");
        for (unsigned long j = i; j < i + 16 && j < dump; ++j)
            putchar(isprint(view[j]) ? view[j] : '.');
        putchar('\n');
    }
    UnmapViewOfFile(view);
    CloseHandle(section);
    return 0;
}

int main(int argc, char **argv)
{
    unsigned long dump = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "/?") == 0) {
            usage(stdout);
            return 0;
        }
        char *end = NULL;
        if (strcmp(argv[i], "--dump") == 0 && i + 1 < argc && isdigit((unsigned char)argv[i + 1][0]) &&
            (dump = strtoul(argv[i + 1], &end, 10), *end == '\0')) {
            ++i;
            continue;
        }
        fprintf(stderr, "spybridge-inspect: bad argument '%s'\n\n", argv[i]);
        usage(stderr);
        return 2;
    }
    listSpyWindows();
    return reportSection(dump);
}
