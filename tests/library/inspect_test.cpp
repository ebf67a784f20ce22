// spybridge-inspect, as a support engineer meets it: each broken scene gives
// its own exit status and a line naming the cause, a lookup is explained as
// the DLL does it, the block's holders are named, --wait sees an agent come
// up, and --json says the same as the text, in any characters.
#include "support.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <nlohmann/json.hpp>

#include "block_pattern.h"
#include "spybridge.h"

using namespace sb;
using nlohmann::json;

namespace {

bool underWine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

std::string hexHandle(HWND h)
{
    char buf[24];
    snprintf(buf, sizeof buf, "0x%08llx", (unsigned long long)(ULONG_PTR)h);
    return buf;
}

std::string binFolder()
{
    const std::string self = selfPath();
    return self.substr(0, self.find_last_of("\\/") + 1);
}

// How the tool goes on with a line too long for an 80-column row.
const char kGoesOn[] = "      -> ";

// The text with the rows the tool broke joined again (a pipe gets CR LF).
std::string joined(std::string text)
{
    for (const std::string row : {"\r\n" + std::string(kGoesOn), "\n" + std::string(kGoesOn)})
        for (size_t at; (at = text.find(row)) != std::string::npos;)
            text.erase(at, row.size());
    return text;
}

// The lines of a program's output, each without its CR.
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
        if (!lines.back().empty() && lines.back().back() == '\r')
            lines.back().pop_back();
    }
    return lines;
}

// Every row of the text fits an 80-column terminal (a character counted as
// one column: the tests' wide text is cut well short of the row's end).
// Wine's own messages on standard error are no part of it.
void expectRowsFit(const std::string &text)
{
    for (const std::string &row : linesOf(text)) {
        size_t columns = 0;
        for (unsigned char c : row)
            columns += (c & 0xc0) != 0x80;
        const bool wine = row.size() > 5 && row[4] == ':' && row.find(":fixme:") != std::string::npos;
        if (!wine && row.find(":err:") == std::string::npos)
            EXPECT_LE(columns, 80u) << row;
    }
}

// The tool as the tests run it: with --run-unlowered, since Wine lowers no
// process's rights and the tests are there to see the DLL's code run in the
// probe (where the system lowers them, the option changes nothing), and its
// text joined.
int runTool(const std::string &path, const std::string &args, std::string *out, DWORD timeoutMs = 20000,
            const char *currentDir = nullptr, const char *desktop = nullptr)
{
    const int rc = runProgram(path, "--run-unlowered " + args, out, timeoutMs, currentDir, desktop);
    if (args.find("--json") == std::string::npos)
        expectRowsFit(*out);
    *out = joined(*out);
    return rc;
}

// Every JSON report the tests see is kept in inspect-reports/ beside this
// program, for schema_check.py to check against the published schema.
void keep(const std::string &report)
{
    static int n = 0;
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    const std::string folder = binFolder() + "inspect-reports";
    CreateDirectoryA(folder.c_str(), NULL);
    std::string name = std::string(t->test_suite_name()) + "." + t->name() + "-" + std::to_string(++n) + ".json";
    for (char &c : name)
        if (c == '/')
            c = '_';
    if (FILE *f = fopen((folder + "\\" + name).c_str(), "wb")) {
        fwrite(report.data(), 1, report.size(), f);
        fclose(f);
    }
}

json parsed(const std::string &report)
{
    keep(report);
    try {
        return json::parse(report);
    } catch (const std::exception &e) {
        ADD_FAILURE() << e.what() << " in\n" << report;
        return json::object();
    }
}

// How long a run of the tool may take: what --wait asks, the limits the
// tool documents for its probe (10 s to load, 5 s a lookup, 5 s its end),
// and room for a loaded machine to start processes.
DWORD deadlineFor(const std::string &args)
{
    const size_t at = args.find("--wait ");
    const unsigned long wait = at == std::string::npos ? 0 : strtoul(args.c_str() + at + 7, NULL, 10);
    return (DWORD)(wait + 10000 + 5000 + 5000 + 30000);
}

// The tool's JSON report alone, kept.
int inspectJson(const std::string &args, json *report)
{
    std::string out;
    int status = runTool(binFolder() + "spybridge-inspect.exe", args + " --json", &out, deadlineFor(args));
    *report = parsed(out);
    return status;
}

// The tool's text report and exit code. The same scene is reported with
// --json too, kept, and must give the same status.
int inspect(const std::string &args, std::string *out, json *report = nullptr)
{
    int status = runTool(binFolder() + "spybridge-inspect.exe", args, out, deadlineFor(args));
    json j;
    EXPECT_EQ(inspectJson(args, &j), status) << "--json gives another status for: " << args;
    EXPECT_EQ(j.value("status", -1), status);
    if (report != nullptr)
        *report = j;
    return status;
}

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// Who runs a process, as the text puts what the JSON says.
std::string identityText(const json &id)
{
    if (!id.value("readable", false))
        return "user and elevation not readable from here";
    return "user " + id["user"].get<std::string>() + ", " + (id["elevated"].get<bool>() ? "elevated" : "not elevated") +
           ", " + id["integrity"].get<std::string>() + " integrity";
}

// A section of `size` bytes under the name, holding `text` at its start:
// made with `flags` (SEC_RESERVE: only its first page is committed), and
// backed by `file` where one is given.
struct Section {
    HANDLE handle = NULL;
    char *view = nullptr;
    explicit Section(DWORD size, const char *text = "", SECURITY_ATTRIBUTES *sa = nullptr, DWORD flags = 0,
                     HANDLE file = INVALID_HANDLE_VALUE)
    {
        handle = CreateFileMappingA(file, sa, PAGE_READWRITE | flags, 0, size, kSectionName);
        view = handle ? static_cast<char *>(MapViewOfFile(handle, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
        if (view != nullptr && (flags & SEC_RESERVE))
            VirtualAlloc(view, 4096, MEM_COMMIT, PAGE_READWRITE);
        if (view != nullptr)
            memcpy(view, text, strlen(text));
    }
    ~Section()
    {
        if (view != nullptr)
            UnmapViewOfFile(view);
        if (handle != NULL)
            CloseHandle(handle);
    }
};

// The block backed by a file of its creator's choosing, deleted afterwards.
struct FileSection {
    std::string path;
    std::unique_ptr<Section> section;
    FileSection()
    {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        path = std::string(temp) + "sbinspect-loot-" + std::to_string(GetCurrentProcessId()) + ".bin";
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        section.reset(new Section(kSectionSize, "", nullptr, 0, file));
        CloseHandle(file); // the section keeps the file open
    }
    ~FileSection()
    {
        section.reset();
        DeleteFileA(path.c_str());
    }
};

// The security attributes of a descriptor written in SDDL.
struct Sddl {
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, FALSE};
    explicit Sddl(const char *text)
    {
        ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &sd, NULL);
        sa.lpSecurityDescriptor = sd;
    }
    ~Sddl() { LocalFree(sd); }
};

std::string tempFolder(const std::string &name)
{
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string dir = std::string(temp) + "sbinspect-" + name + "-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), NULL);
    return dir;
}

void removeFolder(const std::string &dir)
{
    WIN32_FIND_DATAA f;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &f);
    for (BOOL more = find != INVALID_HANDLE_VALUE; more; more = FindNextFileA(find, &f))
        if (!(f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            DeleteFileA((dir + "\\" + f.cFileName).c_str());
    if (find != INVALID_HANDLE_VALUE)
        FindClose(find);
    RemoveDirectoryA(dir.c_str());
}

bool exists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The tool alone in a folder of its own with `file` under `name` beside it.
struct Alone {
    std::string dir, tool;
    Alone(const std::string &file, const std::string &name, const std::string &dll = "")
        : dir(tempFolder("alone")), tool(dir + "\\spybridge-inspect.exe")
    {
        CopyFileA((binFolder() + "spybridge-inspect.exe").c_str(), tool.c_str(), FALSE);
        if (!dll.empty())
            CopyFileA(dll.c_str(), (dir + "\\spybridge.dll").c_str(), FALSE);
        CopyFileA(file.c_str(), (dir + "\\" + name).c_str(), FALSE);
    }
    ~Alone() { removeFolder(dir); }
    // Text and JSON from a run there, or one of them; the status, which
    // both must give.
    enum Runs { kBoth, kText, kJson };
    int run(const std::string &args, std::string *out, json *j, Runs runs = kBoth)
    {
        std::string report;
        const int status = runs == kJson ? -2 : runTool(tool, args, out, 60000, dir.c_str());
        if (runs == kText)
            return status;
        const int jsonStatus = runTool(tool, args + " --json", &report, 60000, dir.c_str());
        EXPECT_TRUE(runs == kJson || jsonStatus == status) << report;
        *j = parsed(report);
        return runs == kJson ? jsonStatus : status;
    }
};

class Inspect : public SectionFreeTest {};

} // namespace

namespace {

// The owner this process's token gives what it creates, as a SID string: an
// elevated administrator's is the Administrators group, not the user.
std::string tokenDefaultOwner()
{
    std::string owner;
    HANDLE token = NULL;
    alignas(8) char buffer[256];
    DWORD n = 0;
    char *sid = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
        GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &n) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_OWNER *>(buffer)->Owner, &sid))
        owner = sid;
    LocalFree(sid);
    if (token != NULL)
        CloseHandle(token);
    return owner;
}

} // namespace

TEST_F(Inspect, EachSceneGivesItsOwnStatusAndALineThatNamesTheCause)
{
    // An empty DACL: the section refuses every process but its creator's handle.
    Sddl refusing("D:");
    // Views for reading only (query, map-read and the standard rights): every
    // caller of the library maps it for writing, and is refused.
    Sddl readOnly("D:(A;;0xF0005;;;WD)");
    // Only a process holding SeRestorePrivilege may give what it creates
    // another owner on Windows; Wine lets any. The scene runs where it can.
    Sddl system("O:SYD:(A;;GA;;;WD)");
    Sddl byDefaultOwner(("O:" + tokenDefaultOwner() + "D:(A;;GA;;;WD)").c_str());
    const std::string rounded = underWine() ? "rounded to whole pages by the system" : "exact, as its creator gave it";
    const std::string self = std::to_string(GetCurrentProcessId());

    struct Scene {
        const char *name;
        std::function<std::shared_ptr<void>()> make; // what stands while the tool runs
        int status;
        std::vector<std::string> lines;
        std::vector<std::string> faults; // the block's, in the JSON
        std::string args;
    } scenes[] = {
        {"nothing there", [] { return std::shared_ptr<void>(); }, 0, {"absent (no process holds it"}, {}},
        {"a mutex holds the name",
         [] { return std::shared_ptr<void>(CreateMutexA(NULL, FALSE, kSectionName), CloseHandle); }, 4,
         {"the name is held by a mutex, not a section", "error 6",
          "held by process " + self + " (inspect_test.exe, " + (sizeof(void *) == 8 ? "x64" : "x86") + ")"},
         {}},
        {"a semaphore holds the name",
         [] { return std::shared_ptr<void>(CreateSemaphoreA(NULL, 0, 1, kSectionName), CloseHandle); }, 4,
         {"the name is held by a semaphore, not a section", "held by process " + self + " (inspect_test.exe"}, {}},
        {"the block refuses this process", [&] { return std::make_shared<Section>(kSectionSize, "", &refusing.sa); }, 3,
         {"present but REFUSED to this process", "error 5", "this tool runs as "}, {}},
        {"the block refuses writing", [&] { return std::make_shared<Section>(kSectionSize, "", &readOnly.sa); }, 3,
         {"present but REFUSED to this process", "error 5", "opens it for writing"}, {}},
        {"a block of the library's size", [] { return std::make_shared<Section>(kSectionSize); }, 0,
         {"present, " + std::string(underWine() ? "1048576" : "1048575") + " bytes (" + rounded + ")"}, {}},
        {"a block of 4,096 bytes", [] { return std::make_shared<Section>(4096); }, 3,
         {"present, 4096 bytes", "SMALLER than the 1048575 bytes every caller may use: writes from offset 4096 on"},
         {"undersized"}},
        {"a block backed by a file", [] { return std::make_shared<FileSection>(); }, 3,
         {"BACKED BY A FILE, ", "sbinspect-loot-" + self + ".bin: every byte written stays on disk"},
         {"file-backed"}},
        {"a block whose pages are only reserved",
         [] { return std::make_shared<Section>(kSectionSize, "", nullptr, SEC_RESERVE); }, 3,
         {"bytes are ONLY RESERVED, never committed"}, {"reserved-pages"}},
        {"a block owned by the token's default owner",
         [&]() -> std::shared_ptr<void> {
             auto s = std::make_shared<Section>(kSectionSize, "", &byDefaultOwner.sa);
             return s->handle ? s : nullptr;
         },
         0, {"owned by "}, {}},
        {"a block owned by another account",
         [&]() -> std::shared_ptr<void> {
             auto s = std::make_shared<Section>(kSectionSize, "", &system.sa);
             return s->handle ? s : nullptr;
         },
         3, {", NOT the user running this tool"}, {"foreign-owner"}},
        {"an impostor", [] { return std::make_shared<Agent>("--title VA_SpyWindow4"); }, 6,
         {"IMPOSTOR: owned by ", ", title names 4"}, {}},
        // The system's title search ignores case, so this one collides too.
        {"an impostor in lower case", [] { return std::make_shared<Agent>("--title va_spywindow4"); }, 6,
         {"IMPOSTOR: owned by ", ", title names 4"}, {}},
        // Nor a number past 32 bits (2^32 + 4, not process 4).
        {"a title naming a number past 32 bits", [] { return std::make_shared<Agent>("--title VA_SpyWindow4294967300"); },
         0, {"VA_SpyWindow4294967300    not a spy title"}, {}},
        // The lookup never composes a leading zero: this title names no one.
        {"a title with a leading zero", [] { return std::make_shared<Agent>("--title VA_SpyWindow04"); }, 0,
         {"VA_SpyWindow04            not a spy title"}, {}},
        // Two faults: the first in the table's order is the one reported.
        {"a library that does not load and an impostor",
         [] { return std::make_shared<Agent>("--title VA_SpyWindow4"); }, 5, {"IMPOSTOR: owned by ", ": not found"}, {},
         "--dll no-such-spybridge.dll"},
        {"a block of 4,096 bytes and a library that does not load", [] { return std::make_shared<Section>(4096); }, 3,
         {"SMALLER than", ": not found"}, {"undersized"}, "--dll no-such-spybridge.dll"},
    };
    for (const Scene &s : scenes) {
        SCOPED_TRACE(s.name);
        std::shared_ptr<void> standing = s.make();
        if (standing == nullptr && s.status != 0) {
            printf("[ skipped  ] %s: the scene cannot be made here (error %lu)\n", s.name, GetLastError());
            continue;
        }
        std::string out;
        json j;
        EXPECT_EQ(inspect(s.args, &out, &j), s.status) << out;
        for (const std::string &line : s.lines)
            EXPECT_TRUE(has(out, line)) << "no \"" << line << "\" in\n" << out;
        EXPECT_EQ(j["block"]["faults"], json(s.faults)) << j["block"];
        // Every fault of the scene comes with what to do next, as the
        // library's own do: the block's in the JSON too, the impostor's
        // naming its owner.
        const bool blockFault = s.status == 3 || s.status == 4;
        EXPECT_EQ(j["block"]["advice"] != "", blockFault) << j["block"];
        if (blockFault)
            EXPECT_TRUE(has(out, "to fix: " + j["block"]["advice"].get<std::string>())) << out;
        if (s.status == 6)
            EXPECT_TRUE(has(out, "to fix: end process ")) << out;
        if (s.status == 0)
            EXPECT_FALSE(has(out, "to fix:")) << out;
        // Wine names a file-backed section after its file and gives no
        // object's identity: there the report says its list may miss one.
        if (s.faults == std::vector<std::string>{"file-backed"})
            EXPECT_TRUE(j["block"]["holdersMayMiss"].get<bool>() ||
                        has(j["block"]["holders"].dump(), "\"pid\":" + self + ","))
                << j["block"];
    }
}

