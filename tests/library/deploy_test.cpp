// Where the DLL may live and how a host loads it. The shared run-time build
// imports the toolchain's run-time DLLs, which the loader looks for by the
// application's search order, not beside the DLL that imports them: loaded
// by full path from a folder of its own, it fails with error 126 unless one
// of the documented ways puts its run-time DLLs in the loader's reach. A
// way that leaves the search to the working folder or PATH also takes a
// run-time DLL planted in the host's working folder (the working folder
// comes before PATH); the recommended one never does.
#include "support.h"

#include <cstdio>
#include <sstream>

using namespace sb;

#ifndef LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
#  define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000
#endif

namespace {

std::string join(const std::string &dir, const std::string &name) { return dir + "\\" + name; }
std::string nameOf(const std::string &path) { return path.substr(path.find_last_of("\\/") + 1); }
std::string folderOf(const std::string &path) { return path.substr(0, path.find_last_of("\\/")); }

// The run-time DLLs this build installs beside the DLL (none when static).
std::vector<std::string> runtimeDlls()
{
    std::vector<std::string> names;
    std::istringstream in(SPYBRIDGE_RUNTIME_DLL_NAMES);
    for (std::string name; in >> name;)
        names.push_back(name);
    return names;
}

// The folders a deployment is tried in, made and filled here and removed
// when the test ends, however it ends: the DLL with its run-time DLLs in
// lib/; the host in app/ alone, and in beside/ with the run-time DLLs beside
// it; and planted/, run-time DLLs planted under their names, each leaving a
// marker beside itself when it runs.
struct DeployFolders {
    std::string root, app, beside, lib, planted, dll;
    std::vector<std::string> made; // files, in the order made

    DeployFolders()
    {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        root = std::string(temp) + "sbdeploy-" + std::to_string(GetCurrentProcessId());
        app = join(root, "app"), beside = join(root, "beside"), lib = join(root, "lib");
        planted = join(root, "planted"), dll = join(lib, "spybridge.dll");
        for (const std::string &d : {root, app, beside, lib, planted})
            EXPECT_TRUE(CreateDirectoryA(d.c_str(), NULL)) << d << ": " << GetLastError();
        copy(dllPath(), dll);
        for (const std::string &name : runtimeDlls()) {
            copy(join(folderOf(dllPath()), name), join(lib, name));
            copy(join(folderOf(dllPath()), name), join(beside, name));
            copy(join(folderOf(selfPath()), "planted.dll"), join(planted, name));
        }
        copy(selfPath(), join(app, nameOf(selfPath())));
        copy(selfPath(), join(beside, nameOf(selfPath())));
    }
    ~DeployFolders()
    {
        for (auto f = made.rbegin(); f != made.rend(); ++f)
            DeleteFileA(f->c_str());
        for (const std::string &d : {app, beside, lib, planted, root})
            RemoveDirectoryA(d.c_str());
    }
    void copy(const std::string &from, const std::string &to)
    {
        EXPECT_TRUE(CopyFileA(from.c_str(), to.c_str(), FALSE)) << from << " -> " << to << ": " << GetLastError();
        made.push_back(to);
    }
    // Whether a planted DLL ran since the last look.
    bool plantedRan()
    {
        bool ran = false;
        for (const std::string &name : runtimeDlls()) {
            const std::string marker = join(planted, name + ".ran");
            ran = ran || GetFileAttributesA(marker.c_str()) != INVALID_FILE_ATTRIBUTES;
            DeleteFileA(marker.c_str());
        }
        return ran;
    }
};

// Only a DLL that imports one of the run-time DLLs fails where they are out of reach.
bool importsRuntimeDll()
{
    Library probe;
    for (const std::string &name : importedDlls(probe.module()))
        for (const std::string &shipped : runtimeDlls())
            if (_stricmp(name.c_str(), shipped.c_str()) == 0)
                return true;
    return false;
}

} // namespace

