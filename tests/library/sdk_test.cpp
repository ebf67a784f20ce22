// What a consumer of the DLL file relies on besides its two functions: what it
// imports, its version resource, and the demo shipped beside it.
#include "support.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "spybridge.h"

using namespace sb;

namespace {

std::string folderOf(const std::string &path) { return path.substr(0, path.find_last_of("\\/") + 1); }

// A string of the version resource, found as Explorer's properties and most
// readers find it: through the first language and code page that
// \VarFileInfo\Translation names.
std::string versionString(const std::vector<char> &info, const char *key)
{
    WORD *translation = nullptr;
    UINT size = 0;
    if (!VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", (void **)&translation, &size) ||
        size < 2 * sizeof(WORD))
        return "(no translation)";
    char table[64];
    snprintf(table, sizeof table, "\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);
    std::string path = table + std::string(key);
    char *value = nullptr;
    if (!VerQueryValueA(info.data(), path.c_str(), (void **)&value, &size) || value == nullptr)
        return "(missing)";
    return value;
}

} // namespace

TEST(Dll, ImportsOnlySystemDllsOrRunTimeDllsShippedBesideIt)
{
    Library lib;
    const std::string folder = folderOf(dllPath());
    std::vector<std::string> foreign;
    for (const std::string &name : importedDlls(lib.module())) {
        if (isSystemDll(name))
            continue;
#if defined(_MSC_VER)
        // MSVC's shared run-time is installed on the machine, not shipped.
        if (name.rfind("vcruntime", 0) == 0 || name.rfind("msvcp", 0) == 0)
            continue;
#endif
        foreign.push_back(name);
        EXPECT_NE(GetFileAttributesA((folder + name).c_str()), INVALID_FILE_ATTRIBUTES)
            << name << " is imported but not in " << folder;
    }
#if SPYBRIDGE_EXPECT_SHARED_CRT && !defined(_WIN64) && !defined(_MSC_VER)
    EXPECT_FALSE(foreign.empty()) << "the shared run-time build imports its run-time DLLs";
#elif SPYBRIDGE_EXPECT_SHARED_CRT
    // MinGW's 64-bit code calls nothing in libgcc, so the shared build
    // imports only msvcrt, as the static one does (its run-time DLLs ship
    // anyway); MSVC's shared run-time is installed on the machine.
#else
    EXPECT_TRUE(foreign.empty()) << "the static build imports " << foreign[0];
#endif
    for (const std::string &name : foreign)
        printf("[ figure ] imports %s, shipped beside the DLL\n", name.c_str());
}

TEST(Dll, VersionResourceReadsBackThroughGetFileVersionInfo)
{
    const std::string path = dllPath();
    DWORD ignored = 0, size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "GetFileVersionInfoSizeA: " << GetLastError();
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", (void **)&fixed, &len));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileType, (DWORD)VFT_DLL);
    // All four fields of both versions are the header's version and 0.
    EXPECT_EQ(fixed->dwFileVersionMS, (DWORD)MAKELONG(SPYBRIDGE_VERSION_MINOR, SPYBRIDGE_VERSION_MAJOR));
    EXPECT_EQ(fixed->dwFileVersionLS, (DWORD)MAKELONG(0, SPYBRIDGE_VERSION_PATCH));
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

    EXPECT_EQ(versionString(info, "FileVersion"), SPYBRIDGE_VERSION);
    EXPECT_EQ(versionString(info, "ProductVersion"), SPYBRIDGE_VERSION);
    EXPECT_EQ(versionString(info, "ProductName"), "spybridge");
    EXPECT_EQ(versionString(info, "OriginalFilename"), "spybridge.dll");
    const std::string description = versionString(info, "FileDescription");
#if defined(_WIN64)
    EXPECT_NE(description.find("(x64, "), std::string::npos) << description;
#else
    EXPECT_NE(description.find("(x86, "), std::string::npos) << description;
#endif
#if SPYBRIDGE_EXPECT_SHARED_CRT
    EXPECT_NE(description.find("shared run-time"), std::string::npos) << description;
#else
    EXPECT_NE(description.find("static run-time"), std::string::npos) << description;
#endif
}

// A DLL whose load configuration names a stack cookie (the clang-cl builds
// carry their own; the MinGW ones have no load configuration) has it set
// before it runs, by the loader or at attach: neither the value the file
// holds, which anyone can read, nor zero.
TEST(Dll, AStackCookieItNamesIsSetBeforeItRuns)
{
    Library lib;
    const BYTE *base = (const BYTE *)lib.module();
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
    if (dir.VirtualAddress == 0)
        return;
    const IMAGE_LOAD_CONFIG_DIRECTORY *config = (const IMAGE_LOAD_CONFIG_DIRECTORY *)(base + dir.VirtualAddress);
    ASSERT_GE(config->Size, offsetof(IMAGE_LOAD_CONFIG_DIRECTORY, SecurityCookie) + sizeof config->SecurityCookie);
    if (config->SecurityCookie == 0)
        return;
    const ULONG_PTR loaded = *(const ULONG_PTR *)config->SecurityCookie;
    EXPECT_NE(loaded, (ULONG_PTR)0);

    // The cookie as the file holds it, through the section that maps it.
    const DWORD rva = (DWORD)(config->SecurityCookie - (ULONG_PTR)base);
    const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        if (rva < section->VirtualAddress || rva + sizeof(ULONG_PTR) > section->VirtualAddress + section->SizeOfRawData)
            continue;
        FILE *file = fopen(dllPath().c_str(), "rb");
        ASSERT_NE(file, nullptr);
        ULONG_PTR stored = 0;
        const bool read = fseek(file, (long)(section->PointerToRawData + rva - section->VirtualAddress), SEEK_SET) == 0 &&
                          fread(&stored, sizeof stored, 1, file) == 1;
        fclose(file);
        ASSERT_TRUE(read);
        EXPECT_NE(loaded, stored) << "the cookie is still the value the file holds";
        // Where a loader has not set it, the entry point does at attach.
        // Wine's loader always sets it, so the scene is made: the cookie put
        // back to the file's value, and the entry point called for attach
        // once more (it takes nothing at attach but this).
        ULONG_PTR *cookie = (ULONG_PTR *)config->SecurityCookie;
        DWORD was = 0;
        ASSERT_TRUE(VirtualProtect(cookie, sizeof *cookie, PAGE_READWRITE, &was)) << GetLastError();
        *cookie = stored;
        auto entry = (BOOL(WINAPI *)(HINSTANCE, DWORD, LPVOID))(base + nt->OptionalHeader.AddressOfEntryPoint);
        EXPECT_TRUE(entry((HINSTANCE)base, DLL_PROCESS_ATTACH, NULL));
        const ULONG_PTR fallback = *cookie;
        *cookie = loaded; // as the loader left it, for what runs later
        VirtualProtect(cookie, sizeof *cookie, was, &was);
        EXPECT_NE(fallback, stored) << "the entry point left the cookie at the value the file holds";
        EXPECT_NE(fallback, (ULONG_PTR)0);
        return;
    }
    FAIL() << "the cookie is in no section the file holds";
}

TEST(Demo, RunsTheExchangeAndNeverWritesIntoABlockAnotherProcessHolds)
{
    std::string out;
    ASSERT_EQ(runBeside("addin-demo.exe", "", &out), 0) << out;
    EXPECT_NE(out.find("reply in the block: \"agent "), std::string::npos) << out;

    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, kSectionSize, kSectionName);
    ASSERT_NE(section, (HANDLE)NULL);
    auto *view = static_cast<char *>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    strcpy(view, "live data");
    EXPECT_EQ(runBeside("addin-demo.exe", "", &out), 3) << out;
    EXPECT_NE(out.find("REFUSED"), std::string::npos) << out;
    EXPECT_STREQ(view, "live data");
    UnmapViewOfFile(view);
    CloseHandle(section);
}