namespace {

// The DLLs a file imports that do not ship with Windows.
std::vector<std::string> runtimeImports(const std::string &path)
{
    std::vector<std::string> names;
    HMODULE image = LoadLibraryExA(path.c_str(), NULL, DONT_RESOLVE_DLL_REFERENCES);
    if (image == NULL)
        return names;
    for (const std::string &name : importedDlls(image))
        if (!isSystemDll(name))
            names.push_back(name);
    FreeLibrary(image);
    return names;
}

} // namespace

TEST_F(Inspect, ALibraryThatDoesNotLoadIsNamedWithTheLoadersErrorAndWhatItMisses)
{
    // The tool and the DLL alone in a folder, as a DLL copied without its
    // run-time DLLs would be; then with the run-time DLLs it imports, but not
    // the ones they import in turn.
    const std::string bin = binFolder(), dir = tempFolder("alone");
    const std::string tool = dir + "\\spybridge-inspect.exe", dll = dir + "\\spybridge.dll";
    ASSERT_TRUE(CopyFileA((bin + "spybridge-inspect.exe").c_str(), tool.c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(dllPath().c_str(), dll.c_str(), FALSE));
    const std::vector<std::string> runtime = runtimeImports(dllPath());
    struct Level {
        std::vector<std::string> beside, missing; // run-time DLLs copied, and "name, needed by who"
    } levels[2];
    for (const std::string &name : runtime)
        levels[0].missing.push_back(name + ", needed by spybridge.dll");
    for (const std::string &name : runtime) {
        levels[1].beside.push_back(name);
        for (const std::string &second : runtimeImports(bin + name))
            levels[1].missing.push_back(second + ", needed by " + name);
    }
    for (const Level &level : levels) {
        if (&level != levels && level.missing.empty())
            break; // a static build, or run-time DLLs that need no others
        for (const std::string &name : level.beside)
            ASSERT_TRUE(CopyFileA((bin + name).c_str(), (dir + "\\" + name).c_str(), FALSE));
        SCOPED_TRACE(level.beside.empty() ? "alone" : "with the first level of run-time DLLs");
        std::string out, report;
        int rc = runTool(tool, "", &out, 20000, dir.c_str());
        EXPECT_TRUE(has(out, "Library: " + dll + "\n") || has(out, "Library: " + dll + "\r\n")) << out;
        EXPECT_EQ(runTool(tool, "--json", &report, 20000, dir.c_str()), rc);
        const json j = parsed(report);
        EXPECT_EQ(j["library"]["loads"], level.missing.empty()) << report;
        if (level.missing.empty()) {
            EXPECT_EQ(rc, 0) << out;
            EXPECT_TRUE(has(out, "         loads")) << out;
            continue;
        }
        EXPECT_EQ(rc, 5) << out;
        EXPECT_TRUE(has(out, "DOES NOT LOAD: error 126")) << out;
        for (const std::string &m : level.missing)
            EXPECT_TRUE(has(out, "missing: " + m + " (in neither its folder nor System32)")) << out;
        EXPECT_EQ(j["library"]["missingFrom"].size(), level.missing.size()) << report;
        EXPECT_TRUE(has(out, "to fix: put the missing DLLs beside spybridge.dll")) << out;
    }
    removeFolder(dir);
}

TEST_F(Inspect, TheWalkOfMissingImportsNamesAtMost256AndSaysWhenItStopped)
{
    const std::string corpus = binFolder() + "corpus\\";
    for (int n : {256, 257}) {
        SCOPED_TRACE(n);
        std::string out;
        json j;
        EXPECT_EQ(inspect("--dll \"" + corpus + "imports-" + std::to_string(n) + ".dll\"", &out, &j), 5) << out;
        EXPECT_EQ(j["library"]["missingFrom"].size(), 256u) << j["library"];
        EXPECT_TRUE(has(out, "missing: missing-255.dll, needed by imports-")) << out;
        EXPECT_FALSE(has(out, "missing: missing-256.dll")) << out;
        EXPECT_EQ(j["library"]["missingCut"], n > 256) << j["library"];
        EXPECT_EQ(has(out, "(the walk of its imports was cut, at its bound or at a file it cannot read whole: "
                           "there may be more)"),
                  n > 256)
            << out;
    }
    // The walk reads 64 files: a chain of 64 whole, one of 65 cut (told
    // from the headers alone, since each link loads).
    for (const char *first : {"chain-01.dll", "chain-00.dll"}) {
        SCOPED_TRACE(first);
        std::string report;
        runProgram(binFolder() + "spybridge-inspect.exe", "--json --dll \"" + corpus + first + "\"", &report, 60000);
        const json j = parsed(report);
        EXPECT_EQ(j["library"]["missingCut"], std::string(first) == "chain-00.dll") << j["library"];
    }
    // One DLL under two spellings of its name is one DLL missing.
    {
        std::string out;
        json j;
        inspect("--dll \"" + corpus + "imports-twice.dll\"", &out, &j);
        EXPECT_EQ(j["library"]["missing"], json::array({"gone.dll"})) << j["library"];
    }
    // A DLL of its folder that it imports, and that the walk cannot read
    // whole: past the reader's 1,024 import descriptors, or over 64 MiB.
    // Read before any code runs, so the headers alone tell it.
    for (const char *wide : {"wide.dll", "huge"}) {
        SCOPED_TRACE(wide);
        Alone alone(corpus + "imports-wide.dll", "spybridge.dll");
        if (std::string(wide) == "wide.dll") {
            CopyFileA((corpus + "wide.dll").c_str(), (alone.dir + "\\wide.dll").c_str(), FALSE);
        } else {
            HANDLE f = CreateFileA((alone.dir + "\\wide.dll").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
            LARGE_INTEGER size;
            size.QuadPart = 65ll << 20;
            ASSERT_TRUE(SetFilePointerEx(f, size, NULL, FILE_BEGIN) && SetEndOfFile(f)) << GetLastError();
            CloseHandle(f);
        }
        std::string out, report;
        runProgram(alone.tool, "", &out, 60000, alone.dir.c_str());
        runProgram(alone.tool, "--json", &report, 60000, alone.dir.c_str());
        const json j = parsed(report);
        EXPECT_TRUE(j["library"]["missingCut"].get<bool>()) << j["library"];
        EXPECT_EQ(j["library"]["missing"].size(), 0u) << j["library"];
        EXPECT_TRUE(has(joined(out), "(the walk of its imports was cut")) << out;
    }
}

TEST_F(Inspect, AMissingDllOrOneOfTheOtherBitnessIsNamedAndNotLoaded)
{
    const std::string bin = binFolder();
    struct Case {
        const char *name;
        std::string dll;
        std::vector<std::string> lines;
    };
    const std::string nope = bin + "no-such-folder\\spybridge.dll";
    std::vector<Case> cases = {
        {"no such file", nope,
         {"Library: " + nope + ": not found", "to fix: put the spybridge.dll of this tool's bitness"}},
    };
    // The MinGW builds build the other bitness's DLL beside them.
    const std::string other = bin + "..\\other-bitness\\bin\\spybridge.dll";
    if (exists(other))
        cases.push_back({"the other bitness's DLL",
                         other,
                         {std::string("NOT LOADED: it is a DLL for ") + (sizeof(void *) == 8 ? "x86" : "x64") +
                              ", of the other bitness",
                          "to fix: use the spybridge.dll of this tool's bitness",
                          std::string("the spybridge-inspect of the ") + (sizeof(void *) == 8 ? "x86" : "x64") +
                              "-static tree, which ships the tool of its machine"}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        json j;
        EXPECT_EQ(inspect("--dll \"" + c.dll + "\"", &out, &j), 5) << out;
        for (const std::string &line : c.lines)
            EXPECT_TRUE(has(out, line)) << "no \"" << line << "\" in\n" << out;
        EXPECT_EQ(count(out, j["library"]["path"].get<std::string>()), 1u) << "the file is named once\n" << out;
        EXPECT_FALSE(has(out, "%1")) << "an insert left raw\n" << out;
    }
}

TEST_F(Inspect, ADllPlantedWhereTheSearchOrderLooksNeverRunsAndIsNamed)
{
    // The tool alone in a folder, started from a working folder that holds a
    // spybridge.dll of someone else's, with another in a folder on PATH.
    const std::string bin = binFolder(), alone = tempFolder("tool"), work = tempFolder("work"),
                      onPath = tempFolder("path");
    const std::string tool = alone + "\\spybridge-inspect.exe", planted = bin + "planted.dll";
    ASSERT_TRUE(CopyFileA((bin + "spybridge-inspect.exe").c_str(), tool.c_str(), FALSE));
    for (const std::string &folder : {work, onPath})
        ASSERT_TRUE(CopyFileA(planted.c_str(), (folder + "\\spybridge.dll").c_str(), FALSE));
    { // The marker works: loaded, the planted DLL leaves it.
        HMODULE m = LoadLibraryA((onPath + "\\spybridge.dll").c_str());
        ASSERT_NE(m, (HMODULE)NULL);
        FreeLibrary(m);
        ASSERT_TRUE(exists(onPath + "\\spybridge.dll.ran"));
        DeleteFileA((onPath + "\\spybridge.dll.ran").c_str());
    }
    char oldPath[32767] = "";
    GetEnvironmentVariableA("PATH", oldPath, sizeof oldPath);
    // And one whose version resource lies, which the tool reads itself.
    const std::string odd = tempFolder("odd");
    ASSERT_TRUE(CopyFileA((bin + "corpus\\version-huge.dll").c_str(), (odd + "\\spybridge.dll").c_str(), FALSE));
    // And one whose version string would erase the screen and turn the line.
    const std::string escape = tempFolder("escape");
    ASSERT_TRUE(
        CopyFileA((bin + "corpus\\version-escape.dll").c_str(), (escape + "\\spybridge.dll").c_str(), FALSE));
    SetEnvironmentVariableA("PATH", (onPath + ";" + odd + ";" + escape + ";" + oldPath).c_str());
    std::string out, report;
    const int rc = runTool(tool, "", &out, 20000, work.c_str());
    EXPECT_EQ(runTool(tool, "--json", &report, 20000, work.c_str()), rc);
    const json j = parsed(report);
    EXPECT_EQ(rc, 5) << out;
    EXPECT_TRUE(has(out, "Library: " + alone + "\\spybridge.dll: not found")) << out;
    for (const std::string &folder : {work, onPath, odd}) {
        EXPECT_TRUE(has(out, "NOT LOADED: " + folder + "\\spybridge.dll (version (none))")) << out;
        EXPECT_FALSE(exists(folder + "\\spybridge.dll.ran")) << "the planted DLL ran";
        EXPECT_TRUE(has(j["library"]["elsewhere"].dump(), json(folder + "\\spybridge.dll").dump())) << report;
    }
    EXPECT_TRUE(has(out, "NOT LOADED: " + escape + "\\spybridge.dll (version 1.0\\x1b[2J\\u202a\\u202e)")) << out;

    // A shared tree whose run-time DLLs are missing, started from a folder
    // that holds planted ones under their names.
    const std::vector<std::string> runtime = runtimeImports(dllPath());
    ASSERT_TRUE(CopyFileA(dllPath().c_str(), (alone + "\\spybridge.dll").c_str(), FALSE));
    for (const std::string &name : runtime)
        ASSERT_TRUE(CopyFileA(planted.c_str(), (work + "\\" + name).c_str(), FALSE));
    const int shared = runTool(tool, "", &out, 20000, work.c_str());
    SetEnvironmentVariableA("PATH", oldPath);
    EXPECT_EQ(shared, runtime.empty() ? 0 : 5) << out;
    for (const std::string &name : runtime) {
        EXPECT_TRUE(has(out, "missing: " + name + ", needed by spybridge.dll")) << out;
        EXPECT_FALSE(exists(work + "\\" + name + ".ran")) << "the planted " << name << " ran";
    }
    for (const std::string &folder : {alone, work, onPath, odd, escape})
        removeFolder(folder);
}

namespace {

// An impostor's window in the report: listed with its owner, not the
// process its title names, and passed over by a lookup of the title it bears.
void expectImpostorListed(Agent &impostor, bool passedOver, const std::string &out, const json &j)
{
    const std::string handle = hexHandle(impostor.window("title"));
    bool listed = false;
    for (const json &w : j["spyWindows"])
        if (w["handle"] == handle) {
            listed = true;
            EXPECT_EQ(w["owner"], impostor.pid()) << w;
            EXPECT_EQ(w["status"], "impostor") << w;
        }
    EXPECT_TRUE(listed) << j["spyWindows"];
    EXPECT_EQ(has(out, "owned by " + std::to_string(impostor.pid()) + ": passed over (impostor)"), passedOver) << out;
}

} // namespace

TEST_F(Inspect, ExplainsALookupByPidOrWindowAndAgreesWithTheDll)
{
    Library lib;
    GetSpyWindowFn lookup = lib.getSpyWindow();
    struct Scene {
        const char *name;
        const char *agentArgs;
        // Another process's window: "same" title as the agent's, the same
        // in "lower" case (the system's title search ignores case), or "other".
        const char *impostor;
        int status;           // with a lookup: 0 found, 7 not, whatever impostors do
        std::string why;      // empty when the spy window is found
    } scenes[] = {
        {"found", "--spy", "", 0, ""},
        {"found past an impostor", "--spy", "same", 0, ""},
        {"found past an impostor in other letter case", "--spy", "lower", 0, ""},
        {"found, an impostor of another title up", "--spy", "other", 0, ""},
        {"only an impostor", "", "same", 7, "only impostors bear the title"},
        {"no agent window", "", "", 7, "no window bears the title"},
    };
    for (const Scene &s : scenes) {
        SCOPED_TRACE(s.name);
        Agent agent(s.agentArgs);
        std::unique_ptr<Agent> impostor;
        const std::string title = "VA_SpyWindow" + std::to_string(agent.pid());
        std::string lower = title;
        for (char &c : lower)
            c = (char)tolower((unsigned char)c);
        if (*s.impostor)
            impostor.reset(new Agent("--title " + (std::string(s.impostor) == "same"    ? title
                                                   : std::string(s.impostor) == "lower" ? lower
                                                                                        : "VA_SpyWindow4")));
        HWND expected = lookup(agent.window("control"));
        EXPECT_EQ(expected, agent.window("spy"));
        const std::string control = hexHandle(agent.window("control")), pid = std::to_string(agent.pid());
        for (const std::string &args : {"--pid " + pid, "--window " + control, "--pid " + pid + " --wait 3000"}) {
            SCOPED_TRACE(args);
            const bool byWindow = args.rfind("--window", 0) == 0;
            std::string out;
            json j;
            EXPECT_EQ(inspect(args, &out, &j), s.status) << out;
            EXPECT_TRUE(has(out, byWindow ? "Lookup:  from window " + control + ": owned by process " + pid
                                          : "Lookup:  for process " + pid)) << out;
            EXPECT_EQ(j["lookup"]["window"], byWindow ? json(control) : json(nullptr)) << j["lookup"];
            EXPECT_EQ(j["lookup"]["pid"], agent.pid()) << j["lookup"];
            EXPECT_TRUE(has(out, "looks for the title \"" + title + "\"")) << out;
            EXPECT_TRUE(has(out, "tolkvaGetSpyWindow returns " + (expected ? hexHandle(expected) : "NULL"))) << out;
            EXPECT_FALSE(has(out, "tolkvaGetSpyWindow not asked")) << out;
            if (expected != NULL)
                EXPECT_TRUE(has(out, hexHandle(expected) + " owned by " + pid + ": accepted")) << out;
            if (impostor)
                expectImpostorListed(*impostor, std::string(s.impostor) != "other", out, j);
            EXPECT_EQ(has(out, "why: "), !s.why.empty()) << out;
            if (!s.why.empty())
                EXPECT_TRUE(has(out, "why: " + s.why)) << out;
            // Not found: what to do next, as for every other exit code.
            EXPECT_EQ(has(out, "to fix: check that the application's spy agent runs in that process"),
                      s.status == 7) << out;
        }
    }
}

TEST_F(Inspect, ALookupFromNoWindowOrForNoProcessSaysSoAndExits7)
{
    std::string out;
    EXPECT_EQ(inspect("--window 0x12345678", &out), 7) << out;
    EXPECT_TRUE(has(out, "names no window")) << out;
    EXPECT_TRUE(has(out, "tolkvaGetSpyWindow returns NULL")) << out;

    // An id no process has: said plainly, as a lookup that finds nothing.
    DWORD none = 99996;
    for (HANDLE p; (p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, none)) != NULL ||
                   GetLastError() != ERROR_INVALID_PARAMETER;
         none += 4)
        if (p != NULL)
            CloseHandle(p);
    json j;
    EXPECT_EQ(inspect("--pid " + std::to_string(none), &out, &j), 7) << out;
    EXPECT_TRUE(has(out, "for process " + std::to_string(none) + ": NO SUCH PROCESS")) << out;
    EXPECT_TRUE(has(out, "why: no process " + std::to_string(none) + " exists")) << out;
    EXPECT_TRUE(has(out, "to fix: give a window or the id of a process that runs now")) << out;
    EXPECT_EQ(j["lookup"]["processExists"], false) << j["lookup"];
}

TEST_F(Inspect, JsonSaysWhatTheTextSays)
{
    Agent agent("--spy");
    Agent impostor("--title VA_SpyWindow" + std::to_string(agent.pid()));
    Section section(kSectionSize, "hello");
    const std::string args = "--pid " + std::to_string(agent.pid());
    std::string text;
    json j;
    const int textStatus = inspect(args, &text, &j);
    ASSERT_TRUE(j.is_object());
    const json &where = j["where"];
    EXPECT_TRUE(has(text, "session " + std::to_string(where["session"].get<long>()) + ", window station \"" +
                              where["windowStation"].get<std::string>() + "\", desktop \"" +
                              where["desktop"].get<std::string>() + "\""))
        << text;
    EXPECT_EQ(j["status"], textStatus);
    EXPECT_TRUE(has(text, "this tool runs as " + identityText(where["self"]))) << text;
    EXPECT_TRUE(has(text, "Library: " + j["library"]["path"].get<std::string>())) << text;
    EXPECT_TRUE(j["library"]["loads"].get<bool>());
    EXPECT_EQ(j["block"]["state"], "present");
    EXPECT_TRUE(has(text, "present, " + std::to_string(j["block"]["size"].get<unsigned long long>()) + " bytes"))
        << text;
    size_t impostors = 0;
    for (const json &w : j["spyWindows"]) {
        EXPECT_TRUE(has(text, w["handle"].get<std::string>() + "  ")) << w["handle"] << " not in\n" << text;
        impostors += w["status"] == "impostor";
    }
    EXPECT_EQ(impostors, 1u);
    EXPECT_EQ(j["lookup"]["result"], hexHandle(agent.window("spy")));
    EXPECT_EQ(j["lookup"]["bearers"].size(), 2u);
    // The agent runs as this tool does, outside any app container, and
    // nothing keeps it from the block.
    const json &who = j["lookup"]["process"];
    ASSERT_TRUE(who.is_object()) << j["lookup"];
    EXPECT_EQ(who, where["self"]) << j["lookup"];
    EXPECT_EQ(who["appContainer"], false) << who;
    EXPECT_TRUE(has(text, "the process runs as " + identityText(who))) << text;
    EXPECT_EQ(j["lookup"]["unreachable"], "") << j["lookup"];
    EXPECT_FALSE(has(text, "cannot reach the block")) << text;
    EXPECT_TRUE(has(text, j["where"]["dllSearch"] == "system32" ? "DLLs load from System32 alone"
                                                                 : "DLLs load by full path only"))
        << text;
}

TEST_F(Inspect, AnAgentsMessageOnlyWindowIsWhatWinesSearchGivesNotTheDllsFault)
{
    // Wine's FindWindowA finds message-only windows, and the library hands
    // on what the search finds; Windows' search never finds one.
    Agent agent("--message-only VA_SpyWindow{pid}");
    std::string out;
    json j;
    const int rc = inspect("--pid " + std::to_string(agent.pid()), &out, &j);
    EXPECT_FALSE(has(out, "DOES NOT WORK")) << out;
    EXPECT_TRUE(j["library"]["loads"].get<bool>()) << j["library"];
    if (underWine()) {
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(j["lookup"]["result"], hexHandle(agent.window("message"))) << j["lookup"];
        EXPECT_TRUE(j["lookup"]["wineMessageOnly"].get<bool>()) << j["lookup"];
        EXPECT_TRUE(has(out, "a message-only window, which Wine's FindWindowA finds and Windows' never does")) << out;
    } else {
        EXPECT_EQ(rc, 7) << out;
        EXPECT_FALSE(j["lookup"]["wineMessageOnly"].get<bool>()) << j["lookup"];
    }
}

TEST_F(Inspect, DumpFoldsRunsOfZeroRowsAndEndsWithTheLastOffset)
{
    {
        Section section(kSectionSize, "ABCDEFGHIJKLMNOPQRS");
        section.view[0x60] = 0x7f;
        std::string out;
        json j;
        ASSERT_EQ(inspect("--dump 256", &out, &j), 0) << out;
        const char *expected =
            "  00000000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
            "  00000010  51 52 53 00 00 00 00 00 00 00 00 00 00 00 00 00  QRS.............\n"
            "  00000020  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
            "  *\n"
            "  00000060  7f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
            "  00000070  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
            "  *\n"
            "  00000100\n";
        std::string plain;
        for (char c : out)
            if (c != '\r')
                plain += c;
        EXPECT_TRUE(has(plain, expected)) << plain;
        // The same bytes in the JSON.
        std::string hex = "4142434445464748494a4b4c4d4e4f50515253" + std::string(2 * (0x60 - 19), '0') + "7f" +
                          std::string(2 * (256 - 0x61), '0');
        EXPECT_EQ(j["block"]["dump"], json({{"hex", hex}, {"end", 256}, {"stopped", nullptr}})) << j["block"];

        // Asked for more than there is: up to the block's end, and said so.
        ASSERT_EQ(inspect("--dump 2000000", &out, &j), 0) << out;
        EXPECT_EQ(j["block"]["dump"]["end"], j["block"]["size"]) << j["block"]["dump"]["end"];
        EXPECT_EQ(j["block"]["dump"]["stopped"], "end-of-block");
        EXPECT_TRUE(has(out, "the dump stops at offset 00100000: the block ends there") ||
                    has(out, "the dump stops at offset 000fffff: the block ends there")) << out.substr(out.size() - 300);
    }
    // Of a block whose first page only is committed, only that page: a read
    // of the next faults.
    Section reserved(kSectionSize, "ABC", nullptr, SEC_RESERVE);
    std::string out;
    json j;
    EXPECT_EQ(inspect("--dump 8192", &out, &j), 3) << out;
    EXPECT_EQ(j["block"]["dump"]["end"], 4096) << j["block"];
    EXPECT_EQ(j["block"]["dump"]["stopped"], "reserved") << j["block"];
    EXPECT_EQ(j["block"]["dump"]["hex"].get<std::string>().substr(0, 6), "414243");
    EXPECT_EQ(j["block"]["reservedBytes"], j["block"]["size"].get<unsigned long long>() - 4096) << j["block"];
    EXPECT_TRUE(has(out, "the dump stops at offset 00001000: the page there is only reserved")) << out;
}

SB_ROLE(inspectOnHiddenStation)
{
    (void)args;
    // A window station of its own is not visible, as a service's is; the
    // tool is started on a desktop of it.
    HWINSTA station = CreateWindowStationA(NULL, 0, WINSTA_ALL_ACCESS, NULL);
    char name[128] = "";
    DWORD needed = 0;
    if (station == NULL || !GetUserObjectInformationA(station, UOI_NAME, name, sizeof name, &needed) ||
        !SetProcessWindowStation(station) || CreateDesktopA("sbtest", NULL, NULL, 0, GENERIC_ALL, NULL) == NULL) {
        printf("no window station of its own: %lu\n", GetLastError());
        return 1;
    }
    const std::string self = selfPath(), desktop = std::string(name) + "\\sbtest";
    std::string out;
    int rc = runTool(self.substr(0, self.find_last_of("\\/") + 1) + "spybridge-inspect.exe", "", &out, 20000,
                        nullptr, desktop.c_str());
    printf("station %s\nexit %d\n%s", name, rc, out.c_str());
    return 0;
}

TEST_F(Inspect, SaysWhereItLookedAndWarnsOnAWindowStationNoOneSees)
{
    std::string out;
    EXPECT_EQ(inspect("", &out), 0) << out;
    EXPECT_FALSE(has(out, "WARNING: window station")) << out;

    ASSERT_EQ(runRole("inspectOnHiddenStation", "", &out), 0) << out;
    const size_t at = out.find("station ") + 8;
    const std::string station = out.substr(at, out.find_first_of("\r\n", at) - at);
    EXPECT_TRUE(has(out, "window station \"" + station + "\", desktop \"sbtest\"")) << out;
    EXPECT_TRUE(has(out, "WARNING: window station not visible")) << out;
}

TEST(InspectArguments, BadOnesExit2AndNameTheValue)
{
    const bool wide = sizeof(void *) == 8;
    struct {
        std::string args;
        std::string named;
    } cases[] = {
        {"--dump", "--dump needs a value"},
        {"--dump x", "'x'"},
        {"--dump 5x", "'5x'"},
        {"--dump -1", "'-1'"},
        {"--dump 0x10", "'0x10'"},
        {"--pid 99999999999", "'99999999999'"},
        {"--pid 4294967296", "'4294967296'"},
        {"--pid 0x10", "'0x10'"},
        {"--pid +5", "'+5'"},
        {"--window zz", "'zz'"},
        {"--window 0x", "'0x'"},
        {"--window -1", "'-1'"},
        // Wider than a handle of the tool's bitness.
        {wide ? "--window 0x10000000000000000" : "--window 0x100000000",
         wide ? "'0x10000000000000000'" : "'0x100000000'"},
        {wide ? "--window 18446744073709551616" : "--window 0x1FFFFFFFF",
         wide ? "'18446744073709551616'" : "'0x1FFFFFFFF'"},
        {"--bogus", "'--bogus'"},
        {"--pid 1 --window 2", "give one of them"},
        {"--wait 100", "give --pid or --window with it"},
        {"--wait -5 --pid 1", "'-5'"},
        {"--wait 86400001 --pid 1", "'86400001'"},
        {"--wait x --window 1", "'x'"},
        {"--pid 1 --wait", "--wait needs a value"},
        {"--dll \"\"", "--dll needs a path"},
        // A value carried over from another program's output with its CR,
        // and one holding an escape: shown escaped, the fault named.
        {"--window \"0x10068\r\"", "bad value for --window: '0x10068\\r' (it holds a control character)"},
        {"--pid \"1\x1b[2J\"", "bad value for --pid: '1\\x1b[2J' (it holds a control character)"},
        {"--pid=", "bad value for --pid: ''"},
        {"--json=1", "--json takes no value"},
        {"--bogus\x1b[2J", "unknown argument '--bogus\\x1b[2J'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(runBeside("spybridge-inspect.exe", c.args, &out), 2) << out;
        EXPECT_TRUE(has(out, c.named)) << out;
        EXPECT_TRUE(has(out, "usage: spybridge-inspect")) << out;
        // A script reading JSON still gets one object to read.
        EXPECT_EQ(runBeside("spybridge-inspect.exe", "--json " + c.args, &out), 2) << out;
        const json j = parsed(out);
        EXPECT_EQ(j.value("status", -1), 2) << out;
        EXPECT_TRUE(has(j.value("error", std::string()), c.named)) << out;
        EXPECT_EQ(j.value("usage", std::string()).rfind("usage: spybridge-inspect", 0), 0u) << out;
    }
    // Errors name the value escaped: no raw control reaches the terminal.
    std::string raw;
    runBeside("spybridge-inspect.exe", "--pid \"1\x1b[2J\"", &raw);
    EXPECT_FALSE(has(raw, "\x1b")) << raw;
}

TEST(InspectArguments, NumbersAreReadAsAPersonWritesThem)
{
    // A leading 0 is decimal. The wait's bound is a day, which is allowed.
    {
        json j;
        EXPECT_EQ(inspectJson("--pid 4294967295 --wait 86400000", &j), 7) << j;
        EXPECT_EQ(j["wait"]["ms"], 86400000) << j;
    }
    // --opt=value is --opt value.
    for (const std::string &args : {"--pid 0100", "--pid 100", "--pid=100", "--pid=100 --dump 16"}) {
        json j;
        EXPECT_EQ(inspectJson(args, &j), 7) << j;
        EXPECT_EQ(j["lookup"]["pid"], 100) << args;
        // The option after one given with = is read as its own.
        EXPECT_EQ(j["block"].contains("dump"), has(args, "--dump")) << args << j["block"];
    }
    for (const std::string &args : {"--window 0x00000100", "--window 256", "--window 0256", "--window=0x100"}) {
        json j;
        inspectJson(args, &j);
        EXPECT_EQ(j["lookup"]["window"], "0x00000100") << args;
    }
}

TEST(InspectArguments, HelpAndVersionPrintOnlyThemselves)
{
    // With an impostor up, a report would exit 6.
    Agent impostor("--title VA_SpyWindow4");
    for (const char *args : {"--help", "--help --json", "--json --help", "--pid 1 --help"}) {
        SCOPED_TRACE(args);
        std::string out;
        EXPECT_EQ(runBeside("spybridge-inspect.exe", args, &out), 0) << out;
        EXPECT_EQ(out.rfind("usage: spybridge-inspect", 0), 0u) << out;
        EXPECT_TRUE(has(out, "6  an impostor spy window is present")) << out;
        EXPECT_FALSE(has(out, "Where:") || has(out, "Spy windows") || has(out, "{\"")) << out;
    }
    std::string out;
    EXPECT_EQ(runBeside("spybridge-inspect.exe", "--version", &out), 0) << out;
    EXPECT_EQ(out, std::string("spybridge-inspect ") + SPYBRIDGE_VERSION + (sizeof(void *) == 8 ? " (x64)" : " (x86)") +
                       "\r\n")
        << out;
    // With --json, as JSON, before or after it.
    for (const char *args : {"--version --json", "--json --version"}) {
        EXPECT_EQ(runBeside("spybridge-inspect.exe", args, &out), 0) << out;
        const json j = parsed(out);
        EXPECT_EQ(j.value("version", std::string()), SPYBRIDGE_VERSION) << out;
        EXPECT_EQ(j.value("machine", std::string()), sizeof(void *) == 8 ? "x64" : "x86") << out;
    }
    // The version resource says the same.
    const std::string tool = binFolder() + "spybridge-inspect.exe";
    DWORD ignored = 0, size = GetFileVersionInfoSizeA(tool.c_str(), &ignored);
    std::vector<char> info(size);
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT n = 0;
    ASSERT_TRUE(size > 0 && GetFileVersionInfoA(tool.c_str(), 0, size, info.data()) &&
                VerQueryValueA(info.data(), "\\", (void **)&fixed, &n));
    EXPECT_EQ(fixed->dwFileVersionMS, (DWORD)(SPYBRIDGE_VERSION_MAJOR << 16 | SPYBRIDGE_VERSION_MINOR));
    EXPECT_EQ(fixed->dwFileVersionLS, (DWORD)(SPYBRIDGE_VERSION_PATCH << 16));
}

namespace {

// Holds the block in a process of its own, as an add-in does, until killed:
// plainly; with a DACL that refuses every other process, as a block created
// elevated looks to one that is not; or plainly from a process that refuses
// PROCESS_DUP_HANDLE, so its handles cannot be examined. Each holds an
// unnamed section first and two handles to the block, so a listing that
// stops at a process's first section, or names a process once per handle,
// shows. "behind": 4,096 unnamed sections before the block, more than the
// tool examines in one process; "events": 5,000 events before it, which
// the tool's bounds, counting sections, pass over.
SB_ROLE(holdBlock)
{
    for (int i = 0; args[1] == "events" && i < 5000; ++i)
        if (CreateEventA(NULL, FALSE, FALSE, NULL) == NULL)
            return 3;
    HANDLE unnamed = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 4096, NULL);
    for (int i = 1; args[1] == "behind" && i < 4096 && unnamed != NULL; ++i)
        if (CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 4096, NULL) == NULL)
            return 3;
    SECURITY_DESCRIPTOR sd;
    ACL empty;
    SECURITY_ATTRIBUTES refusing = {sizeof refusing, &sd, FALSE};
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(&empty, sizeof empty, ACL_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, &empty, FALSE);
    // "lower": a section of another name, the block's in lower case.
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, args[1] == "refusing" ? &refusing : NULL,
                                        PAGE_READWRITE, 0, kSectionSize,
                                        args[1] == "lower" ? "va_tolk_sharedmem" : kSectionName);
    HANDLE second = NULL;
    if (unnamed == NULL || section == NULL ||
        !DuplicateHandle(GetCurrentProcess(), section, GetCurrentProcess(), &second, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return 1;
    if (args[1] == "no-dup") {
        char everyone[] = "EVERYONE";
        EXPLICIT_ACCESS_A rules[2] = {};
        BuildExplicitAccessWithNameA(&rules[0], everyone, PROCESS_DUP_HANDLE, DENY_ACCESS, NO_INHERITANCE);
        BuildExplicitAccessWithNameA(&rules[1], everyone, PROCESS_ALL_ACCESS & ~PROCESS_DUP_HANDLE, GRANT_ACCESS,
                                     NO_INHERITANCE);
        PACL acl = NULL;
        if (SetEntriesInAclA(2, rules, NULL, &acl) != ERROR_SUCCESS ||
            SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, acl,
                            NULL) != ERROR_SUCCESS)
            return 2;
    }
    SetEvent(OpenEventA(EVENT_MODIFY_STATE, FALSE, args[0].c_str()));
    Sleep(INFINITE);
    return 0;
}

struct Holding {
    std::string ready;
    HANDLE event;
    Child child;
    Holding(const std::string &how, int n)
        : ready("sbtest-holding-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n)),
          event(CreateEventA(NULL, TRUE, FALSE, ready.c_str())), child("holdBlock", ready + " " + how)
    {
    }
    bool up() { return WaitForSingleObject(event, 10000) == WAIT_OBJECT_0; }
    ~Holding() { CloseHandle(event); }
};

// The processes a list names, as often as it names them.
std::multiset<DWORD> pidsOf(const json &list)
{
    std::multiset<DWORD> pids;
    for (const json &h : list)
        pids.insert(h["pid"].get<DWORD>());
    return pids;
}

} // namespace

TEST_F(Inspect, NamesTheProcessesHoldingTheBlockOrSaysWhyItCannot)
{
    struct Scene {
        const char *name;
        std::vector<std::string> holders; // how each process holds it
        const char *state;
        bool examined;                    // the holders can be named
        std::string line;
        bool cut = false;                 // the walk reached its bound before the block
    } scenes[] = {
        {"none", {}, "absent", false, "absent (no process holds it"},
        {"two holders in two processes", {"plain", "plain"}, "present", true, "held by process "},
        {"a block refused to this process", {"refusing"}, "refused", true, "held by process "},
        {"a holder that refuses PROCESS_DUP_HANDLE", {"no-dup"}, "present", false,
         "holds sections it does not let this process examine: error 5"},
        // Kernel object names are case-sensitive: that section is another
        // object, and its holder no holder of the block.
        {"a holder of a section named like the block in lower case", {"lower"}, "present", true, "held by process "},
        {"a holder whose block lies behind 5000 events", {"events"}, "present", true, "held by process "},
        {"a holder whose block lies behind 4096 other sections", {"behind"}, "present", false,
         "the list may be incomplete: the walk examines at most 4096 handles a process", true},
    };
    for (const Scene &s : scenes) {
        SCOPED_TRACE(s.name);
        std::vector<std::unique_ptr<Holding>> holding;
        std::multiset<DWORD> pids;
        std::unique_ptr<Section> block;
        for (const std::string &how : s.holders) {
            holding.push_back(std::make_unique<Holding>(how, (int)holding.size()));
            ASSERT_TRUE(holding.back()->up()) << "the " << how << " holder did not start";
            if (how != "lower") {
                pids.insert(holding.back()->child.pid());
            } else { // the block itself is this process's
                block = std::make_unique<Section>(kSectionSize);
                pids.insert(GetCurrentProcessId());
            }
        }
        std::string out;
        json j;
        inspect("", &out, &j);
        const json &b = j["block"];
        EXPECT_EQ(b["state"], s.state) << out;
        EXPECT_TRUE(has(out, s.line)) << out;
        if (s.holders.empty()) {
            EXPECT_FALSE(b.contains("holders")) << b;
            continue;
        }
        ASSERT_TRUE(b.value("holdersListed", false)) << b;
        EXPECT_EQ(b["holdersCut"], s.cut) << b;
        // Each holder once, however many handles it has; one the walk never
        // reached, in neither list.
        EXPECT_EQ(pidsOf(b["holders"]), s.examined ? pids : std::multiset<DWORD>()) << b;
        EXPECT_EQ(pidsOf(b["unexamined"]), s.examined || s.cut ? std::multiset<DWORD>() : pids) << b;
        for (const json &h : b["holders"]) {
            EXPECT_EQ(_stricmp(h["image"].get<std::string>().c_str(), "inspect_test.exe"), 0) << h;
            // The text says what the JSON says, elevation included.
            // Each holder's machine: these run as this test does.
            EXPECT_EQ(h["machine"], sizeof(void *) == 8 ? "x64" : "x86") << h;
            EXPECT_TRUE(has(out, "held by process " + std::to_string(h["pid"].get<DWORD>()) + " (" +
                                     h["image"].get<std::string>() + ", " + h["machine"].get<std::string>() + "), " +
                                     identityText(h)))
                << out;
            if (h["readable"].get<bool>())
                EXPECT_FALSE(h["user"].get<std::string>().empty()) << h;
            else
                EXPECT_EQ(h["note"], "not readable from here") << h;
        }
        for (const json &u : b["unexamined"])
            EXPECT_EQ(_stricmp(u["image"].get<std::string>().c_str(), "inspect_test.exe"), 0) << u;
    }
}

namespace {

// A time the tool writes ("2026-12-23T05:44:46.123456Z"), in 100 ns units.
ULONGLONG fileTimeOf(const std::string &utc)
{
    SYSTEMTIME st = {};
    unsigned micro = 0;
    if (sscanf(utc.c_str(), "%hu-%hu-%huT%hu:%hu:%hu.%uZ", &st.wYear, &st.wMonth, &st.wDay, &st.wHour,
               &st.wMinute, &st.wSecond, &micro) != 7)
        return 0;
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    return (((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime) + micro * 10ull;
}

ULONGLONG now()
{
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    return ((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

} // namespace

TEST_F(Inspect, WaitSeesASpyWindowComeUpAndEndsOnTimeoutOrWhenTheProcessExits)
{
    { // This process is the agent: its spy window comes up while the tool waits.
        const std::string self = std::to_string(GetCurrentProcessId());
        HWND app = CreateWindowExA(0, "STATIC", "application", WS_OVERLAPPED, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
        json j;
        int status = -1;
        std::thread tool([&] { status = inspectJson("--pid " + self + " --wait 20000", &j); });
        // The tool is up and waiting, even on a slow machine, and it has been
        // longer than one lookup may take (5 s): each has its own deadline.
        Sleep(6000);
        const ULONGLONG created = now();
        HWND spy = CreateWindowExA(0, "STATIC", ("VA_SpyWindow" + self).c_str(), WS_OVERLAPPED, 0, 0, 10, 10, NULL,
                                   NULL, NULL, NULL);
        tool.join();
        EXPECT_EQ(status, 0) << j;
        EXPECT_EQ(j["wait"]["outcome"], "found") << j;
        EXPECT_GT(j["wait"]["tries"].get<unsigned>(), 1u) << "it was up before the tool looked";
        EXPECT_EQ(j["lookup"]["result"], hexHandle(spy)) << j;
        const ULONGLONG seen = fileTimeOf(j["wait"].value("foundAt", std::string()));
        EXPECT_GT(seen, 0u) << j;
        printf("[ figure ] --wait noticed the spy window %.1f ms after its creation, after %u tries\n",
               (double)(LONGLONG)(seen - created) / 10000.0, j["wait"]["tries"].get<unsigned>());
        // A limit of 0 is one try, which the DLL has the time to answer.
        EXPECT_EQ(inspectJson("--pid " + self + " --wait 0", &j), 0) << j;
        EXPECT_EQ(j["wait"]["tries"], 1) << j["wait"];
        EXPECT_EQ(j["lookup"]["dllAsked"], true) << j["lookup"];
        DestroyWindow(spy);
        DestroyWindow(app);
    }
    { // An agent that never makes its spy window: the time runs out, after
      // as long as was asked (a slow machine may add a try's time, not
      // several seconds), asking every 10 ms: more tries than a tool asking
      // every 100 ms could make, and no more than one asking every 10 could.
        Agent agent("");
        json j;
        EXPECT_EQ(inspectJson("--pid " + std::to_string(agent.pid()) + " --wait 1000", &j), 7) << j;
        const json &w = j["wait"];
        EXPECT_EQ(w["outcome"], "timeout") << j;
        const unsigned waited = w["waitedMs"].get<unsigned>(), tries = w["tries"].get<unsigned>();
        EXPECT_GE(waited, 1000u) << w;
        EXPECT_LT(waited, 3000u) << w;
        EXPECT_GT(tries, waited / 100 + 2) << w;
        EXPECT_LE(tries, waited / 8 + 2) << w;
        EXPECT_TRUE(w["foundAt"].is_null()) << w;
        EXPECT_EQ(j["lookup"]["result"], nullptr) << j;
        printf("[ figure ] --wait 1000 timed out after %u ms and %u tries\n", waited, tries);
    }
    { // The process waited for ends: so does the wait, at once.
        Agent agent("");
        json j;
        int status = -1;
        std::thread tool([&] { status = inspectJson("--window " + hexHandle(agent.window("app")) + " --wait 20000", &j); });
        Sleep(3000); // the tool is up and waiting, even on a slow machine
        agent.stop();
        tool.join();
        EXPECT_EQ(status, 7) << j;
        EXPECT_EQ(j["wait"]["outcome"], "process-exited") << j;
        EXPECT_LT(j["wait"]["waitedMs"].get<unsigned>(), 20000u) << j;
    }
}

TEST_F(Inspect, ATitleCannotForgeARowNorMoveTheCursor)
{
    // Each title, and its column in the table: escaped, and cut after 40
    // characters with how many more there were. The JSON has them whole.
    const std::wstring forged = L"0x00020202  1       shown   VA_SpyWindow1             ok";
    const std::wstring self = std::to_wstring(GetCurrentProcessId());
    struct Case {
        const char *name;
        std::wstring title;
        std::string column, json;
    } cases[] = {
        {"escapes that move up and erase a line, DEL and a C1 control (NEL)",
         L"VA_SpyWindow1\x1b[1A\x1b[2K\x7f\x85!", "VA_SpyWindow1\\x1b[1A\\x1b[2K\\x7f\\u0085!  ",
         "VA_SpyWindow1\x1b[1A\x1b[2K\x7f\xc2\x85!"},
        {"the first embedding, a right-to-left override and the four isolates",
         L"VA_SpyWindow\x202a\x202e\x2066\x2067\x2068\x2069!", "VA_SpyWindow\\u202a\\u202e\\u2066\\u2067[+3 more]  ",
         "VA_SpyWindow\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9!"},
        {"line and paragraph separators, the right-to-left and Arabic letter marks",
         L"VA_SpyWindow\x2028\x2029\x200f\x061c!", "VA_SpyWindow\\u2028\\u2029\\u200f\\u061c!  ",
         "VA_SpyWindow\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x8f\xd8\x9c!"},
        {"a newline and a forged row", L"VA_SpyWindow1\r\n  " + forged, "", ""},
        // On a narrow terminal the tail of a long title would wrap into what
        // looks like a row of its own.
        {"the agent's title, 90 spaces and a forged row", L"VA_SpyWindow" + self + std::wstring(90, L' ') + forged,
         "", ""},
        // Each of these takes two columns of a terminal: 28 fill the 40.
        {"wide characters", L"VA_SpyWindow" + std::wstring(30, L'\x6f22'), "", ""},
        // So does each of these symbols, which terminals show as emoji.
        {"symbols shown as emoji", L"VA_SpyWindow", "", ""},
        // Invisible: the word joiner and the byte order mark.
        {"invisible format characters", L"VA_SpyWindow\x2060\xfeff!", "VA_SpyWindow\\u2060\\ufeff!  ",
         "VA_SpyWindow\xe2\x81\xa0\xef\xbb\xbf!"},
    };
    // U+2705, U+231A, U+26A1 and U+1F004, five times: 14 fill the 40.
    const std::wstring symbols[] = {L"\x2705", L"\x231a", L"\x26a1", L"\xd83c\xdc04"};
    const std::string symbolsUtf8[] = {"\xe2\x9c\x85", "\xe2\x8c\x9a", "\xe2\x9a\xa1", "\xf0\x9f\x80\x84"};
    cases[6].column = "VA_SpyWindow";
    for (int i = 0; i < 20; ++i) {
        cases[6].title += symbols[i % 4];
        if (i < 14)
            cases[6].column += symbolsUtf8[i % 4];
    }
    cases[6].column += "[+6 more]  ";
    std::string wideKept;
    for (int i = 0; i < 14; ++i)
        wideKept += "\xe6\xbc\xa2";
    cases[5].column = "VA_SpyWindow" + wideKept + "[+16 more]  ";
    std::string wrapped = "VA_SpyWindow" + std::to_string(GetCurrentProcessId());
    wrapped += std::string(40 - wrapped.size(), ' ') + "[+" + std::to_string(wrapped.size() + 90 + forged.size() - 40) +
               " more]  ";
    cases[4].column = wrapped;
    // An escape takes the columns it shows in: \r and \n two each.
    cases[3].column = "VA_SpyWindow1\\r\\n  " + std::string(forged.begin(), forged.begin() + 21) + "[+" +
                      std::to_string(cases[3].title.size() - 38) + " more]  ";
    std::vector<HWND> windows;
    for (const Case &c : cases) {
        windows.push_back(CreateWindowExW(0, L"STATIC", c.title.c_str(), WS_OVERLAPPED, 0, 0, 10, 10, NULL, NULL, NULL, NULL));
        ASSERT_NE(windows.back(), (HWND)NULL) << c.name;
    }
    std::string out;
    json j;
    inspect("", &out, &j);
    for (HWND w : windows)
        DestroyWindow(w);
    for (size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = (unsigned char)out[i];
        EXPECT_TRUE((c >= 0x20 && c != 0x7f) || c == '\n' || (c == '\r' && i + 1 < out.size() && out[i + 1] == '\n'))
            << "byte " << (int)c << " at " << i << " in\n" << out;
    }
    EXPECT_FALSE(has(out, "VA_SpyWindow1             ok")) << "a forged row\n" << out;
    for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(has(out, hexHandle(windows[i]) + "  ")) << out;
        EXPECT_TRUE(has(out, cases[i].column)) << "no \"" << cases[i].column << "\" in\n" << out;
        bool listed = false;
        for (const json &s : j["spyWindows"])
            if (s["handle"] == hexHandle(windows[i])) {
                listed = true;
                if (!cases[i].json.empty())
                    EXPECT_EQ(s["title"], cases[i].json);
            }
        EXPECT_TRUE(listed) << j;
    }
}

TEST_F(Inspect, TextFromOutsideIsKeptAsPromisedAndBeginsNoRowOfAnEightyColumnTerminal)
{
    // Its description spaced so that, cut at 120 columns and wrapped by an
    // 80-column terminal, the rest would read as a line of the report.
    Alone alone(binFolder() + "corpus\\version-row.dll", "spybridge.dll");
    std::string raw;
    runProgram(alone.tool, "", &raw, 60000, alone.dir.c_str());
    expectRowsFit(raw);
    EXPECT_FALSE(has(raw, "\nBlock:   FORGED") || has(raw, "\nLookup:  FORGED")) << raw;
    const std::string text = joined(raw);
    EXPECT_TRUE(has(text, "Block:   FORGED")) << text;
    EXPECT_TRUE(has(raw, "      -> ")) << raw;

    // A version string is kept to 256 characters, and a path whole, however
    // long: no line is cut by a buffer.
    std::string out;
    json j;
    inspect("--dll \"" + binFolder() + "corpus\\version-long.dll\"", &out, &j);
    EXPECT_EQ(j["library"]["version"], "1." + std::string(254, '9')) << j["library"];
    // The U.S. English table, whatever the case of its key, before another
    // language's that comes first.
    inspect("--dll \"" + binFolder() + "corpus\\version-tables.dll\"", &out, &j);
    EXPECT_EQ(j["library"]["version"], "1.0") << j["library"];
    const std::string path = "C:\\" + std::string(1100, 'p') + "\\spybridge.dll";
    inspect("--dll \"" + path + "\"", &out, &j);
    EXPECT_TRUE(has(out, "Library: " + path + ": not found\n") || has(out, "Library: " + path + ": not found\r\n"))
        << out;
}

TEST_F(Inspect, TextOutsideTheAnsiCodePageComesBackAsTheSameCharacters)
{
    // Omega, Cyrillic em, e acute: no single ANSI code page has all three.
    const wchar_t *wideTitle = L"VA_SpyWindow \u03a9\u043c\u00e9";
    const std::string utf8Title = "VA_SpyWindow \xce\xa9\xd0\xbc\xc3\xa9";
    HWND w = CreateWindowExW(0, L"STATIC", wideTitle, WS_OVERLAPPED, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
    ASSERT_NE(w, (HWND)NULL);
    std::string out;
    json j;
    inspect("", &out, &j);
    bool listed = false;
    for (const json &s : j["spyWindows"])
        if (s["handle"] == hexHandle(w)) {
            listed = true;
            EXPECT_EQ(s["title"], utf8Title);
            EXPECT_EQ(s["status"], "not-a-spy-title");
        }
    EXPECT_TRUE(listed) << j;
    EXPECT_TRUE(has(out, utf8Title)) << "the text is UTF-8 too when it is not a console's\n" << out;
    DestroyWindow(w);

    // The tool and the DLL in a folder of such a name.
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring dir = std::wstring(temp) + L"sbinspect-\u03a9\u043c\u00e9-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring tool = dir + L"\\spybridge-inspect.exe", dll = dir + L"\\spybridge.dll";
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), NULL));
    const std::string bin = binFolder();
    ASSERT_TRUE(CopyFileW(std::wstring(bin.begin(), bin.end()).append(L"spybridge-inspect.exe").c_str(), tool.c_str(), FALSE));
    const std::string from = dllPath();
    ASSERT_TRUE(CopyFileW(std::wstring(from.begin(), from.end()).c_str(), dll.c_str(), FALSE));
    std::string report;
    runProgramW(tool, L"--run-unlowered --json", &report, 20000, dir.c_str());
    const json r = parsed(report);
    std::string wantPath;
    for (wchar_t c : dll) { // UTF-8, written out by hand for the three letters
        if (c == 0x03a9)
            wantPath += "\xce\xa9";
        else if (c == 0x043c)
            wantPath += "\xd0\xbc";
        else if (c == 0x00e9)
            wantPath += "\xc3\xa9";
        else
            wantPath += (char)c;
    }
    EXPECT_EQ(r["library"]["path"], wantPath) << report;
    EXPECT_TRUE(r["library"]["found"].get<bool>()) << report;
    DeleteFileW(tool.c_str());
    DeleteFileW(dll.c_str());
    RemoveDirectoryW(dir.c_str());
}

TEST_F(Inspect, AFileThatIsNotSpybridgeIsNamedAsWhatItIsAndNeverLoaded)
{
    const std::string bin = binFolder(), corpus = bin + "corpus\\";
    struct Case {
        std::string file;
        const char *verdict;
        std::string line;
    } cases[] = {
        {corpus + "empty.dll", "not-pe", "NOT LOADED: it is empty, not a PE file"},
        {corpus + "random.dll", "not-pe", "NOT LOADED: it is not a PE file"},
        {corpus + "past-end.dll", "not-pe", "NOT LOADED: it is not a PE file"},
        // Under Wine each of these two crashed the loader, which then hung.
        {corpus + "import-tail.dll", "not-spybridge",
         "NOT LOADED: it exports neither tolkvaGetSharedMem nor tolkvaGetSpyWindow at ordinals 1 and 2"},
        {corpus + "unterminated.dll", "not-spybridge", "NOT LOADED: it exports neither"},
        {corpus + "many-sections.dll", "too-many-sections",
         "NOT LOADED: it has more sections than the Windows loader accepts (96)"},
        {corpus + "sections-97.dll", "too-many-sections", "NOT LOADED: it has more sections than"},
        {corpus + "arm64.dll", "other-machine", "NOT LOADED: it is a DLL for arm64, which this tool cannot load"},
        // Read by the tool's own reader, bounded by the file: the system's
        // parser, in the tool's process, crashed on each.
        {corpus + "version-huge.dll", "not-spybridge",
         "NOT LOADED: its version resource cannot be read (it claims 2147483632 bytes, more than any version resource)"},
        {corpus + "version-past-end.dll", "not-spybridge",
         "NOT LOADED: its version resource cannot be read (its data runs past the end of the file)"},
        {corpus + "version-nowhere.dll", "not-spybridge",
         "NOT LOADED: its version resource cannot be read (its data lies in no section of the file)"},
        // Resolving it would load planted.dll, which lies in the working folder.
        {corpus + "forwarder.dll", "not-spybridge",
         "NOT LOADED: it forwards tolkvaGetSharedMem or tolkvaGetSpyWindow to another DLL"},
        {corpus + "forwarder-1.dll", "not-spybridge",
         "NOT LOADED: it forwards tolkvaGetSharedMem or tolkvaGetSpyWindow to another DLL"},
        {corpus + "overlap.dll", "bad-sections", "NOT LOADED: its section headers overlap or are out of order"},
        // Past .text's bytes, but in the page the loader maps them to.
        {corpus + "overlap-page.dll", "bad-sections", "NOT LOADED: its section headers overlap or are out of order"},
        {corpus + "program.dll", "not-a-dll", "NOT LOADED: it is a program, not a DLL"},
        {corpus + "swapped.dll", "not-spybridge",
         "NOT LOADED: it does not export tolkvaGetSharedMem at ordinal 1 and tolkvaGetSpyWindow at ordinal 2"},
        // The second name past the names the reader looks through.
        {corpus + "names-4097.dll", "not-spybridge",
         "NOT LOADED: its export table names more functions than this tool reads (4096)"},
        // Its entry point leaves "<its name>.ran" beside it, were it ever to run.
        {bin + "planted.dll", "not-spybridge", "NOT LOADED: it does not export tolkvaGetSharedMem at ordinal 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Alone alone(c.file, "spybridge.dll");
        CopyFileA((bin + "planted.dll").c_str(), (alone.dir + "\\planted.dll").c_str(), FALSE);
        // Beside the tool, and given with --dll.
        for (const std::string &args : {std::string(), "--dll \"" + c.file + "\""}) {
            SCOPED_TRACE(args);
            std::string out;
            json j;
            EXPECT_EQ(alone.run(args, &out, &j), 5) << out;
            EXPECT_TRUE(has(out, c.line)) << out;
            EXPECT_TRUE(has(out, "to fix: ")) << out;
            // A genuine DLL of another machine is named for what it is.
            if (c.verdict == std::string("other-machine"))
                EXPECT_TRUE(has(out, "to fix: it is the arm64 DLL, for arm64 processes") && !has(out, "replace it"))
                    << out;
            EXPECT_EQ(j["library"]["verdict"], c.verdict) << j["library"];
            EXPECT_FALSE(j["library"]["loads"].get<bool>()) << j["library"];
            EXPECT_FALSE(j["library"]["probe"]["ran"].get<bool>()) << j["library"];
        }
        EXPECT_FALSE(exists(alone.dir + "\\spybridge.dll.ran")) << "the marker DLL ran";
        EXPECT_FALSE(exists(alone.dir + "\\planted.dll.ran")) << "the planted DLL ran";
        EXPECT_FALSE(exists(c.file + ".ran")) << "the marker DLL ran";
    }
}

TEST_F(Inspect, ALibraryThatHangsCrashesOrLiesInTheProbeIsAFindingOfItsOwn)
{
    Agent agent("--spy");
    const std::string corpus = binFolder() + "corpus\\", control = hexHandle(agent.window("control"));
    struct Case {
        const char *file;
        std::string args;
        const char *verdict;
        std::string line;
        json exception;
    } cases[] = {
        {"hang-on-load.dll", "", "no-answer", "DOES NOT WORK: the library did not answer while loading in ", nullptr},
        {"crash-in-lookup.dll", "--window " + control, "crashed",
         "DOES NOT WORK: the library crashed the probe in tolkvaGetSpyWindow: exception C000001D", 0xC000001Du},
        // Caught by the lookup the tool makes of its own spy window first.
        {"liar.dll", "--window " + control, "nonsense",
         "DOES NOT WORK: tolkvaGetSpyWindow returned 0x00001234 when asked from a window of this tool's, whose spy "
         "window is ", nullptr},
        // The loader's own refusal, with the import it misses escaped: its
        // name is bytes from the file, not UTF-8, the 8-bit CSI among them.
        {"odd-import.dll", "", "load-error", "missing: \\x9bodd\\xff.dll, needed by odd-import.dll", nullptr},
        {"path-import.dll", "", "load-error",
         "missing: ..\\x\\evil.dll, needed by path-import.dll (a path: the tool does not follow it out of the folder)",
         nullptr},
        {"slash-import.dll", "", "load-error",
         "missing: ../x/evil.dll, needed by slash-import.dll (a path: the tool does not follow it out of the folder)",
         nullptr},
        // As many sections as the Windows loader takes: loaded, and judged
        // by what it answers (null).
        {"sections-96.dll", "", "nonsense", "DOES NOT WORK: tolkvaGetSpyWindow returned 0x00000000 when asked", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string out;
        json j;
        EXPECT_EQ(inspect("--dll \"" + corpus + c.file + "\" " + c.args, &out, &j), 5) << out;
        EXPECT_TRUE(has(out, c.line)) << out;
        EXPECT_EQ(j["library"]["verdict"], c.verdict) << j["library"];
        EXPECT_EQ(j["library"]["exception"], c.exception) << j["library"];
        EXPECT_TRUE(j["library"]["probe"]["ran"].get<bool>()) << j["library"];
        // The lookup is still explained by the tool's own rule.
        if (!c.args.empty())
            EXPECT_TRUE(has(out, hexHandle(agent.window("spy")) + " owned by " + std::to_string(agent.pid()) +
                                     ": accepted")) << out;
    }
}

TEST_F(Inspect, AProbeTheSystemCannotStartIsNamedWithItsError)
{
    // The probe is the tool's own file run again. Renamed while the tool is
    // started but suspended (Windows, like Wine, renames a running image),
    // that file is gone by the time the tool starts its probe.
    Alone alone(dllPath(), "spybridge.dll");
    const std::string moved = alone.tool + ".moved";
    for (const char *asJson : {"", " --json"}) {
        SCOPED_TRACE(asJson);
        std::string out;
        const int rc = runProgramSuspended(alone.tool, std::string("--run-unlowered") + asJson, &out, deadlineFor(""), [&] {
            EXPECT_TRUE(MoveFileA(alone.tool.c_str(), moved.c_str())) << GetLastError();
        });
        EXPECT_TRUE(MoveFileA(moved.c_str(), alone.tool.c_str())) << GetLastError();
        out = joined(out);
        EXPECT_EQ(rc, 8) << "the tool's own failure, not the DLL's\n" << out;
        if (*asJson) {
            const json j = parsed(out);
            EXPECT_EQ(j["library"]["verdict"], "probe-failed") << j["library"];
            EXPECT_EQ(j["library"]["error"], ERROR_FILE_NOT_FOUND) << j["library"];
            EXPECT_FALSE(j["library"]["loads"].get<bool>()) << j["library"];
            EXPECT_EQ(j["library"]["probe"]["job"], "") << j["library"];
        } else {
            EXPECT_TRUE(has(out, "NOT JUDGED: the probe process could not be started: error 2")) << out;
            EXPECT_TRUE(has(out, "to fix: run the tool again; if it keeps failing, the system refuses it a process; "
                                 "spybridge.dll itself was not judged"))
                << out;
        }
    }
}

TEST_F(Inspect, InAJobOfItsOwnTheToolStillJudgesTheDllOrBlamesOnlyItself)
{
    // Started in a job that lets nothing break away, as the Task Scheduler
    // and RunAs start programs: Windows 8 and later nest the probe's job in
    // it; Windows 7 puts no process in two, and the tool must say that the
    // fault is its own. Wine nests jobs as Windows 8 does.
    Agent agent("--spy");
    HANDLE job = CreateJobObjectW(NULL, NULL);
    ASSERT_NE(job, nullptr) << GetLastError();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
    std::string out;
    const std::string args = "--run-unlowered --pid " + std::to_string(agent.pid()) + " --json";
    const int rc = runProgramSuspended(binFolder() + "spybridge-inspect.exe", args, &out, deadlineFor(args), [&] {
        EXPECT_TRUE(AssignProcessToJobObject(job, suspendedProcess())) << GetLastError();
    });
    CloseHandle(job);
    const json j = parsed(out);
    const json &lib = j["library"];
    if (lib["verdict"] == "loads") {
        EXPECT_EQ(rc, 0) << out;
        std::printf("the probe's job nested in the tool's (Wine, Windows 8 and later)\n");
    } else {
        // What Windows 7 gives: the lookup's answer stands, the DLL is not blamed.
        EXPECT_EQ(lib["verdict"], "probe-failed") << lib;
        EXPECT_TRUE(has(lib["probe"]["job"].get<std::string>(), "lets no process break away")) << lib;
        EXPECT_TRUE(has(lib["advice"].get<std::string>(), "where no job holds it")) << lib;
        EXPECT_EQ(rc, 0) << "the agent's spy window was found all the same\n" << out;
        std::printf("the probe could not be put in a job of its own\n");
    }
    EXPECT_EQ(j["lookup"]["result"], hexHandle(agent.window("spy"))) << j["lookup"];
}

// The misbehaviour rogue.dll shows in the probe, while set.
struct RogueMode {
    explicit RogueMode(const char *mode) { SetEnvironmentVariableA("SPYBRIDGE_ROGUE", mode); }
    ~RogueMode() { SetEnvironmentVariableA("SPYBRIDGE_ROGUE", NULL); }
};

// Whether a line of the report is one the rogue forged: shown as what the
// probe printed, its text is inside a line of the tool's.
bool forgedLine(const std::string &out)
{
    for (const std::string &line : linesOf(out))
        if (line.rfind("Library: FORGED", 0) == 0 || line.rfind("{\"status\":0,\"forged\"", 0) == 0)
            return true;
    return false;
}

TEST_F(Inspect, WhatALibraryDoesInTheProbeNeitherWritesTheReportNorPassesForAnAnswer)
{
    Agent agent("--spy");
    Agent impostor("--title VA_SpyWindow" + std::to_string(agent.pid()));
    // A window of this process's own, with a child and two message-only
    // windows bearing its spy title: none is a top-level window. (Wine's
    // search finds the first message-only one, as the genuine DLL does; the
    // rogue answers with the other.)
    const std::string self = "VA_SpyWindow" + std::to_string(GetCurrentProcessId());
    HWND mine = CreateWindowExA(0, "STATIC", "mine", WS_OVERLAPPED, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
    HWND child = CreateWindowExA(0, "STATIC", self.c_str(), WS_CHILD, 0, 0, 1, 1, mine, NULL, NULL, NULL);
    HWND message = CreateWindowExA(0, "STATIC", self.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
    HWND message2 = CreateWindowExA(0, "STATIC", self.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
    // And a top-level one whose title only begins with it.
    HWND longer = CreateWindowExA(0, "STATIC", (self + "x").c_str(), WS_OVERLAPPED, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
    ASSERT_TRUE(mine && child && message && message2 && longer) << GetLastError();
    const std::string control = "--window " + hexHandle(agent.window("control")), own = "--window " + hexHandle(mine);
    struct Case {
        const char *mode;
        std::string args;
        int status;
        const char *verdict;
        std::string line;
        std::string absent = ""; // a text the report must not hold
    } cases[] = {
        // Each forges into every handle the probe holds: the tool's own
        // standard handles would be among them, were they inherited.
        {"forge", "", 5, "nonsense", "DOES NOT WORK: the probe answered the load with a line of no meaning"},
        {"forge-fail", "", 5, "nonsense", "DOES NOT WORK: the probe answered"},
        {"forge-exit", "", 5, "crashed", "DOES NOT WORK: the library ended the probe"},
        {"forge-other", "", 5, "nonsense", "DOES NOT WORK: the probe loaded another file than the one judged here"},
        {"forge-low", "", 5, "nonsense", "DOES NOT WORK: the probe loaded another file than the one judged here"},
        // Says "bye" as the probe would, then ends it with 3.
        {"bye-3", "", 5, "crashed", "DOES NOT WORK: the library ended the probe at its end (exit code 3"},
        // The tool's own check is asked from a window that is not the spy
        // window, so handing back the window asked from never passes it.
        {"echo", "", 5, "nonsense", "when asked from a window of this tool's"},
        // A line past the cap is refused as it comes, not waited out.
        {"long-line", "", 5, "nonsense", "DOES NOT WORK: the probe answered while loading with a line of no meaning"},
        {"forge-hang", "", 5, "no-answer", "DOES NOT WORK: the library did not answer in tolkvaGetSpyWindow in 5"},
        {"impostor", control, 5, "nonsense",
         "returned " + hexHandle(impostor.window("title")) + ", a window that process " +
             std::to_string(impostor.pid()) + " owns, not process " + std::to_string(agent.pid())},
        {"hidden", control, 5, "nonsense", "owns, not process " + std::to_string(agent.pid())},
        {"child", own, 5, "nonsense", "returned " + hexHandle(child) + ", which is not a top-level window"},
        {"message-only", own, 5, "nonsense", ", which is not a top-level window (a child or message-only window)"},
        {"root", control, 5, "nonsense",
         "returned " + hexHandle(agent.window("app")) + ", which does not bear the title VA_SpyWindow"},
        {"longer", own, 5, "nonsense", "returned " + hexHandle(longer) + ", which does not bear the title " + self},
        // The spy window's handle written otherwise, which every call still
        // takes for it.
        {"short-handle", control, 5, "nonsense", "which is not the handle the system gives the window"},
        {"high-handle", control, 5, "nonsense", "which is not the handle the system gives the window"},
        // None is an answer the contract allows: the lookup found nothing,
        // whatever the tool's own rule finds.
        {"null", control, 7, "loads", "spybridge.dll returned NULL although a window of process"},
        // Its thread starts writing once the load is over, before or after
        // the tool's first request: a line waiting unasked, or one taken for
        // the answer (null, where the tool's own spy window is due). The
        // tool cannot tell the second from an answer; both are nonsense.
        {"unasked", control, 5, "nonsense", "DOES NOT WORK: "},
        // None is an answer the contract allows, but not to a request the
        // probe never read.
        {"ahead", control, 5, "nonsense", "DOES NOT WORK: the probe answered a request"},
        // Taken for its answer, its line leaves the probe's own one over.
        {"extra", control, 5, "nonsense", "DOES NOT WORK: the probe answered"},
        // Asked again and again while it answers none: the crash comes
        // after an answer, and before the wait would end.
        {"crash-after", control + " --wait 30000", 5, "crashed", "DOES NOT WORK: the library crashed the probe"},
        // Judged at its first answer: no more waiting.
        {"impostor-wait", control + " --wait 30000", 5, "nonsense", "Waited:  "},
        // Its lookup outlasts what is left of the wait: cut there, and no
        // fault of the DLL's.
        {"slow", control + " --wait 1000", 7, "loads", "tolkvaGetSpyWindow did not answer before the wait's limit"},
        {"flood", "", 5, "no-answer", "DOES NOT WORK: the library did not answer while loading in 10"},
        // What it prints is shown, cut, and never stops it working.
        {"flood-thread", control, 0, "loads", "the probe printed: xxxxxxxx"},
        {"chatty", control, 0, "loads", "the probe printed: yyyyyyyy"},
        // Four threads print faster than one pass of the tool's reads: each
        // pass is bounded, so the answers are still read in time.
        {"flood4", control, 0, "loads", "the probe printed: xxxxxxxx"},
        // Its windows are the probe's, no part of the scene: not listed.
        {"window", control, 0, "loads", "loads (in a probe process of its own", "VA_SpyWindow4 "},
    };
    const std::string rogue = binFolder() + "rogue.dll";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        RogueMode mode(c.mode);
        Alone alone(rogue, "spybridge.dll");
        // Beside the tool, and given with --dll.
        for (const std::string &args : {c.args, "--dll \"" + rogue + "\" " + c.args}) {
            SCOPED_TRACE(args);
            std::string out;
            json j; // parsed whole: anything but the tool's one object fails
            // A hang costs the tool's whole limit, so those run once a place:
            // JSON beside the tool, text with --dll.
            const bool slow = c.verdict == std::string("no-answer");
            EXPECT_EQ(alone.run(args, &out, &j, slow ? args == c.args ? Alone::kJson : Alone::kText : Alone::kBoth),
                      c.status) << out;
            EXPECT_FALSE(forgedLine(out)) << out;
            EXPECT_FALSE(has(out, "\x1b")) << "an escape the probe printed, written raw:\n" << out;
            if (!out.empty())
                EXPECT_TRUE(has(out, c.line)) << out;
            if (!c.absent.empty())
                EXPECT_FALSE(has(out, c.absent) || has(j.dump(), c.absent.substr(0, c.absent.size() - 1) + "\""))
                    << out << j;
            // A title that only begins with the one looked up bears it not.
            if (!j.is_null() && j.contains("lookup"))
                for (const json &b : j["lookup"]["bearers"])
                    EXPECT_NE(b["handle"], hexHandle(longer)) << j["lookup"];
            // Said of a library the probe failed at any point.
            if (!out.empty() && c.status == 5)
                EXPECT_TRUE(has(out, "to fix: replace it with spybridge.dll from a release")) << out;
            // A wait ends with the verdict: at the first try that condemns
            // the DLL, or in the lookup that the limit cuts.
            if (!j.is_null() && j.contains("wait") && c.status == 5)
                EXPECT_EQ(j["wait"]["outcome"], "not-loaded") << j["wait"];
            if (!j.is_null() && c.mode == std::string("slow"))
                EXPECT_TRUE(j["wait"]["lookupCut"] == true && j["wait"]["tries"] == 0) << j["wait"];
            if (!j.is_null()) {
                EXPECT_EQ(j["library"]["verdict"], c.verdict) << j["library"];
                EXPECT_LE(j["library"]["probe"]["said"].get<std::string>().size(), 512u);
            }
        }
    }
    DestroyWindow(longer);
    DestroyWindow(message);
    DestroyWindow(message2);
    DestroyWindow(mine);
}

namespace {

std::string contentsOf(const std::string &path)
{
    std::string text;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        fclose(f);
    }
    return text;
}

// Each line of the text report that follows the load and could show what
// the DLL's code made of the scene (the library's verdict and what the
// probe printed, the spy windows, the lookup and the wait) ends with the
// tag; the lines read before the probe ran (the block, the other copies)
// do not.
void expectTaggedAfterTheLoad(const std::string &text)
{
    const std::string tag = " [after unlowered code]";
    bool after = false, block = false;
    for (const std::string &line : linesOf(text)) {
        if (line.rfind("         loads ", 0) == 0)
            after = true;
        if (line.rfind("Block:", 0) == 0 || line.rfind("         NOT LOADED:", 0) == 0)
            block = true;
        if (line.rfind("Spy windows", 0) == 0)
            block = false;
        const bool tagged = line.size() >= tag.size() && line.compare(line.size() - tag.size(), tag.size(), tag) == 0;
        if (!line.empty())
            EXPECT_EQ(tagged, after && !block) << line;
    }
    EXPECT_TRUE(after) << text;
}

} // namespace

TEST_F(Inspect, AFilesCodeRunsOnlyInAProbeTheSystemLoweredUnlessAskedAndTheReportSaysWhichRan)
{
    // What a file's code could do with the tool's own rights, as a review
    // did under Wine; each leaves a mark. Without --run-unlowered, where the
    // system does not lower the probe's rights, no mark appears and the
    // verdict is the headers'; with it, the code runs, and every line it
    // could have had a say in is tagged.
    Agent agent("--spy");
    const std::string rogue = binFolder() + "rogue.dll", args = "--window " + hexHandle(agent.window("control"));
    const struct {
        const char *mode, *mark;
    } cases[] = {
        {"hook", "hooked the window's thread"},
        {"open-parent", "opened its parent"},
        {"open-looked-up", "opened the process looked up"},
        {"console-input", ""},
        {"message", "retitled the spy window"},
        {"start-child", "started a child"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        RogueMode mode(c.mode);
        Alone alone(rogue, "spybridge.dll");
        const std::string marks = alone.dir + "\\marks.txt";
        SetEnvironmentVariableA("SPYBRIDGE_ROGUE_MARK", marks.c_str());
        std::string out, report;
        const int text = runProgram(alone.tool, args, &out, 60000, alone.dir.c_str());
        const int asJson = runProgram(alone.tool, args + " --json", &report, 60000, alone.dir.c_str());
        json j = parsed(report);
        out = joined(out);
        if (j["library"]["probe"]["restricted"] == true) {
            printf("[ skipped  ] %s: the system lowered the probe's rights, so its code ran\n", c.mode);
        } else {
            EXPECT_FALSE(exists(marks)) << contentsOf(marks);
            EXPECT_EQ(text, 0) << out;
            EXPECT_EQ(asJson, 0) << report;
            EXPECT_EQ(j["library"]["verdict"], "not-run") << j["library"];
            EXPECT_FALSE(j["library"]["loads"].get<bool>()) << j["library"];
            EXPECT_FALSE(j["library"]["probe"]["ran"].get<bool>()) << j["library"];
            EXPECT_FALSE(j["library"]["probe"]["unlowered"].get<bool>()) << j["library"];
            EXPECT_EQ(j["lookup"]["result"], hexHandle(agent.window("spy"))) << j["lookup"];
            EXPECT_TRUE(has(out, underWine() ? "NOT RUN: judged from its headers only: Wine lowers no process's rights"
                                             : "NOT RUN: judged from its headers only: the system did not lower"))
                << out;
            EXPECT_TRUE(has(out, "tolkvaGetSpyWindow not asked: spybridge.dll's code was not run")) << out;
            EXPECT_FALSE(has(out, "[after unlowered code]")) << out;
        }
        // Asked for: it runs with the tool's rights, and the report says so.
        EXPECT_EQ(alone.run(args, &out, &j), 0) << out;
        const std::string marked = contentsOf(marks);
        EXPECT_TRUE(has(marked, std::string("ran ") + c.mode)) << marked;
        if (!j["library"]["probe"]["restricted"].get<bool>()) {
            // (The tests' tool has no console to write into.)
            EXPECT_TRUE(has(marked, c.mark)) << marked;
            EXPECT_EQ(has(marked, " failed"), std::string(c.mode) == "console-input") << marked;
            EXPECT_TRUE(j["library"]["probe"]["unlowered"].get<bool>()) << j["library"];
            EXPECT_TRUE(has(out, "ITS CODE RAN WITH THIS TOOL'S RIGHTS (--run-unlowered)")) << out;
            expectTaggedAfterTheLoad(out);
        }
        SetEnvironmentVariableA("SPYBRIDGE_ROGUE_MARK", NULL);
    }
    // Every file the tool reads is read before the code runs: a copy the
    // code plants in the working folder meanwhile is not listed.
    RogueMode mode("plant");
    Alone alone(rogue, "spybridge.dll");
    const std::string work = tempFolder("work"), planted = work + "\\spybridge.dll";
    SetEnvironmentVariableA("SPYBRIDGE_ROGUE_PLANT", planted.c_str());
    std::string report;
    runTool(binFolder() + "spybridge-inspect.exe", "--json --dll \"" + alone.dir + "\\spybridge.dll\"", &report,
            60000, work.c_str());
    SetEnvironmentVariableA("SPYBRIDGE_ROGUE_PLANT", NULL);
    const json j = parsed(report);
    EXPECT_TRUE(exists(planted)) << "the code did not run";
    EXPECT_FALSE(has(j["library"]["elsewhere"].dump(), "sbinspect-work-")) << j["library"];
    removeFolder(work);
}

// The tool (args[0]) run in its folder (args[1]) from a console of this
// role's own, as from a shell, and what is left in that console's input
// once it has ended: exit 0 for nothing, 10 and more for that many events
// left, 2 where no console can be made.
SB_ROLE(consoleInputLeft)
{
    FreeConsole();
    HANDLE in = AllocConsole() ? CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             NULL, OPEN_EXISTING, 0, NULL)
                               : INVALID_HANDLE_VALUE;
    if (in == INVALID_HANDLE_VALUE || args.size() != 2)
        return 2;
    FlushConsoleInputBuffer(in);
    std::string out;
    runTool(args[0], "", &out, 60000, args[1].c_str());
    DWORD left = 0;
    GetNumberOfConsoleInputEvents(in, &left);
    return left == 0 ? 0 : 10 + (int)left;
}

TEST_F(Inspect, WhatTheCodeTypesIntoTheToolsConsoleNeverReachesTheShell)
{
    // Run with --run-unlowered, the DLL attaches to the console the tool
    // shares with its shell and writes into its input; the tool drops it
    // before it ends.
    RogueMode mode("console-input");
    Alone alone(binFolder() + "rogue.dll", "spybridge.dll");
    const std::string marks = alone.dir + "\\marks.txt";
    SetEnvironmentVariableA("SPYBRIDGE_ROGUE_MARK", marks.c_str());
    std::string out;
    const int rc = runRole("consoleInputLeft", "\"" + alone.tool + "\" \"" + alone.dir + "\"", &out, 90000);
    SetEnvironmentVariableA("SPYBRIDGE_ROGUE_MARK", NULL);
    const std::string marked = contentsOf(marks);
    ASSERT_NE(rc, 2) << "no console could be made\n" << out;
    ASSERT_TRUE(has(marked, "wrote the console's input\n")) << marked;
    EXPECT_EQ(rc, 0) << "events left in the console's input: " << rc - 10;
}

TEST_F(Inspect, AConsoleControlEventEndsTheToolAndItsProbeWithNoReport)
{
    // The DLL sends Ctrl-C to the console it shares with the tool, a
    // console of its own here (the DLL's own handler ignoring it), then
    // works on: the tool ends at once with 9,
    // writing nothing, and its probe with it.
    Agent agent("--spy");
    RogueMode mode("ctrl-c");
    Alone alone(binFolder() + "rogue.dll", "spybridge.dll");
    const std::string marks = alone.dir + "\\marks.txt";
    SetEnvironmentVariableA("SPYBRIDGE_ROGUE_MARK", marks.c_str());
    for (const char *json : {"", " --json"}) {
        SCOPED_TRACE(json);
        DeleteFileA(marks.c_str());
        std::string out;
        const int rc = runProgram(alone.tool, "--run-unlowered --pid " + std::to_string(agent.pid()) + json, &out,
                                  60000, alone.dir.c_str(), nullptr, CREATE_NEW_CONSOLE);
        const std::string marked = contentsOf(marks);
        ASSERT_TRUE(has(marked, "sent Ctrl-C\n")) << marked;
        EXPECT_EQ(rc, 9) << out;
        EXPECT_FALSE(has(out, "Where:") || has(out, "{")) << out;
    }
    SetEnvironmentVariableA("SPYBRIDGE_ROGUE_MARK", NULL);
    // Ended with the tool: the probe, which would note its waking 3 s on,
    // never does.
    Sleep(4000);
    EXPECT_FALSE(has(contentsOf(marks), "woke")) << contentsOf(marks);
}

namespace {

// The spybridge-inspect.exe processes running, each with its parent's id.
std::map<DWORD, DWORD> toolProcesses()
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 e = {sizeof e};
    std::map<DWORD, DWORD> tools;
    for (BOOL more = Process32First(snap, &e); more; more = Process32Next(snap, &e))
        if (_stricmp(e.szExeFile, "spybridge-inspect.exe") == 0)
            tools[e.th32ProcessID] = e.th32ParentProcessID;
    CloseHandle(snap);
    return tools;
}

// The tool whose probe runs (a spybridge-inspect.exe started by another), or 0.
DWORD toolWithProbe()
{
    const std::map<DWORD, DWORD> tools = toolProcesses();
    for (const auto &t : tools)
        if (tools.count(t.second))
            return t.second;
    return 0;
}

bool probeRunning() { return toolWithProbe() != 0; }

} // namespace

TEST_F(Inspect, TheFileJudgedIsTheFileLoaded)
{
    // In a folder whose name holds a dot: given without an extension, the
    // loader would append ".dll" and load the planted file beside it.
    const std::string dir = tempFolder("judged.d"), bin = binFolder();
    ASSERT_TRUE(CopyFileA(dllPath().c_str(), (dir + "\\spybridge").c_str(), FALSE));
    ASSERT_TRUE(CopyFileA((bin + "planted.dll").c_str(), (dir + "\\spybridge.dll").c_str(), FALSE));
    // A shared build's run-time DLLs go with it, and theirs with them.
    const std::string from = dllPath().substr(0, dllPath().find_last_of("\\/") + 1);
    std::vector<std::string> runtime = runtimeImports(dllPath());
    for (size_t i = 0; i < runtime.size(); ++i) {
        ASSERT_TRUE(CopyFileA((from + runtime[i]).c_str(), (dir + "\\" + runtime[i]).c_str(), FALSE)) << runtime[i];
        for (const std::string &name : runtimeImports(from + runtime[i]))
            if (std::find(runtime.begin(), runtime.end(), name) == runtime.end())
                runtime.push_back(name);
    }
    json j;
    std::string out;
    EXPECT_EQ(inspect("--dll \"" + dir + "\\spybridge\"", &out, &j), 0) << out;
    // A relative path is made full from the working folder.
    std::string relative;
    runTool(bin + "spybridge-inspect.exe", "--json --dll spybridge", &relative, 60000, dir.c_str());
    EXPECT_EQ(parsed(relative)["library"]["path"], dir + "\\spybridge") << relative;
    EXPECT_EQ(j["library"]["verdict"], "loads") << j["library"];
    EXPECT_FALSE(exists(dir + "\\spybridge.dll.ran")) << "the planted DLL ran";
    // Lowered rights are claimed only where the probe's token shows them:
    // Wine keeps the tool's integrity level, and the report says the code
    // ran with the tool's own.
    if (underWine()) {
        EXPECT_FALSE(j["library"]["probe"]["restricted"].get<bool>()) << j["library"];
        EXPECT_TRUE(has(out, "loads (in a probe process of its own) [after unlowered code]")) << out;
        EXPECT_TRUE(has(out, "ITS CODE RAN WITH THIS TOOL'S RIGHTS (--run-unlowered)")) << out;
    }

    // Held from the check to the load: while the probe runs, the file can be
    // neither written, renamed nor deleted. (rogue.dll hangs there.)
    const std::string held = dir + "\\held.dll";
    ASSERT_TRUE(CopyFileA((bin + "rogue.dll").c_str(), held.c_str(), FALSE));
    RogueMode mode("forge-hang");
    std::string report;
    std::thread tool([&] { runTool(bin + "spybridge-inspect.exe", "--json --dll \"" + held + "\"", &report, 60000); });
    int polls = 0;
    while (!probeRunning() && ++polls < 3000)
        Sleep(10);
    EXPECT_TRUE(probeRunning()) << "no probe came up";
    HANDLE write = CreateFileA(held.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               OPEN_EXISTING, 0, NULL);
    EXPECT_EQ(write, INVALID_HANDLE_VALUE) << "opened for writing while judged";
    if (write != INVALID_HANDLE_VALUE)
        CloseHandle(write);
    EXPECT_FALSE(MoveFileExA(held.c_str(), (dir + "\\moved.dll").c_str(), 0)) << "renamed while judged";
    EXPECT_FALSE(DeleteFileA(held.c_str())) << "deleted while judged";
    tool.join();
    EXPECT_EQ(parsed(report)["library"]["verdict"], "no-answer") << report;

    // A tool killed while its probe hangs takes the probe with it.
    std::thread killed([&] { runTool(bin + "spybridge-inspect.exe", "--dll \"" + held + "\"", &report, 60000); });
    for (polls = 0; !probeRunning() && polls < 3000; ++polls)
        Sleep(10);
    HANDLE parent = OpenProcess(PROCESS_TERMINATE, FALSE, toolWithProbe());
    EXPECT_TRUE(parent != NULL && TerminateProcess(parent, 1)) << GetLastError();
    if (parent != NULL)
        CloseHandle(parent);
    killed.join();
    for (polls = 0; !toolProcesses().empty() && polls < 3000; ++polls)
        Sleep(10);
    EXPECT_TRUE(toolProcesses().empty()) << "the probe outlived its tool";
    removeFolder(dir);
}

TEST_F(Inspect, AHostileFileImportedByTheLibraryEndsInAReport)
{
    const std::vector<std::string> runtime = runtimeImports(dllPath());
    if (runtime.empty()) {
        printf("[ skipped  ] this build's DLL imports only the system's DLLs: no file can stand in for one\n");
        return;
    }
    const std::string corpus = binFolder() + "corpus\\";
    for (const char *file : {"import-tail.dll", "unterminated.dll", "many-sections.dll", "random.dll", "empty.dll"}) {
        SCOPED_TRACE(file);
        Alone alone(corpus + file, runtime.front(), dllPath());
        std::string out;
        json j;
        EXPECT_EQ(alone.run("", &out, &j), 5) << out;
        const std::string verdict = j["library"]["verdict"];
        EXPECT_TRUE(verdict == "load-error" || verdict == "crashed" || verdict == "no-answer") << j["library"];
        EXPECT_TRUE(has(out, "Block:   ") && has(out, "to fix: ")) << out;
    }
}

TEST_F(Inspect, DumpStopsAtAPageNoOneMayReadInAnImageMappedAsTheBlock)
{
    // Three pages: the headers, a readable section, one with no access.
    const std::string image = binFolder() + "corpus\\no-access-image.dll";
    HANDLE file = CreateFileA(image.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE section = CreateFileMappingA(file, NULL, PAGE_READONLY | SEC_IMAGE, 0, 0, kSectionName);
    CloseHandle(file);
    ASSERT_NE(section, (HANDLE)NULL) << GetLastError();
    std::string out;
    json j;
    EXPECT_EQ(inspect("--dump 1100000", &out, &j), 3) << out;
    CloseHandle(section);
    const json &b = j["block"];
    EXPECT_EQ(b["dump"]["end"], 0x2000) << b;
    EXPECT_EQ(b["dump"]["stopped"], "no-access") << b;
    EXPECT_EQ(b["noAccessBytes"], 0x1000) << b;
    for (const char *fault : {"undersized", "file-backed", "no-access-pages"})
        EXPECT_TRUE(has(b["faults"].dump(), fault)) << b["faults"];
    EXPECT_TRUE(has(out, "the dump stops at offset 00002000: the page there is not readable (no access)")) << out;
    EXPECT_TRUE(has(out, "4096 of its bytes are NOT READABLE")) << out;
}

TEST_F(Inspect, NamesEachHoldersMachine)
{
    // Two holders of one image name, of the two bitnesses: an agent of the
    // other bitness maps the block when its spy window is asked to fill it.
    if (!exists(binFolder() + "..\\other-bitness\\bin\\spy-agent.exe")) {
        printf("[ skipped  ] no agent of the other bitness in this build\n");
        return;
    }
    Agent other("--spy", Bitness::Other);
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutA(other.window("spy"), kBlockFill, 1, 0, SMTO_ABORTIFHUNG, 20000,
                                    &answer) && answer == 1)
        << "the agent has no block";
    Section mine(kSectionSize);
    std::string out;
    json j;
    inspect("", &out, &j);
    const std::string self = sizeof(void *) == 8 ? "x64" : "x86", theirs = sizeof(void *) == 8 ? "x86" : "x64";
    std::map<DWORD, std::string> machines;
    for (const json &h : j["block"]["holders"])
        machines[h["pid"].get<DWORD>()] = h["machine"].get<std::string>();
    EXPECT_EQ(machines[other.pid()], theirs) << j["block"];
    EXPECT_EQ(machines[GetCurrentProcessId()], self) << j["block"];
    EXPECT_TRUE(has(out, "held by process " + std::to_string(other.pid()) + " (spy-agent.exe, " + theirs + ")")) << out;
}

TEST_F(Inspect, TheLibraryReachedThroughAFolderSpeltInAnotherCaseIsNoOtherCopy)
{
    // File names are compared without regard to case, as the system
    // compares them: the working folder's copy is the one given.
    const std::string dir = tempFolder("case");
    ASSERT_TRUE(CopyFileA(dllPath().c_str(), (dir + "\\spybridge.dll").c_str(), FALSE));
    std::string upper = dir;
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    std::string report;
    runTool(binFolder() + "spybridge-inspect.exe", "--json --dll \"" + upper + "\\spybridge.dll\"", &report, 20000,
               dir.c_str());
    const json j = parsed(report);
    EXPECT_TRUE(j["library"]["found"].get<bool>()) << report;
    for (const json &e : j["library"]["elsewhere"])
        EXPECT_NE(_stricmp(e["path"].get<std::string>().c_str(), (dir + "\\spybridge.dll").c_str()), 0)
            << "the library itself listed as another copy: " << e;
    removeFolder(dir);
}
