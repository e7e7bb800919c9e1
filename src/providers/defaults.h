// Stage defaults and readiness: which provider and model a new agent gets for listening,
// thinking and speaking, whether a stage choice can work on this computer right now, why not,
// and what the owner can do about it.
//
// Everything works on a snapshot of what is available (`Availability`: keys in the vault, local
// models on disk, the local language-model server, the ChatGPT account) and on the provider
// catalogue; nothing here builds a client, and nothing fails: a key that cannot be read counts as
// missing, a local server that does not answer within 1.5 s as down, a model list that fails or
// is late is replaced by the built-in one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "models/call_measurements.h"
#include "providers/registry.h"

namespace vortell::providers {

// ---- records of the stage-status command -----------------------------------------------------------

enum class StageFixKind : std::uint8_t { use, open_providers, open_local_models };
VORTELL_JSON_ENUM(StageFixKind, "use", "open_providers", "open_local_models")

struct StageFix {
    std::string label;  // UI language
    StageFixKind kind = StageFixKind::use;
    std::optional<StageConfig> stage_config;  // "use" only
    bool operator==(const StageFix&) const = default;
};
constexpr auto json_record(const StageFix*) {
    return json::record<StageFix>("StageFix", json::req("label", &StageFix::label),
                                  json::req("kind", &StageFix::kind),
                                  json::opt("stage_config", &StageFix::stage_config));
}

struct StageStatus {
    PipelineStage stage = PipelineStage::stt;
    bool usable = false;
    std::optional<std::string> problem;  // UI language
    std::vector<StageFix> fixes;
    bool operator==(const StageStatus&) const = default;
};
constexpr auto json_record(const StageStatus*) {
    return json::record<StageStatus>("StageStatus", json::req("stage", &StageStatus::stage),
                                     json::req("usable", &StageStatus::usable),
                                     json::opt("problem", &StageStatus::problem),
                                     json::req("fixes", &StageStatus::fixes));
}

}  // namespace vortell::providers

namespace vortell::providers::defaults {

// Why a stage choice cannot work.
struct Problem {
    enum class Kind : std::uint8_t {
        unknown_provider,
        coming_soon,
        stage_not_served,
        no_key,
        chatgpt,              // carries `chatgpt`
        local_model_missing,  // carries `model` (may be none)
        local_server_down,
        no_local_models,
        model_not_on_server,  // carries `model`
        text,                 // carries `text`
    };
    Kind kind = Kind::text;
    ChatGptState chatgpt = ChatGptState::signed_out;
    std::optional<std::string> model;
    i18n::Phrase text;
    bool operator==(const Problem&) const = default;
};

struct PiperVoice {
    std::string id;
    std::optional<std::string> language;  // a language tag
    bool operator==(const PiperVoice&) const = default;
};

// A model list read for one provider and stage.
struct FetchedList {
    std::string provider;
    PipelineStage stage = PipelineStage::stt;
    std::vector<ModelOption> models;
};

// What is ready now.
struct Availability {
    std::vector<std::string> keys;  // key-needing providers whose key the vault holds
    std::vector<std::string> whisper_models;
    std::vector<PiperVoice> piper_voices;
    std::optional<std::vector<std::string>> local_llm_models;  // none: not asked or no answer
    bool supertonic = false;
    bool kokoro = false;
    ChatGptState chatgpt = ChatGptState::signed_out;
    // The local-model catalogue (display names, recommended marks); may be null.
    std::shared_ptr<LocalModels> local;

    // None when the choice can work (its model trimmed first).
    std::optional<Problem> check(PipelineStage stage, const StageConfig& choice,
                                 AgentLanguage language) const;
    bool has_key(std::string_view id) const;
    // The first candidate of the stage that passes with an empty model; for speech, "local_piper"
    // when none passes but a Piper voice is installed.
    std::optional<std::string> pick(PipelineStage stage, AgentLanguage language) const;
    std::string default_model(std::string_view id, PipelineStage stage, AgentLanguage language,
                              const std::vector<ModelOption>* fetched) const;
};

// Reads keys, ready markers and the ChatGPT state; the local server is not asked.
Availability snapshot(const ProviderEnv& env, const std::filesystem::path& models_dir);
// `snapshot`, then the local server's model list (1.5 s at most).
boost::asio::awaitable<Availability> gather(const ProviderEnv& env, std::filesystem::path models_dir);
// The model lists of the pairs (local ids skipped), read at the same time, 2.5 s each; lists that
// fail or are late are left out. Results keep the order of the pairs.
boost::asio::awaitable<std::vector<FetchedList>> fetch_lists(
    std::shared_ptr<const ProviderRegistry> registry, ProviderEnv env,
    std::vector<std::pair<std::string, PipelineStage>> pairs);

StageConfig unconfigured(PipelineStage stage);
StageConfig choose_stage(const Availability& availability, PipelineStage stage,
                         AgentLanguage language, const std::vector<FetchedList>& lists);
models::EngineSnapshot choose(const Availability& availability, AgentLanguage language,
                              const std::vector<FetchedList>& lists);

// The id of the first built-in model of a provider and stage, or empty.
std::string first_static(std::string_view provider, PipelineStage stage);
// The fastest model the ChatGPT account offers.
std::optional<std::string> chatgpt_fastest(const std::vector<ModelOption>& offered);

// What stands in the way, as a phrase (for an error kept for later) and in the UI language of now.
i18n::Phrase problem_phrase(const Problem& problem, PipelineStage stage, std::string_view provider,
                            LocalModels* local = nullptr);
std::string problem_text(const Problem& problem, PipelineStage stage, std::string_view provider,
                         LocalModels* local = nullptr);
i18n::Phrase no_romanian(PipelineStage stage, std::string_view name);
std::string no_romanian_text(PipelineStage stage, std::string_view name);
std::string use_label(std::string_view provider);
// "Listens", "Thinks", "Speaks" in the UI language.
std::string stage_name(PipelineStage stage);

StageStatus status_of(const Availability& availability, PipelineStage stage,
                      const StageConfig& choice, AgentLanguage language,
                      const std::optional<StageConfig>& alternative);
// One sentence for an error that names the stage, its problem and what to do, in every UI language
// (a call keeps it as its error); none when the stage can work.
std::optional<i18n::Phrase> explain(const Availability& availability, PipelineStage stage,
                                    const StageConfig& choice, AgentLanguage language);

// The three stages of a new agent; logs "agent nou: ...".
boost::asio::awaitable<models::EngineSnapshot> defaults(std::shared_ptr<const ProviderRegistry> registry,
                                                        ProviderEnv env, std::filesystem::path models_dir,
                                                        AgentLanguage language);
// The status of the three stages of `engine`, in stage order.
boost::asio::awaitable<std::vector<StageStatus>> stage_status(
    std::shared_ptr<const ProviderRegistry> registry, ProviderEnv env,
    std::filesystem::path models_dir, models::EngineSnapshot engine, AgentLanguage language);

// Whether two local-server model names name the same model (no tag counts as ":latest").
bool same_local_model(std::string_view a, std::string_view b);

}  // namespace vortell::providers::defaults
