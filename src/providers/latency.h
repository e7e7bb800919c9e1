// The latency figures of one call, sorted by whether each stage ran on its primary provider or
// on a fallback, and the call's latency record made from them and the chains' switches when the
// call is finalised.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "models/call_measurements.h"
#include "platform/runtime/clock.h"
#include "providers/fallback.h"

namespace vortell::providers {

// Owned by the session; every figure [ms]. The engine appends one figure per stage and turn: to
// the fallback list when the producing link is not the chain's primary choice.
struct StageLatencies {
    std::vector<std::uint32_t> stt;
    std::vector<std::uint32_t> llm;
    std::vector<std::uint32_t> tts;
    std::vector<std::uint32_t> stt_fallback;
    std::vector<std::uint32_t> llm_fallback;
    std::vector<std::uint32_t> tts_fallback;

    // Appends `ms` to the primary or fallback list of `stage`.
    void add(PipelineStage stage, bool on_fallback, std::uint32_t ms);

    // The call's record: the primary averages, one entry per switch (`switches` of every chain
    // the call used, sorted by instant) with its time from `call_start` [ms, 0 when before it],
    // and on the last entry of each stage the average of that stage's fallback figures. Fallback
    // figures of a stage without a switch appear nowhere. Changes nothing.
    models::CallLatency finish(std::span<const Switch> switches,
                               runtime::Clock::time_point call_start) const;
};

}  // namespace vortell::providers
