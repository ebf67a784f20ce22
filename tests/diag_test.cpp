// spybridge-inspect, as a support engineer meets it: each broken scene gives
// its own exit status and a line naming the cause, a lookup is explained as
// the DLL does it, the block's holders are named, --wait sees an agent come
// up, and --json says the same as the text, in any characters.
#include "support.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <aclapi.h>
#include <nlohmann/json.hpp>

using namespace sb;
using nlohmann::json;

namespace {

// Tells Wine from Windows by an ntdll export that Wine adds and Windows lacks. The scenes below
// need it because Wine reports a section's size rounded up to whole pages, so the size expected
// for the same block depends on the host.
bool underWine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

// Pads to at least eight lower-case digits, so 0x1a2b becomes "0x00001a2b". The result is compared
// as text with both the tool's report and its JSON, so it has to keep the tool's own format.
std::string hexHandle(HWND h)
{
    char buf[24];
    snprintf(buf, sizeof buf, "0x%08llx", (unsigned long long)(ULONG_PTR)h);
    return buf;
}

// The result keeps its trailing separator, so a file name can be appended directly. Were there no
// separator in the path, npos + 1 would wrap to 0 and the result would be empty.
std::string binFolder()
{
    const std::string self = selfPath();
    return self.substr(0, self.find_last_of("\\/") + 1);
}

// Every JSON report the tests see is kept in inspect-reports/ beside this
// program, for schema_check.py to check against the published schema.
void keep(const std::string &report)
{
    // The counter runs on across tests, so a test that keeps several reports gets a file for each.
    // The test info below exists only while a test runs, so this must not be called from set-up
    // code outside one.
    static int n = 0;
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    const std::string folder = binFolder() + "inspect-reports";
    CreateDirectoryA(folder.c_str(), NULL);
    std::string name = std::string(t->test_suite_name()) + "." + t->name() + "-" + std::to_string(++n) + ".json";
    // A parameterised test has slashes in its name, which would otherwise be taken as folder
    // separators.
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
    // Kept before it is parsed, so a malformed report is on disk as well. A parse error fails the
    // test without ending it and gives an empty object, from which value("status", -1) in
    // inspect() then yields -1.
    keep(report);
    try {
        return json::parse(report);
    } catch (const std::exception &e) {
        ADD_FAILURE() << e.what() << " in\n" << report;
        return json::object();
    }
}

// The tool's JSON report alone, kept.
int inspectJson(const std::string &args, json *report)
{
    std::string out;
    int status = runBeside("spybridge-inspect.exe", args + " --json", &out);
    *report = parsed(out);
    return status;
}

// The tool's text report and exit code. The same scene is reported with
// --json too, kept, and must give the same status.
int inspect(const std::string &args, std::string *out, json *report = nullptr)
{
    // The tool runs twice, once for text and once for JSON, so the scene must stand unchanged
    // through both runs. Tests whose scene changes while the tool runs call inspectJson() directly
    // instead.
    int status = runBeside("spybridge-inspect.exe", args, out);
    json j;
    EXPECT_EQ(inspectJson(args, &j), status) << "--json gives another status for: " << args;
    EXPECT_EQ(j.value("status", -1), status);
    if (report != nullptr)
        *report = j;
    return status;
}

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// A section of `size` bytes under the name, holding `text` at its start.
struct Section {
    HANDLE handle = NULL;
    char *view = nullptr;
    // New section memory is zero-filled, so whatever follows the text reads as zeros; the text's
    // terminator is not copied. The text must fit in the section. With a DACL that refuses
    // everyone the view can still be mapped, because the creator's handle carries the access it
    // was created with.
    explicit Section(DWORD size, const char *text = "", SECURITY_ATTRIBUTES *sa = nullptr)
    {
        handle = CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, size, kSectionName);
        view = handle ? static_cast<char *>(MapViewOfFile(handle, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
        if (view != nullptr)
            memcpy(view, text, strlen(text));
    }
    // Both the view and the handle keep the section alive, so both must go before the name is free
    // for the next scene.
    ~Section()
    {
        if (view != nullptr)
            UnmapViewOfFile(view);
        if (handle != NULL)
            CloseHandle(handle);
    }
};

class Inspect : public SectionFreeTest {};

} // namespace

// Each row builds its scene, runs the tool in text and JSON form while the scene stands, and
// compares the exit status and the telling lines. All the rows contend for one kernel object name,
// so no two scenes may overlap.
TEST_F(Inspect, EachSceneGivesItsOwnStatusAndALineThatNamesTheCause)
{
    // An empty DACL: the section refuses every process but its creator's handle.
    SECURITY_DESCRIPTOR sd;
    // Room for the header alone, hence no entries. A DACL that is present but empty grants nobody
    // access, whereas a null DACL would grant everybody. The descriptor only points at this ACL,
    // so both must outlive the creation of the section.
    ACL acl;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(&acl, sizeof acl, ACL_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE);
    SECURITY_ATTRIBUTES refusing = {sizeof refusing, &sd, FALSE};
    // Wine's rounding turns 10 bytes into 4096 and 1048575 into 1048576; Windows gives back the
    // size that was asked for.
    const std::string rounded = underWine() ? "rounded to whole pages by the system" : "exact, as its creator gave it";

    // Mutexes and sections share one namespace, so opening a section under a mutex's name fails
    // with error 6 (invalid handle) and not with "not found". A refusing DACL gives error 5
    // (access denied) instead. The tool has to keep these cases apart, with statuses 4 and 3.
    struct Scene {
        const char *name;
        // shared_ptr<void> remembers how to destroy what it was made from, so one type can hold a
        // mutex handle, a Section or an Agent. An empty pointer stands for the scene with nothing
        // in it.
        std::function<std::shared_ptr<void>()> make; // what stands while the tool runs
        int status;
        std::vector<std::string> lines;
    } scenes[] = {
        {"nothing there", [] { return std::shared_ptr<void>(); }, 0, {"absent (no process holds it"}},
        {"a mutex holds the name",
         [] { return std::shared_ptr<void>(CreateMutexA(NULL, FALSE, kSectionName), CloseHandle); }, 4,
         {"the name is held by a mutex, not a section", "error 6"}},
        {"the block refuses this process", [&] { return std::make_shared<Section>(kSectionSize, "", &refusing); }, 3,
         {"present but REFUSED to this process", "error 5", "higher elevation"}},
        {"a block of the library's size", [] { return std::make_shared<Section>(kSectionSize); }, 0,
         {"present, " + std::string(underWine() ? "1048576" : "1048575") + " bytes (" + rounded + ")"}},
        {"a block of 10 bytes", [] { return std::make_shared<Section>(10); }, 0,
         {"present, " + std::string(underWine() ? "4096" : "10") + " bytes (" + rounded + ")"}},
        {"an impostor", [] { return std::make_shared<Agent>("--title VA_SpyWindow4"); }, 6,
         {"IMPOSTOR: owned by ", ", title names 4"}},
    };
    for (const Scene &s : scenes) {
        SCOPED_TRACE(s.name);
        // Destroyed at the end of each pass, which takes the scene down before the next one claims
        // the same name.
        std::shared_ptr<void> standing = s.make();
        std::string out;
        EXPECT_EQ(inspect("", &out), s.status) << out;
        for (const std::string &line : s.lines)
            EXPECT_TRUE(has(out, line)) << "no \"" << line << "\" in\n" << out;
    }
}

TEST_F(Inspect, ALibraryThatDoesNotLoadIsNamedWithTheLoadersErrorAndWhatItMisses)
{
    // The tool and the DLL alone in a folder, as a DLL copied without its
    // run-time DLLs would be.
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // The process id keeps runs that go on at the same time out of each other's folder.
    const std::string dir = std::string(temp) + "sbinspect-" + std::to_string(GetCurrentProcessId());
    const std::string self = selfPath(), bin = self.substr(0, self.find_last_of("\\/") + 1);
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), NULL));
    const std::string tool = dir + "\\spybridge-inspect.exe", dll = dir + "\\spybridge.dll";
    ASSERT_TRUE(CopyFileA((bin + "spybridge-inspect.exe").c_str(), tool.c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(dllPath().c_str(), dll.c_str(), FALSE));
    std::vector<std::string> runtime;
    {
        // Lists the DLLs that the library imports and that are not part of the system. These are
        // the ones missing from the bare folder, so they decide which outcome is expected below; a
        // library with its run time linked in leaves the list empty.
        Library probe;
        for (const std::string &name : importedDlls(probe.module()))
            if (!isSystemDll(name))
                runtime.push_back(name);
    }

    std::string out;
    int rc = runProgram(tool, "", &out, 20000, dir.c_str());
    EXPECT_TRUE(has(out, "Library: " + dll)) << out;
    std::string report;
    EXPECT_EQ(runProgram(tool, "--json", &report, 20000, dir.c_str()), rc);
    EXPECT_EQ(parsed(report)["library"]["loads"], runtime.empty()) << report;
    // Both outcomes are right, depending on how the library was built. With nothing missing it
    // loads and the status is 0; otherwise the loader gives error 126 (module not found), the
    // status is 5, and each absent DLL must be named.
    if (runtime.empty()) {
        EXPECT_EQ(rc, 0) << out;
        EXPECT_TRUE(has(out, "         loads")) << out;
    } else {
        EXPECT_EQ(rc, 5) << out;
        EXPECT_TRUE(has(out, "DOES NOT LOAD: error 126")) << out;
        for (const std::string &name : runtime)
            EXPECT_TRUE(has(out, "missing: " + name)) << out;
    }
    // The files go first, because RemoveDirectory removes only an empty folder.
    DeleteFileA(tool.c_str());
    DeleteFileA(dll.c_str());
    RemoveDirectoryA(dir.c_str());

    struct Case {
        const char *name;
        std::string dll;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases = {
        {"no such file", bin + "no-such-spybridge.dll", {"no-such-spybridge.dll: not found"}},
    };
    // The MinGW builds build the other bitness's DLL beside them.
    const std::string other = bin + "..\\other-bitness\\bin\\spybridge.dll";
    // This case joins only when such a DLL has been built. Error 193 is the loader's answer to an
    // image of the wrong bitness, distinct from the 126 for a missing dependency.
    if (GetFileAttributesA(other.c_str()) != INVALID_FILE_ATTRIBUTES)
        cases.push_back({"the other bitness's DLL", other, {"DOES NOT LOAD: error 193", "it is of the other bitness"}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inspect("--dll \"" + c.dll + "\"", &out), 5) << out;
        for (const std::string &line : c.lines)
            EXPECT_TRUE(has(out, line)) << "no \"" << line << "\" in\n" << out;
    }
}

// The DLL's own lookup, called from this process, supplies the expected answer, and the tool's
// explanation must agree with it. Status 6 outranks a successful lookup: with an impostor beside
// the real spy window the lookup still succeeds, yet the tool reports 6.
TEST_F(Inspect, ExplainsALookupByPidOrWindowAndAgreesWithTheDll)
{
    Library lib;
    GetSpyWindowFn lookup = lib.getSpyWindow();
    struct Scene {
        const char *name;
        const char *agentArgs;
        bool impostor;     // another process bearing the agent's title
        int status;        // 6 whenever an impostor stands
        std::string why;   // empty when the spy window is found
    } scenes[] = {
        {"found", "--spy", false, 0, ""},
        {"found past an impostor", "--spy", true, 6, ""},
        {"only an impostor", "", true, 6, "only impostors bear the title"},
        {"no agent window", "", false, 7, "no window bears the title"},
    };
    for (const Scene &s : scenes) {
        SCOPED_TRACE(s.name);
        Agent agent(s.agentArgs);
        std::unique_ptr<Agent> impostor;
        if (s.impostor)
            impostor.reset(new Agent("--title VA_SpyWindow" + std::to_string(agent.pid())));
        // In the scenes without --spy both sides are expected to be NULL, even when an impostor
        // bears the right title: the owner counts, not the title alone.
        HWND expected = lookup(agent.window("control"));
        EXPECT_EQ(expected, agent.window("spy"));
        // The two ways of naming the target must lead to the same title, result and status. The
        // window passed is the agent's ordinary button, so the tool has to get from it to the
        // owning process.
        for (const std::string &args : {"--pid " + std::to_string(agent.pid()), "--window " + hexHandle(agent.window("control"))}) {
            SCOPED_TRACE(args);
            std::string out;
            EXPECT_EQ(inspect(args, &out), s.status) << out;
            EXPECT_TRUE(has(out, "looks for the title \"VA_SpyWindow" + std::to_string(agent.pid()) + "\"")) << out;
            EXPECT_TRUE(has(out, "tolkvaGetSpyWindow returns " + (expected ? hexHandle(expected) : "NULL"))) << out;
            if (expected != NULL)
                EXPECT_TRUE(has(out, hexHandle(expected) + " owned by " + std::to_string(agent.pid()) + ": accepted"))
                    << out;
            if (s.impostor)
                EXPECT_TRUE(has(out, "owned by " + std::to_string(impostor->pid()) + ": passed over (impostor)")) << out;
            // A reason is given exactly when the lookup fails. Testing for its absence too catches
            // a tool that explains a failure which did not happen.
            EXPECT_EQ(has(out, "why: "), !s.why.empty()) << out;
            if (!s.why.empty())
                EXPECT_TRUE(has(out, "why: " + s.why)) << out;
        }
    }
    // A well-formed number that is no window's handle is a failed lookup, status 7. It is not a
    // usage error, unlike "--window zz" in the arguments test, which exits 2.
    std::string out;
    EXPECT_EQ(inspect("--window 0x12345678", &out), 7) << out;
    EXPECT_TRUE(has(out, "names no window")) << out;
    EXPECT_TRUE(has(out, "tolkvaGetSpyWindow returns NULL")) << out;
}

// An agent, an impostor and a block all stand at once, so that the report's sections have
// something to say. Values are then taken from the JSON and looked for in the text, so the two
// forms are checked against each other and not against fixed strings.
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
    // One impostor but two bearers: the real spy window and the impostor carry the same title, and
    // the lookup lists both before accepting one.
    EXPECT_EQ(impostors, 1u);
    EXPECT_EQ(j["lookup"]["result"], hexHandle(agent.window("spy")));
    EXPECT_EQ(j["lookup"]["bearers"].size(), 2u);
}

