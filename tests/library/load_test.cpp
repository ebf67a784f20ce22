// The DLL under load and faults, as it lives in a host: loaded and freed over
// and over, raced by threads and processes, its peers killed, handed any
// handle value at all. Each test prints its figure.
#include "support.h"

#include <cstring>
#include <string>

using namespace sb;

namespace {

// The parent test creates these two named objects and the child roles open them by name, so the
// parent must create them before it starts a child.
const char kReady[] = "spybridge-test-ready";
const char kGo[] = "spybridge-test-go";
const size_t kSlot = 64 * 1024;
const int kProcesses = 16;

// Sixteen 64 KiB slots span 1 MiB, one byte more than the section: the last
// slot stops at the section's end.
size_t slotLength(int slot) { return slot == kProcesses - 1 ? kSlot - 1 : kSlot; }
// The low eight bits of the sum. At one offset all sixteen slots differ, and the last term shifts
// the pattern every 256 bytes: slot 1 holds 31 at offset 0 and 32 at offset 256, so data landing
// in the wrong place shows up.
unsigned char slotByte(int slot, size_t i) { return (unsigned char)(slot * 31 + i * 7 + (i >> 8)); }

// Gives the offset inside the slot, not the block, and -1 when the slot is intact. Offset 0 is a
// real failure, so callers test for >= 0.
int firstBadByte(const unsigned char *block, int slot)
{
    const unsigned char *p = block + slot * kSlot;
    for (size_t i = 0; i < slotLength(slot); ++i)
        if (p[i] != slotByte(slot, i))
            return (int)i;
    return -1;
}

void fillSlot(unsigned char *block, int slot)
{
    unsigned char *p = block + slot * kSlot;
    for (size_t i = 0; i < slotLength(slot); ++i)
        p[i] = slotByte(slot, i);
}

class Load : public SectionFreeTest {};

// Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32.
DWORD elapsedMs(DWORD since) { return GetTickCount() - since; }

} // namespace

TEST_F(Load, FirstCallRacedBy64ThreadsInEachOf20FreshLoads)
{
    const int kRounds = 20, kThreads = 64;
    DWORD start = GetTickCount();
    size_t raced = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A new load each round, because a load has only one first call to race for.
        Library lib;
        CallLog log(lib.module());
        std::vector<void *> got = callTogether(lib.getSharedMem(), kThreads);
        ASSERT_NE(got[0], nullptr);
        for (int i = 1; i < kThreads; ++i)
            ASSERT_EQ(got[i], got[0]) << "thread " << i;
        // One view wins and the rest must be given back: 3 maps call for 2 unmaps and 2 closes.
        // The counts are read before the unload, so nothing released there is mixed in.
        size_t maps = log.of(Call::Map).size();
        ASSERT_EQ(log.of(Call::Unmap).size(), maps - 1) << "every losing view is released";
        ASSERT_EQ(log.of(Call::Close).size(), maps - 1) << "every losing handle is closed";
        // The sum includes the view each round keeps. Twenty rounds without a race give exactly
        // 20, so the check after the loop needs at least 21.
        raced += maps;
        lib.unload();
        ASSERT_FALSE(sectionExists()) << "nothing is left once unloaded";
    }
    // A round may see no race; over twenty, views raced or nothing was tested.
    EXPECT_GT(raced, (size_t)kRounds) << "no round saw two threads race through the first call";
    printf("[ figure ] %d rounds x %d threads: one address per round, %u views mapped in races and "
           "released, %lu ms\n", kRounds, kThreads, (unsigned)raced, elapsedMs(start));
}

TEST_F(Load, TwoThousandCyclesOfLoadCallWriteUnload)
{
    const int kCycles = 2000;
    DWORD start = GetTickCount();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        HMODULE m = LoadLibraryA(dllPath().c_str());
        ASSERT_NE(m, (HMODULE)NULL) << "cycle " << cycle;
        auto get = reinterpret_cast<GetSharedMemFn>(GetProcAddress(m, "tolkvaGetSharedMem"));
        auto *block = static_cast<unsigned char *>(get());
        ASSERT_NE(block, nullptr) << "cycle " << cycle;
        // The last holder let go in the cycle before, so this is a new section.
        ASSERT_EQ(block[cycle % kSectionSize], 0) << "cycle " << cycle;
        block[cycle % kSectionSize] = 0xEE;
        // Neither get nor block may be used past this point; the next cycle fetches both again.
        FreeLibrary(m);
    }
    EXPECT_FALSE(sectionExists());
    DWORD ms = elapsedMs(start);
    // A run too short for the tick count gives 0 ms, which would otherwise be a division by zero.
    // 2000 cycles in 500 ms print as 4000 per second.
    printf("[ figure ] %d cycles of load, call, write, unload: all succeeded, %lu ms (%.0f per second)\n",
           kCycles, ms, ms ? kCycles * 1000.0 / ms : 0.0);
}

