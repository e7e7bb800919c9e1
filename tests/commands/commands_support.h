// A whole core in one process for the command tests: a fresh data folder with its database, the
// vault over an in-memory keyring, the runtime, the dispatcher with every command, and a sink
// that records every event.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/state.h"
#include "platform/runtime/runtime.h"
#include "secrets/memory_backend.h"

namespace vortell::commands::test {

// What a test's stand-in for a slow peer (a notification server that hangs, a model's load) waits
// on until the test lets it go: given up at the end too, however the test ends, so that the pool's
// thread it holds is free to join.
class Held {
public:
    Held() : waited_(given_.get_future().share()) {}
    ~Held() { release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // What the stand-in waits on (`.wait()`), to be copied into it.
    std::shared_future<void> waited() const { return waited_; }
    void release() {
        try {
            given_.set_value();
        } catch (const std::future_error&) {
        }
    }

private:
    std::promise<void> given_;
    std::shared_future<void> waited_;
};

// The public address the Twilio tests give the application, and the form Twilio gets when a
// number is pointed at it.
inline constexpr std::string_view kAddress = "https://calls.example.org";
inline constexpr std::string_view kBoundForm = "VoiceUrl=https%3A%2F%2Fcalls.example.org%2Ftwilio%2Fvoice";

struct RecordedEvent {
    std::string name;
    json::Value payload;
};

class RecordingSink final : public bridge::EventSink {
public:
    Result<void> emit(std::string_view event, const std::string& payload_json) override;
    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> named(std::string_view name) const;
    void clear();

private:
    mutable std::mutex mu_;
    std::vector<RecordedEvent> events_;
};

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs one command and waits for its one answer.
    bridge::CommandReply call(const std::string& name, json::Value args = json::Value::object());
    // The result of a command that must succeed (the test fails otherwise).
    json::Value ok(const std::string& name, json::Value args = json::Value::object());
    // The error of a command that must fail with an AppError.
    AppError err(const std::string& name, json::Value args = json::Value::object());

    // The runtime's set-up threads (0: its own choice); set by a fixture's constructor.
    unsigned setup_threads_ = 0;
    std::filesystem::path root_;
    std::shared_ptr<secrets::MemoryBackend> keyring_;
    app::AppStatePtr state_;
    std::unique_ptr<runtime::Runtime> rt_;
    std::unique_ptr<app::Dispatcher> dispatcher_;
    std::shared_ptr<RecordingSink> sink_;
};

}  // namespace vortell::commands::test
