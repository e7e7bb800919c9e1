// Choosing the stages of a new agent, and gathering what is available for that and for the
// stage-status command.
#include "providers/defaults.h"

#include <algorithm>
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/catalog.h"
#include "core/log.h"
#include "core/util.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/timeout.h"
#include "providers/http.h"
#include "providers/log_impl.h"
#include "providers/model_lists.h"

namespace vortell::providers::defaults {
namespace {

namespace asio = boost::asio;
using S = PipelineStage;
using namespace std::chrono_literals;

// `gather` ends before `fetch_lists` starts, so the two waits can add up to about 4 s.
constexpr std::chrono::milliseconds kLocalServerLimit{1500};
constexpr std::chrono::milliseconds kListsLimit{2500};

// The order in these three arrays is the preference: `pick` stops at the first id that passes, so
// moving an entry changes what new agents get.
constexpr std::array<std::string_view, 8> kSttCandidates = {
    "openai", "groq", "deepgram", "local_whisper", "gemini", "gladia", "soniox", "sarvam"};
constexpr std::array<std::string_view, 7> kLlmCandidates = {
    "chatgpt", "openai", "anthropic", "gemini", "groq", "deepseek", "local_openai"};
constexpr std::array<std::string_view, 11> kTtsCandidates = {
    "local_supertonic", "local_piper", "elevenlabs", "azure_speech", "cartesia", "gemini",
    "openai", "deepgram", "rime", "sarvam", "local_kokoro"};

// The span points at arrays of static lifetime, so it stays valid after the return. The last
// return covers a value outside the enum.
std::span<const std::string_view> candidates(S stage) {
    switch (stage) {
        case S::stt: return kSttCandidates;
        case S::llm: return kLlmCandidates;
        case S::tts: return kTtsCandidates;
    }
    return kLlmCandidates;
}

// Best first. The ids must match the installed ones exactly, because `default_model` compares them
// as whole strings.
constexpr std::array<std::string_view, 5> kWhisperPreference = {
    "whisper-large-v3-turbo", "whisper-large-v3-turbo-q5_0", "whisper-medium", "whisper-small",
    "whisper-base"};

// The pointer reaches into `lists` and is good only while that vector lives unchanged. Null means
// no list came for this pair, which `default_model` accepts.
const std::vector<ModelOption>* list_of(const std::vector<FetchedList>& lists, std::string_view provider,
                                        S stage) {
    for (const auto& l : lists) {
        if (l.provider == provider && l.stage == stage) return &l.models;
    }
    return nullptr;
}

// A name with any colon is kept: "m:8b" stays, "m" becomes "m:latest", so the two count as
// different models.
std::string with_tag(std::string_view name) {
    std::string s(name);
    if (s.find(':') == std::string::npos) s += ":latest";
    return s;
}

}  // namespace

bool same_local_model(std::string_view a, std::string_view b) { return with_tag(a) == with_tag(b); }

std::string first_static(std::string_view provider, PipelineStage stage) {
    auto list = static_models(provider, stage);
    return list.empty() ? std::string() : list.front().id;
}

// The outer loop runs over the built-in "openai" list, so its order decides and not that of the
// account: built-in a, b against offered b, a gives a.
std::optional<std::string> chatgpt_fastest(const std::vector<ModelOption>& offered) {
    for (const auto& s : static_models("openai", S::llm)) {
        for (const auto& o : offered) {
            if (o.id == s.id) return o.id;
        }
    }
    // With no built-in match the offered order decides, and the three name parts weigh the same: a
    // "mini" listed before a "nano" wins.
    for (const auto& o : offered) {
        if (o.id.find("luna") != std::string::npos || o.id.find("mini") != std::string::npos ||
            o.id.find("nano") != std::string::npos) {
            return o.id;
        }
    }
    if (!offered.empty()) return offered.front().id;
    return std::nullopt;
}

// `check` returns a problem, so an empty result is a pass. The probe says cloud even for local
// ids; `choose_stage` sets the final kind from the id.
std::optional<std::string> Availability::pick(PipelineStage stage, AgentLanguage language) const {
    for (std::string_view c : candidates(stage)) {
        const StageConfig probe{models::StageKind::cloud, std::string(c), std::string(), std::nullopt};
        if (!check(stage, probe, language)) return std::string(c);
    }
    // "local_piper" is a candidate too, so `check` has already turned it down here. Returning it
    // still lets `default_model` name an installed voice, where none would lead to the fixed id of
    // `unconfigured`.
    if (stage == S::tts && !piper_voices.empty()) return std::string("local_piper");
    return std::nullopt;
}

// Ids with rules of their own are handled first; the rest take the first fetched model, then the
// first built-in one. `fetched` may be null or empty. The result can be an empty string when
// nothing is known.
std::string Availability::default_model(std::string_view id, PipelineStage stage, AgentLanguage language,
                                        const std::vector<ModelOption>* fetched) const {
    if (id == "chatgpt") {
        if (fetched) {
            if (auto fastest = chatgpt_fastest(*fetched)) return *fastest;
        }
        return first_static("chatgpt", stage);
    }
    if (id == "local_piper") {
        // No voice is installed, so this names one that is not on disk; the stage still gets a
        // definite model.
        if (piper_voices.empty()) return "piper-ro_RO-mihai-medium";
        // Without the local catalogue no voice counts as recommended, and the loops below fall
        // through to the plain choices.
        auto recommended = [&](const PiperVoice& v) { return local && local->recommended(v.id); };
        const auto code = models::agent_language_code(language);
        // An automatic language has no code to match, so only the recommendation and then the
        // installed order count.
        if (!code) {
            for (const auto& v : piper_voices) {
                if (recommended(v)) return v.id;
            }
            return piper_voices.front().id;
        }
        // The voice's tag goes through `iso639_1` because `code` is the short form. A voice
        // without a language never matches.
        auto speaks = [&](const PiperVoice& v) { return v.language && http::iso639_1(*v.language) == *code; };
        for (const auto& v : piper_voices) {
            if (recommended(v) && speaks(v)) return v.id;
        }
        // Language outweighs recommendation: with a recommended English voice and a plain Romanian
        // one, a Romanian agent gets the plain one. The first installed voice is the last resort.
        for (const auto& v : piper_voices) {
            if (speaks(v)) return v.id;
        }
        return piper_voices.front().id;
    }
    if (id == "local_kokoro") return "kokoro-82m-v1";
    if (id == "local_supertonic") return "supertonic-3";
    if (id == "local_openai") {
        if (!local_llm_models || local_llm_models->empty()) return std::string();
        if (local) {
            const auto names = local->recommended_llm_names();
            // The server's order decides among recommended models, and the name is returned as the
            // server spells it, tag or no tag, since `same_local_model` accepts both forms.
            for (const auto& m : *local_llm_models) {
                for (const auto& r : names) {
                    if (same_local_model(m, r)) return m;
                }
            }
        }
        return local_llm_models->front();
    }
    if (id == "local_whisper") {
        // The preference is the outer loop, so installed small and medium give medium, whichever
        // comes first on disk.
        for (std::string_view preferred : kWhisperPreference) {
            if (std::find(whisper_models.begin(), whisper_models.end(), preferred) != whisper_models.end()) {
                return std::string(preferred);
            }
        }
        // Installed models outside the preference list still come before the fixed id, which at
        // that point is not installed.
        if (!whisper_models.empty()) return whisper_models.front();
        return "whisper-large-v3-turbo";
    }
    if (fetched && !fetched->empty()) return fetched->front().id;
    return first_static(id, stage);
}

// Used when `pick` finds nothing: the stage gets a concrete provider and model although neither
// passed a check.
StageConfig unconfigured(PipelineStage stage) {
    switch (stage) {
        case S::stt: return {models::StageKind::local, "local_whisper", "whisper-large-v3-turbo", std::nullopt};
        case S::llm: return {models::StageKind::cloud, "openai", first_static("openai", S::llm), std::nullopt};
        case S::tts: return {models::StageKind::local, "local_piper", "piper-ro_RO-mihai-medium", std::nullopt};
    }
    return {};
}

StageConfig choose_stage(const Availability& availability, PipelineStage stage, AgentLanguage language,
                         const std::vector<FetchedList>& lists) {
    const auto picked = availability.pick(stage, language);
    if (!picked) return unconfigured(stage);
    // The "local_" prefix alone decides the kind here and the skipping in `fetch_lists`, so a new
    // local provider's id has to begin with it.
    const bool local = picked->starts_with("local_");
    return StageConfig{local ? models::StageKind::local : models::StageKind::cloud, *picked,
                       availability.default_model(*picked, stage, language, list_of(lists, *picked, stage)),
                       std::nullopt};
}

models::EngineSnapshot choose(const Availability& availability, AgentLanguage language,
                              const std::vector<FetchedList>& lists) {
    return models::EngineSnapshot{choose_stage(availability, S::stt, language, lists),
                                  choose_stage(availability, S::llm, language, lists),
                                  choose_stage(availability, S::tts, language, lists)};
}

Availability snapshot(const ProviderEnv& env, const std::filesystem::path& models_dir) {
    Availability a;
    for (const auto& spec : catalog::all()) {
        // Providers that work without a key, or are not offered yet, never enter `keys`.
        if (spec.auth != catalog::ProviderAuth::api_key || !spec.requires_key || spec.coming_soon) continue;
        auto masked = env.secrets.masked("provider:" + std::string(spec.id));
        // Two separate tests: the read itself succeeded, and it found a key. The masked form
        // serves only as proof of presence and is not kept.
        if (masked && masked->has_value()) a.keys.emplace_back(spec.id);
    }
    if (env.local) {
        for (auto& m : env.local->ready_in(models_dir)) {
            if (m.engine == "whisper") a.whisper_models.push_back(m.id);
            if (m.engine == "piper") a.piper_voices.push_back(PiperVoice{m.id, m.language});
            if (m.engine == "supertonic") a.supertonic = true;
            if (m.engine == "kokoro") a.kokoro = true;
        }
    }
    if (env.chatgpt) a.chatgpt = env.chatgpt->status(env).state;
    a.local = env.local;
    return a;
}

// `env` is a reference held across a suspension, so the caller must keep it alive until this
// finishes; `defaults` and `stage_status` await it with their own copy.
asio::awaitable<Availability> gather(const ProviderEnv& env, std::filesystem::path models_dir) {
    Availability a = snapshot(env, models_dir);
    if (env.local && !util::trim(env.local_llm_endpoint).empty()) {
        auto ask = env.local->server_models(env.local_llm_endpoint, env.client);
        auto answer = co_await runtime::with_timeout(std::move(ask), kLocalServerLimit);
        // The outer test fails on a timeout, the inner one on an error; both leave the list unset.
        // A server that answers with no models gives an empty list instead.
        if (answer && *answer) a.local_llm_models = std::move(**answer);
    }
    co_return a;
}

asio::awaitable<std::vector<FetchedList>> fetch_lists(std::shared_ptr<const ProviderRegistry> registry,
                                                      ProviderEnv env,
                                                      std::vector<std::pair<std::string, PipelineStage>> pairs) {
    using Got = std::pair<std::size_t, std::optional<std::vector<ModelOption>>>;
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = runtime::channel<Got>(ex);
    std::size_t started = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].first.starts_with("local_")) continue;
        ++started;
        // The lambda captures nothing because its object dies at the end of this pass while the
        // coroutine runs on. As parameters, the values are copied into the coroutine's own frame.
        auto one = [](std::shared_ptr<const ProviderRegistry> reg, ProviderEnv e, std::string provider,
                      PipelineStage stage, std::size_t index, runtime::Sender<Got> out) -> asio::awaitable<void> {
            auto list = models_for(std::move(reg), std::move(e), provider, stage);
            auto got = co_await runtime::with_timeout(std::move(list), kListsLimit);
            // Each of the three branches sends exactly one message, and the receiving loop counts
            // on that number.
            if (!got) {
                logger().info("implicite: lista de modele {}, nu a venit la timp; folosesc lista statică", provider);
                out.send(Got{index, std::nullopt});
            } else if (!*got) {
                logger().info("implicite: modelele {} nu au putut fi citite ({})", provider, got->error().message);
                out.send(Got{index, std::nullopt});
            } else {
                out.send(Got{index, std::move(**got)});
            }
        };
        auto task = one(registry, env, pairs[i].first, pairs[i].second, i, tx);
        asio::co_spawn(ex, std::move(task), asio::detached);
    }
    { auto drop = std::move(tx); }
    std::vector<std::optional<std::vector<ModelOption>>> results(pairs.size());
    // Only started tasks are awaited: of three pairs with one local, two. This function's own
    // sender is given up just above, so an empty receive means no more can come and the loop stops
    // early.
    for (std::size_t n = 0; n < started; ++n) {
        auto got = co_await rx.receive();
        if (!got) break;
        // Answers arrive in any order; the index puts each in the slot of its pair. Skipped,
        // failed and late pairs leave theirs empty.
        results[got->first] = std::move(got->second);
    }
    std::vector<FetchedList> out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (results[i]) out.push_back(FetchedList{pairs[i].first, pairs[i].second, std::move(*results[i])});
    }
    co_return out;
}

