/*
 * Brings the local models into the application. Registration builds the service with its runtime,
 * installs the engines, registers their speech providers and binds the commands. Start-up then
 * logs the ready models and begins loading Whisper models, while shutdown is passed on to the
 * service. The service lives in the application state, but the engines sit in one cell for the
 * whole process, and both must be present before an E5 embedder can be handed out. Registration
 * comes first: the start-up, shutdown and embedder functions do nothing useful without a service,
 * and the command handlers assume that it exists.
 */
#include "commands/local_models.h"

#include "app/args.h"
#include "commands/commands.h"
#include "commands/settings.h"
#include <cstdlib>

#include "core/i18n.h"
#include "core/log.h"
#include "core/test_bases.h"
#include "core/path_text.h"
#include "core/util.h"
#include "db/agents.h"
#include "languages/builtin_voices.h"
#include "local_models/engines/engines.h"
#include "local_models/service.h"
#include "providers/registry.h"

namespace vortell::commands::local_models {

namespace lm = vortell::local_models;

namespace {
// The engines of the process, made with the service (see `register_local_models`).
std::shared_ptr<lm::Engines>& engines_cell() {
    // Empty until registration assigns it. The reference lets registration fill the cell, while
    // `engines()` hands out copies of the pointer.
    static std::shared_ptr<lm::Engines> cell;
    return cell;
}
}  // namespace

std::shared_ptr<lm::Engines> engines() { return engines_cell(); }

boost::asio::awaitable<void> on_startup(app::AppState& state) {
    auto service = state.local_models;
    if (!service) co_return;
    // Installed before the warm-up below, so the hook is already in place when Whisper models
    // begin to load.
    lm::whisper::install_log_hook();
    const auto ready = service->runtime().ready();
    log::get("local_models")
        .info("modele locale: {} pregătite în {}", ready.size(), service->runtime().models_dir().string());
    // The Whisper models of active agents start loading now, so their first caller does not wait.
    std::vector<lm::AgentStt> stages;
    // With no database, or when the agents cannot be read, the list stays empty and start-up goes
    // on without an error.
    if (state.db) {
        auto agents = state.db->with([](db::Conn& c) { return db::agents::list(c); });
        if (agents) {
            for (const auto& a : *agents) {
                // Inactive agents are listed too, with the first field false;
                // `startup_whisper_models` makes the choice from the whole list.
                stages.push_back({a.input.status == models::AgentStatus::active, a.input.stt.provider, a.input.stt.model});
            }
        }
    }
    if (auto e = engines()) lm::warm_up_whisper(service->runtime_ptr(), e, lm::startup_whisper_models(stages));
    co_return;
}

// Returns null unless the service, the engines and the E5 engine exist and the runtime has a
// marker for the model. Each call makes a new embedder over the same shared engine, so callers
// should ask again rather than remember a null.
std::shared_ptr<lm::Embedder> e5_embedder(app::AppState& state) {
    auto service = state.local_models;
    auto e = engines();
    if (!service || !e || !e->e5 || !service->runtime().marker(lm::e5::kModelId)) return nullptr;
    return std::make_shared<lm::e5::E5Embedder>(service->runtime_ptr(), e->e5);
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

// Dereferences without a check: it relies on `register_local_models` having filled the state
// before it binds any command.
lm::Service& service(CommandContext& ctx) { return *ctx.state.local_models; }

// The test catalogue of a test of the running application: only in the test mode, and only with a
// model host on this machine to serve its files.
void use_test_catalog(lm::Service& service) {
    const char* mode = std::getenv("VORTELL_TEST_BRIDGE");
    // The temporary string supplies the terminating zero that `getenv` needs, and it lives until
    // the end of this statement.
    const char* file = std::getenv(std::string(lm::kTestCatalogVariable).c_str());
    if (file == nullptr || *file == '\0') return;
    auto& lg = log::get("local_models");
    // The mode must be exactly "1": a value such as "true" leads to the warning, and the normal
    // catalogue stays in use.
    if (mode == nullptr || std::string_view(mode) != "1" || !test_bases::lookup("model_host")) {
        lg.warn("modele locale: {} este ignorată în afara modului de test (și fără model_host)",
                lm::kTestCatalogVariable);
        return;
    }
    auto catalog = lm::TestCatalog::load(file);
    if (!catalog) {
        lg.warn("modele locale: catalogul de test nu a fost citit: {}", catalog.error().message);
        return;
    }
    lg.info("modele locale: catalogul de test din {} ({} modele)", file, (*catalog)->specs().size());
    service.test_use_catalog(std::move(*catalog));
}

}  // namespace

Result<void> register_local_models(app::Dispatcher& d) {
    app::AppState& state = d.state();
    // A second registration over the same state keeps the service and its engines and only binds
    // the commands again.
    if (!state.local_models) {
        // Uses the provider registry's HTTP client when there is a registry, and creates a
        // separate one otherwise, so downloads do not depend on the registry.
        lm::LocalRuntime::Options options{state.paths.models_dir, state.db,
                                          state.providers ? state.providers->client()
                                                          : platform::http::Client::create(d.runtime().executor()),
                                          &d.runtime().blocking_pool()};
        lm::ServiceHooks hooks;
        // This hook and the next two capture the state by reference, so the state must outlive the
        // service.
        hooks.emit_progress = [&state](const lm::LocalProgressEvent& e) {
            state.events.emit(app::event_names::kLocalProgress, e);
        };
        hooks.endpoint = [&state] { return state.settings().local_llm_endpoint; };
        hooks.embedding_changed = [&state] { knowledge_embedding_changed(state); };
        hooks.builtin_voices = [](std::string_view provider) {
            if (provider == "local_kokoro") return languages::builtin::kokoro_voices();
            if (provider == "local_supertonic") return languages::builtin::supertonic_voices();
            return std::vector<providers::VoiceOption>{};
        };
        // Stored in the state before the steps below, since the test catalogue, the engines and
        // the provider view are all taken from this service.
        state.local_models = lm::Service::create(lm::LocalRuntime::create(std::move(options)), d.runtime().executor(),
                                                 std::move(hooks));
        use_test_catalog(*state.local_models);
        // The engines fill their slots in the runtime and register the four local speech providers.
        local_models::engines_cell() = lm::Engines::install(state.local_models->runtime());
        // Without a registry the engines are still installed, but no local speech provider is
        // registered.
        if (state.providers) {
            state.providers->set_local_models(state.local_models->provider_view());
            lm::register_providers(*state.providers, state.local_models->runtime_ptr(), local_models::engines());
        }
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
                                // Nothing from `cancel` reaches the answer, so the command reports
                                // success whatever it finds.
                                service(ctx).cancel(id);
                                return {};
                            },
                            arg<std::string>("id")));
    reg("local_delete", typed([](CommandContext& ctx, std::string id) { return service(ctx).remove(std::move(id)); },
                              arg<std::string>("id")));
    reg("local_unload", typed([](CommandContext& ctx, std::string id) { return service(ctx).unload(id); },
                              arg<std::string>("id")));
    reg("local_repair", typed([](CommandContext& ctx, std::string id) { return service(ctx).repair(std::move(id)); },
                              arg<std::string>("id")));
    reg("local_import_file",
        typed([](CommandContext& ctx, std::string path) { return service(ctx).import_file(path_text::bytes(path)); },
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
                // Saved before the server is probed. A failed save ends the command here, but a
                // saved address stays even if the probe then reports that the server does not
                // answer.
                auto applied = settings::apply(ctx.state, patch);
                if (!applied) co_return fail(applied.error());
                auto probing = service(ctx).llm_status(cleaned);
                co_return co_await std::move(probing);
            },
            arg<std::string>("url")));
    return std::move(reg).result();
}

}  // namespace vortell::commands
