// The shared block: what one process and several see, what the DLL calls,
// what it reports when it cannot, and what it leaves behind.
#include "support.h"

#include <cstdio>
#include <cstring>

#include <aclapi.h>
#include <sddl.h>

using namespace sb;

namespace {

// Also the amount of pattern data that the share role and its parent pass each way, and the unit
// to which SharedMemExisting rounds a section's size.
const size_t kPage = 4096;
// 0x100000 is 256 pages of 4096 bytes. VirtualQuery reports regions in whole pages, so a view's
// RegionSize is compared with this and not with kSectionSize.
const SIZE_T kRegion = 0x100000; // the section's size rounded up to a page

// Multiplying by an odd number modulo 256 makes the pattern run through all 256 byte values before
// it repeats, so a page of zeros or a shift by a few bytes can't pass. It starts 1, 8, 15, where
// the child's pattern starts 5, 18, 31, so one side's data isn't taken for the other's.
unsigned char parentByte(size_t i) { return (unsigned char)(i * 7 + 1); }
unsigned char childByte(size_t i) { return (unsigned char)(i * 13 + 5); }

// Its own name for the fixture groups these tests under SharedMem, and the parameterised fixtures
// below build on it.
class SharedMem : public SectionFreeTest {};

// Checks one recorded message box call: arg[0] is the owner window and arg[1] the style. The
// checks don't stop the test, so a caller must have asserted the number of boxes before it indexes
// the list.
void expectBox(const Call &c, const char *text)
{
    EXPECT_EQ(c.arg[0], 0u) << "the box has no owner window";
    EXPECT_EQ(c.arg[1], (uintptr_t)(MB_OK | MB_ICONERROR));
    EXPECT_STREQ(c.text, text);
    EXPECT_STREQ(c.caption, kCaption);
}

} // namespace

// Follows one load through its whole life by the system calls the log records: exactly a create
// and a map on the first call, none on the next 100000, and an unmap and a close at unload. The
// log is cleared between the phases, so each count belongs to one phase only.
TEST_F(SharedMem, FirstCallMapsTheWholeSectionLaterCallsOnlyReturnIt)
{
    Library lib;
    CallLog log(lib.module());

    void *view = lib.getSharedMem()();
    ASSERT_NE(view, nullptr) << describe(log.calls());
    std::vector<Call> calls = log.calls();
    ASSERT_EQ(calls.size(), 2u) << describe(calls);
    // Copies: `calls` is assigned again below.
    const Call create = calls[0], map = calls[1];
    ASSERT_EQ(create.kind, Call::Create);
    EXPECT_EQ(create.arg[0], (uintptr_t)INVALID_HANDLE_VALUE) << "backed by the paging file";
    EXPECT_EQ(create.arg[1], 0u) << "default security";
    EXPECT_EQ(create.arg[2], (uintptr_t)PAGE_READWRITE);
    EXPECT_EQ(create.arg[3], 0u);
    EXPECT_EQ(create.arg[4], (uintptr_t)kSectionSize);
    EXPECT_STREQ(create.text, kSectionName);
    ASSERT_EQ(map.kind, Call::Map);
    EXPECT_EQ(map.arg[0], create.result);
    EXPECT_EQ(map.arg[1], (uintptr_t)FILE_MAP_WRITE);
    // The OR is 0 only if all three are: both halves of the offset and the byte count. A count of
    // 0 asks MapViewOfFile for everything up to the section's end.
    EXPECT_EQ(map.arg[2] | map.arg[3] | map.arg[4], 0u) << "offset 0, the whole section";
    EXPECT_EQ(map.result, (uintptr_t)view);

    MEMORY_BASIC_INFORMATION mbi = queryRegion(view);
    EXPECT_EQ(mbi.AllocationBase, view);
    EXPECT_EQ(mbi.Type, (DWORD)MEM_MAPPED);
    EXPECT_EQ(mbi.State, (DWORD)MEM_COMMIT);
    EXPECT_EQ(mbi.Protect, (DWORD)PAGE_READWRITE);
    EXPECT_EQ(mbi.RegionSize, kRegion);
    // Touches the last byte the section promises; a view that ended earlier would fault here. The
    // volatile access keeps the compiler from dropping a store that nothing reads.
    static_cast<volatile unsigned char *>(view)[kSectionSize - 1] = 0x5a;

    // Enough calls to catch a slip that maps again now and then.
    log.clear();
    GetSharedMemFn get = lib.getSharedMem();
    int others = 0;
    for (int i = 0; i < 100000; ++i)
        others += get() != view;
    EXPECT_EQ(others, 0);
    EXPECT_TRUE(log.calls().empty()) << "a mapped view costs no system call\n" << describe(log.calls());

    // At unload: the view first, then the handle it was mapped through.
    lib.unload();
    calls = log.calls();
    ASSERT_EQ(calls.size(), 2u) << describe(calls);
    EXPECT_EQ(calls[0].kind, Call::Unmap);
    EXPECT_EQ(calls[0].arg[0], (uintptr_t)view);
    EXPECT_EQ(calls[1].kind, Call::Close);
    EXPECT_EQ(calls[1].arg[0], create.result);
    DWORD error;
    EXPECT_FALSE(sectionExists(&error));
    // The error code matters: a section that still existed but refused to open would also count as
    // "not there", though with another error.
    EXPECT_EQ(error, (DWORD)ERROR_FILE_NOT_FOUND);
}

