// Deepgram's Flux models, which are served only over a WebSocket: one finished utterance becomes
// one streaming session, so that a Flux model looks like a batch recogniser to the program.
//
//   utterance -> GET wss://…/v2/listen?model=..&encoding=linear16&sample_rate=.. (Authorization: Token)
//             -> 80 ms PCM frames, {"type":"ForceEndTurn"} -> TurnInfo messages -> turns by index
//             -> {"type":"CloseStream"}, close -> text
//
// The Deepgram client hands its Flux models to `transcribe` (its base address and key).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/clock.h"
#include "providers/llm.h"
#include "providers/speech_socket.h"

namespace vortell::providers::flux {

using Query = std::vector<std::pair<std::string, std::string>>;
using Clock = runtime::Clock;

// The socket address and TLS rules every streaming recogniser shares (speech_socket.h).
using speech_socket::tls;
using speech_socket::ws_base;

// The recognised turns by index: text and whether the turn ended.
struct Turns {
    std::map<std::uint64_t, std::pair<std::string, bool>> entries;
    // The texts in index order, trimmed, empty ones left out, joined with single spaces.
    std::string text() const;
    bool any_open() const;
};

struct FluxOptions {
    runtime::Clock* clock = &runtime::system_clock();
    std::chrono::milliseconds connect_limit{10'000};
    std::chrono::milliseconds streaming_limit{32'000};  // per message while audio is being sent
    std::chrono::milliseconds drain_limit{1'500};       // per message once sent, no turn open
    std::chrono::milliseconds open_turn_limit{8'000};   // per message once sent, a turn still open
    // The vocabulary hints of the model (Deepgram's keyterms); none: no hints.
    std::function<Query(const SttOptions&)> vocabulary;
};

// model, encoding, sample_rate, language_hint (flux-general-multi only), then `vocabulary`.
Query flux_query(const SttOptions& options, std::uint32_t rate_hz, const FluxOptions& flux = {});

// The Flux session of one utterance against `base` (Deepgram's API address) with `key`.
Task<Transcript> transcribe(std::string base, std::string key, const AudioPcm16& audio, const SttOptions& options,
                            FluxOptions flux = {});

// The receiving side: turns, the server's errors, and the limits that depend on whether the
// audio has all gone out.
class FluxReceiver final : public speech_socket::Receiver {
public:
    explicit FluxReceiver(const FluxOptions& options) : o_(options) {}

    void start(Clock::time_point now) override { turn_start(now); }
    void on_text(std::string_view text, Clock::time_point now) override;
    void on_binary(Clock::time_point now) override { turn_start(now); }
    void on_close(std::uint16_t code, std::string_view reason, Clock::time_point now) override;
    void on_error(const platform::ws::Error& error, Clock::time_point now) override;
    void on_deadline(Clock::time_point now) override;
    void on_audio_sent(Clock::time_point now) override {
        audio_sent_ = true;
        turn_start(now);
    }

    const Turns& turns() const { return turns_; }

private:
    void turn_start(Clock::time_point now);

    const FluxOptions& o_;
    bool audio_sent_ = false;
    Turns turns_;
};

}  // namespace vortell::providers::flux
