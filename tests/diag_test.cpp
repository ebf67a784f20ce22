// spybridge-inspect, as a support engineer meets it: each broken scene gives
// its own exit status and a line naming the cause, a lookup is explained as
// the DLL does it, and --json says the same as the text.
#include "support.h"

#include <cstring>
#include <map>
#include <memory>

using namespace sb;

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

int inspect(const std::string &args, std::string *out) { return runBeside("spybridge-inspect.exe", args, out); }

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// A section of `size` bytes under the name, holding `text` at its start.
struct Section {
    HANDLE handle = NULL;
    char *view = nullptr;
    explicit Section(DWORD size, const char *text = "", SECURITY_ATTRIBUTES *sa = nullptr)
    {
        handle = CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, size, kSectionName);
        view = handle ? static_cast<char *>(MapViewOfFile(handle, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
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

// Just enough JSON to read the tool's report back: objects, arrays, strings
// (with \u00XX), numbers, true, false, null. Throws on anything else.
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    const Json &operator[](const char *key) const
    {
        auto it = fields.find(key);
        if (kind != Object || it == fields.end())
            throw std::runtime_error(std::string("no field ") + key);
        return it->second;
    }

    static Json parse(const std::string &text)
    {
        size_t at = 0;
        Json j = value(text, at);
        skip(text, at);
        if (at != text.size())
            throw std::runtime_error("text after the value at " + std::to_string(at));
        return j;
    }

private:
    static void skip(const std::string &t, size_t &at)
    {
        while (at < t.size() && isspace((unsigned char)t[at]))
            ++at;
    }
    static void expect(const std::string &t, size_t &at, char c)
    {
        skip(t, at);
        if (at >= t.size() || t[at] != c)
            throw std::runtime_error(std::string("expected ") + c + " at " + std::to_string(at));
        ++at;
    }
    static std::string string(const std::string &t, size_t &at)
    {
        expect(t, at, '"');
        std::string out;
        while (at < t.size() && t[at] != '"') {
            char c = t[at++];
            if (c == '\\') {
                char e = t.at(at++);
                if (e == 'u') {
                    out += (char)strtoul(t.substr(at, 4).c_str(), nullptr, 16);
                    at += 4;
                } else {
                    out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                }
            } else {
                out += c;
            }
        }
        expect(t, at, '"');
        return out;
    }
    static Json value(const std::string &t, size_t &at)
    {
        skip(t, at);
        Json j;
        if (at >= t.size())
            throw std::runtime_error("no value");
        char c = t[at];
        if (c == '{') {
            j.kind = Object;
            ++at;
            skip(t, at);
            if (t.at(at) == '}')
                return ++at, j;
            do {
                std::string key = string(t, at);
                expect(t, at, ':');
                j.fields[key] = value(t, at);
                skip(t, at);
            } while (t.at(at) == ',' && ++at);
            expect(t, at, '}');
        } else if (c == '[') {
            j.kind = Array;
            ++at;
            skip(t, at);
            if (t.at(at) == ']')
                return ++at, j;
            do {
                j.items.push_back(value(t, at));
                skip(t, at);
            } while (t.at(at) == ',' && ++at);
            expect(t, at, ']');
        } else if (c == '"') {
            j.kind = String;
            j.s = string(t, at);
        } else if (t.compare(at, 4, "true") == 0 || t.compare(at, 5, "false") == 0) {
            j.kind = Bool;
            j.b = t[at] == 't';
            at += j.b ? 4 : 5;
        } else if (t.compare(at, 4, "null") == 0) {
            at += 4;
        } else {
            char *end = nullptr;
            j.kind = Number;
            j.n = strtod(t.c_str() + at, &end);
            if (end == t.c_str() + at)
                throw std::runtime_error("bad value at " + std::to_string(at));
            at = end - t.c_str();
        }
        return j;
    }
};

class Inspect : public SectionFreeTest {};

} // namespace

TEST_F(Inspect, EachSceneGivesItsOwnStatusAndALineThatNamesTheCause)
{
    // An empty DACL: the section refuses every process but its creator's handle.
    SECURITY_DESCRIPTOR sd;
    ACL acl;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(&acl, sizeof acl, ACL_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE);
    SECURITY_ATTRIBUTES refusing = {sizeof refusing, &sd, FALSE};
    const std::string rounded = underWine() ? "rounded to whole pages by the system" : "exact, as its creator gave it";

    struct Scene {
        const char *name;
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
    const std::string dir = std::string(temp) + "sbinspect-" + std::to_string(GetCurrentProcessId());
    const std::string self = selfPath(), bin = self.substr(0, self.find_last_of("\\/") + 1);
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), NULL));
    const std::string tool = dir + "\\spybridge-inspect.exe", dll = dir + "\\spybridge.dll";
    ASSERT_TRUE(CopyFileA((bin + "spybridge-inspect.exe").c_str(), tool.c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(dllPath().c_str(), dll.c_str(), FALSE));
    std::vector<std::string> runtime;
    {
        Library probe;
        for (const std::string &name : importedDlls(probe.module()))
            if (!isSystemDll(name))
                runtime.push_back(name);
    }

    std::string out;
    int rc = runProgram(tool, "", &out, 20000, dir.c_str());
    EXPECT_TRUE(has(out, "Library: " + dll)) << out;
    if (runtime.empty()) {
        EXPECT_EQ(rc, 0) << out;
        EXPECT_TRUE(has(out, "         loads")) << out;
    } else {
        EXPECT_EQ(rc, 5) << out;
        EXPECT_TRUE(has(out, "DOES NOT LOAD: error 126")) << out;
        for (const std::string &name : runtime)
            EXPECT_TRUE(has(out, "missing: " + name)) << out;
    }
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
    if (GetFileAttributesA(other.c_str()) != INVALID_FILE_ATTRIBUTES)
        cases.push_back({"the other bitness's DLL", other, {"DOES NOT LOAD: error 193", "it is of the other bitness"}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inspect("--dll \"" + c.dll + "\"", &out), 5) << out;
        for (const std::string &line : c.lines)
            EXPECT_TRUE(has(out, line)) << "no \"" << line << "\" in\n" << out;
    }
}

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
        HWND expected = lookup(agent.window("control"));
        EXPECT_EQ(expected, agent.window("spy"));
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
            EXPECT_EQ(has(out, "why: "), !s.why.empty()) << out;
            if (!s.why.empty())
                EXPECT_TRUE(has(out, "why: " + s.why)) << out;
        }
    }
    std::string out;
    EXPECT_EQ(inspect("--window 0x12345678", &out), 7) << out;
    EXPECT_TRUE(has(out, "names no window")) << out;
    EXPECT_TRUE(has(out, "tolkvaGetSpyWindow returns NULL")) << out;
}