TEST_F(Inspect, DumpFoldsRunsOfZeroRowsAndEndsWithTheLastOffset)
{
    // Nineteen letters fill the first row and put three bytes in the second. The byte at 0x60 then
    // breaks the zeros, so rows 0x20 to 0x50 show as one row and a star, as do rows 0x70 to 0xf0.
    // The closing line is the end offset, 256 or 0x100. 0x7f is not printable and shows as a dot.
    Section section(kSectionSize, "ABCDEFGHIJKLMNOPQRS");
    section.view[0x60] = 0x7f;
    std::string out;
    ASSERT_EQ(inspect("--dump 256", &out), 0) << out;
    const char *expected =
        "  00000000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
        "  00000010  51 52 53 00 00 00 00 00 00 00 00 00 00 00 00 00  QRS.............\n"
        "  00000020  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
        "  *\n"
        "  00000060  7f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
        "  00000070  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
        "  *\n"
        "  00000100\n";
    // Carriage returns are dropped so that the whole dump can be matched as one string, which also
    // checks that no row stands between the expected ones.
    std::string plain;
    for (char c : out)
        if (c != '\r')
            plain += c;
    EXPECT_TRUE(has(plain, expected)) << plain;
}

SB_ROLE(inspectOnHiddenStation)
{
    (void)args;
    // A window station of its own is not visible, as a service's is; the
    // tool is started on a desktop of it.
    HWINSTA station = CreateWindowStationA(NULL, 0, WINSTA_ALL_ACCESS, NULL);
    // The order matters: the station's name is read back because the system chose it, and the
    // process must move to the station before CreateDesktop, which creates the desktop in the
    // process's current station. That move affects the whole process, so this runs as a role in a
    // process of its own.
    char name[128] = "";
    DWORD needed = 0;
    if (station == NULL || !GetUserObjectInformationA(station, UOI_NAME, name, sizeof name, &needed) ||
        !SetProcessWindowStation(station) || CreateDesktopA("sbtest", NULL, NULL, 0, GENERIC_ALL, NULL) == NULL) {
        printf("no window station of its own: %lu\n", GetLastError());
        return 1;
    }
    const std::string self = selfPath(), desktop = std::string(name) + "\\sbtest";
    std::string out;
    int rc = runProgram(self.substr(0, self.find_last_of("\\/") + 1) + "spybridge-inspect.exe", "", &out, 20000,
                        nullptr, desktop.c_str());
    // The tool's exit code is printed and not returned, so the role's own status says only whether
    // the station could be set up. The station's name comes first, where the test looks for it.
    printf("station %s\nexit %d\n%s", name, rc, out.c_str());
    return 0;
}

