// One agent's statistics: its real, finished calls counted by outcome in calendar buckets (days,
// weeks or months) of an IANA time zone, with totals and the average duration.
//
// Buckets run from one local midnight to the next bucket's first midnight, so a day bucket
// lasts 23 or 25 hours where the zone changes its clock. All buckets are counted in one
// statement (the bucket list travels as one JSON parameter). Runs inside the caller's
// `Db::with`; writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <date/date.h>

#include "core/error.h"
#include "core/timezone.h"
#include "db/sqlite.h"
#include "models/stats.h"

namespace vortell::db::agent_stats {

struct Bucket {
    std::int64_t start_ms = 0;  // [ms since the epoch] midnight of the first local day
    std::int64_t end_ms = 0;    // [ms since the epoch] midnight of the next bucket's first day
    bool operator==(const Bucket&) const = default;
};

// The calendar date an instant has in the zone; an instant a date-time cannot hold reads as the
// epoch.
date::year_month_day local_date(const timezone::Effective& zone, std::int64_t at_ms);

// The first instant of a local date: 00:00 (the earlier one where it occurs twice); where 00:00
// does not exist, the first of 01:00, 02:00, 03:00 that does; else 00:00 read as UTC.
std::int64_t midnight(const timezone::Effective& zone, date::year_month_day day);

// The bucket kind and the ordered buckets of a period ending today; `first_call_ms` (the agent's
// earliest counted call) is used only by "all".
std::pair<models::StatsBucket, std::vector<Bucket>> buckets(models::StatsPeriod period,
                                                            const timezone::Effective& zone,
                                                            std::int64_t now_ms,
                                                            std::optional<std::int64_t> first_call_ms);

// `retention_days` is left absent (the command fills it).
Result<models::AgentStats> agent_stats(Conn& conn, std::string_view agent_id,
                                       models::StatsPeriod period, const timezone::Effective& zone,
                                       std::int64_t now_ms);

}  // namespace vortell::db::agent_stats
