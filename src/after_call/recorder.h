// The run recorder: what one after-call run works through. It is the round loop's `Executor`:
// it calls the tools (or, in a dry run, only records them), and it keeps the run's journal:
// what the model was given, each round, each tool step, the limit that ended the run.
//
// With recording on (a stored run) every change is written to the run store at once and the
// run's progress notice is sent, so open views follow the run while it works; with it off (the
// editor's probe, run 0) nothing is written or sent, but the journal fills the same way.
//
// Everything the journal keeps goes through one masking path first (`keep`): the secret values
// of the agent's after-call tool servers become "[secret hidden]", sensitive data are redacted
// when the agent asks for it, and texts are clipped (16,000 characters as a rule, 200,000 for the
// user prompt, 2,000 and 4,000 for a tool's description and schema). What the model receives is
// never masked. A refused call's reason is clipped to 16,000 characters too, so a model cannot
// fill the database through the tool names and arguments it writes.
//
// Failures: a failed write is logged ("după apel {call}: {error}") and the run goes on; only the
// step insert before a real tool call stops that call (the model reads that the journal could
// not be written). One recorder belongs to one run task; the loop calls it one operation at a
// time, so its lists need no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "after_call/offer.h"
#include "after_call/records.h"
#include "after_call/runner.h"
#include "db/db.h"
#include "models/agent.h"

namespace vortell::after_call {

inline constexpr std::size_t kKeepChars = 16'000;
inline constexpr std::size_t kKeepUserChars = 200'000;
inline constexpr std::size_t kKeepDescriptionChars = 2'000;
inline constexpr std::size_t kKeepSchemaChars = 4'000;

struct RecorderParts {
    db::DbPtr db;                                    // null with recording off
    ToolServers* tools = nullptr;                    // none: every real call fails as unavailable
    std::function<std::string(std::string_view)> redact;  // the call engine's redaction
    std::function<void()> progress;                  // the run's progress notice
    std::string call_id;
    std::uint32_t run = 0;
    bool dry = false;
    bool recording = true;
};

class Recorder final : public Executor {
public:
    Recorder(RecorderParts parts, const models::AgentInput& agent);

    std::string keep(std::string_view text, std::size_t max_chars) const;
    // `keep` of each UI language's sentence (its masks in that language too), as the run store
    // keeps a text of the system's own: the run's journal then reads in the UI language of each
    // read.
    i18n::Phrase kept(const i18n::Phrase& said, std::size_t max_chars) const;
    std::string mask_args(std::string_view args) const;

    void set_warnings(const std::vector<i18n::Phrase>& warnings);
    void blocked(const std::string& instructions);
    // Appends a step; with recording on, its row first (a failed insert leaves it out). A result
    // of the system's own words (`said`) is stored in every UI language.
    Result<void> record(const std::optional<std::string>& server_id, AfterCallStep step,
                        const std::optional<i18n::Phrase>& said = std::nullopt);

    void prompt(const models::StageConfig& stage, const std::string& instructions, const ToolSet& tools,
                const std::string& system, const std::string& user) override;
    boost::asio::awaitable<std::pair<std::string, bool>> run(models::McpToolRef ref, json::Value args) override;
    void refused(const std::optional<models::McpToolRef>& ref, const std::string& name, const std::string& args,
                 const i18n::Phrase& reason) override;
    void round_started(std::uint32_t idx) override;
    void round_done(std::uint32_t idx, const RoundLog& log) override;
    void limit(RunLimit limit) override { limit_ = limit; }

    const std::vector<AfterCallStep>& steps() const { return steps_; }
    const std::vector<AfterCallRound>& rounds() const { return rounds_; }
    const std::vector<AfterCallToolInfo>& tools() const { return tools_; }
    const std::optional<std::vector<std::string>>& tools_offered() const { return offered_; }
    // In the UI language of now.
    std::vector<std::string> warnings() const;
    const std::optional<std::string>& instructions() const { return instructions_; }
    const std::optional<std::string>& prompt_system() const { return system_; }
    const std::optional<std::string>& prompt_user() const { return user_; }
    std::optional<RunLimit> limit_hit() const { return limit_; }

private:
    void logged(const Result<void>& written) const;
    void notify() const;
    std::optional<std::uint32_t> last_round() const;

    RecorderParts parts_;
    std::vector<std::string> secrets_;
    bool redact_ = false;
    std::vector<AfterCallStep> steps_;
    std::vector<AfterCallRound> rounds_;
    std::vector<AfterCallToolInfo> tools_;
    std::optional<std::vector<std::string>> offered_;
    std::vector<i18n::Phrase> warnings_;  // kept (`kept`)
    std::optional<std::string> instructions_;
    std::optional<std::string> system_;
    std::optional<std::string> user_;
    std::optional<RunLimit> limit_;
};

// Every non-empty secret that occurs in the text, each occurrence replaced by the marker of the
// UI language ("[secret ascuns]", "[secret hidden]", ...).
std::string scrub(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace vortell::after_call
