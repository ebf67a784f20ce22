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

// How many windows bearing `title` stand before `spy` in the z-order.
int bearersBefore(HWND spy, const std::string &title)
{
    int n = 0;
    for (HWND w = FindWindowExA(NULL, NULL, NULL, title.c_str()); w != NULL && w != spy;
         w = FindWindowExA(NULL, w, NULL, title.c_str()))
        ++n;
    return n;
}

BOOL CALLBACK countOwned(HWND window, LPARAM context)
{
    auto *count = reinterpret_cast<std::pair<DWORD, size_t> *>(context);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    count->second += pid == count->first;
    return TRUE;
}

size_t topLevelWindowsOf(DWORD pid)
{
    std::pair<DWORD, size_t> count(pid, 0);
    EnumWindows(countOwned, (LPARAM)&count);
    return count.second;
}

} // namespace

// The lookup's cost is bounded by what it is handed, never by what other
// processes do: one search, and when another process's window stands first,
// one pass over the top-level windows with an owner query for each and the
// text read only of the process's own. A walk resumed past each impostor
// (one search each, each search a scan of the list) fails the counts.
// The pass, taken when another process's window bearing the title stands
// first, matches as the search does: the title whole, without regard to
// letter case, and the first window in z-order.
TEST_F(SpyWindow, ThePassPastAnImpostorMatchesAsTheSearchDoes)
{
    const std::string title = spyTitle(GetCurrentProcessId());
    std::string lower = title;
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    OwnWindow plain("the application under test");
    struct Scene {
        const char *name;
        std::vector<std::string> mine; // this process's windows, made in order (the last stands first)
        int expected;                  // index in `mine` of the spy window, -1 for none
    } scenes[] = {
        {"the spy window's title in other letter case", {lower}, 0},
        {"a window whose title extends the spy title, above the spy window", {title, title + "4"}, 0},
        {"only a window whose title extends the spy title", {title + "4"}, -1},
        {"two windows bearing the title: the first in z-order", {title, title}, 1},
    };
    for (const Scene &s : scenes) {
        SCOPED_TRACE(s.name);
        std::vector<std::unique_ptr<OwnWindow>> mine;
        for (const std::string &t : s.mine)
            mine.push_back(std::make_unique<OwnWindow>(t));
        Agent impostor("--title " + title);
        ASSERT_EQ(FindWindowA(NULL, title.c_str()), impostor.window("title")) << "the impostor does not stand first";
        EXPECT_EQ(lookup(plain.hwnd), s.expected < 0 ? (HWND)NULL : mine[s.expected]->hwnd);
    }
}

namespace {

// Whether `window`'s owner was read after the last read of its text.
bool ownerReadAfterText(const std::vector<Call> &calls, HWND window)
{
    size_t text = calls.size();
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].kind == Call::Text && (HWND)calls[i].arg[0] == window)
            text = i;
    for (size_t i = text; i < calls.size(); ++i)
        if (calls[i].kind == Call::Owner && (HWND)calls[i].arg[0] == window)
            return true;
    return false;
}

} // namespace

