// The tool's decisions that Windows makes and Wine does not (jobs that do not
// nest, integrity levels, app containers, a system without
// SetDefaultDllDirectories), each given the condition it decides on, and
// the exit status derived from them.
#include <gtest/gtest.h>

#include <cstdio>

#include "report.h"

using namespace inspect;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

} // namespace

TEST(Rules, AProbeBreaksAwayOnlyFromAJobThatLetsIt)
{
    struct Case {
        bool inJob;
        DWORD limits;
        bool breaksAway;
        const char *why;
    } cases[] = {
        {false, 0, false, ""},
        {false, JOB_OBJECT_LIMIT_BREAKAWAY_OK, false, ""},
        {true, JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, true, "let the probe start outside"},
        {true, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, false, "Windows before 8 puts no process in two jobs"},
        {true, JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, false, "lets no process break away"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
        SCOPED_TRACE(i);
        std::string why = "stale";
        EXPECT_EQ(jobWayOut(cases[i].inJob, cases[i].limits, &why), cases[i].breaksAway);
        if (*cases[i].why == '\0')
            EXPECT_EQ(why, "");
        else
            EXPECT_TRUE(has(why, cases[i].why)) << why;
    }
}

TEST(Rules, AnAppContainerOrALowLevelIsNamedAsWhatKeepsAProcessFromTheBlock)
{
    struct Case {
        bool appContainer;
        const char *integrity;
        BlockState block;
        const char *says; // "" for nothing to say
    } cases[] = {
        {false, "medium", BlockState::Present, ""},
        {false, "high", BlockState::Absent, ""},
        {false, "system", BlockState::Refused, ""},
        {true, "low", BlockState::Present, "app container"},
        {true, "low", BlockState::Absent, "(error 4252)"},
        {false, "low", BlockState::Present, "refuses it writing"},
        {false, "low", BlockState::Absent, "if it makes the block first"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
        SCOPED_TRACE(i);
        Identity id;
        id.readable = true;
        id.appContainer = cases[i].appContainer;
        id.integrity = cases[i].integrity;
        const std::string why = unreachable(id, cases[i].block);
        if (*cases[i].says == '\0')
            EXPECT_EQ(why, "");
        else
            EXPECT_TRUE(has(why, cases[i].says)) << why;
    }
}

TEST(Rules, AProbeTheToolCouldNotRunIsItsOwnFailureAndHidesNoLookup)
{
    HWND spy = (HWND)(ULONG_PTR)0x10048;
    struct Case {
        const char *verdict;
        bool lookup;
        HWND expected;
        int status;
    } cases[] = {
        {"probe-failed", false, NULL, kNotJudged},
        {"probe-failed", true, spy, kOk},
        {"probe-failed", true, NULL, kNotFound},
        {"load-error", false, NULL, kNoDll},
        {"load-error", true, spy, kNoDll},
        {"loads", true, NULL, kNotFound},
    };
    for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
        SCOPED_TRACE(i);
        Report r;
        r.library.found = true;
        r.library.verdict = cases[i].verdict;
        r.library.loads = r.library.verdict == "loads";
        r.lookup.asked = cases[i].lookup;
        r.lookup.expected = cases[i].expected;
        EXPECT_EQ(statusOf(r), cases[i].status);
    }
}

TEST(Rules, WithoutSetDefaultDllDirectoriesADllLoadsByItsFullPath)
{
    // Windows 7 without update KB2533623 has neither the call nor the flags.
    EXPECT_FALSE(restrictDllSearch(NULL));
    EXPECT_FALSE(dllSearchRestricted());
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    std::wstring dll(self);
    dll = dll.substr(0, dll.find_last_of(L'\\') + 1) + L"spybridge.dll";
    HMODULE m = loadByPath(dll.c_str());
    ASSERT_NE(m, nullptr) << GetLastError();
    EXPECT_NE(GetProcAddress(m, "tolkvaGetSpyWindow"), nullptr);
    FreeLibrary(m);
    // And the working folder is out of the search: a DLL that stands only
    // there is not found by its name.
    const std::wstring bin = dll.substr(0, dll.find_last_of(L'\\') + 1);
    const std::wstring work = bin + L"rules-cwd-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring planted = work + L"\\rules-planted.dll";
    ASSERT_TRUE(CreateDirectoryW(work.c_str(), NULL)) << GetLastError();
    ASSERT_TRUE(CopyFileW((bin + L"planted.dll").c_str(), planted.c_str(), FALSE)) << GetLastError();
    wchar_t before[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, before);
    SetCurrentDirectoryW(work.c_str());
    HMODULE found = LoadLibraryW(L"rules-planted.dll");
    SetCurrentDirectoryW(before);
    if (found != NULL)
        FreeLibrary(found);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (GetProcAddress(ntdll, "wine_get_version") != NULL)
        std::printf("under Wine, which keeps the working folder in the search after SetDllDirectoryW(L\"\"): %s\n",
                    found ? "found there" : "not found");
    else
        EXPECT_EQ(found, nullptr) << "a DLL in the working folder was loaded by its name";
    DeleteFileW(planted.c_str());
    DeleteFileW((planted + L".ran").c_str());
    RemoveDirectoryW(work.c_str());

    EXPECT_TRUE(restrictDllSearch(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    EXPECT_TRUE(dllSearchRestricted());
    m = loadByPath(dll.c_str());
    EXPECT_NE(m, nullptr) << GetLastError();
    FreeLibrary(m);
}

TEST(Rules, AnNtStatusIsToldByTheErrorItMapsTo)
{
    const std::string text = describeError(0xC0000022u); // STATUS_ACCESS_DENIED
    EXPECT_TRUE(has(text, "NTSTATUS 0xc0000022 (error 5 (")) << text;
    EXPECT_FALSE(has(text, "unknown")) << text;
    EXPECT_TRUE(has(describeError(0xC0DE0001u), "NTSTATUS 0xc0de0001 (unknown status)")) << describeError(0xC0DE0001u);
    EXPECT_TRUE(has(describeError(5), "error 5 (")) << describeError(5);
}

TEST(Rules, TheFilesCodeRunsOnlyInAProbeTheSystemGaveLessPowerThanTheTool)
{
    const auto id = [](const char *integrity, bool container = false, bool readable = true) {
        Identity i;
        i.readable = readable;
        i.integrity = integrity;
        i.appContainer = container;
        return i;
    };
    struct Case {
        Identity probe, tool;
        bool lower;
    } cases[] = {
        {id("low"), id("medium"), true},
        {id("medium"), id("high"), true},
        {id("low"), id("system"), true},
        {id("high"), id("system"), true},
        {id("system"), id("high"), false},
        // Wine: the label accepted, the level kept.
        {id("high"), id("high"), false},
        {id("medium"), id("medium"), false},
        // A tool already at low integrity has no lower level to give.
        {id("low"), id("low"), false},
        {id("medium"), id("low"), false},
        {id("low", true), id("low"), true},
        {id("low", true), id("low", true), false},
        {id("low", false, false), id("medium"), false},
        {id("low"), id("medium", false, false), false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lowerThan(cases[i].probe, cases[i].tool), cases[i].lower);
    }
}
