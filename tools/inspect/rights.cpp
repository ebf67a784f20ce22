// What the system's rights and jobs decide for the tool and for the process
// it looks up: Windows decides these where Wine is silent, so each decision
// is a function of the facts alone, and the tests give it each condition.
#include "report.h"

namespace inspect {

bool jobWayOut(bool toolInJob, DWORD outerLimits, std::string *why)
{
    why->clear();
    if (!toolInJob)
        return false;
    // A child of a job that allows it leaves the job when started with
    // CREATE_BREAKAWAY_FROM_JOB, and may then join one of its own.
    if (outerLimits & JOB_OBJECT_LIMIT_BREAKAWAY_OK) {
        *why = "this tool runs in a job, which let the probe start outside it";
        return true;
    }
    *why = "this tool runs in a job that lets no process break away, and Windows before 8 puts no process in two jobs";
    return false;
}

bool lowerThan(const Identity &probe, const Identity &tool)
{
    // Mandatory integrity control keeps a process from writing to objects
    // of a higher level (processes among them), and UIPI from hooking or
    // messaging their windows; an app container is kept from the rest of
    // the session. A level that cannot be read lowers nothing.
    const auto rank = [](const std::string &level) {
        return level == "system" ? 3 : level == "high" ? 2 : level == "medium" ? 1 : 0;
    };
    return probe.readable && tool.readable &&
           (rank(probe.integrity) < rank(tool.integrity) || (probe.appContainer && !tool.appContainer));
}

std::string unreachable(const Identity &process, BlockState block)
{
    // Named objects made in an app container go to a namespace of its own,
    // and a bare name finds nothing else: the library refuses the call.
    if (process.appContainer)
        return "it runs in an app container, which sees only the named objects it made itself: its "
               "tolkvaGetSharedMem fails (error 4252) and it cannot reach the session's block";
    // A section made without a label carries its maker's level (medium for
    // an ordinary user's program), and no write-up is allowed through it.
    if (process.integrity == "low")
        return block == BlockState::Absent
                   ? "it runs at " + process.integrity + " integrity: if it makes the block first, processes of "
                     "every level open it; if a medium-integrity process makes it, this one's call fails (error 5)"
                   : "it runs at " + process.integrity + " integrity: a block made at a higher level refuses "
                     "it writing, and its tolkvaGetSharedMem fails (error 5), unless it made the block itself";
    return "";
}

} // namespace inspect