// The child's half of the test below; its return value is the exit code the parent explains. It
// first checks the parent's pattern in the first page, then writes its own into the last page. The
// two pages don't overlap, so each side can still verify what the other wrote.
SB_ROLE(share)
{
    (void)args;
    Library lib;
    auto *p = static_cast<unsigned char *>(lib.getSharedMem()());
    if (p == nullptr)
        return 1;
    for (size_t i = 0; i < kPage; ++i)
        if (p[i] != parentByte(i))
            return 2;
    for (size_t i = 0; i < kPage; ++i)
        p[kSectionSize - kPage + i] = childByte(i);

    // A peer that knows only the name sees the same bytes.
    HANDLE peer = OpenFileMappingA(FILE_MAP_READ, FALSE, kSectionName);
    if (peer == NULL)
        return 3;
    auto *q = static_cast<const unsigned char *>(MapViewOfFile(peer, FILE_MAP_READ, 0, 0, 0));
    // From here on failures are kept in rc rather than returned, so the peer's view and handle are
    // released on each path.
    int rc = 0;
    if (q == nullptr)
        rc = 4;
    else if (memcmp(p, q, kSectionSize) != 0)
        rc = 5;
    if (q != nullptr)
        UnmapViewOfFile(q);
    CloseHandle(peer);
    return rc;
}

// The order carries the test: the parent fills the first page before it starts the child, and
// reads the last page only after the child has exited. The parent's own view keeps the section
// alive across that exit, so the child's bytes are still there to check.
TEST_F(SharedMem, TwoProcessesAndAPeerByNameShareTheBytesBothWays)
{
    Library lib;
    auto *p = static_cast<unsigned char *>(lib.getSharedMem()());
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < kPage; ++i)
        p[i] = parentByte(i);

    Child child("share");
    ASSERT_EQ(child.wait(), 0) << "1: no view, 2: parent's bytes not seen, 3-5: peer by name failed";

    for (size_t i = 0; i < kPage; ++i)
        ASSERT_EQ(p[kSectionSize - kPage + i], childByte(i)) << "at " << i;

    HANDLE peer = OpenFileMappingA(FILE_MAP_READ, FALSE, kSectionName);
    ASSERT_NE(peer, (HANDLE)NULL) << "OpenFileMappingA: " << GetLastError();
    void *q = MapViewOfFile(peer, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(q, nullptr) << "MapViewOfFile: " << GetLastError();
    EXPECT_EQ(memcmp(p, q, kSectionSize), 0);
    // The peer gave no size, yet it gets the whole region, which shows that the section itself has
    // the full size and not only the DLL's view of it.
    EXPECT_EQ(queryRegion(q).RegionSize, kRegion);
    UnmapViewOfFile(q);
    CloseHandle(peer);
}

class SharedMemExisting : public SharedMem, public testing::WithParamInterface<DWORD> {};

