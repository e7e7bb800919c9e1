// The records of one after-call run and its journal, as the store reads them, the executor fills
// them and the front end shows them.
//
// A run is identified by (`call_id`, `run`): run 1 is the automatic run at the end of the call,
// each run started by hand takes the next number, and the highest number is the call's latest
// run. Within a run, each model reply is a round and each tool request a step, both numbered by
// `idx` from 0 in the order recorded; a step's `round` is the `idx` of the reply that asked for
// it. Times are [ms since the Unix epoch], money US dollars, token counts unsigned 32-bit.
//
// JSON: keys in declaration order; every optional member is always written, as null. Readers
// (steps, rounds and tool infos come back from the front end inside a run detail, and tool infos
// from the store's `tools` column) fail on a missing required key naming it, take a missing
// optional one as null, refuse a repeated key when reading text, and skip unknown keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "after_call/statuses.h"
#include "core/json.h"
#include "models/agent.h"

namespace vortell::after_call {

// One tool as it was offered to the model. The store keeps a run's list as one JSON array in
// `after_call_runs.tools` ("[]" when the offer blocked the run).
struct AfterCallToolInfo {
    std::string server_name;  // empty when the tool has no server reference
    std::string tool;         // the server's own name (the model-facing one without a server)
    std::string description;  // at most 2,000 characters as recorded
    std::string parameters;   // the parameter schema as compact JSON text, at most 4,000 characters

    bool operator==(const AfterCallToolInfo&) const = default;
};
constexpr auto json_record(const AfterCallToolInfo*) {
    using T = AfterCallToolInfo;
    return json::record<T>("AfterCallToolInfo", json::req("server_name", &T::server_name), json::req("tool", &T::tool),
                           json::req("description", &T::description), json::req("parameters", &T::parameters));
}

// One tool request of a run. The table also keeps the tool server's id, which is not part of the
// record.
struct AfterCallStep {
    std::uint32_t idx = 0;
    std::string server_name;  // empty when the tool matched no server
    std::string tool;
    std::string args;  // the arguments as JSON text, as recorded (secrets hidden, clipped)
    StepStatus status = StepStatus::running;
    std::optional<std::string> result;  // result, error, refusal reason or dry-run note
    std::int64_t started_at = 0;
    std::optional<std::int64_t> finished_at;  // none while running
    std::optional<std::uint32_t> round;       // none before any round, or from before rounds

    bool operator==(const AfterCallStep&) const = default;
};
constexpr auto json_record(const AfterCallStep*) {
    using S = AfterCallStep;
    return json::record<S>("AfterCallStep", json::req("idx", &S::idx), json::req("server_name", &S::server_name),
                           json::req("tool", &S::tool), json::req("args", &S::args), json::req("status", &S::status),
                           json::opt("result", &S::result), json::req("started_at", &S::started_at),
                           json::opt("finished_at", &S::finished_at), json::opt("round", &S::round));
}

// One reply of the language model within a run.
struct AfterCallRound {
    std::uint32_t idx = 0;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> finished_at;  // none while the round runs
    std::string text;                         // the visible text; empty when there was none
    std::optional<std::string> reasoning;     // readable reasoning, when the provider gives it
    bool reasoning_hidden = false;            // the provider returns the reasoning only hidden
    std::optional<std::uint32_t> input_tokens;
    std::optional<std::uint32_t> output_tokens;
    std::optional<std::string> error;  // what ended the round, if anything

    bool operator==(const AfterCallRound&) const = default;
};
constexpr auto json_record(const AfterCallRound*) {
    using R = AfterCallRound;
    return json::record<R>("AfterCallRound", json::req("idx", &R::idx), json::req("started_at", &R::started_at),
                           json::opt("finished_at", &R::finished_at), json::req("text", &R::text),
                           json::opt("reasoning", &R::reasoning), json::req("reasoning_hidden", &R::reasoning_hidden),
                           json::opt("input_tokens", &R::input_tokens), json::opt("output_tokens", &R::output_tokens),
                           json::opt("error", &R::error));
}

// A run with its steps: the `after_call` of a call's detail (its latest run), and what the
// executor fills in memory and hands to `store::finish`. Only written.
struct AfterCallRun {
    std::string call_id;
    std::uint32_t run = 0;
    RunStatus status = RunStatus::pending;
    bool dry = false;  // tool requests recorded, not executed
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> answer;
    std::optional<std::string> error;  // why it failed, was skipped or was interrupted
    std::vector<AfterCallStep> steps;   // ascending idx
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> finished_at;
    std::optional<std::int64_t> duration_ms;
    std::optional<double> cost_usd;
    std::optional<std::uint32_t> input_tokens;
    std::optional<std::uint32_t> output_tokens;
    // The `tool` of every offered tool, in order; none when nothing readable was recorded (a run
    // before its offer, or from before the list was kept), empty when nothing could be offered.
    std::optional<std::vector<std::string>> tools_offered;
    std::vector<std::string> warnings;  // configured tools that could not be offered
    // A pending run's place among the runs waiting to start (1 = the next one); none otherwise.
    std::optional<std::uint32_t> queue_position;

    bool operator==(const AfterCallRun&) const = default;
};
constexpr auto json_record(const AfterCallRun*) {
    using R = AfterCallRun;
    return json::record<R>(
        "AfterCallRun", json::req("call_id", &R::call_id), json::req("run", &R::run), json::req("status", &R::status),
        json::req("dry", &R::dry), json::opt("provider", &R::provider), json::opt("model", &R::model),
        json::opt("answer", &R::answer), json::opt("error", &R::error), json::req("steps", &R::steps),
        json::opt("started_at", &R::started_at), json::opt("finished_at", &R::finished_at),
        json::opt("duration_ms", &R::duration_ms), json::opt("cost_usd", &R::cost_usd),
        json::opt("input_tokens", &R::input_tokens), json::opt("output_tokens", &R::output_tokens),
        json::opt("tools_offered", &R::tools_offered), json::req("warnings", &R::warnings),
        json::opt("queue_position", &R::queue_position));
}

// What the store reads of one run row: the run (without steps), and what stays with the store.
struct RunRow {
    AfterCallRun run;
    std::optional<models::AgentInput> agent;  // the agent at the end of the call; none when unreadable
    std::optional<std::string> agent_id;
    bool manual = false;  // started by the user

    bool operator==(const RunRow&) const = default;
};

// A step of an earlier run as one line for the model, so that a run started again does not
// repeat what already took effect: "- {server} · {tool} cu {args} → {reușit|rezultat
// necunoscut}: {result}", arguments and result clipped to 400 characters. Romanian only.
std::string previous_effect_line(const AfterCallStep& step);

}  // namespace vortell::after_call