TEST_F(SpyWindow, ALookupMakesOneSearchAndAtMostOnePassOverTheWindows)
{
    Agent agent("--spy-hidden");
    const std::string title = spyTitle(agent.pid());
    HWND from = agent.window("control"), spy = agent.window("spy");
    ASSERT_NE(from, (HWND)NULL);
    ASSERT_NE(spy, (HWND)NULL);
    const size_t agentWindows = topLevelWindowsOf(agent.pid());
    struct Case {
        const char *name;
        int impostors;      // windows of this process bearing the agent's title, made after its spy window
        bool spyWindow;     // the agent's spy window is there (else it is hidden by a retitle)
        bool lastInZOrder;  // the first impostor moved below every other window
        bool goneBeforeRead;
        size_t passes;      // EnumWindows passes
    } cases[] = {
        {"the spy window first: one search, one owner query", 0, true, false, false, 0},
        {"no window bears the title", 0, false, false, false, 0},
        {"two impostors, no spy window", 2, false, false, false, 1},
        {"an impostor last in the z-order", 1, false, true, false, 1},
        {"every window found is gone before its owner is read", 1, false, false, true, 1},
        // More impostors stand first than any fixed cap of a walk would pass.
        {"40 impostors before the spy window", 40, true, false, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetWindowTextA(spy, c.spyWindow ? title.c_str() : "not now"));
        std::vector<std::unique_ptr<OwnWindow>> impostors;
        for (int i = 0; i < c.impostors; ++i)
            impostors.push_back(std::make_unique<OwnWindow>(title));
        if (c.spyWindow)
            ASSERT_EQ(bearersBefore(spy, title), c.impostors) << "the impostors do not stand first";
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

        EXPECT_EQ(got, c.spyWindow ? spy : NULL);
        size_t searches = log.of(Call::Find).size(), passes = log.of(Call::Pass).size();
        size_t owners = log.of(Call::Owner).size(), texts = log.of(Call::Text).size();
        size_t windows = log.windowsPassed();
        EXPECT_EQ(searches, 1u) << describe(log.calls());
        EXPECT_EQ(passes, c.passes);
        // The handed window's owner, the first found's, then one per window
        // passed, and a second one for the agent's own windows whose text
        // is read; their text only is read.
        EXPECT_LE(owners, 2 + windows + texts) << windows << " windows passed";
        EXPECT_LE(texts, agentWindows);
        EXPECT_EQ(log.lookupCalls(), searches + passes + owners + texts) << "a call the test does not count";
        if (c.goneBeforeRead)
            EXPECT_LT(churn.replaced, (int)GoneBeforeRead::kReplacements) << "the lookup ran on while windows vanished";
        // A window the pass returns had its owner read once more, after its
        // text: one destroyed in between, its handle reused, is not returned.
        if (c.passes == 1 && got != NULL)
            EXPECT_TRUE(ownerReadAfterText(log.calls(), got))
                << "the owner of the window returned was not read after its text\n" << describe(log.calls());
        printf("[ figure ] %s: %u searches, %u passes over %u windows, %u owner queries, %u texts\n", c.name,
               (unsigned)searches, (unsigned)passes, (unsigned)windows, (unsigned)owners, (unsigned)texts);
    }
}

// Processes that move windows bearing the agent's title up and down the
// z-order while the lookup runs. A search resumed after an impostor starts
// from wherever that impostor stands by then, below the spy window as often
// as not, and so misses it: the lookup must find it every time all the same.
// Bounded by a count of lookups: at least 3,000, and on until an impostor
// has stood first before 300 of them (a slow machine shuffles less between
// two lookups) or 30,000 have run; the figure says how often one stood
// first, so that a scene in which nothing moved cannot pass unseen.
TEST_F(SpyWindow, ImpostorsShuffledThroughTheZOrderNeverHideTheSpyWindow)
{
    Agent agent("--spy");
    const std::string title = spyTitle(agent.pid());
    HWND from = agent.window("control"), spy = agent.window("spy");
    ASSERT_NE(spy, (HWND)NULL);
    Agent shuffler1("--shuffle " + title), shuffler2("--shuffle " + title), sinker("--shuffle-sink " + title);

    const int kLookups = 3000, kMaxLookups = 30000, kImpostorFirst = 300;
    int missed = 0, wrong = 0, impostorFirst = 0, lookups = 0;
    for (; lookups < kLookups || (impostorFirst < kImpostorFirst && lookups < kMaxLookups); ++lookups) {
        if (FindWindowA(NULL, title.c_str()) != spy)
            ++impostorFirst;
        HWND got = lookup(from);
        if (got == NULL)
            ++missed;
        else if (got != spy)
            ++wrong;
    }
    printf("[ figure ] %d lookups under z-order shuffling, an impostor first before %d: %d missed, %d wrong\n",
           lookups, impostorFirst, missed, wrong);
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(impostorFirst, kImpostorFirst) << "the impostors hardly moved in " << lookups << " lookups: nothing was tested";
}

// Prints lines for ever and never says it is ready, as an agent stuck
// after its first windows would.
SB_ROLE(chatter)
{
    for (;;) {
        printf("window 0x1\n");
        fflush(stdout);
        Sleep(1);
    }
}

// The tests' own launcher: the deadline counts from the start, not from the
// last line, so a chatty agent fails the start rather than holding the test.
TEST_F(SpyWindow, AnAgentThatPrintsButNeverSaysReadyFailsItsStart)
{
    AgentProcess agent = {};
    EXPECT_FALSE(startAgent("\"" + selfPath() + "\" --sb-role=chatter", &agent, 1000));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_TIMEOUT);
}
