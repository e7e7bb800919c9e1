// Calls seen per caller rather than one by one. Calls belong to one caller when they share a
// caller key (the call store's normalised form of the caller's number); a call without one is a
// caller of its own with that single call. These records are command results, only written.
// When the settings ask for masked numbers, the commands mask `number` and the numbers inside the
// calls before they return them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "models/call.h"
#include "models/call_enums.h"
#include "models/page.h"

namespace vortell::models {

// Where one call stands among the calls of its caller (ordered by start time, then call id as
// text).
struct CallerInfo {
    std::string call_id;
    bool grouped = false;                     // the call has a caller key
    std::uint64_t seq = 1;                    // 1-based position; 1 without caller key
    std::uint64_t total = 1;                  // all calls of the caller; 1 without caller key
    std::optional<std::int64_t> previous_at;  // start of the caller's previous call

    bool operator==(const CallerInfo&) const = default;
};
constexpr auto json_record(const CallerInfo*) {
    using json::opt;
    using json::req;
    return json::record<CallerInfo>("CallerInfo", req("call_id", &CallerInfo::call_id),
                                    req("grouped", &CallerInfo::grouped),
                                    req("seq", &CallerInfo::seq), req("total", &CallerInfo::total),
                                    opt("previous_at", &CallerInfo::previous_at));
}

// One caller with their calls that match the list filter.
struct CallerGroup {
    Call last;                        // most recently started matching call
    std::uint64_t calls = 0;          // matching calls
    std::uint64_t calls_total = 0;    // all the caller's calls; 1 without caller key
    std::optional<std::string> name;  // from the extracted fields of the latest call having one
    std::vector<std::string> agents;  // distinct non-empty agent names, newest first
    std::int64_t duration_ms = 0;     // [ms] total over the matching calls
    bool has_recording = false;
    bool forwarded = false;
    bool after_call_failed = false;
    bool live = false;
    bool grouped = false;  // false for a call without caller key

    bool operator==(const CallerGroup&) const = default;
};
constexpr auto json_record(const CallerGroup*) {
    using json::opt;
    using json::req;
    return json::record<CallerGroup>(
        "CallerGroup", req("last", &CallerGroup::last), req("calls", &CallerGroup::calls),
        req("calls_total", &CallerGroup::calls_total), opt("name", &CallerGroup::name),
        req("agents", &CallerGroup::agents), req("duration_ms", &CallerGroup::duration_ms),
        req("has_recording", &CallerGroup::has_recording),
        req("forwarded", &CallerGroup::forwarded),
        req("after_call_failed", &CallerGroup::after_call_failed), req("live", &CallerGroup::live),
        req("grouped", &CallerGroup::grouped));
}

// One page of caller groups, in the order the `sort` argument asks; the group key ("#" and the
// call id for a call without caller key) breaks remaining ties.
struct CallerGroupPage {
    std::vector<CallerGroup> items;
    std::uint64_t total = 0;       // groups matching the filter
    std::uint64_t calls = 0;       // calls matching the filter
    std::uint32_t page = 1;        // at least 1
    std::uint32_t page_size = 25;  // 1 to 200

    bool operator==(const CallerGroupPage&) const = default;
};
constexpr auto json_record(const CallerGroupPage*) {
    using json::req;
    return json::record<CallerGroupPage>(
        "CallerGroupPage", req("items", &CallerGroupPage::items),
        req("total", &CallerGroupPage::total), req("calls", &CallerGroupPage::calls),
        req("page", &CallerGroupPage::page), req("page_size", &CallerGroupPage::page_size));
}

// The group key of a call in caller grouping: its caller key, or "#" and the call id for a call
// without one (such a call is a caller of its own).
inline std::string caller_group_key(const std::optional<std::string>& caller_key,
                                    std::string_view call_id) {
    if (caller_key) return *caller_key;
    return "#" + std::string(call_id);
}

// The caller of one call, with a page of their calls.
struct CallerHistory {
    std::optional<std::string> number;    // as the caller's most recent call gave it
    CallSource source = CallSource::sip;  // of the call the history was asked for
    std::optional<std::string> name;
    bool grouped = false;
    std::uint64_t calls_total = 1;
    std::int64_t first_at = 0;
    std::int64_t last_at = 0;
    Page<Call> calls;  // most recently started first, call id breaking ties

    bool operator==(const CallerHistory&) const = default;
};
constexpr auto json_record(const CallerHistory*) {
    using json::opt;
    using json::req;
    return json::record<CallerHistory>(
        "CallerHistory", opt("number", &CallerHistory::number),
        req("source", &CallerHistory::source), opt("name", &CallerHistory::name),
        req("grouped", &CallerHistory::grouped), req("calls_total", &CallerHistory::calls_total),
        req("first_at", &CallerHistory::first_at), req("last_at", &CallerHistory::last_at),
        req("calls", &CallerHistory::calls));
}

}  // namespace vortell::models