TEST_F(Inspect, SaysWhereItLookedAndWarnsOnAWindowStationNoOneSees)
{
    std::string out;
    EXPECT_EQ(inspect("", &out), 0) << out;
    EXPECT_FALSE(has(out, "WARNING: window station")) << out;

    ASSERT_EQ(runRole("inspectOnHiddenStation", "", &out), 0) << out;
    // The first "station " is the role's own line, printed ahead of the tool's report, which also
    // contains that word; 8 is its length. The name runs to the end of that line, whether it ends
    // in CR LF or LF.
    const size_t at = out.find("station ") + 8;
    const std::string station = out.substr(at, out.find_first_of("\r\n", at) - at);
    EXPECT_TRUE(has(out, "window station \"" + station + "\", desktop \"sbtest\"")) << out;
    EXPECT_TRUE(has(out, "WARNING: window station not visible")) << out;
}

TEST(InspectArguments, BadOnesExit2AndNameTheValue)
{
    // The values cover words, trailing characters, negatives, a number beyond 32 bits (99999999999
    // against a maximum of 4294967295), options that exclude or need each other, and a value
    // missing at the end. "-5" after --wait must be reported as a bad value, not taken for an
    // option.
    struct {
        const char *args;
        const char *named;
    } cases[] = {
        {"--dump", "--dump needs a value"},
        {"--dump x", "'x'"},
        {"--dump 5x", "'5x'"},
        {"--dump -1", "'-1'"},
        {"--pid 99999999999", "'99999999999'"},
        {"--window zz", "'zz'"},
        {"--bogus", "'--bogus'"},
        {"--pid 1 --window 2", "give one of them"},
        {"--wait 100", "give --pid or --window with it"},
        {"--wait -5 --pid 1", "'-5'"},
        {"--wait 86400001 --pid 1", "'86400001'"},
        {"--wait x --window 1", "'x'"},
        {"--pid 1 --wait", "--wait needs a value"},
    };
    // Uses runBeside() and not inspect(), whose second run expects a JSON report, while here the
    // tool must print its usage.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(runBeside("spybridge-inspect.exe", c.args, &out), 2) << out;
        EXPECT_TRUE(has(out, c.named)) << out;
        EXPECT_TRUE(has(out, "usage: spybridge-inspect")) << out;
    }
    std::string out;
    EXPECT_EQ(runBeside("spybridge-inspect.exe", "--help", &out), 0);
    EXPECT_TRUE(has(out, "6 impostor spy window present")) << out;
}

