/*
 * Holds the rules behind the statistics: how wide a point is, which counters a finished call
 * raises and how a share is computed. Counting goes call by call through add, and += merges
 * finished counts.
 */
#include "models/stats.h"

namespace vortell::models {
namespace {

// "all" spans days below this many days back, calendar months from the second bound on.
constexpr std::int64_t kAllDaysBelow = 92;
// For "all", 91 days back gives days, 92 and 643 give weeks, and 644 gives months.
constexpr std::int64_t kAllMonthsFrom = 644;

}  // namespace

StatsBucket stats_bucket(StatsPeriod period, std::int64_t start_days_back) {
    switch (period) {
        case StatsPeriod::days7:
        case StatsPeriod::days30:
        case StatsPeriod::months2:
        case StatsPeriod::months3:
            return StatsBucket::day;
        case StatsPeriod::months12:
            return StatsBucket::week;
        case StatsPeriod::all:
            break;
    }
    if (start_days_back < kAllDaysBelow) return StatsBucket::day;
    if (start_days_back >= kAllMonthsFrom) return StatsBucket::month;
    return StatsBucket::week;
}

bool counts_as_resolved(CallStatus status, const std::optional<CallOutcome>& outcome) {
    // An outcome overrides the status: a call with status resolved but outcome partial isn't
    // resolved.
    if (outcome) return *outcome == CallOutcome::achieved;
    return status == CallStatus::resolved;
}

void StatsCounts::add(const CountedCall& call) {
    ++total;
    if (counts_as_resolved(call.status, call.outcome)) ++resolved;
    if (call.outcome == CallOutcome::partial) ++partial;
    if (call.status == CallStatus::transferred) ++transferred;
    // A hangup without an outcome lands in exactly one of no_result and no_conversation, chosen by
    // the conversation flag; with an outcome, the hangup status has no say.
    const bool bare_hangup = !call.outcome && call.status == CallStatus::hangup;
    if (call.outcome == CallOutcome::not_achieved || (bare_hangup && call.conversation))
        ++no_result;
    if (call.outcome == CallOutcome::no_conversation || (bare_hangup && !call.conversation)) {
        ++no_conversation;
    }
    if (call.status == CallStatus::error) ++error;
    if (call.with_tool) ++with_tool;
}

StatsCounts& StatsCounts::operator+=(const StatsCounts& o) {
    total += o.total;
    resolved += o.resolved;
    partial += o.partial;
    transferred += o.transferred;
    no_result += o.no_result;
    no_conversation += o.no_conversation;
    error += o.error;
    with_tool += o.with_tool;
    return *this;
}

std::optional<double> resolved_pct(std::uint64_t resolved, std::uint64_t finished) {
    // Avoids a division by zero; otherwise 1 of 4 gives 25.0.
    if (finished == 0) return std::nullopt;
    return static_cast<double>(resolved) * 100.0 / static_cast<double>(finished);
}

}  // namespace vortell::models
