// The provider interfaces: every language-model, speech-to-text and text-to-speech service sits
// behind one of these, and the call engine, the after-call worker, previews and the provider
// commands talk only to them.
//
// Contracts common to all of them:
// - A provider object is shared, immutable after construction (beyond caches it guards itself)
//   and may be called from any runtime thread at once.
// - Every operation that talks to a service is a coroutine. Failures before the first item come
//   as the operation's error; failures after a stream started come as one error item, always the
//   last. A stream ends (`next` gives none) after its last item.
// - Dropping a stream ends the work behind it (the connection is closed at the producer's next
//   send).
// - Arguments passed by reference must stay alive until the operation completes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "providers/stream.h"
#include "providers/types.h"

namespace vortell::providers {

using LlmItem = Result<LlmDelta>;
using LlmStream = Stream<LlmItem>;
using AudioItem = Result<AudioPcm16>;
using AudioStream = Stream<AudioItem>;

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

class LlmProvider {
public:
    virtual ~LlmProvider() = default;
    virtual std::string_view id() const = 0;
    // Resolves once the service accepted the request; the stream carries the reply and ends
    // after `Done` (or after an error item).
    virtual Task<LlmStream> chat_stream(LlmRequest request) = 0;
    virtual Task<std::vector<ModelOption>> list_models() = 0;
};

// Live recognition of one utterance at a time.
class LiveStt {
public:
    virtual ~LiveStt() = default;
    // Caller audio at the rate given to `live`; never waits, never fails (dropped while the
    // connection is unusable). Audio while idle opens the next utterance.
    virtual void audio(std::span<const std::int16_t> samples) = 0;
    // Closes the open utterance and gives its transcript.
    virtual Task<Transcript> finish() = 0;
    // Abandons the open utterance.
    virtual void discard() = 0;
};

class SttProvider {
public:
    virtual ~SttProvider() = default;
    virtual std::string_view id() const = 0;
    virtual Task<Transcript> transcribe(const AudioPcm16& audio, const SttOptions& options) = 0;
    virtual Task<std::vector<ModelOption>> list_models() = 0;
    // Live recognition at `sample_rate_hz`; none (the default) when the provider has none.
    virtual std::shared_ptr<LiveStt> live(const SttOptions& options, std::uint32_t sample_rate_hz) {
        (void)options;
        (void)sample_rate_hz;
        return nullptr;
    }
};

class TtsProvider {
public:
    virtual ~TtsProvider() = default;
    virtual std::string_view id() const = 0;
    // Resolves once the service accepted the request; the stream carries the audio in playback
    // order.
    virtual Task<AudioStream> synthesize(std::string_view text, const TtsOptions& options) = 0;
    virtual Task<std::vector<VoiceOption>> list_voices(std::optional<std::string> model) = 0;
    virtual Task<std::vector<ModelOption>> list_models() = 0;
};

}  // namespace vortell::providers
