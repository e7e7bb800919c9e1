#include "app/engine_host.h"

#include <boost/asio/post.hpp>

#include "app/log_impl.h"
#include "core/log.h"
#include "engine/tool_run.h"
#include "engine/audio/resources.h"
#include "engine/monitor.h"

namespace vortell::app {

ShellHost::ShellHost(AppStatePtr state, NotifyFn notify, boost::asio::any_io_executor ex)
    : state_(std::move(state)), notify_(std::move(notify)), ex_(std::move(ex)) {}

void ShellHost::emit(std::string_view name, json::Value payload) { state_->events.emit_text(name, payload.dump()); }

void ShellHost::emit_lossy(std::string_view name, json::Value payload) {
    if (lossy_in_flight_->fetch_add(1) >= kLossyInFlight) {
        lossy_in_flight_->fetch_sub(1);
        return;
    }
    boost::asio::post(ex_, [state = state_, count = lossy_in_flight_, name = std::string(name),
                            text = payload.dump()] {
        state->events.emit_text(name, text);
        count->fetch_sub(1);
    });
}

void ShellHost::notify(engine::NotifyKind kind, std::string title, std::string body) {
    if (!notify_) return;
    auto shown = notify_(static_cast<NotifyKind>(kind), title, body);
    if (!shown) logger().warn("notificare: {}", shown.error().message);
}

std::optional<std::filesystem::path> ShellHost::vad_model() { return engine::audio::bundled_model(); }

std::shared_ptr<engine::EngineCtx> make_engine(const AppStatePtr& state, runtime::Runtime& rt, NotifyFn notify) {
    engine::EngineCtxParts parts{.db = state->db, .secrets = state->secrets};
    parts.paths = engine::EnginePaths{state->paths.recordings_dir, state->paths.models_dir, state->paths.documents_dir};
    parts.host = std::make_shared<ShellHost>(state, std::move(notify), rt.executor());
    parts.providers = state->providers;
    parts.executor = rt.executor();
    parts.blocking = &rt.blocking_pool();
    parts.monitor = engine::monitor::MonitorHub::create(rt.executor());
    // The knowledge base replaces this search once it is ready.
    parts.knowledge = std::make_shared<engine::KnowledgeSlot>();
    parts.knowledge->set(engine::no_documents_search());
    engine::use_fillers(parts.hooks);
    for (const auto& add : state->hooks.engine_hooks) add(parts.hooks);
    auto ctx = std::make_shared<engine::EngineCtx>(std::move(parts));
    state->engine = ctx;
    return ctx;
}

void engine_started() {
    if (auto model = engine::audio::bundled_model()) {
        logger().info("detectorul de vorbire: {}", model->string());
    } else {
        logger().warn("detectorul de vorbire: {} lipsește, apelurile folosesc detectorul pe energie",
                      engine::audio::kSileroModelFile);
    }
}

void stop_engine(AppState& state) {
    if (state.engine) engine::on_shutdown(*state.engine);
}

}  // namespace vortell::app
