// The reader of synthesis answers that arrive as server-sent events carrying Base64 audio
// (Gemini, Cartesia): a task of its own reads the body, hands each event to the client's own
// interpretation and sends the audio it yields, as 16-bit samples, through a bounded stream.
//
//   body chunks -> SseParser -> events -> on_event -> bytes -> pcm16_from_le_bytes (carry) -> items
//
// Contracts: a fresh deadline (`stall_timeout`) before every wait for the network, "{} stopped
// sending audio." ("timeout") when it passes; an odd byte is carried into the next event, so no
// sample is shifted; at most one error, always the last item; the consumer dropping the stream
// ends the task at its next send, which closes the connection; more than `max_bytes` of audio, or
// an event beyond the parser's limits, ends the stream with `too_large`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.h"
#include "providers/http.h"
#include "providers/llm.h"
#include "providers/sse.h"

namespace vortell::providers::sse {

// What one event gives.
struct AudioEvent {
    enum class Kind {
        skip,             // nothing (other event types, data that is not JSON)
        audio,            // `bytes` of little-endian 16-bit PCM (possibly empty)
        end,              // the synthesis is over; later events are not looked at
        end_after_batch,  // over once the events of this network chunk are handled
        error,            // `error` is the stream's last item
    };
    Kind kind = Kind::skip;
    std::string bytes;
    AppError error;

    static AudioEvent skip_it() { return {}; }
    static AudioEvent pcm(std::string b) { return {Kind::audio, std::move(b), {}}; }
    static AudioEvent failed(AppError e) { return {Kind::error, {}, std::move(e)}; }
};

struct SseAudioOptions {
    std::chrono::milliseconds stall_timeout{30'000};  // tests shorten it
    std::size_t capacity = 32;
    std::size_t max_bytes = http::kMaxAudioBytes;
    SseLimits limits;
};

// Starts the reader task and returns its stream at once. Chunks carry `sample_rate_hz`.
AudioStream sse_audio_stream(boost::asio::any_io_executor ex, std::string provider, http::Response response,
                             std::uint32_t sample_rate_hz, std::function<AudioEvent(const SseEvent&)> on_event,
                             SseAudioOptions options = {});

}  // namespace vortell::providers::sse