// The test creates the section first, at a size of its own. CreateFileMappingA then hands the DLL
// the existing object and ignores the size it asks for, so only a map of "everything" fits both
// smaller and larger blocks. The marks at both ends show that it is the same memory, and the write
// at the end that it is shared in both directions.
TEST_P(SharedMemExisting, IsMappedWholeAtItsCreatorsSize)
{
    const DWORD size = GetParam();
    HANDLE other = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, size, kSectionName);
    ASSERT_NE(other, (HANDLE)NULL);
    auto *mine = static_cast<unsigned char *>(MapViewOfFile(other, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(mine, nullptr);
    mine[0] = 0x11;
    mine[size - 1] = 0x22;

    {
        Library lib;
        CallLog log(lib.module());
        auto *view = static_cast<unsigned char *>(lib.getSharedMem()());
        ASSERT_NE(view, nullptr) << describe(log.calls());
        EXPECT_TRUE(log.of(Call::Box).empty());
        // Rounds up to whole pages: for 65537 bytes, (65537 + 4095) / 4096 is 17, so the region is
        // 69632 bytes; 4096 stays 4096.
        EXPECT_EQ(queryRegion(view).RegionSize, (SIZE_T)((size + kPage - 1) / kPage * kPage));
        EXPECT_EQ(view[0], 0x11);
        EXPECT_EQ(view[size - 1], 0x22);
        view[size - 1] = 0x33;
        EXPECT_EQ(mine[size - 1], 0x33);
    }
    UnmapViewOfFile(mine);
    CloseHandle(other);
}

// One page, a size one byte past 64 KiB that ends inside a page, and one larger than the DLL's own
// section.
INSTANTIATE_TEST_SUITE_P(Sizes, SharedMemExisting,
                         testing::Values(4096u, 65537u, 3u * 1024 * 1024));

// Objects of other kinds that can hold the section's name.
struct Squatter {
    // Shown in failure messages and turned into the test's name below, so it must differ from
    // entry to entry.
    const char *kind;
    // Creates the object under the given name and returns a handle the caller must close. A plain
    // function pointer is enough because the lambdas in the table capture nothing.
    HANDLE (*create)(const char *name);
};
// Windows keeps these kinds of objects and file mappings in one namespace. Creating a section
// under a name that another kind holds therefore fails with ERROR_INVALID_HANDLE, which is the
// failure most tests below provoke.
const Squatter kSquatters[] = {
    {"mutex", [](const char *n) { return CreateMutexA(NULL, FALSE, n); }},
    {"event", [](const char *n) { return CreateEventA(NULL, TRUE, FALSE, n); }},
    {"semaphore", [](const char *n) { return CreateSemaphoreA(NULL, 0, 1, n); }},
    {"waitable timer", [](const char *n) { return CreateWaitableTimerA(NULL, TRUE, n); }},
    {"job object", [](const char *n) { return CreateJobObjectA(NULL, n); }},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Squatter's namespace;
// without it, a failure would print the struct's raw bytes.
void PrintTo(const Squatter &s, std::ostream *os) { *os << s.kind; }

class SharedMemNameTaken : public SharedMem, public testing::WithParamInterface<Squatter> {};

// Shows that a failure isn't remembered: two calls give two creates and two boxes, and once the
// mutex, event or other holder is closed, the same loaded library succeeds.
TEST_P(SharedMemNameTaken, EveryCallFailsWithItsOwnBoxUntilTheNameIsFree)
{
    HANDLE squatter = GetParam().create(kSectionName);
    ASSERT_NE(squatter, (HANDLE)NULL) << GetParam().kind << ": " << GetLastError();

    // Loading takes nothing, so it succeeds whatever holds the name.
    Library lib;
    CallLog log(lib.module());
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A value no call here would set. If it were still there afterwards, the DLL would have
        // failed without reporting an error.
        SetLastError(0xdeadbeef);
        EXPECT_EQ(lib.getSharedMem()(), nullptr) << "attempt " << attempt;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE) << "CreateFileMappingA's own error survives the box";
    }
    std::vector<Call> boxes = log.of(Call::Box);
    ASSERT_EQ(boxes.size(), 2u) << describe(log.calls());
    for (const Call &b : boxes)
        expectBox(b, "Failed to create mapping file");
    EXPECT_EQ(log.of(Call::Create).size(), 2u) << "each call tries again";
    EXPECT_TRUE(log.of(Call::Map).empty());

    CloseHandle(squatter);
    log.clear();
    EXPECT_NE(lib.getSharedMem()(), nullptr) << describe(log.calls());
    EXPECT_TRUE(log.of(Call::Box).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, SharedMemNameTaken, testing::ValuesIn(kSquatters),
                         [](const testing::TestParamInfo<Squatter> &info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "waitable timer" becomes "waitable_timer".
                             std::string name = info.param.kind;
                             for (char &c : name)
                                 if (c == ' ')
                                     c = '_';
                             return name;
                         });

TEST_F(SharedMem, TheFailureBoxIsARealErrorBoxThatBlocksUntilDismissed)
{
    HANDLE squatter = CreateMutexA(NULL, FALSE, kSectionName);
    ASSERT_NE(squatter, (HANDLE)NULL);
    Library lib;
    // Must be in place before the failing call: a real box blocks this thread until something else
    // dismisses it.
    BoxWatcher watcher;
    CallLog log(lib.module(), /*realBoxes=*/true);

    SetLastError(0xdeadbeef);
    EXPECT_EQ(lib.getSharedMem()(), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE) << "the cause survives a real box";
    // The call returned, so the box was found and dismissed: it is on record.
    std::vector<SeenBox> seen = watcher.wait(1, 0);
    ASSERT_EQ(seen.size(), 1u) << "the box was not dismissed by the watcher";
    EXPECT_EQ(seen[0].text, "Failed to create mapping file");
    EXPECT_TRUE(seen[0].errorIcon);
    EXPECT_TRUE(seen[0].ownerless);
    std::vector<Call> boxes = log.of(Call::Box);
    ASSERT_EQ(boxes.size(), 1u);
    expectBox(boxes[0], "Failed to create mapping file");
    EXPECT_EQ(boxes[0].result, (uintptr_t)IDOK);
    CloseHandle(squatter);
}

TEST_F(SharedMem, TheBoxStaysOwnerlessWhenTheCallingThreadHasAnActiveWindow)
{
    // A box owned by the caller's window would disable it, and go with it.
    HWND mine = CreateWindowExA(0, "STATIC", "an add-in window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                                100, NULL, NULL, NULL, NULL);
    ASSERT_NE(mine, (HWND)NULL);
    SetForegroundWindow(mine);
    SetActiveWindow(mine);
    // Guards the precondition. Without an active window, a DLL that passed GetActiveWindow() as
    // the owner would pass null too, and the check of the owner would prove nothing.
    ASSERT_EQ(GetActiveWindow(), mine) << "this thread has no active window: nothing would be tested";
    HANDLE squatter = CreateMutexA(NULL, FALSE, kSectionName);
    ASSERT_NE(squatter, (HANDLE)NULL);
    {
        Library lib;
        CallLog log(lib.module());
        EXPECT_EQ(lib.getSharedMem()(), nullptr);
        std::vector<Call> boxes = log.of(Call::Box);
        ASSERT_EQ(boxes.size(), 1u) << describe(log.calls());
        expectBox(boxes[0], "Failed to create mapping file");
    }
    CloseHandle(squatter);
    DestroyWindow(mine);
}

// Here two errors compete: the create fails with 6 (ERROR_INVALID_HANDLE), then reading the
// station's flags fails with 5 (ERROR_ACCESS_DENIED). The caller must see 6, and the box must
// appear although its visibility couldn't be determined.
TEST_F(SharedMem, WhenTheWindowStationsFlagsCannotBeReadTheBoxIsShownAsAlways)
{
    HANDLE squatter = CreateMutexA(NULL, FALSE, kSectionName);
    ASSERT_NE(squatter, (HANDLE)NULL);
    {
        Library lib;
        CallLog log(lib.module());
        log.failStationFlags(ERROR_ACCESS_DENIED);
        SetLastError(0xdeadbeef);
        EXPECT_EQ(lib.getSharedMem()(), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE) << "the cause, not the flags' error";
        ASSERT_EQ(log.of(Call::StationFlags).size(), 1u) << describe(log.calls());
        std::vector<Call> boxes = log.of(Call::Box);
        ASSERT_EQ(boxes.size(), 1u) << "in doubt, the user is told\n" << describe(log.calls());
        expectBox(boxes[0], "Failed to create mapping file");
    }
    CloseHandle(squatter);
}

TEST_F(SharedMem, AFailedMapLeavesNoHandleAndTheNextCallSucceeds)
{
    Library lib;
    CallLog log(lib.module());
    // Everything is recorded while the address space is used up and checked
    // once it is free again: a failing check must be able to report.
    void *failed;
    DWORD error;
    bool heldMeanwhile;
    size_t reserved;
    {
#if defined(_WIN64)
        // No address space to use up here: the map fails as it would then.
        log.failMaps(ERROR_NOT_ENOUGH_MEMORY);
        reserved = 0;
#else
        // Uses up the 32-bit address space for the length of this scope, so that the DLL's
        // MapViewOfFile really fails. The create before it needs no such space and still succeeds.
        AddressSpaceHog hog;
        reserved = hog.reservedBytes();
#endif
        SetLastError(0xdeadbeef);
        failed = lib.getSharedMem()();
        // Read before sectionExists(), whose own system calls may replace the error.
        error = GetLastError();
        // Asked before any further call to the DLL, so it shows whether the failed call itself let
        // go of the section. A handle left open would keep the name alive.
        heldMeanwhile = sectionExists();
        log.failMaps(0);
    }
    EXPECT_EQ(failed, nullptr) << "reserved " << reserved << " bytes";
    EXPECT_EQ(error, (DWORD)ERROR_NOT_ENOUGH_MEMORY) << "MapViewOfFile's own error survives the box";
    std::vector<Call> calls = log.calls();
    std::vector<Call> boxes = log.of(Call::Box);
    ASSERT_EQ(boxes.size(), 1u) << describe(calls);
    expectBox(boxes[0], "Failed to map view of file");
    std::vector<Call> creates = log.of(Call::Create), closes = log.of(Call::Close);
    ASSERT_EQ(creates.size(), 1u);
    ASSERT_EQ(closes.size(), 1u) << describe(calls);
    EXPECT_EQ(closes[0].arg[0], creates[0].result) << "the section handle is closed at once";
    EXPECT_FALSE(heldMeanwhile);

    log.clear();
    void *view = lib.getSharedMem()();
    EXPECT_NE(view, nullptr) << describe(log.calls());
    EXPECT_TRUE(log.of(Call::Box).empty());
}

// What the DLL's own token query says, in the process of an app container.
// Wine makes no app containers: the one call that tells is given the answer.
static BOOL WINAPI inAnAppContainer(HANDLE token, TOKEN_INFORMATION_CLASS what, void *info, DWORD size, DWORD *needed)
{
    if (what != TokenIsAppContainer)
        return GetTokenInformation(token, what, info, size, needed);
    *needed = sizeof(DWORD);
    if (size < sizeof(DWORD))
        return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
    *(DWORD *)info = 1;
    return TRUE;
}

TEST_F(SharedMem, InAnAppContainerEveryCallFailsWithItsReasonAndMakesNoBlockOfItsOwn)
{
    Library lib;
    CallLog log(lib.module());
    void *real = patchImport(lib.module(), "advapi32.dll", "GetTokenInformation", (void *)inAnAppContainer);
    ASSERT_NE(real, nullptr) << "the DLL asks its token whether it runs in an app container";
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        SetLastError(0xdeadbeef);
        EXPECT_EQ(lib.getSharedMem()(), nullptr);
        EXPECT_EQ(GetLastError(), 4252u) << "ERROR_NOT_SUPPORTED_IN_APPCONTAINER";
        EXPECT_FALSE(sectionExists()) << "a block only this process would see was made";
    }
    std::vector<Call> boxes = log.of(Call::Box);
    ASSERT_EQ(boxes.size(), 2u) << describe(log.calls());
    expectBox(boxes[0], "Failed to create mapping file");
    EXPECT_TRUE(log.of(Call::Create).empty()) << describe(log.calls());

    // Outside one, the same load maps the block as ever.
    patchImport(lib.module(), "advapi32.dll", "GetTokenInformation", real);
    log.clear();
    EXPECT_NE(lib.getSharedMem()(), nullptr) << describe(log.calls());
    EXPECT_EQ(log.of(Call::Create).size(), 1u);
    EXPECT_TRUE(log.of(Call::Box).empty());
}

// Integrity levels and app containers are Windows' alone: Wine has neither,
// and every process of a prefix shares the block. These tests build the real
// condition, and say so where they cannot.
bool underWine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

// One call, its boxes answered at once, and what it gave.
int callOnce()
{
    Library lib;
    CallLog log(lib.module());
    void *view = lib.getSharedMem()();
    std::printf("result %s error %lu\n", view ? "view" : "null", view ? 0ul : (unsigned long)GetLastError());
    std::fflush(stdout);
    return 0;
}

// A process may lower its own integrity level, never raise it.
bool lowerToLowIntegrity()
{
    HANDLE token = NULL;
    PSID low = NULL;
    bool done = OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_DEFAULT | TOKEN_QUERY, &token) &&
                ConvertStringSidToSidW(L"S-1-16-4096", &low);
    if (done) {
        TOKEN_MANDATORY_LABEL label = {{low, SE_GROUP_INTEGRITY}};
        done = SetTokenInformation(token, TokenIntegrityLevel, &label, sizeof label + GetLengthSid(low));
    }
    if (low != NULL)
        LocalFree(low);
    if (token != NULL)
        CloseHandle(token);
    return done;
}