asio::awaitable<models::EngineSnapshot> defaults(std::shared_ptr<const ProviderRegistry> registry,
                                                 ProviderEnv env, std::filesystem::path models_dir,
                                                 AgentLanguage language) {
    Availability a = co_await gather(env, models_dir);
    std::vector<std::pair<std::string, PipelineStage>> pairs;
    for (S stage : {S::stt, S::llm, S::tts}) {
        if (auto picked = a.pick(stage, language)) pairs.emplace_back(*picked, stage);
    }
    // `choose` runs `pick` again on the same `a`, so it lands on the providers whose lists were
    // fetched here. Changing `a` in between would make it miss them.
    auto lists = co_await fetch_lists(std::move(registry), env, std::move(pairs));
    models::EngineSnapshot chosen = choose(a, language, lists);
    logger().info("agent nou: Ascultă = {}/{}, Gândește = {}/{}, Vorbește = {}/{}", chosen.stt.provider,
                  chosen.stt.model, chosen.llm.provider, chosen.llm.model, chosen.tts.provider,
                  chosen.tts.model);
    co_return chosen;
}

asio::awaitable<std::vector<StageStatus>> stage_status(std::shared_ptr<const ProviderRegistry> registry,
                                                       ProviderEnv env, std::filesystem::path models_dir,
                                                       models::EngineSnapshot engine, AgentLanguage language) {
    Availability a = co_await gather(env, models_dir);
    std::vector<std::pair<std::string, PipelineStage>> pairs;
    for (S stage : {S::stt, S::llm, S::tts}) {
        // Lists are fetched only for stages whose present choice has a problem. A stage that works
        // still gets an alternative below, with its model taken without a fetched list.
        if (!a.check(stage, engine.of(stage), language)) continue;
        if (auto picked = a.pick(stage, language)) pairs.emplace_back(*picked, stage);
    }
    auto lists = co_await fetch_lists(std::move(registry), env, std::move(pairs));
    std::vector<StageStatus> out;
    for (S stage : {S::stt, S::llm, S::tts}) {
        std::optional<StageConfig> alternative;
        // `pick` is asked first because `choose_stage` would otherwise return `unconfigured`, and
        // a choice that passed no check would be passed on as the alternative.
        if (a.pick(stage, language)) alternative = choose_stage(a, stage, language, lists);
        out.push_back(status_of(a, stage, engine.of(stage), language, alternative));
    }
    co_return out;
}

}  // namespace vortell::providers::defaults