namespace {

// Holds the block in a process of its own, as an add-in does, until killed:
// plainly; with a DACL that refuses every other process, as a block created
// elevated looks to one that is not; or plainly from a process that refuses
// PROCESS_DUP_HANDLE, so its handles cannot be examined.
SB_ROLE(holdBlock)
{
    // args[0] names the event to signal and args[1] the manner of holding. Exit 1 means the
    // section could not be created, 2 that the process's own access list could not be set; in both
    // cases the event stays unset and the waiting test times out.
    SECURITY_DESCRIPTOR sd;
    ACL empty;
    SECURITY_ATTRIBUTES refusing = {sizeof refusing, &sd, FALSE};
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(&empty, sizeof empty, ACL_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, &empty, FALSE);
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, args[1] == "refusing" ? &refusing : NULL,
                                        PAGE_READWRITE, 0, kSectionSize, kSectionName);
    if (section == NULL)
        return 1;
    if (args[1] == "no-dup") {
        // The entries keep a pointer to this name rather than a copy, so it must live until
        // SetEntriesInAclA has run. Everything except PROCESS_DUP_HANDLE is granted, so that other
        // processes can still query or end this one while its handles stay closed to them.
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
    // Signalled last, so the test never looks at a block or an access list that is only half set
    // up. After that the section's handle stays open until the process is killed.
    SetEvent(OpenEventA(EVENT_MODIFY_STATE, FALSE, args[0].c_str()));
    Sleep(INFINITE);
    return 0;
}

// Members are initialised in the order declared: the event must exist under its name before the
// child starts and opens it. The number n keeps apart the events of several holders made by one
// test process.
struct Holding {
    std::string ready;
    HANDLE event;
    Child child;
    Holding(const std::string &how, int n)
        : ready("sbtest-holding-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n)),
          event(CreateEventA(NULL, TRUE, FALSE, ready.c_str())), child("holdBlock", ready + " " + how)
    {
    }
    // False after ten seconds, which also covers a child that gave up before signalling.
    bool up() { return WaitForSingleObject(event, 10000) == WAIT_OBJECT_0; }
    ~Holding() { CloseHandle(event); }
};

std::set<DWORD> pidsOf(const json &list)
{
    std::set<DWORD> pids;
    for (const json &h : list)
        pids.insert(h["pid"].get<DWORD>());
    return pids;
}

} // namespace

TEST_F(Inspect, NamesTheProcessesHoldingTheBlockOrSaysWhyItCannot)
{
    // A block that refuses to be opened can still have its holders named, because that depends on
    // access to the holding process and not to the section. The last scene is the reverse: the
    // block opens, but its holder cannot be examined.
    struct Scene {
        const char *name;
        std::vector<std::string> holders; // how each process holds it
        const char *state;
        bool examined;                    // the holders can be named
        std::string line;
    } scenes[] = {
        {"none", {}, "absent", false, "absent (no process holds it"},
        {"two holders in two processes", {"plain", "plain"}, "present", true, "held by process "},
        {"a block refused to this process", {"refusing"}, "refused", true, "held by process "},
        {"a holder that refuses PROCESS_DUP_HANDLE", {"no-dup"}, "present", false,
         "holds sections it does not let this process examine: error 5"},
    };
    for (const Scene &s : scenes) {
        SCOPED_TRACE(s.name);
        std::vector<std::unique_ptr<Holding>> holding;
        std::set<DWORD> pids;
        for (const std::string &how : s.holders) {
            holding.push_back(std::make_unique<Holding>(how, (int)holding.size()));
            ASSERT_TRUE(holding.back()->up()) << "the " << how << " holder did not start";
            pids.insert(holding.back()->child.pid());
        }
        std::string out;
        json j;
        // The exit status is left unchecked here, since the scenes differ in it (a refused block
        // gives 3); inspect() still requires both forms to agree.
        inspect("", &out, &j);
        const json &b = j["block"];
        EXPECT_EQ(b["state"], s.state) << out;
        EXPECT_TRUE(has(out, s.line)) << out;
        // With no block the report must leave the list out altogether, rather than give an empty
        // one, and the checks below have nothing to work on.
        if (s.holders.empty()) {
            EXPECT_FALSE(b.contains("holders")) << b;
            continue;
        }
        ASSERT_TRUE(b.value("holdersListed", false)) << b;
        // Compared as whole sets, so an extra process fails as surely as a missing one. Each
        // holder must be in exactly one list: with "no-dup" the first is empty and the second has
        // its process id.
        EXPECT_EQ(pidsOf(b["holders"]), s.examined ? pids : std::set<DWORD>()) << b;
        EXPECT_EQ(pidsOf(b["unexamined"]), s.examined ? std::set<DWORD>() : pids) << b;
        for (const json &h : b["holders"]) {
            // The holders are this same test program running the holdBlock role, hence its own
            // name as their image.
            EXPECT_EQ(_stricmp(h["image"].get<std::string>().c_str(), "diag_test.exe"), 0) << h;
            EXPECT_TRUE(has(out, "held by process " + std::to_string(h["pid"].get<DWORD>()) + " (")) << out;
            if (h["readable"].get<bool>())
                EXPECT_FALSE(h["user"].get<std::string>().empty()) << h;
            else
                EXPECT_EQ(h["note"], "not readable from here") << h;
        }
    }
}

namespace {

// A time the tool writes ("2026-12-23T05:44:46.123456Z"), in 100 ns units.
ULONGLONG fileTimeOf(const std::string &utc)
{
    SYSTEMTIME st = {};
    unsigned micro = 0;
    // All seven fields must be read, or the result is 0. The fraction is read as a whole number of
    // microseconds, so it needs its six digits: .123456 adds 1234560 units, while .5 would count
    // as 5 microseconds. The milliseconds stay 0 in the structure, so the fraction is added only
    // once.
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
    // The precise clock is used because the difference measured below can be smaller than a tick
    // of the ordinary system time.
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
        // The tool blocks its caller until it ends, so it runs on a second thread while this one
        // creates the window. The status and the report belong to that thread until join().
        std::thread tool([&] { status = inspectJson("--pid " + self + " --wait 20000", &j); });
        Sleep(3000); // the tool is up and waiting, even on a slow machine
        const ULONGLONG created = now();
        HWND spy = CreateWindowExA(0, "STATIC", ("VA_SpyWindow" + self).c_str(), WS_OVERLAPPED, 0, 0, 10, 10, NULL,
                                   NULL, NULL, NULL);
        tool.join();
        EXPECT_EQ(status, 0) << j;
        EXPECT_EQ(j["wait"]["outcome"], "found") << j;
        // More than one try proves that the tool really waited; a window found at the first look
        // would pass the other checks without testing the wait.
        EXPECT_GT(j["wait"]["tries"].get<unsigned>(), 1u) << "it was up before the tool looked";
        EXPECT_EQ(j["lookup"]["result"], hexHandle(spy)) << j;
        const ULONGLONG seen = fileTimeOf(j["wait"].value("foundAt", std::string()));
        EXPECT_GT(seen, 0u) << j;
        // Only printed, as the delay depends on the machine. The difference is made signed so that
        // a slightly negative one does not show as a huge number, and 10000 units of 100 ns make a
        // millisecond.
        printf("[ figure ] --wait noticed the spy window %.1f ms after its creation, after %u tries\n",
               (double)(LONGLONG)(seen - created) / 10000.0, j["wait"]["tries"].get<unsigned>());
        DestroyWindow(spy);
        DestroyWindow(app);
    }
    { // An agent that never makes its spy window: the time runs out.
        // The agent has an application window but no spy window, so the lookup can never succeed.
        // The wait must last at least the 300 ms asked for and end with status 7 and a null
        // result.
        Agent agent("");
        json j;
        EXPECT_EQ(inspectJson("--pid " + std::to_string(agent.pid()) + " --wait 300", &j), 7) << j;
        EXPECT_EQ(j["wait"]["outcome"], "timeout") << j;
        EXPECT_GE(j["wait"]["waitedMs"].get<unsigned>(), 300u) << j;
        EXPECT_EQ(j["lookup"]["result"], nullptr) << j;
    }
    { // The process waited for ends: so does the wait, at once.
        Agent agent("");
        json j;
        int status = -1;
        // Waits by window this time, so the tool must watch the process that owns it. Status 7
        // alone would also fit a timeout; the outcome and a wait shorter than 20000 ms show that
        // the exit ended it.
        std::thread tool([&] { status = inspectJson("--window " + hexHandle(agent.window("app")) + " --wait 20000", &j); });
        Sleep(3000); // the tool is up and waiting, even on a slow machine
        agent.stop();
        tool.join();
        EXPECT_EQ(status, 7) << j;
        EXPECT_EQ(j["wait"]["outcome"], "process-exited") << j;
        EXPECT_LT(j["wait"]["waitedMs"].get<unsigned>(), 20000u) << j;
    }
}

TEST_F(Inspect, TextOutsideTheAnsiCodePageComesBackAsTheSameCharacters)
{
    // Omega, Cyrillic em, e acute: no single ANSI code page has all three.
    const wchar_t *wideTitle = L"VA_SpyWindow \u03a9\u043c\u00e9";
    // The same three letters as UTF-8 bytes, which both the JSON and the text must contain. The
    // title has the prefix but no process id after it, so the window is to be listed as not a spy
    // title, neither accepted nor called an impostor.
    const std::string utf8Title = "VA_SpyWindow \xce\xa9\xd0\xbc\xc3\xa9";
    HWND w = CreateWindowExW(0, L"STATIC", wideTitle, WS_OVERLAPPED, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
    ASSERT_NE(w, (HWND)NULL);
    std::string out;
    json j;
    inspect("", &out, &j);
    bool listed = false;
    // Searched by handle, because other windows may be listed as well.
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
    // The wide form is needed to start a program whose path no single ANSI code page can express.
    // The status is not checked: a DLL copied without its run-time DLLs may not load, and only
    // finding it and spelling its path are at issue.
    runProgramW(tool, L"--json", &report, 20000, dir.c_str());
    const json r = parsed(report);
    std::string wantPath;
    // The letters lie between U+0080 and U+07FF, so each takes two bytes: 0x3a9 splits into 01110
    // and 101001, giving 0xce 0xa9. Any other character is copied as one byte, which is its UTF-8
    // form only if it is ASCII.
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