TEST_F(Inspect, JsonSaysWhatTheTextSays)
{
    Agent agent("--spy");
    Agent impostor("--title VA_SpyWindow" + std::to_string(agent.pid()));
    Section section(kSectionSize, "hello");
    const std::string args = "--pid " + std::to_string(agent.pid());
    std::string text, json;
    int textStatus = inspect(args, &text), jsonStatus = inspect(args + " --json", &json);
    EXPECT_EQ(jsonStatus, textStatus);
    Json j;
    try {
        j = Json::parse(json);
    } catch (const std::exception &e) {
        FAIL() << e.what() << " in\n" << json;
    }
    EXPECT_EQ(j["status"].n, textStatus);
    EXPECT_TRUE(has(text, "session " + std::to_string((long)j["where"]["session"].n) + ", window station \"" +
                              j["where"]["windowStation"].s + "\", desktop \"" + j["where"]["desktop"].s + "\""))
        << text;
    EXPECT_TRUE(has(text, "Library: " + j["library"]["path"].s)) << text;
    EXPECT_TRUE(j["library"]["loads"].b);
    EXPECT_EQ(j["block"]["state"].s, "present");
    EXPECT_TRUE(has(text, "present, " + std::to_string((unsigned long long)j["block"]["size"].n) + " bytes")) << text;
    ASSERT_EQ(j["spyWindows"].kind, Json::Array);
    size_t impostors = 0;
    for (const Json &w : j["spyWindows"].items) {
        EXPECT_TRUE(has(text, w["handle"].s + "  ")) << w["handle"].s << " not in\n" << text;
        impostors += w["status"].s == "impostor";
    }
    EXPECT_EQ(impostors, 1u);
    EXPECT_EQ(j["lookup"]["result"].s, hexHandle(agent.window("spy")));
    EXPECT_EQ(j["lookup"]["bearers"].items.size(), 2u);
}

TEST_F(Inspect, DumpFoldsRunsOfZeroRowsAndEndsWithTheLastOffset)
{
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
    };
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
