// The records of the agent editor's after-call tool check ("after_call_check") and of its trial
// run of an unsaved instruction on an existing call ("after_call_probe").
//
// The check records are only written; the probe request is only read (both keys required,
// unknown keys ignored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "models/agent.h"

namespace vortell::after_call {

// One tool server of the after-call configuration, as the check finds it.
enum class AfterCallServerState : std::uint8_t {
    ready,        // connected; every ticked tool can be offered
    partial,      // connected; some ticked tools are no longer listed (`missing`)
    none_ticked,  // entry and server on, no tool ticked
    no_tools,     // connected, but no ticked tool can be offered
    error,        // not connected, or its tool list could not be refreshed
    disabled,     // the entry or the server is switched off
    missing,      // the server no longer exists
};
VORTELL_JSON_ENUM(AfterCallServerState, "ready", "partial", "none_ticked", "no_tools", "error", "disabled", "missing")

struct AfterCallServerCheck {
    std::string server_id;
    std::string server_name;  // empty when the server no longer exists
    AfterCallServerState state = AfterCallServerState::ready;
    std::uint32_t ticked = 0;              // length of the entry's allowed_tools
    std::vector<std::string> offered;      // server order
    std::vector<std::string> missing;      // allowed_tools order
    // Shown to the user (written in the UI language of the moment); also a run's warning, which
    // the run keeps in every UI language.
    std::optional<i18n::Phrase> problem;

    bool operator==(const AfterCallServerCheck&) const = default;
};
constexpr auto json_record(const AfterCallServerCheck*) {
    using C = AfterCallServerCheck;
    return json::record<C>("AfterCallServerCheck", json::req("server_id", &C::server_id),
                           json::req("server_name", &C::server_name), json::req("state", &C::state),
                           json::req("ticked", &C::ticked), json::req("offered", &C::offered),
                           json::req("missing", &C::missing), json::opt("problem", &C::problem));
}

struct AfterCallCheck {
    std::vector<AfterCallServerCheck> servers;  // one per configured entry, in order
    std::uint32_t usable = 0;                   // tools the model would be offered
    std::optional<std::string> warning;

    bool operator==(const AfterCallCheck&) const = default;
};
constexpr auto json_record(const AfterCallCheck*) {
    using C = AfterCallCheck;
    return json::record<C>("AfterCallCheck", json::req("servers", &C::servers), json::req("usable", &C::usable),
                           json::opt("warning", &C::warning));
}

// A not yet saved configuration tried on an existing call as a dry run.
struct AfterCallProbeRequest {
    models::AgentInput draft;
    std::string call_id;

    bool operator==(const AfterCallProbeRequest&) const = default;
};
constexpr auto json_record(const AfterCallProbeRequest*) {
    using P = AfterCallProbeRequest;
    return json::record<P>("AfterCallProbeRequest", json::req("draft", &P::draft), json::req("call_id", &P::call_id));
}

}  // namespace vortell::after_call
