// Gladia's real-time recogniser, one finished utterance per live session.
//
//   utterance -> POST /v2/live (x-gladia-key, config) -> {"url": …} -> WebSocket
//             -> 100 ms PCM frames, {"type":"stop_recording"} -> final utterances -> text
//
// The session address comes from the service; it must be a WebSocket address, and a secure one
// whenever the configured base is https (a key-bearing service never steers audio to plain text).
// Immutable once built; any number of `transcribe` calls may run at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/runtime/clock.h"
#include "providers/http.h"
#include "providers/llm.h"

namespace vortell::providers::gladia {

inline constexpr std::string_view kDefaultBase = "https://api.gladia.io";
inline constexpr std::string_view kDefaultModel = "solaria-1";

struct GladiaOptions {
    // Tests only: the address of a fake service. Never filled from settings or imported files.
    std::string test_base_url;
    runtime::Clock* clock = &runtime::system_clock();
    std::chrono::milliseconds connect_limit{10'000};
    std::chrono::milliseconds message_limit{10'000};
};

// The body of the session request (keys sorted).
json::Value init_body(const SttOptions& options, std::uint32_t rate_hz);
// At most 100 entries {"value", "intensity"} of the positive-weight keywords, no repeats (folded).
json::Value vocabulary(const SttOptions& options);
// The rate of the session: 8000, 16000, 32000, 44100 and 48000 stay, others become 16000.
std::uint32_t session_rate(std::uint32_t rate_hz);
std::vector<ModelOption> static_models();
// The text of a session: the full transcript when not blank, else the trimmed finals joined.
std::string collected_text(const std::vector<std::string>& finals, const std::optional<std::string>& full);

class Gladia final : public SttProvider {
public:
    Gladia(std::string key, http::Client client, GladiaOptions options = {});

    std::string_view id() const override { return "gladia"; }
    Task<Transcript> transcribe(const AudioPcm16& audio, const SttOptions& options) override;
    Task<std::vector<ModelOption>> list_models() override;

    // base + path with the "x-gladia-key" header (sensitive).
    http::Request req(http::Method method, std::string_view path) const;

private:
    std::string base_;
    std::string key_;
    http::Client client_;
    GladiaOptions options_;
};

}  // namespace vortell::providers::gladia