// Child side of the sixteen-process test. The exit code carries the result: 10 to 12 for a failed
// setup step, 20 plus the slot number for damage, so 23 means slot 3.
SB_ROLE(slot)
{
    int slot = atoi(args.at(0).c_str());
    HANDLE ready = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, kReady);
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, kGo);
    if (ready == NULL || go == NULL)
        return 10;
    Library lib;
    auto *block = static_cast<unsigned char *>(lib.getSharedMem()());
    if (block == nullptr)
        return 11;
    fillSlot(block, slot);
    // Signalled only after the slot is full, since the parent takes sixteen signals as proof that
    // every slot can be checked.
    ReleaseSemaphore(ready, 1, NULL);
    if (WaitForSingleObject(go, 30000) != WAIT_OBJECT_0)
        return 12;
    // Includes this process's own slot, which a neighbour could have overwritten after it was
    // filled.
    for (int other = 0; other < kProcesses; ++other)
        if (firstBadByte(block, other) >= 0)
            return 20 + other;
    return 0;
}

TEST_F(Load, SixteenProcessesWriteTheirOwnSlotsAndSeeEveryOther)
{
    HANDLE ready = CreateSemaphoreA(NULL, 0, kProcesses, kReady);
    // Manual reset, so one SetEvent releases all sixteen children; an auto-reset event would let a
    // single one through.
    HANDLE go = CreateEventA(NULL, TRUE, FALSE, kGo);
    ASSERT_TRUE(ready != NULL && go != NULL);
    DWORD start = GetTickCount();
    std::vector<Child> children;
    for (int i = 0; i < kProcesses; ++i)
        children.emplace_back("slot", std::to_string(i));
    // Each wait takes one count, so the loop ends only when sixteen signals have come. The time
    // limit applies to each wait, not to the whole loop.
    for (int i = 0; i < kProcesses; ++i)
        ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0) << i << " processes got ready in time";
    SetEvent(go);
    for (int i = 0; i < kProcesses; ++i)
        EXPECT_EQ(children[i].wait(), 0) << "process " << i << " (10-12: setup, 20+N: slot N damaged)";
    printf("[ figure ] %d processes, %u bytes each verified by all, %lu ms\n", kProcesses,
           (unsigned)kSectionSize, elapsedMs(start));
    children.clear();
    CloseHandle(ready);
    CloseHandle(go);
}

// Fills its slot, signals and then sleeps for good, so the process ends only by being killed, with
// its view still mapped.
SB_ROLE(hold)
{
    Library lib;
    auto *block = static_cast<unsigned char *>(lib.getSharedMem()());
    if (block == nullptr)
        return 11;
    fillSlot(block, atoi(args.at(0).c_str()));
    HANDLE ready = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, kReady);
    ReleaseSemaphore(ready, 1, NULL);
    Sleep(INFINITE);
    return 0;
}

// Each argument is a slot number. The exit code names the first damaged one as 20 plus its number.
SB_ROLE(check)
{
    Library lib;
    auto *block = static_cast<unsigned char *>(lib.getSharedMem()());
    if (block == nullptr)
        return 11;
    for (const std::string &slot : args)
        if (firstBadByte(block, atoi(slot.c_str())) >= 0)
            return 20 + atoi(slot.c_str());
    return 0;
}

TEST_F(Load, APeerKilledWhileHoldingTheViewTakesNothingWithIt)
{
    HANDLE ready = CreateSemaphoreA(NULL, 0, kProcesses, kReady);
    ASSERT_NE(ready, (HANDLE)NULL);
    Library lib;
    auto *block = static_cast<unsigned char *>(lib.getSharedMem()());
    ASSERT_NE(block, nullptr);
    // This process maps the section before the victim starts and keeps it, so the section outlives
    // the kill.
    fillSlot(block, 0);

    Child victim("hold", "1");
    ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
    // The role itself returns only 0 or 11, so an exit code of 99 shows that the kill ended it.
    ASSERT_TRUE(TerminateProcess(victim.process(), 99));
    // TerminateProcess returns before the process is gone, so wait for its end before looking at
    // the memory.
    ASSERT_EQ(victim.wait(), 99);

    EXPECT_EQ(firstBadByte(block, 0), -1);
    EXPECT_EQ(firstBadByte(block, 1), -1) << "what the killed process wrote stays";
    Child later("check", "0 1");
    EXPECT_EQ(later.wait(), 0) << "a process arriving after the kill sees both slots";
    EXPECT_TRUE(sectionExists()) << "the section lives while this process holds it";
    printf("[ figure ] peer killed with TerminateProcess: 2 slots of %u bytes intact\n", (unsigned)kSlot);
    lib.unload();
    CloseHandle(ready);
}