SB_ROLE(callOnce)
{
    (void)args;
    return callOnce();
}

SB_ROLE(callAtLowIntegrity)
{
    (void)args;
    return lowerToLowIntegrity() ? callOnce() : 3;
}

// Makes the block at low integrity and keeps it until killed.
SB_ROLE(holdAtLowIntegrity)
{
    (void)args;
    if (!lowerToLowIntegrity())
        return 3;
    Library lib;
    if (lib.getSharedMem()() == nullptr)
        return 4;
    Sleep(INFINITE);
    return 0;
}

TEST_F(SharedMem, ALowIntegrityProcessSharesTheBlockOnlyWhereItMadeIt)
{
    if (underWine())
        GTEST_SKIP() << "Wine has no integrity levels: every process of the prefix shares the block";
    {
        // Made by this process: unlabelled, so of medium level (or this
        // process's, if higher), which refuses writing to a lower one.
        Library lib;
        ASSERT_NE(lib.getSharedMem()(), nullptr);
        std::string out;
        EXPECT_EQ(runRole("callAtLowIntegrity", "", &out), 0) << out;
        EXPECT_NE(out.find("result null error 5"), std::string::npos) << out;
    }
    // Made at low integrity first, it carries that label, and opens here.
    Child holder("holdAtLowIntegrity");
    for (int i = 0; i < 200 && !sectionExists(); ++i)
        Sleep(50);
    ASSERT_TRUE(sectionExists()) << "the low-integrity process made no block";
    {
        Library lib;
        EXPECT_NE(lib.getSharedMem()(), nullptr) << GetLastError();
    }
    holder.kill();
    holder.wait();
}

