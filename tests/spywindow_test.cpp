// The spy-window lookup, against a stand-in agent in a process of its own.
// Wine's FindWindowA also finds message-only windows and Windows' does not,
// so no test here uses one.
#include "support.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

using namespace sb;

namespace {

class SpyWindow : public testing::Test {
protected:
    Library lib;
    GetSpyWindowFn lookup = lib.getSpyWindow();
};

std::string spyTitle(DWORD pid) { return "VA_SpyWindow" + std::to_string(pid); }

// A window of this test process; destroyed with the object.
struct OwnWindow {
    HWND hwnd;
    explicit OwnWindow(const std::string &title, DWORD style = WS_OVERLAPPED)
        : hwnd(CreateWindowExA(0, "STATIC", title.c_str(), style, 0, 0, 100, 100, NULL, NULL, NULL, NULL))
    {
    }
    ~OwnWindow() { destroy(); }
    void destroy()
    {
        if (hwnd != NULL)
            DestroyWindow(hwnd);
    }
};

// Top-level windows bearing `title`, made and destroyed one after another by
// threads of this process for as long as the object lives.
class Churn {
public:
    Churn(const std::string &title, int threads)
    {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this, title] {
                while (!stop_) {
                    HWND w = CreateWindowExA(0, "STATIC", title.c_str(), WS_OVERLAPPED, 0, 0, 10, 10, NULL,
                                             NULL, NULL, NULL);
                    if (w != NULL)
                        DestroyWindow(w);
                }
            });
    }
    ~Churn()
    {
        stop_ = true;
        for (auto &t : threads_)
            t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

} // namespace

