// The call engine's commands and records, and the link between the engine and the local server's
// voice-test and live-monitor sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "app/state.h"
#include "core/json.h"
#include "models/agent.h"

namespace vortell::commands {

// The `request` of "test_voice_start" and "test_chat_start"; unknown keys are ignored.
struct TestStartRequest {
    std::optional<std::string> agent_id;
    std::optional<models::AgentInput> draft;  // the editor's unsaved definition
    bool speak = false;                       // chat only: the replies are also spoken
    std::optional<std::string> caller_number;
};

struct MonitorListen {
    std::string call_id;
    std::string ws_url;
    std::string token;
    std::uint32_t sample_rate = 16000;
    std::uint16_t channels = 2;
};

struct TestVoiceStarted {
    std::string session_id;
    std::string call_id;
    std::string ws_url;
    std::string token;
    std::uint32_t sample_rate = 16000;
};

struct TestChatStarted {
    std::string session_id;
    std::string call_id;
};

enum class WebhookKind : std::uint8_t { pre_call, post_call };
VORTELL_JSON_ENUM(WebhookKind, "pre_call", "post_call")

struct WebhookTestResult {
    bool ok = false;
    std::optional<std::uint16_t> status_code;  // null: no answer, or nothing sent
    std::uint32_t latency_ms = 0;
    std::string detail;
};

// "active_calls", "call_monitor_listen", "call_hangup", "test_stop", "test_voice_start",
// "test_chat_start", "test_chat_send", "webhook_test".
Result<void> register_engine(app::Dispatcher& d);

// Gives the local server the engine's voice-test sessions and live monitor (once both exist).
void connect_engine_to_server(app::AppState& state);

}  // namespace vortell::commands
