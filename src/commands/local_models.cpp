#include "commands/local_models.h"

#include "app/args.h"
#include "commands/commands.h"
#include "commands/settings.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "languages/builtin_voices.h"
#include "local_models/service.h"
#include "providers/registry.h"

namespace vortell::commands::local_models {

namespace lm = vortell::local_models;

boost::asio::awaitable<void> on_startup(app::AppState& state) {
    if (auto service = state.local_models) {
        const auto ready = service->runtime().ready();
        log::get("local_models")
            .info("modele locale: {} pregătite în {}", ready.size(), service->runtime().models_dir().string());
    }
    co_return;
}

void on_shutdown(app::AppState& state) {
    if (auto service = state.local_models) service->on_shutdown();
}

}  // namespace vortell::commands::local_models

namespace vortell::commands {

namespace {

namespace lm = vortell::local_models;
using app::arg;
using app::CommandContext;
using app::typed;

// Romanian only, as the screen's own check words it.
constexpr std::string_view kWriteAddress = "Scrie adresa serverului (ex. http://127.0.0.1:11434/v1).";

lm::Service& service(CommandContext& ctx) { return *ctx.state.local_models; }

}  // namespace

Result<void> register_local_models(app::Dispatcher& d) {
    app::AppState& state = d.state();
    if (!state.local_models) {
        lm::LocalRuntime::Options options{state.paths.models_dir, state.db,
                                          state.providers ? state.providers->client()
                                                          : platform::http::Client::create(d.runtime().executor()),
                                          &d.runtime().blocking_pool()};
        lm::ServiceHooks hooks;
        hooks.emit_progress = [&state](const lm::LocalProgressEvent& e) {
            state.events.emit(app::event_names::kLocalProgress, e);
        };
        hooks.endpoint = [&state] { return state.settings().local_llm_endpoint; };
        hooks.builtin_voices = [](std::string_view provider) {
            if (provider == "local_kokoro") return languages::builtin::kokoro_voices();
            if (provider == "local_supertonic") return languages::builtin::supertonic_voices();
            return std::vector<providers::VoiceOption>{};
        };
        state.local_models = lm::Service::create(lm::LocalRuntime::create(std::move(options)), d.runtime().executor(),
                                                 std::move(hooks));
        if (state.providers) state.providers->set_local_models(state.local_models->provider_view());
    }

    app::Registrar reg(d);
    reg("local_catalog", typed([](CommandContext& ctx) -> boost::asio::awaitable<Result<lm::LocalCatalog>> {
            auto listing = service(ctx).catalog();
            co_return co_await std::move(listing);
        }));
    reg("local_download", typed([](CommandContext& ctx, std::string id) { return service(ctx).download(id); },
                                arg<std::string>("id")));
    reg("local_cancel", typed(
                            [](CommandContext& ctx, std::string id) -> Result<void> {
                                service(ctx).cancel(id);
                                return {};
                            },
                            arg<std::string>("id")));
    reg("local_delete", typed([](CommandContext& ctx, std::string id) { return service(ctx).remove(std::move(id)); },
                              arg<std::string>("id")));
    reg("local_unload", typed([](CommandContext& ctx, std::string id) { return service(ctx).unload(id); },
                              arg<std::string>("id")));
    reg("local_import_file",
        typed([](CommandContext& ctx, std::string path) { return service(ctx).import_file(std::move(path)); },
              arg<std::string>("path")));
    reg("local_llm_status", typed([](CommandContext& ctx) -> boost::asio::awaitable<Result<lm::LocalLlmStatus>> {
            auto probing = service(ctx).llm_status(ctx.state.settings().local_llm_endpoint);
            co_return co_await std::move(probing);
        }));
    reg("local_llm_set_endpoint",
        typed(
            [](CommandContext& ctx, std::string url) -> boost::asio::awaitable<Result<lm::LocalLlmStatus>> {
                std::string cleaned(util::trim(url));
                while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
                if (cleaned.empty()) co_return fail(AppError::invalid(std::string(kWriteAddress)));
                models::SettingsPatch patch;
                patch.local_llm_endpoint = cleaned;
                auto applied = settings::apply(ctx.state, patch);
                if (!applied) co_return fail(applied.error());
                auto probing = service(ctx).llm_status(cleaned);
                co_return co_await std::move(probing);
            },
            arg<std::string>("url")));
    return std::move(reg).result();
}

}  // namespace vortell::commands
