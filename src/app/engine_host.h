// The call engine inside the application: its host over the shell (events to the window,
// desktop notifications, the settings, the speech-detector model), its context built over the
// application state, and its start and stop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "app/desktop.h"
#include "app/state.h"
#include "engine/context.h"
#include "platform/runtime/runtime.h"

namespace vortell::app {

using NotifyFn = std::function<Result<bool>(NotifyKind, const std::string&, const std::string&)>;

class ShellHost final : public engine::EngineHost {
public:
    ShellHost(AppStatePtr state, NotifyFn notify, boost::asio::any_io_executor ex);

    void emit(std::string_view name, json::Value payload) override;
    // At most `kLossyInFlight` level or audio events wait for delivery; past that they are
    // dropped, so a window that falls behind never slows a call down.
    void emit_lossy(std::string_view name, json::Value payload) override;
    void notify(engine::NotifyKind kind, std::string title, std::string body) override;
    models::Settings settings() override { return state_->settings(); }
    std::optional<std::filesystem::path> vad_model() override;

private:
    static constexpr int kLossyInFlight = 64;
    AppStatePtr state_;
    NotifyFn notify_;
    boost::asio::any_io_executor ex_;
    std::shared_ptr<std::atomic<int>> lossy_in_flight_ = std::make_shared<std::atomic<int>>(0);
};

// Builds the engine's context over the state (before the background tasks start) and keeps it
// in `state.engine`. `speech_model_wait`: how long a call's start waits for the speech model
// (shortened by tests).
std::shared_ptr<engine::EngineCtx> make_engine(const AppStatePtr& state, runtime::Runtime& rt, NotifyFn notify,
                                               std::chrono::milliseconds speech_model_wait = engine::kSpeechModelWait);

// The speech detector's model, loaded once for the process at start-up (so the first call's
// admission does not wait for it) on a thread of its own ("vortell-vad") and reported. A call
// that starts during the load waits for it (holding no thread, a few seconds at most:
// engine::ready_to_start), so the thread keeps the normal priority it starts with. onnxruntime's load cannot be interrupted and,
// on a busy machine, takes far longer than a stop may: the stop does not join it as it joins the
// runtime's blocking work, which may be writing data. Its result is only read.
class DetectorPreload {
public:
    DetectorPreload() = default;
    // Joins a load that has ended; one still running is left to the process's end.
    ~DetectorPreload();
    DetectorPreload(const DetectorPreload&) = delete;
    DetectorPreload& operator=(const DetectorPreload&) = delete;

    // Looks for the bundled model and starts loading it; once, from a thread at normal priority.
    void start();
    // True while the load runs: the process must then end without its static destructors,
    // which onnxruntime's load still uses.
    bool loading() const { return loading_->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<bool>> loading_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};

// Stops every live call and waits a bounded time for their records (no call stays live).
void stop_engine(AppState& state);

}  // namespace vortell::app
