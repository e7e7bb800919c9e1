/*
 * Converts an instant to a local weekday and minute, then lets the schedule model test its
 * intervals.
 */
#include "telephony/schedule.h"

#include <chrono>

namespace vortell::telephony {

bool is_open(const models::Schedule& schedule, const timezone::Effective& zone, std::int64_t at_ms) {
    if (schedule.always_on) return true;
    using namespace std::chrono;
    const auto local = zone.to_local(at_ms);
    const auto day = date::floor<date::days>(local);
    // ISO weekdays run 1 (Monday) .. 7 (Sunday).
    const auto weekday = static_cast<std::uint8_t>(date::weekday(day).iso_encoding() - 1);
    // Counted from local midnight and rounded down: 09:30:45 gives minute 570, and a Monday gives
    // weekday 0.
    const auto since_midnight = date::floor<minutes>(local - day);
    const auto minute = static_cast<std::uint16_t>(since_midnight.count());
    return models::schedule_open(schedule, weekday, minute);
}

}  // namespace vortell::telephony
