// A 32-bit and a 64-bit process of one session, as on 64-bit Windows: one
// block by its name, and one lookup by title and owner, whatever the
// bitness of either side. This program is one bitness; the agent it starts
// is the other.
#include "support.h"

#include "block_pattern.h"

using namespace sb;

namespace {

#if defined(_WIN64)
const char kThis[] = "64-bit", kOther[] = "32-bit";
#else
const char kThis[] = "32-bit", kOther[] = "64-bit";
#endif

class CrossBitness : public SectionFreeTest {};

// What the agent's spy window answers to a block message; -1 if it did not.
LRESULT ask(HWND spy, UINT message, unsigned seed)
{
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutA(spy, message, seed, 0, SMTO_ABORTIFHUNG, 20000, &answer))
        return -1;
    return (LRESULT)answer;
}

} // namespace

TEST_F(CrossBitness, OneBlockToItsLastByteBothWaysWhicheverSideCreatesIt)
{
    for (bool agentFirst : {true, false}) {
        SCOPED_TRACE(agentFirst ? std::string("the ") + kOther + " agent creates the block"
                                : std::string("this ") + kThis + " process creates it");
        Library mine;
        unsigned char *block = nullptr;
        if (!agentFirst) {
            block = static_cast<unsigned char *>(mine.getSharedMem()());
            ASSERT_NE(block, nullptr);
            fillBlock(block, 1);
        }
        {
            Agent agent("--spy", Bitness::Other);
            HWND spy = agent.window("spy");
            if (agentFirst) {
                ASSERT_EQ(ask(spy, kBlockFill, 1), 1) << "the agent has no block";
                block = static_cast<unsigned char *>(mine.getSharedMem()());
                ASSERT_NE(block, nullptr);
            }
            EXPECT_EQ(queryRegion(block).RegionSize, (SIZE_T)0x100000);
            EXPECT_EQ(firstOffPattern(block, 1), -1) << "what the first side wrote, seen here";
            fillBlock(block, 2);
            EXPECT_EQ(ask(spy, kBlockVerify, 2), 1) << "answer 2+N: byte N differs in the agent's view";
        }
        EXPECT_EQ(firstOffPattern(block, 2), -1) << "the block outlives the agent while this side holds it";
    }
}

TEST_F(CrossBitness, TheLookupCrossesBitnessBothAsCallerAndAsImpostor)
{
    Library lib;
    GetSpyWindowFn lookup = lib.getSpyWindow();
    {
        Agent agent("--spy-hidden", Bitness::Other);
        for (const char *from : {"app", "control", "spy"}) {
            SCOPED_TRACE(std::string("a ") + kOther + " agent's " + from + " window");
            EXPECT_EQ(lookup(agent.window(from)), agent.window("spy"));
        }
    }

    // An impostor of the other bitness bearing this process's spy title.
    const std::string title = "VA_SpyWindow" + std::to_string(GetCurrentProcessId());
    HWND app = CreateWindowExA(0, "STATIC", "application", 0, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
    ASSERT_NE(app, (HWND)NULL);
    Agent impostor("--title " + title, Bitness::Other);
    EXPECT_EQ(lookup(app), (HWND)NULL) << "the impostor alone";
    HWND spy = CreateWindowExA(0, "STATIC", title.c_str(), 0, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
    ASSERT_NE(spy, (HWND)NULL);
    EXPECT_EQ(lookup(app), spy) << "the real one beside the impostor";
    DestroyWindow(spy);
    DestroyWindow(app);
}
