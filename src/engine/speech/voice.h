// One text spoken whole through a call's voice chain, with the chain's fail-over.
//
// Each attempt synthesises the whole text with the chain's active voice. While a further voice
// remains in the chain, a voice whose stream does not open within 4 s, that fails, or that stays
// 4 s without a chunk is replaced by the next one, which starts the text again from its beginning;
// and while the moment 300 ms before `busy_until` still lies ahead (the audio already produced
// has not nearly finished playing), the attempt's chunks are held back and handed on when a chunk
// arrives after that moment or when the attempt ends, so a voice that breaks down mid-sentence is
// normally never heard. On the last voice nothing is held back or timed and its failure is
// returned.
//
// Used by the speaker (per sentence) and by the filler preparation (per phrase, with `busy_until`
// far ahead so that a clip never holds part of a failed attempt).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "models/stage.h"
#include "platform/runtime/clock.h"
#include "providers/fallback.h"
#include "providers/llm.h"

namespace vortell::engine {

using TtsChain = providers::Chain<providers::TtsProvider>;

inline constexpr std::chrono::seconds kVoiceStall{4};
inline constexpr std::chrono::milliseconds kHoldMargin{300};

struct VoiceSink {
    // Every chunk handed on, in order.
    std::function<void(const providers::AudioPcm16&)> chunk;
    // Called before the next voice starts the text again after chunks of a failed attempt had
    // already been handed on (the text will be delivered whole once more). May be empty.
    std::function<void()> restarted;
};

// The stage of the voice that completed the text, or the last voice's error.
boost::asio::awaitable<Result<models::StageConfig>> speak_on_chain(TtsChain& chain, std::string text,
                                                                   providers::TtsOptions options,
                                                                   std::optional<runtime::Clock::time_point> busy_until,
                                                                   runtime::Clock& clock, const VoiceSink& sink);

}  // namespace vortell::engine
