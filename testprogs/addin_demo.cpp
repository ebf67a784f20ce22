// A stand-in for the calling add-in, for scripts/demo: the typical exchange
// end to end, each step printed. It starts a stand-in spy agent, finds the
// agent's spy window from one of the agent's ordinary windows, writes a
// request into the shared block, has the agent answer it, and finally lets
// spybridge-inspect show the scene. It refuses to run (exit 3) while another
// process holds the block, whose contents it would overwrite.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent_launch.h"
#include "demo_block.h"
#include "spybridge.h"

static std::string besideMe(const char *name)
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
    std::string self(path, n);
    return self.substr(0, self.find_last_of("\\/") + 1) + name;
}

static bool start(const std::string &cmd, PROCESS_INFORMATION *pi)
{
    std::string line = cmd;
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    return startProcess(NULL, &line[0], FALSE, 0, NULL, &si, pi) != 0;
}

static int fail(const char *what)
{
    printf("[add-in] FAILED: %s (error %lu)\n", what, GetLastError());
    return 1;
}

// "32-bit" or "64-bit": a process is 32-bit on 64-bit Windows when WoW64
// runs it, and on 32-bit Windows every process is.
static const char *bitsOf(HANDLE process)
{
    BOOL wow64 = FALSE;
    IsWow64Process(process, &wow64);
    if (wow64)
        return "32-bit";
    BOOL selfWow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &selfWow64);
    return sizeof(void *) == 8 || selfWow64 ? "64-bit" : "32-bit";
}

//   addin-demo [--agent PATH]   PATH: the spy-agent.exe to start, for instance
//                               one of the other bitness (default: beside this)
int main(int argc, char **argv)
{
    std::string agentPath = besideMe("spy-agent.exe");
    if (argc == 3 && strcmp(argv[1], "--agent") == 0)
        agentPath = argv[2];
    else if (argc != 1) {
        printf("usage: addin-demo [--agent PATH]\n");
        return 2;
    }

    // The demo writes its own layout at the start of the block: never into
    // a block that a real add-in or agent of this session is using.
    if (HANDLE live = OpenFileMappingA(FILE_MAP_READ, FALSE, SPYBRIDGE_SECTION_NAME)) {
        CloseHandle(live);
        printf("[add-in] REFUSED: \"" SPYBRIDGE_SECTION_NAME "\" is already held by another process of this\n"
               "[add-in] session; the demo would overwrite its contents. Close the programs that use it\n"
               "[add-in] (spybridge-inspect shows the block) and run the demo again.\n");
        return 3;
    }

    printf("[add-in] 1. this add-in is process %lu (%s); starting the stand-in spy agent\n",
           GetCurrentProcessId(), bitsOf(GetCurrentProcess()));
    AgentProcess agent;
    if (!startAgent("\"" + agentPath + "\" --spy", &agent))
        return fail("starting spy-agent.exe");
    HWND control = agentWindow(agent, "control");
    printf("[add-in]    agent is process %lu (%s); its button is window 0x%08lx\n", agent.pi.dwProcessId,
           bitsOf(agent.pi.hProcess), (unsigned long)(ULONG_PTR)control);

    printf("[add-in] 2. tolkvaGetSpyWindow(0x%08lx)\n", (unsigned long)(ULONG_PTR)control);
    HWND spy = tolkvaGetSpyWindow(control);
    if (spy == NULL)
        return fail("no spy window found");
    char title[64] = "";
    GetWindowTextA(spy, title, sizeof title);
    DWORD owner = 0;
    GetWindowThreadProcessId(spy, &owner);
    printf("[add-in]    spy window 0x%08lx \"%s\", owned by process %lu\n", (unsigned long)(ULONG_PTR)spy,
           title, owner);

    printf("[add-in] 3. tolkvaGetSharedMem() and writing a request into the block\n");
    DemoBlock *block = static_cast<DemoBlock *>(tolkvaGetSharedMem());
    if (block == NULL)
        return fail("no shared block");
    memset(block, 0, sizeof *block);
    strcpy(block->request, "hello from the add-in");
    printf("[add-in]    block at %p in this process; request \"%s\"\n", (void *)block, block->request);

    printf("[add-in] 4. asking the agent to answer (a message to its spy window)\n");
    DWORD_PTR answered = 0;
    if (!SendMessageTimeoutA(spy, kDemoRequest, 0, 0, SMTO_ABORTIFHUNG, 5000, &answered) || answered != 1)
        return fail("the agent did not answer");
    printf("[add-in]    reply in the block: \"%s\"\n", block->reply);

    printf("[add-in] 5. spybridge-inspect --run-unlowered --dump 32, on the scene as it stands\n"
           "[add-in]    (the tool runs a DLL's code only in a probe whose rights the system lowered; Wine\n"
           "[add-in]    lowers none, so --run-unlowered lets this build's own DLL run there with the\n"
           "[add-in]    tool's rights, which is never to be given for a file one does not trust)\n");
    fflush(stdout);
    PROCESS_INFORMATION inspect;
    if (!start("\"" + besideMe("spybridge-inspect.exe") + "\" --run-unlowered --dump 32", &inspect))
        return fail("starting spybridge-inspect.exe");
    WaitForSingleObject(inspect.hProcess, 20000);
    DWORD code = 1;
    GetExitCodeProcess(inspect.hProcess, &code);
    CloseHandle(inspect.hThread);
    CloseHandle(inspect.hProcess);

    stopAgent(&agent);
    printf("[add-in] done\n");
    return code == 0 ? 0 : 1;
}
