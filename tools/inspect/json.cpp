// The report for scripts: one JSON object, whose fields keep their meaning
// from release to release (share/spybridge/inspect-report.schema.json).
#include "report.h"

#include <nlohmann/json.hpp>

#include "spybridge.h"

namespace inspect {

namespace {

using nlohmann::json;

// A null window handle becomes JSON null rather than a formatted zero, so a script can test for no
// window without parsing text.
json handleOrNull(HWND h) { return h ? json(hexHandle(h)) : json(nullptr); }

json identityJson(const Identity &id)
{
    return {{"readable", id.readable},
            {"user", id.readable ? json(id.user) : json(nullptr)},
            {"elevated", id.readable ? json(id.elevated) : json(nullptr)},
            {"integrity", id.readable ? json(id.integrity) : json(nullptr)},
            {"appContainer", id.readable ? json(id.appContainer) : json(nullptr)}};
}

json blockJson(const BlockReport &b)
{
    json j = {{"state", nameOf(b.state)},
              {"heldBy", b.heldBy},
              {"error", b.error},
              {"size", b.size},
              {"sizeExact", b.sizeExact},
              {"promisedSize", kPromisedSize},
              {"faults", blockFaults(b)},
              {"advice", blockAdvice(b)},
              {"file", b.file.empty() ? json(nullptr) : json(b.file)},
              {"reservedBytes", b.reserved},
              {"noAccessBytes", b.noAccess},
              {"owner", b.ownerRead ? json(b.owner) : json(nullptr)},
              {"ownerForeign", b.ownerForeign}};
    if (b.dumpAsked) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : b.head)
            hex += {digits[c >> 4], digits[c & 15]};
        j["dump"] = {{"hex", hex},
                     {"end", b.head.size()},
                     {"stopped", b.dumpStop.empty() ? json(nullptr) : json(b.dumpStop)}};
    }
    if (b.state != BlockState::Present && b.state != BlockState::Refused && b.state != BlockState::WrongKind)
        return j;
    j["holdersListed"] = b.holdersListed;
    j["holdersError"] = b.holdersError;
    j["holdersMayMiss"] = b.holdersMayMiss;
    j["holdersCut"] = b.holdersCut;
    json holders = json::array(), unexamined = json::array();
    for (const Holder &h : b.holders) {
        json one = identityJson(h.who);
        one["pid"] = h.pid;
        one["image"] = h.image;
        one["machine"] = h.machine;
        if (!h.who.readable)
            one["note"] = "not readable from here";
        holders.push_back(one);
    }
    for (const Unexamined &u : b.unexamined)
        unexamined.push_back({{"pid", u.pid}, {"image", u.image}, {"error", u.error}});
    j["holders"] = holders;
    j["unexamined"] = unexamined;
    return j;
}

json lookupJson(const LookupReport &l)
{
    json bearers = json::array();
    for (const SpyWindow &s : l.bearers)
        bearers.push_back({{"handle", hexHandle(s.hwnd)}, {"owner", s.owner}, {"accepted", s.owner == l.pid}});
    return {{"pid", l.pid},
            {"processExists", !l.noProcess},
            {"window", l.byWindow ? json(hexHandle(l.window)) : json(nullptr)},
            {"title", l.title},
            {"process", l.whoRead ? identityJson(l.who) : json(nullptr)},
            {"unreachable", l.unreachable},
            {"bearers", bearers},
            {"dllAsked", l.dllAsked},
            {"wineMessageOnly", l.wineMessageOnly},
            {"result", handleOrNull(l.result())},
            {"why", l.why}};
}

} // namespace

void printJson(const Report &r, int status)
{
    const LibraryReport &lib = r.library;
    json missing = json::array(), missingFrom = json::array(), elsewhere = json::array();
    for (const Missing &m : lib.missing) {
        missing.push_back(m.dll);
        missingFrom.push_back({{"dll", m.dll}, {"neededBy", m.neededBy}, {"path", m.path}});
    }
    for (const Elsewhere &e : lib.elsewhere)
        elsewhere.push_back({{"path", e.path}, {"version", e.version}});
    json spy = json::array();
    for (const SpyWindow &s : r.spyWindows)
        spy.push_back({{"handle", hexHandle(s.hwnd)},
                       {"owner", s.owner},
                       {"shown", s.shown},
                       {"title", s.title},
                       {"status", nameOf(s.status)}});
    json j = {
        {"tool", "spybridge-inspect"},
        {"version", SPYBRIDGE_VERSION},
        {"status", status},
        {"where",
         {{"session", r.where.session},
          {"windowStation", r.where.station},
          {"desktop", r.where.desktop},
          {"visible", r.where.visible},
          {"dllSearch", r.where.dllSearchRestricted ? "system32" : "full-path"},
          {"self", identityJson(r.where.self)}}},
        {"library",
         {{"path", lib.path},
          {"found", lib.found},
          {"loads", lib.loads},
          {"error", lib.error},
          {"version", lib.version},
          {"build", lib.build},
          {"arch", lib.arch},
          {"missing", missing},
          {"missingFrom", missingFrom},
          {"missingCut", lib.missingCut},
          {"elsewhere", elsewhere},
          {"advice", lib.advice},
          {"verdict", lib.verdict},
          {"why", lib.why},
          {"machine", lib.machine},
          {"exception", lib.exception ? json(lib.exception) : json(nullptr)},
          {"probe",
           {{"ran", lib.probed},
            {"restricted", lib.restricted},
            {"unlowered", lib.unlowered},
            {"said", lib.said},
            {"job", lib.jobOuter}}}}},
        {"block", blockJson(r.block)},
        {"spyWindows", spy},
    };
    if (r.lookup.asked)
        j["lookup"] = lookupJson(r.lookup);
    if (r.wait.asked)
        j["wait"] = {{"ms", r.wait.limitMs},
                     {"waitedMs", r.wait.waitedMs},
                     {"tries", r.wait.tries},
                     {"outcome", nameOf(r.wait.outcome)},
                     {"lookupCut", r.wait.lookupCut},
                     {"foundAt", r.wait.foundAt.empty() ? json(nullptr) : json(r.wait.foundAt)}};
    // Text that is not valid UTF-8 cannot come from the wide calls; were it
    // to, it is replaced rather than stopping the report.
    out(j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

void printJsonVersion()
{
    const json j = {{"tool", "spybridge-inspect"}, {"version", SPYBRIDGE_VERSION}, {"status", kOk},
                    {"machine", sizeof(void *) == 8 ? "x64" : "x86"}};
    out(j.dump() + "\n");
}

// Carries the same tool, version and status keys as the full report, so a script can read the
// status first and then decide which other fields to expect.
void printJsonBadArgs(const std::string &error, const std::string &value, const std::string &usage)
{
    const json j = {{"tool", "spybridge-inspect"}, {"version", SPYBRIDGE_VERSION}, {"status", kBadArgs},
                    {"error", error},              {"value", value},              {"usage", usage}};
    out(j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

} // namespace inspect
