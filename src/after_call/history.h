// The read side of after-call runs: the per-agent history list (filter, search, keyset paging),
// one run's item and detail, its one-line outcome, and an agent's summary.
//
// Everything here only reads. Every function takes the open connection and runs inside the
// caller's single `Db::with`, so a page and all its per-item queries (steps, round count, the
// call's numbers when masking) see the database without a writer in between. Any database
// failure fails the whole request (a page is never returned with items missing): code db, or
// not_found where stated.
//
// Search: the text is trimmed and case-folded (`util::fold_case`, full Unicode folding) and the
// stored answer, error, model, call id and tool names are folded by the same SQL function
// `fold_case`, so "Ș" finds "ș" (SQLite's own lower() only knows A-Z). The call's numbers are
// compared as stored. Paging is keyset, never an offset: newest first by (created_at, call_id,
// run), a page is at most 200 items, one extra row tells whether another page follows, and
// `total` counts every match whatever the cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "after_call/history_types.h"
#include "after_call/records.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace vortell::after_call::history {

// The "failed" condition over a run row aliased `r`: the run ended in error or was interrupted,
// or one of its steps failed or has an unknown result and no later step of the same run called
// the same tool on the same server (NULL matching NULL) successfully.
extern const std::string_view FAILED;

// One page of an agent's runs; `mask` hides the calls' numbers in each item.
Result<AfterCallHistoryPage> history_page(db::Conn& conn, const AfterCallHistoryQuery& query, bool mask);
// The same without masking.
Result<AfterCallHistoryPage> list(db::Conn& conn, const AfterCallHistoryQuery& query);
// One run as the history shows it; none when the run has no row.
Result<std::optional<AfterCallHistoryItem>> item(db::Conn& conn, std::string_view call_id, std::uint32_t run);
// Everything stored about one run, unmasked (the caller decides). A run without a row fails with
// not_found "The run no longer exists (was the call deleted?)."; a stored limit outside its
// enumeration fails (code db); an unreadable offer reads as empty.
Result<AfterCallRunDetail> detail(db::Conn& conn, std::string_view call_id, std::uint32_t run);
// How many runs the agent has and how its latest one (by created_at, call_id, run) went.
Result<AfterCallSummary> summary(db::Conn& conn, std::string_view agent_id);

// The one-line, localised account of what a run did: the tools it called and how each ended,
// that it called nothing and why, or why it failed or did not run. `rounds` matters only for a
// running run (pass 0 otherwise); `offered` is the recorded offer (`store::offered_of`), none
// when the run recorded none.
std::string outcome(RunStatus status, bool dry, const std::optional<std::string>& answer,
                    const std::optional<std::string>& error, const std::vector<AfterCallStep>& steps,
                    std::uint32_t rounds, const std::optional<std::vector<std::string>>& offered);

}  // namespace vortell::after_call::history