TEST_F(SharedMem, InARealAppContainerTheCallFailsWithItsReason)
{
    if (underWine())
        GTEST_SKIP() << "Wine has no app containers";
    typedef HRESULT(WINAPI * CreateProfile)(PCWSTR, PCWSTR, PCWSTR, PSID_AND_ATTRIBUTES, DWORD, PSID *);
    typedef HRESULT(WINAPI * DeriveSid)(PCWSTR, PSID *);
    typedef HRESULT(WINAPI * DeleteProfile)(PCWSTR);
    HMODULE userenv = LoadLibraryExW(L"userenv.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    auto create = (CreateProfile)(void *)GetProcAddress(userenv, "CreateAppContainerProfile");
    auto derive = (DeriveSid)(void *)GetProcAddress(userenv, "DeriveAppContainerSidFromAppContainerName");
    auto remove = (DeleteProfile)(void *)GetProcAddress(userenv, "DeleteAppContainerProfile");
    if (create == NULL || derive == NULL || remove == NULL)
        GTEST_SKIP() << "no app containers before Windows 8";
    const wchar_t *name = L"spybridge.tests.sharedmem";
    PSID sid = NULL;
    if (FAILED(create(name, name, name, NULL, 0, &sid)))
        ASSERT_TRUE(SUCCEEDED(derive(name, &sid)));
    // A container reads only what it is granted: this program and the DLL.
    std::string self = selfPath();
    std::string folder = self.substr(0, self.find_last_of('\\'));
    PACL old = NULL, acl = NULL;
    PSECURITY_DESCRIPTOR sd = NULL;
    PSID packages = NULL;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-15-2-1", &packages)); // ALL APPLICATION PACKAGES
    ASSERT_EQ(GetNamedSecurityInfoA(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &old, NULL,
                                    &sd), (DWORD)ERROR_SUCCESS);
    EXPLICIT_ACCESS_W grant = {};
    grant.grfAccessPermissions = GENERIC_READ | GENERIC_EXECUTE;
    grant.grfAccessMode = GRANT_ACCESS;
    grant.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    grant.Trustee.ptstrName = (LPWSTR)packages;
    ASSERT_EQ(SetEntriesInAclW(1, &grant, old, &acl), (DWORD)ERROR_SUCCESS);
    ASSERT_EQ(SetNamedSecurityInfoA(&folder[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, acl, NULL),
              (DWORD)ERROR_SUCCESS);

    SECURITY_CAPABILITIES caps = {sid, NULL, 0, 0};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(NULL, 1, 0, &size);
    std::vector<char> list(size);
    STARTUPINFOEXW si = {};
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = (LPPROC_THREAD_ATTRIBUTE_LIST)list.data();
    ASSERT_TRUE(InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size));
    ASSERT_TRUE(UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES, &caps,
                                          sizeof caps, NULL, NULL));
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE outRead = NULL, outWrite = NULL;
    ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 0));
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = outWrite;
    std::wstring line = L"\"" + std::wstring(self.begin(), self.end()) + L"\" --sb-role=callOnce";
    PROCESS_INFORMATION pi = {};
    const BOOL started = startProcessW(NULL, &line[0], TRUE, EXTENDED_STARTUPINFO_PRESENT, NULL, &si.StartupInfo, &pi);
    const DWORD startError = GetLastError();
    CloseHandle(outWrite);
    std::string out;
    if (started) {
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
        char buf[256];
        DWORD n = 0;
        while (ReadFile(outRead, buf, sizeof buf, &n, NULL) && n > 0)
            out.append(buf, n);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(outRead);
    DeleteProcThreadAttributeList(si.lpAttributeList);
    SetNamedSecurityInfoA(&folder[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, old, NULL);
    LocalFree(acl);
    LocalFree(sd);
    LocalFree(packages);
    FreeSid(sid);
    remove(name);
    ASSERT_TRUE(started) << startError;
    EXPECT_NE(out.find("result null error 4252"), std::string::npos) << out;
}

TEST_F(SharedMem, ASectionThatRefusesThisProcessFailsWithAccessDeniedUntilItIsGone)
{
    // What a block created by an elevated process looks like to a peer that
    // is not: a DACL that grants this process nothing. An empty DACL refuses
    // everyone; its creator's own handle keeps the access it asked for.
    SECURITY_DESCRIPTOR sd;
    ACL acl;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    // The ACL gets a header and no entries. That is the opposite of a null DACL, which would grant
    // everyone access; the TRUE in the next call marks this empty one as present.
    ASSERT_TRUE(InitializeAcl(&acl, sizeof acl, ACL_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE));
    SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, FALSE};
    HANDLE holder = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, kSectionSize, kSectionName);
    ASSERT_NE(holder, (HANDLE)NULL) << "CreateFileMappingA: " << GetLastError();

    Library lib;
    CallLog log(lib.module());
    SetLastError(0xdeadbeef);
    EXPECT_EQ(lib.getSharedMem()(), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    std::vector<Call> boxes = log.of(Call::Box);
    ASSERT_EQ(boxes.size(), 1u) << describe(log.calls());
    expectBox(boxes[0], "Failed to create mapping file");
    EXPECT_TRUE(log.of(Call::Map).empty());
    EXPECT_TRUE(log.of(Call::Close).empty()) << "no handle was obtained, none is closed";

    // This was the only handle, so closing it destroys the section and frees its name. The next
    // call then creates a fresh one with default security instead of opening the refusing one.
    CloseHandle(holder);
    log.clear();
    EXPECT_NE(lib.getSharedMem()(), nullptr) << describe(log.calls());
    EXPECT_TRUE(log.of(Call::Box).empty());
}

