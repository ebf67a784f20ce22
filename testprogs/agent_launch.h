// Starting the stand-in spy agent (spy-agent.exe) and reading the windows it
// reports; shared by the tests, the benchmark and the demo.
#pragma once
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "start_process.h"

struct AgentProcess {
    PROCESS_INFORMATION pi;  // its thread handle already closed
    HANDLE input;            // closing it tells the agent to end
    std::vector<std::pair<std::string, HWND>> windows;
};

// How long an agent may take to create its windows and say so, on a loaded
// machine.
const DWORD kAgentReadyMs = 30000;

// Runs `cmd` with pipes for its standard input and output, and reads its
// "<what> 0x<handle>" lines up to "ready". False, with nothing left open or
// running, when it could not start, ended first (ERROR_BROKEN_PIPE) or was
// not ready within `readyMs` of its start, however much it printed
// (ERROR_TIMEOUT).
inline bool startAgent(const std::string &cmd, AgentProcess *agent, DWORD readyMs = kAgentReadyMs)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE outRead, outWrite, inRead;
    if (!CreatePipe(&outRead, &outWrite, &sa, 0))
        return false;
    if (!CreatePipe(&inRead, &agent->input, &sa, 0)) {
        CloseHandle(outRead);
        CloseHandle(outWrite);
        return false;
    }
    // Only the child's ends are inherited, so the pipes close when it ends.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(agent->input, HANDLE_FLAG_INHERIT, 0);

    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    BOOL started = startProcess(NULL, line.data(), TRUE, 0, NULL, &si, &agent->pi);
    CloseHandle(inRead);
    CloseHandle(outWrite);
    bool ready = false, timedOut = false;
    if (started) {
        CloseHandle(agent->pi.hThread);
        std::string pending;
        char buf[256];
        DWORD n, avail;
        // Polled against a deadline, never read blind: an agent that hangs
        // before it is ready (Wine's desktop not yet up, say) ends in a
        // failed start, not in a caller waiting for ever.
        const DWORD start = GetTickCount();
        for (;;) {
            if (!PeekNamedPipe(outRead, NULL, 0, NULL, &avail, NULL))
                break; // it ended, and what it wrote has been read
            if ((timedOut = GetTickCount() - start > readyMs))
                break;
            if (avail == 0) {
                Sleep(5);
                continue;
            }
            if (!ReadFile(outRead, buf, avail < sizeof buf ? avail : sizeof buf, &n, NULL) || n == 0)
                break;
            pending.append(buf, n);
            for (size_t eol; !ready && (eol = pending.find('\n')) != std::string::npos;) {
                std::string l = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                if (!l.empty() && l.back() == '\r')
                    l.pop_back();
                size_t sp = l.find(' ');
                if (l == "ready")
                    ready = true;
                else if (sp != std::string::npos)
                    agent->windows.emplace_back(l.substr(0, sp),
                                                (HWND)(ULONG_PTR)strtoul(l.c_str() + sp + 1, NULL, 16));
            }
            if (ready)
                break;
        }
        if (!ready) {
            TerminateProcess(agent->pi.hProcess, 255);
            CloseHandle(agent->pi.hProcess);
        }
    }
    CloseHandle(outRead);
    if (!ready)
        CloseHandle(agent->input);
    if (started && !ready)
        SetLastError(timedOut ? ERROR_TIMEOUT : ERROR_BROKEN_PIPE);
    return ready;
}

// The index-th window the agent reported as `what`, or NULL.
inline HWND agentWindow(const AgentProcess &agent, const std::string &what, int index = 0)
{
    for (const auto &w : agent.windows)
        if (w.first == what && index-- == 0)
            return w.second;
    return NULL;
}

// Ends the agent by closing its input, killing it if it does not end.
inline void stopAgent(AgentProcess *agent)
{
    CloseHandle(agent->input);
    if (WaitForSingleObject(agent->pi.hProcess, 5000) != WAIT_OBJECT_0)
        TerminateProcess(agent->pi.hProcess, 255);
    WaitForSingleObject(agent->pi.hProcess, 5000);
    CloseHandle(agent->pi.hProcess);
}
