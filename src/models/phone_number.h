// A carrier's phone number that the application answers, its opening hours and the rules that
// pick an agent for forwarded calls, and the owner's edit of a number.
//
// The records check JSON shapes only. Ranges (day <= 6, start < end <= 1440, a schedule that is
// not always on needs an interval), E.164 forms and distinct forwarding sources are the numbers
// store's checks when it saves; the routing decision reads the records through `schedule_open`
// and `forward_agent`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace vortell::models {

// The carrier a number comes from.
enum class NumberProvider : std::uint8_t {
    twilio,   // the connected Twilio account
    sip,      // added by hand on a SIP account
    telnyx,   // imported from Telnyx; always on the sip route
    zadarma,  // imported from Zadarma; always on the sip route
};
VORTELL_JSON_ENUM(NumberProvider, "twilio", "sip", "telnyx", "zadarma")

// How calls to a number reach the application.
enum class NumberRoute : std::uint8_t {
    stream,  // the carrier's webhooks and media stream, over the tunnel
    sip,     // SIP on the number's SIP account
};
VORTELL_JSON_ENUM(NumberRoute, "stream", "sip")

enum class NumberStatus : std::uint8_t {
    active,      // an agent is assigned
    unassigned,  // no agent is assigned
    error,       // the carrier could not be pointed at the application
};
VORTELL_JSON_ENUM(NumberStatus, "active", "unassigned", "error")

// One weekly opening interval in the application's local time. An interval never passes
// midnight: overnight hours are two intervals (..1440 and 0.. of the next day).
struct ScheduleInterval {
    std::uint8_t day = 0;         // 0 Monday .. 6 Sunday
    std::uint16_t start_min = 0;  // [min from local midnight], included
    std::uint16_t end_min = 0;    // [min from local midnight], excluded; at most 1440

    bool operator==(const ScheduleInterval&) const = default;
};
// All three members are required, also in the array form.
constexpr auto json_record(const ScheduleInterval*) {
    using I = ScheduleInterval;
    return json::record<I>("ScheduleInterval", json::req("day", &I::day),
                           json::req("start_min", &I::start_min), json::req("end_min", &I::end_min));
}

struct Schedule {
    bool always_on = true;  // the intervals are then ignored
    std::string name;       // the preset's label in the front end; no effect on routing
    std::vector<ScheduleInterval> intervals;  // kept in the order written; may overlap

    bool operator==(const Schedule&) const = default;
};
// The key "timezone" that older versions wrote is an unknown key and so skipped.
constexpr auto json_record(const Schedule*) {
    return json::record<Schedule>("Schedule", json::def("always_on", &Schedule::always_on),
                                  json::def("name", &Schedule::name),
                                  json::def("intervals", &Schedule::intervals));
}

// Whether the schedule is open at a local weekday (0 Monday) and minute of the day.
bool schedule_open(const Schedule& schedule, std::uint8_t weekday, std::uint16_t minute_of_day);

struct ForwardRule {
    std::string from;      // the number calls are forwarded from (E.164 once stored)
    std::string agent_id;  // the agent that answers them

    bool operator==(const ForwardRule&) const = default;
};
constexpr auto json_record(const ForwardRule*) {
    return json::record<ForwardRule>("ForwardRule", json::def("from", &ForwardRule::from),
                                     json::def("agent_id", &ForwardRule::agent_id));
}

struct ForwardRules {
    std::vector<ForwardRule> rules;               // tried in list order
    std::optional<std::string> unknown_agent_id;  // for forwarded calls no rule matches

    bool operator==(const ForwardRules&) const = default;
};
constexpr auto json_record(const ForwardRules*) {
    return json::record<ForwardRules>("ForwardRules", json::def("rules", &ForwardRules::rules),
                                      json::def("unknown_agent_id", &ForwardRules::unknown_agent_id));
}

// The agent for a call forwarded from `from`: the first rule with a non-empty agent whose `from`
// equals it, else a non-empty `unknown_agent_id`, else none (usual routing applies).
std::optional<std::string> forward_agent(const ForwardRules& rules, std::string_view from);

struct PhoneNumber {
    std::string id;  // version-4 UUID text
    NumberProvider provider = NumberProvider::twilio;
    // The carrier's identifier, unique among numbers; "sip:{account}:{called}" for SIP numbers.
    std::string sid;
    // E.164 for carrier numbers; for SIP numbers the stored called number ("*" = any).
    std::string e164;
    std::string label;  // trimmed, possibly empty
    std::optional<std::string> agent_id;
    Schedule schedule;
    std::optional<std::string> fallback_number;  // E.164
    NumberStatus status = NumberStatus::unassigned;
    std::int64_t created_at = 0;  // [ms since the Unix epoch]
    std::int64_t updated_at = 0;  // [ms since the Unix epoch]
    NumberRoute route = NumberRoute::stream;
    std::optional<std::string> sip_account_id;  // absent on the stream route
    ForwardRules forward_rules;
    std::optional<std::string> last_forwarded_from;
    std::optional<std::int64_t> last_forwarded_at;  // [ms since the Unix epoch]

    bool operator==(const PhoneNumber&) const = default;
};
// Written for the front end and the other subsystems; the store builds it from its columns.
// Reading it back needs every member (optional ones may be null).
constexpr auto json_record(const PhoneNumber*) {
    using N = PhoneNumber;
    return json::record<N>(
        "PhoneNumber", json::req("id", &N::id), json::req("provider", &N::provider),
        json::req("sid", &N::sid), json::req("e164", &N::e164), json::req("label", &N::label),
        json::opt("agent_id", &N::agent_id), json::req("schedule", &N::schedule),
        json::opt("fallback_number", &N::fallback_number), json::req("status", &N::status),
        json::req("created_at", &N::created_at), json::req("updated_at", &N::updated_at),
        json::req("route", &N::route), json::opt("sip_account_id", &N::sip_account_id),
        json::req("forward_rules", &N::forward_rules),
        json::opt("last_forwarded_from", &N::last_forwarded_from),
        json::opt("last_forwarded_at", &N::last_forwarded_at));
}

// The owner's edit of a number. `agent_id` and `fallback_number` tell null (unassign / clear)
// from absent (leave); for the other members null and absent both leave the field. An empty
// string is a value everywhere. Only read; trimming and checks are the store's.
struct NumberPatch {
    std::optional<std::string> label;
    json::Patch<std::string> agent_id;
    std::optional<Schedule> schedule;  // replaces the whole schedule
    json::Patch<std::string> fallback_number;
    std::optional<ForwardRules> forward_rules;  // replaces all rules

    bool operator==(const NumberPatch&) const = default;
};
constexpr auto json_record(const NumberPatch*) {
    using P = NumberPatch;
    return json::record<P>("NumberPatch", json::def("label", &P::label),
                           json::def("agent_id", &P::agent_id), json::def("schedule", &P::schedule),
                           json::def("fallback_number", &P::fallback_number),
                           json::def("forward_rules", &P::forward_rules));
}

}  // namespace vortell::models
