// The round loop of one after-call run: a short conversation between the application and a
// language model that reads the ended call and the owner's after-call instruction, may call the
// tools offered to it, sees their results, and ends with a short final answer.
//
//   transcript lines --(middle cut above 600,000 chars)--(condense above 60,000)--> user message
//   system prompt + user message -> round 0 -> tool calls? -> checked (args_check) -> Executor::run
//                                -> round 1 ... at most 8 rounds, at most 12 tool calls
//
// Everything the loop does with the outside goes through `Executor` (the run recorder in the
// application, a fake in tests), so the loop holds no storage or tool-server code. Rounds, tool
// calls and the tool calls of one reply are strictly sequential; the condensing requests of a long
// transcript go four at a time (each is independent, and one after another about thirty of them
// would not fit the run's five minutes). The run's deadline is applied by the caller around
// `run_rounds`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "after_call/context.h"
#include "after_call/offer.h"
#include "after_call/statuses.h"
#include "core/error.h"
#include "core/json.h"
#include "models/mcp_tool_ref.h"
#include "models/stage.h"
#include "providers/llm.h"

namespace vortell::after_call {

inline constexpr std::size_t kMiddleCutChars = 600'001;   // a transcript this long loses its middle
inline constexpr std::size_t kHeadTailChars = 300'000;    // kept at each end by the middle cut
inline constexpr std::size_t kCondenseChars = 60'001;     // a transcript this long is condensed
inline constexpr std::size_t kPartChars = 20'000;         // one condensed part
inline constexpr std::size_t kCondenseParallel = 4;       // summary requests in flight at once
inline constexpr std::size_t kAnswerChars = 16'000;

// What `round_done` receives about one model reply.
struct RoundLog {
    std::string text;  // trimmed
    std::optional<std::string> reasoning;
    std::optional<i18n::Phrase> error;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> usage;  // input, output tokens
    bool reasoning_hidden = false;
};

// The loop's view of the outside. Called one operation at a time, never two at once.
class Executor {
public:
    virtual ~Executor() = default;
    // What the model is given, once, before the first round.
    virtual void prompt(const models::StageConfig& stage, const std::string& instructions, const ToolSet& tools,
                        const std::string& system, const std::string& user) = 0;
    // Calls one tool (or records it as not called in a dry run): the text for the model and
    // whether it succeeded.
    virtual boost::asio::awaitable<std::pair<std::string, bool>> run(models::McpToolRef ref, json::Value args) = 0;
    // A call that is not made; `reason` is exactly what the model is told (in the UI language of
    // now), which the run's journal keeps in every UI language.
    virtual void refused(const std::optional<models::McpToolRef>& ref, const std::string& name,
                         const std::string& args, const i18n::Phrase& reason) = 0;
    virtual void round_started(std::uint32_t idx) = 0;
    virtual void round_done(std::uint32_t idx, const RoundLog& log) = 0;
    virtual void limit(RunLimit limit) = 0;
};

// Token counters of a whole run, condensing included.
struct Usage {
    std::uint32_t input = 0;
    std::uint32_t output = 0;
};

struct LoopInput {
    providers::LlmProvider& llm;
    models::StageConfig stage;
    const context::CallFacts& facts;
    std::string instructions;            // the after-call instruction, trimmed
    std::vector<std::string> previous;   // lines of earlier runs' tool steps
    const ToolSet& tools;
    Executor& executor;
    Usage& usage;
};

// The final answer (clipped to 16,000 characters; "The model gave no answer." when empty, in every
// UI language) or the error that ended the run.
boost::asio::awaitable<Result<i18n::Phrase>> run_rounds(LoopInput in);

// The reasoning to show of a reply's provider blocks, and whether reasoning was there but hidden.
std::pair<std::optional<std::string>, bool> visible_reasoning(const std::optional<json::Value>& blocks);

// The transcript after the middle cut, as the loop sends it.
std::vector<std::string> middle_cut(std::vector<std::string> lines);
// The condensing parts of the lines (the last one is sent whole).
std::vector<std::vector<std::string>> condense_parts(const std::vector<std::string>& lines);

}  // namespace vortell::after_call
