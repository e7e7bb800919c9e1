// Soniox's real-time recogniser: one finished utterance per WebSocket session (`transcribe`), the
// account's real-time models, and the pieces the call-long live stream (soniox_live.h) shares.
//
//   utterance -> 8/16 kHz -> start message, 100 ms PCM frames, empty text frame -> tokens -> text
//
// A `Soniox` value holds no connection; it is immutable and may be used from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "platform/runtime/clock.h"
#include "providers/http.h"
#include "providers/llm.h"
#include "providers/speech_socket.h"

namespace vortell::providers::soniox {

inline constexpr std::string_view kDefaultBase = "https://api.soniox.com";
// The real-time service lives on a host of its own.
inline constexpr std::string_view kDefaultWsUrl = "wss://stt-rt.soniox.com/transcribe-websocket";
inline constexpr std::string_view kDefaultModel = "stt-rt-v6";

// One message of the service, as the recognisers read it.
struct Tokens {
    std::string final_text;    // the final tokens of this message, joined
    std::string pending_text;  // its non-final tokens, joined
};
struct Finished {
    std::string final_text;  // the service sends nothing more
};
using ServerMessage = std::variant<Tokens, Finished, AppError>;

ServerMessage parse_message(std::string_view text);

// The first message of a session (keys sorted): audio_format, context.terms, endpoint detection
// off, language_hints, model, num_channels, sample_rate.
json::Value start_request(const SttOptions& options, std::uint32_t rate_hz);
// The context terms: positive weights, spaces collapsed, no repeats (folded), at most 200 terms
// and 6000 characters, in keyword order.
std::vector<std::string> terms(const SttOptions& options);

std::vector<ModelOption> static_models();
std::vector<ModelOption> realtime_models(const json::Value& answer);

// The rate sent to the service: 8000 and 16000 stay, anything else becomes 16000.
std::uint32_t stream_rate(std::uint32_t rate_hz);

struct LiveLimits {
    std::chrono::milliseconds finish_wait{1'500};
    std::chrono::milliseconds keepalive{5'000};
    std::chrono::milliseconds first_backoff{250};
    std::chrono::milliseconds max_backoff{8'000};
    std::chrono::milliseconds long_connection{10'000};  // open longer than this: back-off restarts
};

struct SonioxOptions {
    // Tests only: the address of a fake service. Never filled from settings or imported files.
    std::string test_base_url;
    runtime::Clock* clock = &runtime::system_clock();
    std::chrono::milliseconds connect_limit{10'000};
    std::chrono::milliseconds message_limit{10'000};
    LiveLimits live;
};

class Soniox final : public SttProvider {
public:
    Soniox(std::string key, http::Client client, SonioxOptions options = {});

    std::string_view id() const override { return "soniox"; }
    Task<Transcript> transcribe(const AudioPcm16& audio, const SttOptions& options) override;
    Task<std::vector<ModelOption>> list_models() override;
    // The call-long stream (soniox_live.h); never empty.
    std::shared_ptr<LiveStt> live(const SttOptions& options, std::uint32_t sample_rate_hz) override;

    // The real-time address: the service's own for the default base, else the base's WebSocket
    // form with "/transcribe-websocket".
    std::string ws_url() const;
    // An authenticated connection within the connect limit; the error carries the HTTP status of
    // a refused upgrade (400 for an unusable address, 401 for a key that cannot be sent).
    boost::asio::awaitable<std::expected<std::shared_ptr<platform::ws::Connection>, speech_socket::OpenError>>
    connect() const;
    // GET /v1/models (15 s).
    Task<json::Value> models_json() const;

    const std::string& base() const { return base_; }
    const SonioxOptions& options() const { return options_; }
    const http::Client& client() const { return client_; }

private:
    std::string base_;
    std::string key_;
    http::Client client_;
    SonioxOptions options_;
};

}  // namespace vortell::providers::soniox
