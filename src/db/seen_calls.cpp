/*
 * Drops expired call ids, then inserts the new one, whose count of added rows is the answer.
 */
#include "db/seen_calls.h"

namespace vortell::db::seen_calls {

Result<bool> admit(Conn& conn, std::string_view carrier, std::string_view call_id, std::int64_t now_ms,
                   std::chrono::milliseconds keep) {
    // Must come first, so that an id older than `keep` counts as new.
    VT_CHECK(conn.execute("DELETE FROM seen_call_ids WHERE seen_at < ?", now_ms - keep.count()));
    const auto added = VT_TRY(
        conn.execute("INSERT OR IGNORE INTO seen_call_ids (carrier, call_id, seen_at) VALUES (?, ?, ?)", carrier,
                     call_id, now_ms));
    return added == 1;
}

}  // namespace vortell::db::seen_calls
