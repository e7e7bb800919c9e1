// The questions the user interface asks about stored calls: which calls to list, group, export or
// delete. They are only ever read, from the JSON arguments of commands; the call store applies
// them. None of them is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "models/agent.h"
#include "models/call_enums.h"

namespace vortell::models {

// Which test calls a filter keeps: "exclude" keeps only real calls, "only" only test calls.
enum class TestsFilter { exclude, only };
VORTELL_JSON_ENUM(TestsFilter, "exclude", "only")

// The order of caller groups: "recent" (newest latest call first) or "calls" (most calls first,
// ties to the newest latest call).
enum class CallerSort { recent, calls };
VORTELL_JSON_ENUM(CallerSort, "recent", "calls")

// Every field may be absent, and an absent field imposes nothing. Texts are taken unchanged.
struct CallFilter {
    std::optional<std::string> query;  // searched in id, agent name, transcript, summary,
                                       // numbers; empty or only blanks searches nothing
    std::optional<std::string> agent_id;
    std::optional<CallStatus> status;  // "resolved"/"hangup" also require no outcome
    std::optional<CallOutcome> outcome;
    std::optional<EngineMode> mode;
    std::optional<CallSource> source;
    std::optional<std::int64_t> from_ms;     // [ms since the epoch] started at or after
    std::optional<std::int64_t> to_ms;       // [ms since the epoch] started before
    std::optional<TestsFilter> tests;        // absent keeps both real and test calls
    std::optional<bool> finished;            // true keeps only calls no longer live
    std::optional<std::uint32_t> page;       // 1-based; absent and 0 mean the first page
    std::optional<std::uint32_t> page_size;  // absent 25, 0 means 1, above 200 means 200

    // The paging actually used (only the call list and the caller groups page; everywhere else
    // `page` and `page_size` are ignored).
    std::uint32_t effective_page() const;
    std::uint32_t effective_page_size() const;
    // Rows to skip for the effective page.
    std::uint64_t offset() const;
    // Whether `query` asks for a search (present and not blank).
    bool has_query() const;

    bool operator==(const CallFilter&) const = default;
};
// Every key optional; null is absent; in the array form of twelve values missing trailing values
// are absent.
constexpr auto json_record(const CallFilter*) {
    using json::def;
    return json::record<CallFilter>(
        "CallFilter", def("query", &CallFilter::query), def("agent_id", &CallFilter::agent_id),
        def("status", &CallFilter::status), def("outcome", &CallFilter::outcome),
        def("mode", &CallFilter::mode), def("source", &CallFilter::source),
        def("from_ms", &CallFilter::from_ms), def("to_ms", &CallFilter::to_ms),
        def("tests", &CallFilter::tests), def("finished", &CallFilter::finished),
        def("page", &CallFilter::page), def("page_size", &CallFilter::page_size));
}

// Which calls a bulk operation (delete, delete preview) acts on. Live calls among them are never
// deleted; the store counts them instead.
//
// JSON: an object whose key `kind` ("ids", "filter", "callers") may stand anywhere among the
// variant's keys, every one of which is required (undeclared keys are skipped); or an array of the
// tag followed by exactly the variant's fields in order.
struct CallSelection {
    // Exactly the listed calls.
    struct Ids {
        std::vector<std::string> ids;
        bool operator==(const Ids&) const = default;
    };
    // Every call the filter matches.
    struct Filter {
        CallFilter filter;
        bool operator==(const Filter&) const = default;
    };
    // Every call the filter matches that is one of the listed calls or shares a caller with one
    // of them: each listed call stands for its caller.
    struct Callers {
        std::vector<std::string> call_ids;
        CallFilter filter;
        bool operator==(const Callers&) const = default;
    };

    std::variant<Ids, Filter, Callers> selected;

    bool operator==(const CallSelection&) const = default;
};
constexpr auto json_record(const CallSelection::Ids*) {
    return json::record<CallSelection::Ids>("CallSelection::Ids",
                                            json::req("ids", &CallSelection::Ids::ids));
}
constexpr auto json_record(const CallSelection::Filter*) {
    return json::record<CallSelection::Filter>("CallSelection::Filter",
                                               json::req("filter", &CallSelection::Filter::filter));
}
constexpr auto json_record(const CallSelection::Callers*) {
    return json::record<CallSelection::Callers>(
        "CallSelection::Callers", json::req("call_ids", &CallSelection::Callers::call_ids),
        json::req("filter", &CallSelection::Callers::filter));
}
json::Expected<CallSelection> json_read(const json::Value& v, const CallSelection*);
// {"kind": tag, ...fields}: commands never return a selection; this form is what the reader
// accepts, for logs and tests.
void json_write(const CallSelection& s, json::Ordered& out, json::WriteMode mode);

}  // namespace vortell::models