// Runs in a process of its own because SetProcessWindowStation changes the station of the whole
// process, which would affect the other tests. The move must come before the library's call, which
// is the one being tested.
SB_ROLE(hiddenStation)
{
    (void)args;
    // A window station of our own is not visible (WSF_VISIBLE is clear), as
    // a service's or a task's without a desktop; the name is held by the
    // parent's mutex, so the call fails.
    HWINSTA station = CreateWindowStationA(NULL, 0, WINSTA_ALL_ACCESS, NULL);
    if (station == NULL || !SetProcessWindowStation(station)) {
        printf("could not move to a window station of its own: %lu\n", GetLastError());
        return 1;
    }
    Library lib;
    // Real boxes: one shown here would wait for ever, and the parent's
    // deadline would catch it.
    CallLog log(lib.module(), /*realBoxes=*/true);
    SetLastError(0xdeadbeef);
    void *view = lib.getSharedMem()();
    DWORD error = GetLastError();
    // The parent searches for this exact text, so the wording here and there must change together.
    // The error was saved first because later calls could replace it.
    printf("view %s, error %lu, boxes %u\n", view ? "mapped" : "null", error, (unsigned)log.of(Call::Box).size());
    return 0;
}

TEST_F(SharedMem, OnAWindowStationNoOneSeesAFailingCallShowsNoBoxAndReturnsAtOnce)
{
    HANDLE squatter = CreateMutexA(NULL, FALSE, kSectionName);
    ASSERT_NE(squatter, (HANDLE)NULL);
    std::string out;
    // The mutex already exists when the role starts, so its create fails with error 6. The last
    // argument is the deadline that ends a child stuck in a box.
    EXPECT_EQ(runRole("hiddenStation", "", &out, 15000), 0) << out;
    EXPECT_NE(out.find("view null, error 6, boxes 0"), std::string::npos) << out;
    CloseHandle(squatter);
}