TEST_F(Load, EightThreadsFailingAtOnceEachGetNullAndTheirOwnBox)
{
    const int kThreads = 8;
    // Events and file mappings share one set of names, so an event under the section's name makes
    // creating the mapping fail.
    HANDLE squatter = CreateEventA(NULL, TRUE, FALSE, kSectionName);
    ASSERT_NE(squatter, (HANDLE)NULL);
    Library lib;
    CallLog log(lib.module());
    GetSharedMemFn get = lib.getSharedMem();
    std::vector<void *> got = callTogether(get, kThreads);
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(got[i], nullptr) << "thread " << i;
    std::vector<Call> boxes = log.of(Call::Box);
    EXPECT_EQ(boxes.size(), (size_t)kThreads);
    for (const Call &b : boxes)
        EXPECT_STREQ(b.text, "Failed to create mapping file");
    // Frees the name. The next call uses the same load, so it also shows that an earlier failure
    // is not remembered.
    CloseHandle(squatter);
    EXPECT_NE(get(), nullptr);
    printf("[ figure ] %d threads failing at once: %u boxes, all null, then success\n", kThreads,
           (unsigned)boxes.size());
}

TEST(LoadSpyWindow, AHundredThousandHandleValuesNeverGiveAWindowThatIsNotASpyWindow)
{
    Library lib;
    GetSpyWindowFn lookup = lib.getSpyWindow();
    Agent agent("--spy --title VA_SpyWindow0");
    // Carries the agent's process id in its title but belongs to another process, so only a
    // comparison with the real owner tells it apart.
    Agent impostor("--title VA_SpyWindow" + std::to_string(agent.pid()));

    // A result must be a live top-level window titled after its own owner.
    auto check = [](HWND result) -> bool {
        if (result == NULL)
            return true;
        // Stays 0 if the window no longer exists, which fails the check below.
        DWORD owner = 0;
        GetWindowThreadProcessId(result, &owner);
        char title[64] = "";
        GetWindowTextA(result, title, sizeof title);
        // The parent of a top-level window is the desktop, so a child window with a fitting title
        // is refused too.
        return owner != 0 && GetAncestor(result, GA_PARENT) == GetDesktopWindow() &&
               title == "VA_SpyWindow" + std::to_string(owner);
    };

    const int kValues = 100000;
    // A fixed seed, so each run draws the same sequence of numbers.
    unsigned seed = 12345, found = 0;
    std::vector<HWND> recycled;
    for (int i = 0; i < kValues; ++i) {
        HWND h;
        // The windows of other processes cost a walk of the window list
        // each, so they are one value in sixteen; the rest are cheap.
        switch (i % 16) {
        case 0: case 1: case 2: h = (HWND)(ULONG_PTR)(seed = seed * 1103515245u + 12345u); break;
        case 3: case 4: h = (HWND)(ULONG_PTR)(i / 16); break;        // small integers
        case 5: h = (HWND)(LONG_PTR)-1; break;
        case 6: h = (HWND)(ULONG_PTR)0xFFFF; break;
        // Even values from 0x10000 to 0x11FFE; i = 7 gives 0x10002.
        case 7: case 8: case 9: h = (HWND)(ULONG_PTR)(0x10000 + (i / 4) % 0x1000 * 2); break; // where handles live
        case 10: case 11: case 12: case 13: {
            // Windows made and destroyed again, so their values are reused;
            // a new one now and then, an old one otherwise.
            if (i % 512 == 10) {
                // First reached at i = 10, before any other use of the list, so the modulo below
                // never divides by zero.
                HWND w = CreateWindowExA(0, "STATIC", "recycled", 0, 0, 0, 1, 1, NULL, NULL, NULL, NULL);
                recycled.push_back(w);
                DestroyWindow(w);
            }
            // The seed moves only in cases 0 to 2, so cases 10 to 13 of one group of sixteen pick
            // the same entry. The shift skips the low bits, which repeat quickly in this kind of
            // generator.
            h = recycled[(seed >> 8) % recycled.size()];
            break;
        }
        case 14: h = agent.window("control"); break;
        default: h = impostor.window("app"); break;
        }
        HWND result = lookup(h);
        found += result != NULL;
        // The agent's control must lead to its spy window, 6250 times in all. Without this exact
        // match, a lookup that always gave NULL would pass.
        if (i % 16 == 14)
            ASSERT_EQ(result, agent.window("spy"));
        else
            ASSERT_TRUE(check(result)) << "handle " << h << " gave " << result;
    }
    printf("[ figure ] %d handle values looked up: %u found the agent's spy window, no other window "
           "ever returned\n", kValues, found);
}
