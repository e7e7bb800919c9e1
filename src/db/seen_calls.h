// The call ids a carrier's webhook has admitted, kept for a day, so that a captured webhook
// request played again cannot start a second session, even after the application restarted (a
// carrier's request signature carries no time).
//
// Table `seen_call_ids` (carrier, call id, when it was first seen in ms since the epoch). Each
// admission first forgets the ids older than the keeping time, so the table holds about a day of
// calls and never needs a sweep of its own.
//
// Every function runs inside the caller's `Db::with` (db/db.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace vortell::db::seen_calls {

inline constexpr std::chrono::hours kKeep{24};

// Records `call_id` of `carrier` as seen at `now_ms`; false when it was seen before, within
// `keep` of `now_ms`.
Result<bool> admit(Conn& conn, std::string_view carrier, std::string_view call_id, std::int64_t now_ms,
                   std::chrono::milliseconds keep = kKeep);

}  // namespace vortell::db::seen_calls
