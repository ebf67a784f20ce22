// A stand-in for the spy agent that runs inside an application under test.
// It makes an application window with a child control and, as its arguments
// say, the windows a test needs; prints each window's handle; and runs until
// its standard input closes.
//
//   --spy             the spy window, titled after this process's id
//   --spy-hidden      the same, never shown
//   --title TEXT      a top-level window titled TEXT
//   --child-title T   a child of the application window titled T
//   --message-only T  a message-only window titled T
//   --churn TEXT      a thread that makes and destroys top-level windows
//                     titled TEXT, one after another, until the agent ends
//   --shuffle TEXT    a thread that owns a top-level window titled TEXT and
//                     moves it to the top of the z-order and to the bottom,
//                     over and over, until the agent ends
//   --shuffle-sink TEXT  the same, also sending an untitled window of its
//                     own to the bottom each time the titled one goes down
//
// The spy window answers kDemoRequest by reading the request in the shared
// block and writing a reply beside it (see demo_block.h), and kBlockFill and
// kBlockVerify by writing or checking a pattern across the whole block (see
// block_pattern.h).
// In TEXT and T, {pid} stands for this process's id. Output, one line each:
// "<what> 0x<handle>", then "ready".
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "block_pattern.h"
#include "demo_block.h"
#include "spybridge.h"

static std::string expand(std::string text)
{
    const std::string key = "{pid}";
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), std::to_string(GetCurrentProcessId()));
    return text;
}

static LRESULT CALLBACK spyProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == kDemoRequest) {
        auto *block = static_cast<DemoBlock *>(tolkvaGetSharedMem());
        if (block == NULL)
            return 0;
        block->request[sizeof block->request - 1] = '\0';
        _snprintf(block->reply, sizeof block->reply - 1, "agent %lu read \"%s\" (%u bytes)",
                  GetCurrentProcessId(), block->request, (unsigned)strlen(block->request));
        block->reply[sizeof block->reply - 1] = '\0';
        return 1;
    }
    if (message == kBlockFill || message == kBlockVerify) {
        auto *block = static_cast<unsigned char *>(tolkvaGetSharedMem());
        if (block == NULL)
            return 0;
        if (message == kBlockFill) {
            fillBlock(block, (unsigned)wparam);
            return 1;
        }
        long off = firstOffPattern(block, (unsigned)wparam);
        return off < 0 ? 1 : 2 + off;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

static HWND make(const char *cls, const std::string &title, DWORD style, HWND parent, const char *what)
{
    HWND w = CreateWindowExA(0, cls, title.c_str(), style, 10, 10, 200, 100, parent, NULL,
                             GetModuleHandleA(NULL), NULL);
    if (w == NULL) {
        fprintf(stderr, "spy-agent: CreateWindowExA(%s) failed, error %lu\n", what, GetLastError());
        ExitProcess(2);
    }
    printf("%s %#lx\n", what, (unsigned long)(ULONG_PTR)w);
    return w;
}

static DWORD WINAPI churn(LPVOID title)
{
    for (;;) {
        HWND w = CreateWindowExA(0, "STATIC", static_cast<const std::string *>(title)->c_str(), WS_OVERLAPPED,
                                 0, 0, 10, 10, NULL, NULL, GetModuleHandleA(NULL), NULL);
        if (w != NULL)
            DestroyWindow(w);
    }
}

struct Shuffle {
    std::string title;
    bool sink;
    HWND window, untitled;
    HANDLE ready;
};

// The windows are the moving thread's own, so SetWindowPos runs their
// messages on that thread and no message loop is needed.
static DWORD WINAPI shuffle(LPVOID param)
{
    auto *s = static_cast<Shuffle *>(param);
    s->window = CreateWindowExA(0, "STATIC", s->title.c_str(), WS_OVERLAPPED, 0, 0, 10, 10, NULL, NULL,
                                GetModuleHandleA(NULL), NULL);
    s->untitled = s->sink ? CreateWindowExA(0, "STATIC", "", WS_OVERLAPPED, 0, 0, 10, 10, NULL, NULL,
                                            GetModuleHandleA(NULL), NULL)
                          : NULL;
    SetEvent(s->ready);
    const UINT flags = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
    for (;;) {
        SetWindowPos(s->window, HWND_TOP, 0, 0, 0, 0, flags);
        SetWindowPos(s->window, HWND_BOTTOM, 0, 0, 0, 0, flags);
        if (s->untitled != NULL)
            SetWindowPos(s->untitled, HWND_BOTTOM, 0, 0, 0, 0, flags);
        // Fast, but never starving the processes a test starts meanwhile.
        SwitchToThread();
    }
}

static DWORD WINAPI waitForStdinToClose(LPVOID thread)
{
    char buf[64];
    DWORD n;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(in, buf, sizeof buf, &n, NULL) && n > 0) {
    }
    PostThreadMessageA((DWORD)(ULONG_PTR)thread, WM_QUIT, 0, 0);
    return 0;
}

int main(int argc, char **argv)
{
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = spyProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "SpyAgentStandIn";
    RegisterClassA(&wc);

    const std::string spyTitle = expand(SPYBRIDGE_SPY_TITLE_PREFIX "{pid}");
    HWND app = make("SpyAgentStandIn", "Application under test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, NULL, "app");
    make("BUTTON", "OK", WS_CHILD | WS_VISIBLE, app, "control");
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--spy")
            make("SpyAgentStandIn", spyTitle, WS_OVERLAPPED | WS_VISIBLE, NULL, "spy");
        else if (arg == "--spy-hidden")
            make("SpyAgentStandIn", spyTitle, WS_OVERLAPPED, NULL, "spy");
        else if (arg == "--title" && i + 1 < argc)
            make("SpyAgentStandIn", expand(argv[++i]), WS_OVERLAPPED, NULL, "title");
        else if (arg == "--churn" && i + 1 < argc)
            CreateThread(NULL, 0, churn, new std::string(expand(argv[++i])), 0, NULL);
        else if ((arg == "--shuffle" || arg == "--shuffle-sink") && i + 1 < argc) {
            auto *s = new Shuffle{expand(argv[++i]), arg == "--shuffle-sink", NULL, NULL,
                                  CreateEventA(NULL, TRUE, FALSE, NULL)};
            CreateThread(NULL, 0, shuffle, s, 0, NULL);
            WaitForSingleObject(s->ready, INFINITE);
            if (s->window == NULL) {
                fprintf(stderr, "spy-agent: CreateWindowExA(shuffle) failed\n");
                return 2;
            }
            printf("shuffle %#lx\n", (unsigned long)(ULONG_PTR)s->window);
        } else if (arg == "--message-only" && i + 1 < argc)
            make("SpyAgentStandIn", expand(argv[++i]), 0, HWND_MESSAGE, "message");
        else if (arg == "--child-title" && i + 1 < argc)
            make("STATIC", expand(argv[++i]), WS_CHILD | WS_VISIBLE, app, "child");
        else {
            fprintf(stderr, "spy-agent: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    printf("ready\n");
    fflush(stdout);

    CreateThread(NULL, 0, waitForStdinToClose, (LPVOID)(ULONG_PTR)GetCurrentThreadId(), 0, NULL);
    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}
