/*
 * Binds the provider and language layers to the application in two ways: hooks placed in the state
 * and commands placed in the dispatcher. Either way, a call reaches the state's single provider
 * registry and reads settings and secrets afresh, so nothing is cached here between calls.
 * Registration has to put the registry in the state before a hook or command runs, because the
 * code below dereferences it unchecked. The local model files are looked at through a shelf that
 * is rebuilt for each language request.
 */
#include "commands/stages.h"

#include <memory>
#include <optional>
#include <string>

#include "app/args.h"
#include "commands/commands.h"
#include "languages/profiles.h"
#include "languages/voice_shelf.h"
#include "providers/commands.h"
#include "providers/defaults.h"
#include "providers/translate.h"

namespace vortell::commands::stages {

::vortell::providers::ProviderEnv env_for(app::AppState& state) {
    // Needs `state.providers` to be set already. The endpoint is read from the settings on each
    // call, so a changed address counts from the next command on.
    return state.providers->env(state.secrets, state.settings().local_llm_endpoint);
}

}  // namespace vortell::commands::stages

namespace vortell::commands {

namespace {

namespace asio = boost::asio;
namespace pv = vortell::providers;
using app::arg;
using app::CommandContext;
using app::typed;
using models::AgentInput;
using models::AgentLanguage;
using models::EngineSnapshot;
using models::PipelineStage;
using models::StageConfig;

// Returns a share of the registry by value and read-only, so the caller's copy keeps it alive even
// if the state's pointer is replaced.
std::shared_ptr<const pv::ProviderRegistry> registry_of(app::AppState& state) { return state.providers; }

// The availability of the moment with the local models the shelf found. Until the local-models
// area installs its reader in the registry the provider snapshot sees no ready markers; both must
// read the same markers, or a profile whose voice the shelf has would be reported not installed.
pv::defaults::Availability availability_of(app::AppState& state, const languages::VoiceShelf& shelf) {
    auto env = stages::env_for(state);
    auto availability = pv::defaults::snapshot(env, state.paths.models_dir);
    // Without a local reader the shelf's findings replace the snapshot's. The voice list is
    // cleared first: with two Piper voices on the shelf the result holds exactly those two, not a
    // mix of both sources.
    if (!env.local) {
        availability.whisper_models = shelf.whisper;
        availability.piper_voices.clear();
        for (const auto& v : shelf.piper) availability.piper_voices.push_back(pv::defaults::PiperVoice{v.id, v.language});
        availability.supertonic = shelf.supertonic;
        availability.kokoro = shelf.kokoro;
    }
    return availability;
}

}  // namespace

Result<void> register_stages(app::Dispatcher& d) {
    app::AppState& state = d.state();
    // Must precede the hooks and commands, which all take the registry from the state when they
    // run.
    if (!state.providers) state.providers = std::make_shared<pv::ProviderRegistry>(d.runtime().executor());

    // The lambda is a coroutine and captures nothing, so no closure has to outlive a suspension.
    // The state is held by reference and must live until the awaited work ends.
    state.hooks.new_agent_stages = [](app::AppState& s, AgentLanguage language) -> asio::awaitable<EngineSnapshot> {
        auto env = stages::env_for(s);
        auto work = pv::defaults::defaults(registry_of(s), std::move(env), s.paths.models_dir, language);
        co_return co_await std::move(work);
    };

    // The language checks of the agent editor: one snapshot of the providers and one shelf of the
    // models folder per request, profiles reported in their order.
    state.hooks.language_status = [](app::AppState& s, const AgentInput& agent) {
        // The same shelf feeds the availability and every profile check, so one answer cannot mix
        // two readings of a folder that is changing.
        const auto shelf = languages::VoiceShelf::local(s.paths.models_dir);
        const auto availability = availability_of(s, shelf);
        std::vector<models::LanguageProfileStatus> out;
        out.reserve(agent.languages.size());
        for (const auto& profile : agent.languages) out.push_back(languages::profile_status(profile, availability, shelf));
        return out;
    };
    // Builds no provider environment: the proposal rests on the agent, the language and the local
    // shelf alone.
    state.hooks.language_profile = [](app::AppState& s, const AgentInput& agent, AgentLanguage language) {
        return languages::default_profile(agent, language, languages::VoiceShelf::local(s.paths.models_dir));
    };

    app::Registrar reg(d);

    // In each registration the `arg` entries match the handler's parameters by position, and their
    // names are the keys callers send.
    reg("agent_stage_status",
        typed(
            [](CommandContext& ctx, EngineSnapshot engine, AgentLanguage language) {
                return pv::agent_stage_status(registry_of(ctx.state), stages::env_for(ctx.state),
                                              ctx.state.paths.models_dir, std::move(engine), language);
            },
            arg<EngineSnapshot>("engine"), arg<AgentLanguage>("language")));
    reg("provider_models",
        typed(
            [](CommandContext& ctx, std::string id, PipelineStage stage) {
                return pv::provider_models(registry_of(ctx.state), stages::env_for(ctx.state), std::move(id), stage);
            },
            arg<std::string>("id"), arg<PipelineStage>("stage")));
    reg("provider_voices",
        typed(
            [](CommandContext& ctx, std::string id, std::optional<std::string> model) {
                return pv::provider_voices(registry_of(ctx.state), stages::env_for(ctx.state), std::move(id),
                                           std::move(model));
            },
            arg<std::string>("id"), arg<std::optional<std::string>>("model")));
    // `language` and `text` have the same type, so swapping their `arg` entries would still
    // compile and would exchange the values.
    reg("provider_voice_preview",
        typed(
            [](CommandContext& ctx, StageConfig stage, std::optional<std::string> language,
               std::optional<std::string> text, std::optional<float> speed) {
                // Widens the speed while keeping "not given" distinct from a number: 1.5 stays
                // exactly 1.5, whereas 1.1 arrives as about 1.10000002 because it was a float
                // first.
                std::optional<double> s;
                if (speed) s = *speed;
                return pv::provider_voice_preview(registry_of(ctx.state), stages::env_for(ctx.state), std::move(stage),
                                                  std::move(language), std::move(text), s);
            },
            arg<StageConfig>("stage"), arg<std::optional<std::string>>("language"),
            arg<std::optional<std::string>>("text"), arg<std::optional<float>>("speed")));
    reg("provider_test",
        typed(
            [](CommandContext& ctx, std::string id) {
                return pv::provider_test(registry_of(ctx.state), stages::env_for(ctx.state), std::move(id));
            },
            arg<std::string>("id")));
    reg("agent_translate_prompt",
        typed(
            [](CommandContext& ctx, AgentInput agent, AgentLanguage language) {
                pv::translate::TranslateContext tc{registry_of(ctx.state), stages::env_for(ctx.state),
                                                   ctx.state.paths.models_dir};
                return pv::translate::translate_prompt(std::move(tc), std::move(agent), language);
            },
            arg<AgentInput>("agent"), arg<AgentLanguage>("language")));
    // Consumes the registrar, so it has to come after the last registration.
    return std::move(reg).result();
}

}  // namespace vortell::commands