SB_ROLE(readAtExit)
{
    (void)args;
    // A component loaded after the process started, which loads the library
    // itself and reads the block while it detaches at process exit.
    std::string self = selfPath();
    HMODULE reader = LoadLibraryA((self.substr(0, self.find_last_of("\\/") + 1) + "exit-reader.dll").c_str());
    auto start = reader ? (int (*)(const char *))(void *)GetProcAddress(reader, "readerStart") : nullptr;
    if (start == nullptr || !start(dllPath().c_str())) {
        printf("exit-reader did not start: %lu\n", GetLastError());
        return 1;
    }
    fflush(stdout);
    return 0; // ExitProcess: the library detaches first, then the reader
}

// The counterpart of the explicit unload in the first test, where the view must be unmapped. At
// process exit another module may still read the block after the library has detached, so
// unmapping there would take the memory from under it.
TEST_F(SharedMem, AtProcessExitTheViewIsLeftToTheSystemForModulesStillDetaching)
{
    std::string out;
    EXPECT_EQ(runRole("readAtExit", "", &out), 0) << out;
    EXPECT_NE(out.find("exit-reader: the block read back intact at process exit"), std::string::npos)
        << "the view was gone before the last reader detached:\n" << out;
}

TEST_F(SharedMem, UnloadingWithoutASuccessfulCallReleasesNothing)
{
    struct Case {
        const char *name;
        int failedCalls;
    } cases[] = {{"no call", 0}, {"failed calls only", 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the case that needs failing calls gets a mutex on the name; in the other the name
        // is free, so the check below can show that loading alone creates no section.
        HANDLE squatter = c.failedCalls ? CreateMutexA(NULL, FALSE, kSectionName) : NULL;
        Library lib;
        EXPECT_TRUE(squatter != NULL || !sectionExists()) << "loading takes no section";
        CallLog log(lib.module());
        for (int i = 0; i < c.failedCalls; ++i)
            EXPECT_EQ(lib.getSharedMem()(), nullptr);
        // Drops the creates and boxes of the failed calls, so that whatever the log holds
        // afterwards was done by the unload.
        log.clear();
        lib.unload();
        EXPECT_TRUE(log.calls().empty()) << describe(log.calls());
        if (squatter != NULL)
            CloseHandle(squatter);
    }
}

// Counts the maps to learn how many threads raced. If 3 did, there must be 3 creates and 3 maps, 2
// unmaps and 2 closes while the library is loaded, and a third unmap at unload.
TEST_F(SharedMem, SixtyFourThreadsOnTheFirstCallGetOneAddressAndLeaveNothing)
{
    const int kThreads = 64, kTries = 10;
    size_t raced = 0;
    // With two processors, now and then only one thread is inside the first
    // call while it runs: the race is run again, on a fresh load, until two
    // threads met in it. Whatever the count, the rest holds.
    for (int attempt = 1; raced < 2 && attempt <= kTries; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt));
        Library lib;
        CallLog log(lib.module());
        std::vector<void *> got = callTogether(lib.getSharedMem(), kThreads);

        // Also protects the arithmetic below: a non-null address means at least one map, so raced
        // - 1 can't wrap round to a huge unsigned number.
        ASSERT_NE(got[0], nullptr);
        for (int i = 1; i < kThreads; ++i)
            EXPECT_EQ(got[i], got[0]) << "thread " << i;
        // Each thread that raced past the check mapped a view; all but the one
        // published were released again, view before handle.
        raced = log.of(Call::Map).size();
        std::vector<Call> unmaps = log.of(Call::Unmap), closes = log.of(Call::Close);
        EXPECT_EQ(log.of(Call::Create).size(), raced);
        EXPECT_EQ(unmaps.size(), raced - 1);
        EXPECT_EQ(closes.size(), raced - 1);
        // The losers' views must go, never the published one, since all 64 threads hold that
        // address.
        for (const Call &u : unmaps)
            EXPECT_NE(u.arg[0], (uintptr_t)got[0]);

        lib.unload();
        // The log wasn't cleared, so this counts the losers' unmaps and the one at unload
        // together: every view mapped is released once.
        EXPECT_EQ(log.of(Call::Unmap).size(), raced);
    }
    ASSERT_GT(raced, 1u) << "no two threads raced through the first call in " << kTries << " tries: nothing is tested";
    printf("[ figure ] %d threads, %u raced through the first call\n", kThreads, (unsigned)raced);
}

