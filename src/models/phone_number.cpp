/*
 * Answers two routing questions from a number's records: whether its schedule is open, and which
 * agent takes a forwarded call.
 */
#include "models/phone_number.h"

namespace vortell::models {

bool schedule_open(const Schedule& schedule, std::uint8_t weekday, std::uint16_t minute_of_day) {
    if (schedule.always_on) return true;
    for (const auto& interval : schedule.intervals) {
        // The end is excluded: an interval from 540 to 1020 is open at 1019 and closed at 1020.
        if (interval.day == weekday && interval.start_min <= minute_of_day &&
            minute_of_day < interval.end_min) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> forward_agent(const ForwardRules& rules, std::string_view from) {
    for (const auto& rule : rules.rules) {
        // A matching rule without an agent is passed over, so a later one can still apply.
        if (!rule.agent_id.empty() && rule.from == from) return rule.agent_id;
    }
    if (rules.unknown_agent_id && !rules.unknown_agent_id->empty()) return rules.unknown_agent_id;
    return std::nullopt;
}

}  // namespace vortell::models
