// The records of the history of after-call runs, of one run's detail and of an agent's summary.
//
// `AfterCallHistoryItem` is one run as every list shows it (the history page, the run detail's
// `item`, the progress event). `AfterCallRunDetail` is everything stored about one run; the front
// end hands it back to the report command, so it is read as well as written. Reading follows the
// record rules (core/json.h): a missing required field fails with "missing field `{}`", optional
// fields may be missing or null, unknown keys are skipped, and an array of the values in
// declaration order is accepted in place of the object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "after_call/records.h"
#include "after_call/statuses.h"
#include "core/json.h"
#include "models/call_enums.h"

namespace vortell::after_call {

// Which runs a history page shows.
enum class HistoryFilter : std::uint8_t {
    all,
    acted,      // at least one tool step that was not refused
    no_action,  // skipped, or done without such a step
    failed,     // error or interrupted, or a failed/unknown step not later redone successfully
};
VORTELL_JSON_ENUM(HistoryFilter, "all", "acted", "no_action", "failed")

// The position after which the next page starts: the last item of the previous page.
struct AfterCallCursor {
    std::int64_t created_at = 0;
    std::string call_id;
    std::uint32_t run = 0;

    bool operator==(const AfterCallCursor&) const = default;
};
constexpr auto json_record(const AfterCallCursor*) {
    using C = AfterCallCursor;
    return json::record<C>("AfterCallCursor", json::req("created_at", &C::created_at),
                           json::req("call_id", &C::call_id), json::req("run", &C::run));
}

// The argument `query` of "after_call_history".
struct AfterCallHistoryQuery {
    std::string agent_id;
    HistoryFilter filter = HistoryFilter::all;
    std::string search;                   // may be empty: no search
    std::optional<AfterCallCursor> after;  // none: the first page
    std::uint32_t limit = 0;              // page size, clamped to 1..200

    bool operator==(const AfterCallHistoryQuery&) const = default;
};
constexpr auto json_record(const AfterCallHistoryQuery*) {
    using Q = AfterCallHistoryQuery;
    return json::record<Q>("AfterCallHistoryQuery", json::req("agent_id", &Q::agent_id), json::req("filter", &Q::filter),
                           json::req("search", &Q::search), json::opt("after", &Q::after), json::req("limit", &Q::limit));
}

struct AfterCallHistoryItem {
    std::string call_id;
    std::uint32_t run = 0;
    RunStatus status = RunStatus::pending;
    std::optional<SkipReason> skip_reason;
    bool dry = false;
    std::int64_t created_at = 0;  // the list is ordered by it
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<double> cost_usd;
    std::optional<std::string> caller;  // the other party: from (inbound) or to (outbound) number
    models::CallSource call_source = models::CallSource::sip;
    std::int64_t call_started_at = 0;
    std::optional<std::int64_t> call_duration_ms;
    std::string outcome;               // the run's one-line outcome (`history::outcome`)
    std::uint32_t tools_called = 0;    // steps that were not refused
    bool failed = false;               // the "failed" filter's condition
    std::vector<std::string> warnings;
    // A pending run's place among the runs waiting to start (1 = the next one); none otherwise.
    std::optional<std::uint32_t> queue_position;

    bool operator==(const AfterCallHistoryItem&) const = default;
};
constexpr auto json_record(const AfterCallHistoryItem*) {
    using I = AfterCallHistoryItem;
    using json::opt;
    using json::req;
    return json::record<I>(
        "AfterCallHistoryItem", req("call_id", &I::call_id), req("run", &I::run), req("status", &I::status),
        opt("skip_reason", &I::skip_reason), req("dry", &I::dry), req("created_at", &I::created_at),
        opt("duration_ms", &I::duration_ms), opt("provider", &I::provider), opt("model", &I::model),
        opt("cost_usd", &I::cost_usd), opt("caller", &I::caller), req("call_source", &I::call_source),
        req("call_started_at", &I::call_started_at), opt("call_duration_ms", &I::call_duration_ms),
        req("outcome", &I::outcome), req("tools_called", &I::tools_called), req("failed", &I::failed),
        req("warnings", &I::warnings), opt("queue_position", &I::queue_position));
}

struct AfterCallHistoryPage {
    std::vector<AfterCallHistoryItem> items;  // newest first
    std::optional<AfterCallCursor> next;      // none on the last page
    std::uint64_t total = 0;                  // matching runs, whatever the cursor

    bool operator==(const AfterCallHistoryPage&) const = default;
};
constexpr auto json_record(const AfterCallHistoryPage*) {
    using P = AfterCallHistoryPage;
    return json::record<P>("AfterCallHistoryPage", json::req("items", &P::items), json::opt("next", &P::next),
                           json::req("total", &P::total));
}

// Everything stored about one run, for its detail view and its report.
struct AfterCallRunDetail {
    AfterCallHistoryItem item;
    bool probe = false;  // the editor's trial run, not a stored one
    std::optional<std::string> answer;
    std::optional<std::string> error;
    std::optional<std::string> instructions;  // none before the run recorded them
    std::vector<AfterCallToolInfo> tools;
    std::optional<std::string> prompt_system;
    std::optional<std::string> prompt_user;
    std::vector<AfterCallRound> rounds;  // by idx
    std::vector<AfterCallStep> steps;    // by idx
    std::optional<RunLimit> limit_hit;
    std::optional<std::uint32_t> input_tokens;
    std::optional<std::uint32_t> output_tokens;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> finished_at;

    bool operator==(const AfterCallRunDetail&) const = default;
};
constexpr auto json_record(const AfterCallRunDetail*) {
    using D = AfterCallRunDetail;
    using json::opt;
    using json::req;
    return json::record<D>(
        "AfterCallRunDetail", req("item", &D::item), req("probe", &D::probe), opt("answer", &D::answer),
        opt("error", &D::error), opt("instructions", &D::instructions), req("tools", &D::tools),
        opt("prompt_system", &D::prompt_system), opt("prompt_user", &D::prompt_user), req("rounds", &D::rounds),
        req("steps", &D::steps), opt("limit_hit", &D::limit_hit), opt("input_tokens", &D::input_tokens),
        opt("output_tokens", &D::output_tokens), opt("started_at", &D::started_at),
        opt("finished_at", &D::finished_at));
}

// How many runs an agent has and how its latest went. Only written.
struct AfterCallSummary {
    std::uint64_t total = 0;
    std::optional<std::int64_t> last_at;
    std::optional<RunStatus> last_status;
    bool last_failed = false;

    bool operator==(const AfterCallSummary&) const = default;
};
constexpr auto json_record(const AfterCallSummary*) {
    using S = AfterCallSummary;
    return json::record<S>("AfterCallSummary", json::req("total", &S::total), json::opt("last_at", &S::last_at),
                           json::opt("last_status", &S::last_status), json::req("last_failed", &S::last_failed));
}

}  // namespace vortell::after_call
