#include "app/engine_host.h"

#include <pthread.h>

#include <boost/asio/post.hpp>

#include "engine/audio/silero.h"

#include "app/log_impl.h"
#include "core/log.h"
#include "engine/audio/resources.h"
#include "engine/live/monitor.h"

namespace vortell::app {

ShellHost::ShellHost(AppStatePtr state, NotifyFn notify, boost::asio::any_io_executor ex)
    : state_(std::move(state)), notify_(std::move(notify)), ex_(std::move(ex)) {}

namespace {

// An event's text. Caller speech, carrier headers and model output can hold bytes that are not
// UTF-8; they are replaced (U+FFFD) rather than thrown on, so an event never fails the session
// that emits it.
std::string event_text(const json::Value& payload) {
    return payload.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace

void ShellHost::emit(std::string_view name, json::Value payload) {
    try {
        state_->events.emit_text(name, event_text(payload));
    } catch (const std::exception& e) {
        logger().warn("eveniment {}: {}", name, e.what());
    }
}

void ShellHost::emit_lossy(std::string_view name, json::Value payload) {
    if (lossy_in_flight_->fetch_add(1) >= kLossyInFlight) {
        lossy_in_flight_->fetch_sub(1);
        return;
    }
    std::string text;
    try {
        text = event_text(payload);
    } catch (const std::exception& e) {
        lossy_in_flight_->fetch_sub(1);
        logger().warn("eveniment {}: {}", name, e.what());
        return;
    }
    boost::asio::post(ex_, [state = state_, count = lossy_in_flight_, name = std::string(name), text = std::move(text)] {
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

std::shared_ptr<engine::EngineCtx> make_engine(const AppStatePtr& state, runtime::Runtime& rt, NotifyFn notify,
                                               std::chrono::milliseconds speech_model_wait) {
    engine::EngineCtxParts parts{.db = state->db, .secrets = state->secrets};
    parts.paths = engine::EnginePaths{state->paths.recordings_dir, state->paths.models_dir, state->paths.documents_dir};
    parts.host = std::make_shared<ShellHost>(state, std::move(notify), rt.executor());
    parts.providers = state->providers;
    parts.writer = state->call_writer;
    parts.executor = rt.executor();
    parts.blocking = &rt.blocking_pool();
    parts.setup = &rt.call_setup_pool();
    parts.prepare = &rt.prepare_pool();
    parts.speech_model_wait = speech_model_wait;
    // The calls' shared 20 ms clock: its thread starts here, on the start-up thread, whose
    // normal priority it keeps (as the runtime's workers do; its blocking pool has lowered its).
    parts.frames = engine::FrameClock::start();
    parts.monitor = engine::monitor::MonitorHub::create(rt.executor(), nullptr, parts.frames);
    // Empty until the knowledge base installs its search: until then no call offers the document
    // search, rather than a search that finds nothing and lets the model say the answer is not
    // in the documents.
    parts.knowledge = std::make_shared<engine::KnowledgeSlot>();
    engine::use_fillers(parts.hooks);
    for (const auto& add : state->hooks.engine_hooks) add(parts.hooks);
    auto ctx = std::make_shared<engine::EngineCtx>(std::move(parts));
    state->engine = ctx;
    return ctx;
}

namespace {

void load_detector(const std::filesystem::path& model) {
    try {
        if (auto loaded = engine::audio::shared_silero_model(model); !loaded) {
            logger().warn("detectorul de vorbire: {} nu s-a încărcat ({}); apelurile folosesc detectorul pe energie",
                          model.string(), loaded.error());
        } else {
            logger().info("detectorul de vorbire: {}", model.string());
        }
    } catch (const std::exception& e) {
        logger().warn("detectorul de vorbire: {} nu s-a încărcat ({})", model.string(), e.what());
    }
}

}  // namespace

void DetectorPreload::start() {
    if (thread_.joinable()) return;
    const auto model = engine::audio::bundled_model();
    if (!model) {
        logger().warn("detectorul de vorbire: {} lipsește, apelurile folosesc detectorul pe energie",
                      engine::audio::kSileroModelFile);
        return;
    }
    loading_->store(true, std::memory_order_release);
    // The flag is shared: a thread left to the process's end outlives this object.
    thread_ = std::thread([loading = loading_, path = *model] {
        // At the priority of the thread that starts it, start-up's normal one, and never lowered
        // to the blocking pool's: a call that comes in during the load waits for it before its
        // start (`engine::ready_to_start`, holding no thread), and on a busy machine a lowered
        // thread is the last to get a CPU. It is one load per process, about a second of one CPU.
        ::pthread_setname_np(::pthread_self(), "vortell-vad");
        load_detector(path);
        loading->store(false, std::memory_order_release);
    });
}

DetectorPreload::~DetectorPreload() {
    if (!thread_.joinable()) return;
    if (loading()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void stop_engine(AppState& state) {
    if (state.engine) engine::on_shutdown(*state.engine);
    // The calls' last writes, with a short last chance should the disk have room again.
    if (state.call_writer) state.call_writer->stop(std::chrono::seconds(1));
}

}  // namespace vortell::app