// Checks the exports twice: through GetProcAddress, as callers find them, and in the export
// directory itself, which also gives the module's recorded name and shows that nothing else is
// exported.
TEST(Exports, OrdinalsNamesAndModuleName)
{
    Library lib;
    HMODULE m = lib.module();
    EXPECT_EQ((void *)GetProcAddress(m, MAKEINTRESOURCEA(1)), (void *)GetProcAddress(m, "tolkvaGetSharedMem"));
    EXPECT_EQ((void *)GetProcAddress(m, MAKEINTRESOURCEA(2)), (void *)GetProcAddress(m, "tolkvaGetSpyWindow"));
    // Needed beside the comparisons above, which would also hold if both lookups returned null.
    EXPECT_NE((void *)GetProcAddress(m, "tolkvaGetSharedMem"), nullptr);
    EXPECT_NE((void *)GetProcAddress(m, "tolkvaGetSpyWindow"), nullptr);
    EXPECT_EQ((void *)GetProcAddress(m, MAKEINTRESOURCEA(3)), nullptr);

    auto base = reinterpret_cast<const BYTE *>(m);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER *>(base)->e_lfanew);
    auto dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(
        base + nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress);
    EXPECT_STREQ(reinterpret_cast<const char *>(base + dir->Name), "spybridge.dll");
    EXPECT_EQ(dir->Base, 1u);
    // Stops the test if the counts differ, because the code below reads entries 0 and 1 of both
    // tables.
    ASSERT_EQ(dir->NumberOfFunctions, 2u);
    ASSERT_EQ(dir->NumberOfNames, 2u);
    auto names = reinterpret_cast<const DWORD *>(base + dir->AddressOfNames);
    auto ordinals = reinterpret_cast<const WORD *>(base + dir->AddressOfNameOrdinals);
    EXPECT_STREQ(reinterpret_cast<const char *>(base + names[0]), "tolkvaGetSharedMem");
    EXPECT_STREQ(reinterpret_cast<const char *>(base + names[1]), "tolkvaGetSpyWindow");
    // The table holds indexes counted from 0, not ordinals; adding Base gives the ordinal, here 0
    // + 1 = 1 and 1 + 1 = 2. Names are stored in sorted order, and SharedMem sorts before
    // SpyWindow, so names and ordinals run in step.
    EXPECT_EQ(ordinals[0] + dir->Base, 1u);
    EXPECT_EQ(ordinals[1] + dir->Base, 2u);
}
