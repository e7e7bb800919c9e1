// Opening hours: whether a number's weekly schedule is open at an instant.
//
// The schedule's intervals are in local wall-clock time of the application's effective time zone
// (`timezone::effective`), so daylight-saving changes move the instants at which a number opens:
// 09:00 on a Monday is 07:00 UTC in winter and 06:00 UTC in summer in Europe/Bucharest.
#pragma once

#include <cstdint>

#include "core/timezone.h"
#include "models/phone_number.h"

namespace vortell::telephony {

// Open when the schedule is always on; else when an interval of the local weekday (0 Monday ..
// 6 Sunday) holds the local minute of the day (start included, end excluded, seconds ignored).
// No interval spans midnight; an empty list is never open. Pure.
bool is_open(const models::Schedule& schedule, const timezone::Effective& zone, std::int64_t at_ms);

}  // namespace vortell::telephony