TEST_F(SpyWindow, FindsTheAgentsTopLevelSpyWindowByItsExactTitle)
{
    struct Case {
        const char *name;
        const char *agentArgs;
        const char *from;  // which of the agent's windows is handed in
        bool found;        // the agent's spy window, or NULL
    } cases[] = {
        {"spy window, from the application window", "--spy", "app", true},
        {"spy window, from a child control", "--spy", "control", true},
        {"hidden spy window, from a child control", "--spy-hidden", "control", true},
        {"no spy window", "", "app", false},
        {"a trailing blank", "--title \"VA_SpyWindow{pid} \"", "app", false},
        {"a further digit", "--title VA_SpyWindow{pid}0", "app", false},
        {"a leading zero", "--title VA_SpyWindow0{pid}", "app", false},
        {"a prefix only", "--title VA_SpyWindow", "app", false},
        {"a child window with the exact title", "--child-title VA_SpyWindow{pid}", "control", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Agent agent(c.agentArgs);
        HWND from = agent.window(c.from);
        ASSERT_NE(from, (HWND)NULL);
        HWND expected = c.found ? agent.window("spy") : NULL;
        ASSERT_TRUE(!c.found || expected != NULL);
        EXPECT_EQ(lookup(from), expected);
    }
}

TEST_F(SpyWindow, TheCallersOwnWindowIsLookedUpUnderItsOwnProcessId)
{
    OwnWindow plain("an ordinary window");
    ASSERT_NE(plain.hwnd, (HWND)NULL);
    EXPECT_EQ(lookup(plain.hwnd), (HWND)NULL);
    {
        OwnWindow spy(spyTitle(GetCurrentProcessId()));
        EXPECT_EQ(lookup(plain.hwnd), spy.hwnd);
        EXPECT_EQ(lookup(spy.hwnd), spy.hwnd);
    }
    EXPECT_EQ(lookup(plain.hwnd), (HWND)NULL) << "the spy window is gone";
}

TEST_F(SpyWindow, HandlesThatNameNoWindowGiveNullEvenWithAWindowTitledForProcessZero)
{
    Agent decoy("--title VA_SpyWindow0");
    ASSERT_NE(FindWindowA(NULL, "VA_SpyWindow0"), (HWND)NULL) << "the decoy is in place";
    OwnWindow gone("destroyed");
    HWND destroyed = gone.hwnd;
    gone.destroy();
    gone.hwnd = NULL;

    struct {
        const char *name;
        HWND hwnd;
    } cases[] = {
        {"null", NULL},
        {"an arbitrary value", (HWND)(ULONG_PTR)0x12345678},
        {"a destroyed window", destroyed},
        {"HWND_BROADCAST", HWND_BROADCAST},
        {"-1", (HWND)(LONG_PTR)-1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lookup(c.hwnd), (HWND)NULL);
    }
}

TEST_F(SpyWindow, AWindowOfAnotherProcessBearingTheTitleIsNeverTheSpyWindow)
{
    const std::string title = spyTitle(GetCurrentProcessId());
    OwnWindow plain("the application under test");

    {
        Agent impostor("--title " + title);
        ASSERT_EQ(FindWindowA(NULL, title.c_str()), impostor.window("title")) << "the title alone would be taken";
        EXPECT_EQ(lookup(plain.hwnd), (HWND)NULL) << "impostor alone";
    }
    {
        Agent impostor("--title " + title);
        OwnWindow spy(title);
        EXPECT_EQ(lookup(plain.hwnd), spy.hwnd) << "impostor created first";
    }
    {
        OwnWindow spy(title);
        Agent impostor("--title " + title);
        EXPECT_EQ(lookup(plain.hwnd), spy.hwnd) << "impostor created last";
    }
    {
        // Both of another process, and a spy window hidden.
        Agent victim("--spy-hidden");
        Agent impostor("--title " + spyTitle(victim.pid()));
        EXPECT_EQ(lookup(victim.window("control")), victim.window("spy"));
    }
}

TEST_F(SpyWindow, WindowsBearingTheTitleComingAndGoingNeitherHideTheSpyWindowNorPassForOne)
{
    Agent agent("--spy");
    OwnWindow gone("destroyed");
    HWND destroyed = gone.hwnd;
    gone.destroy();
    gone.hwnd = NULL;

    struct Case {
        const char *name;
        std::string title;           // borne by the windows that come and go
        std::vector<HWND> from;      // handed in, one after another
        HWND expected;
    } cases[] = {
        {"impostors of the agent's title", spyTitle(agent.pid()),
         {agent.window("control"), agent.window("app")}, agent.window("spy")},
        // A destroyed window's owner reads as 0: a lookup of a handle that
        // names no window must not take one of these for process 0's.
        {"windows titled for process 0, dead handles", "VA_SpyWindow0",
         {NULL, destroyed, (HWND)(ULONG_PTR)0x12345678}, NULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One that stays, and copies coming and going in two processes.
        Agent other("--title " + c.title + " --churn " + c.title);
        Churn local(c.title, 2);
        int lookups = 0, wrong = 0;
        HWND firstWrong = NULL;
        for (DWORD start = GetTickCount(); GetTickCount() - start < 2000;) {
            for (HWND from : c.from) {
                HWND got = lookup(from);
                ++lookups;
                if (got != c.expected && wrong++ == 0)
                    firstWrong = got;
            }
        }
        EXPECT_EQ(wrong, 0) << "of " << lookups << " lookups; the first gave " << firstWrong;
        printf("[ figure ] %s: %d lookups under churn, %d wrong\n", c.name, lookups, wrong);
    }
}

namespace {

// Every window the lookup finds bearing the title is destroyed, and replaced
// by another, just before the lookup reads its owner, which then reads as 0.
// After `kReplacements` the churn stops, so that a lookup that would go on
// for ever ends and its count of calls shows it.
struct GoneBeforeRead {
    enum { kReplacements = 1000 };
    std::string title;
    HWND current = NULL;
    int replaced = 0;
    static void before(HWND window, void *context)
    {
        auto *self = static_cast<GoneBeforeRead *>(context);
        if (window != self->current || self->replaced >= kReplacements)
            return;
        DestroyWindow(self->current);
        self->current = CreateWindowExA(0, "STATIC", self->title.c_str(), WS_OVERLAPPED, 0, 0, 10, 10, NULL,
                                        NULL, NULL, NULL);
        ++self->replaced;
    }
};

} // namespace

TEST_F(SpyWindow, ALookupThatFindsNothingEndsAfterAFewCalls)
{
    // The agent has no spy window; what bears its title is this process's.
    Agent agent("");
    const std::string title = spyTitle(agent.pid());
    HWND from = agent.window("app");
    ASSERT_NE(from, (HWND)NULL);
    struct Case {
        const char *name;
        int impostors;
        bool lastInZOrder;  // the one impostor moved below every other window
        bool goneBeforeRead;
        size_t maxSearches; // FindWindowExA calls
        size_t maxCalls;    // FindWindowExA and GetWindowThreadProcessId
    } cases[] = {
        {"no window bears the title", 0, false, false, 1, 2},
        {"two impostors", 2, false, false, 4, 7},
        // The walk falls off the end of the list there, so it starts over.
        {"an impostor last in the z-order", 1, true, false, 150, 200},
        {"every window found is gone before its owner is read", 1, false, true, 150, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<OwnWindow>> impostors;
        for (int i = 0; i < c.impostors; ++i)
            impostors.push_back(std::make_unique<OwnWindow>(title));
        if (c.lastInZOrder) {
            SetWindowPos(impostors[0]->hwnd, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
            ASSERT_EQ(FindWindowExA(NULL, impostors[0]->hwnd, NULL, NULL), (HWND)NULL)
                << "the impostor is not last: nothing would be tested";
        }
        GoneBeforeRead churn;
        churn.title = title;
        if (c.goneBeforeRead) {
            churn.current = impostors[0]->hwnd;
            impostors[0]->hwnd = NULL;
        }

        CallLog log(lib.module());
        if (c.goneBeforeRead)
            log.beforeOwnerRead(GoneBeforeRead::before, &churn);
        HWND got = lookup(from);
        log.beforeOwnerRead(nullptr, nullptr);
        if (churn.current != NULL)
            DestroyWindow(churn.current);

        EXPECT_EQ(got, (HWND)NULL);
        size_t searches = log.of(Call::Find).size(), calls = log.lookupCalls();
        EXPECT_LE(searches, c.maxSearches) << calls << " calls in all";
        EXPECT_LE(calls, c.maxCalls) << searches << " searches";
        if (c.goneBeforeRead)
            EXPECT_LT(churn.replaced, (int)GoneBeforeRead::kReplacements) << "the lookup ran on while windows vanished";
        printf("[ figure ] %s: NULL after %u searches, %u calls\n", c.name, (unsigned)searches, (unsigned)calls);
    }
}