SB_ROLE(deployLoad)
{
    const std::string &way = args.at(0), &dll = args.at(1), &dir = args.at(2);
    HMODULE m = NULL;
    if (way == "plain" || way == "beside") {
        m = LoadLibraryA(dll.c_str());
    } else if (way == "path") {
        char old[8192] = "";
        GetEnvironmentVariableA("PATH", old, sizeof old);
        SetEnvironmentVariableA("PATH", (dir + ";" + old).c_str());
        m = LoadLibraryA(dll.c_str());
    } else if (way == "recommended") {
        // Its imports from its own folder and System32, nowhere else.
        wchar_t wide[MAX_PATH];
        MultiByteToWideChar(CP_ACP, 0, dll.c_str(), -1, wide, MAX_PATH);
        m = LoadLibraryExW(wide, NULL, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    } else if (way == "altered") {
        // The folder of the DLL named takes the application's place in the
        // search for what it imports.
        m = LoadLibraryExA(dll.c_str(), NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    } else if (way == "dll-directory") {
        typedef void *(WINAPI * AddDllDirectoryFn)(const wchar_t *);
        auto add = (AddDllDirectoryFn)(void *)GetProcAddress(GetModuleHandleA("kernel32.dll"), "AddDllDirectory");
        wchar_t wide[MAX_PATH];
        MultiByteToWideChar(CP_ACP, 0, dir.c_str(), -1, wide, MAX_PATH);
        if (add == nullptr || add(wide) == nullptr) {
            printf("AddDllDirectory failed: %lu\n", GetLastError());
            return 1;
        }
        m = LoadLibraryExA(dll.c_str(), NULL, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    }
    if (m == NULL) {
        printf("error %lu\n", GetLastError());
        return 0;
    }
    auto lookup = (GetSpyWindowFn)(void *)GetProcAddress(m, "tolkvaGetSpyWindow");
    bool ok = GetProcAddress(m, "tolkvaGetSharedMem") != nullptr && lookup != nullptr && lookup(NULL) == NULL;
    printf(ok ? "loaded\n" : "loaded, but its exports are wrong\n");
    FreeLibrary(m);
    return 0;
}

TEST(Deploy, EachDocumentedWayLoadsItAndAPlainLoadFromAnotherFolderFailsOnlyForTheSharedBuild)
{
    DeployFolders f;
    ASSERT_FALSE(HasFailure()) << "the folders could not be made";
    const bool importsRuntime = importsRuntimeDll();
    const std::string needsRuntime = importsRuntime ? "error 126" : "loaded"; // ERROR_MOD_NOT_FOUND
    struct {
        const char *way;
        std::string host, cwd;
        std::string expected;
        bool plantedRuns; // a planted run-time DLL ran instead of the genuine one
    } cases[] = {
        {"plain", f.app, f.root, needsRuntime, false},
        {"beside", f.beside, f.root, "loaded", false},
        {"path", f.app, f.root, "loaded", false},
        {"altered", f.app, f.root, "loaded", false},
        {"dll-directory", f.app, f.root, "loaded", false},
        {"recommended", f.app, f.root, "loaded", false},
        // Started from the planted folder: the PATH way takes the planted
        // DLLs, the full-path ways the genuine ones.
        {"path", f.app, f.planted, "loaded", importsRuntime},
        {"altered", f.app, f.planted, "loaded", false},
        {"dll-directory", f.app, f.planted, "loaded", false},
        {"recommended", f.app, f.planted, "loaded", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.way) + " from " + c.cwd);
        std::string out;
        int rc = runProgram(join(c.host, nameOf(selfPath())),
                            "--sb-role=deployLoad " + std::string(c.way) + " \"" + f.dll + "\" \"" + f.lib + "\"",
                            &out, 20000, c.cwd.c_str());
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out.substr(0, out.find_first_of("\r\n")), c.expected) << out;
        const bool ran = f.plantedRan();
        EXPECT_EQ(ran, c.plantedRuns) << (ran ? "a planted run-time DLL ran" : "the planted DLL did not run");
    }
    if (!importsRuntime)
        printf("[ skipped  ] this build's DLL imports no run-time DLL: none can be planted\n");
}
