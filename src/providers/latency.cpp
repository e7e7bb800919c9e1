/*
 * Sorts timing figures by stage and by primary or fallback as they arrive, then folds them and the
 * provider switches into one call record. `finish` only reads the lists, so figures added later
 * appear only if it is called again.
 */
#include "providers/latency.h"

#include <array>
#include <chrono>

namespace vortell::providers {

void StageLatencies::add(PipelineStage stage, bool on_fallback, std::uint32_t ms) {
    switch (stage) {
        case PipelineStage::stt: (on_fallback ? stt_fallback : stt).push_back(ms); break;
        case PipelineStage::llm: (on_fallback ? llm_fallback : llm).push_back(ms); break;
        case PipelineStage::tts: (on_fallback ? tts_fallback : tts).push_back(ms); break;
    }
}

models::CallLatency StageLatencies::finish(std::span<const Switch> switches,
                                           runtime::Clock::time_point call_start) const {
    models::CallLatency out;
    for (const Switch& sw : switches) {
        std::int64_t at_ms = 0;
        if (sw.at > call_start) {
            at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(sw.at - call_start).count();
        }
        models::StageSwitch kept{sw.stage, sw.to, sw.cause, at_ms, std::nullopt};
        // The phrase goes along only when its text equals the recorded cause; otherwise `said`
        // stays at its default.
        if (sw.said_cause.str() == sw.cause) kept.said = std::make_shared<const i18n::Phrase>(sw.said_cause);
        out.switches.push_back(std::move(kept));
    }
    const std::array<std::pair<PipelineStage, const std::vector<std::uint32_t>*>, 3> fallback = {{
        {PipelineStage::stt, &stt_fallback},
        {PipelineStage::llm, &llm_fallback},
        {PipelineStage::tts, &tts_fallback},
    }};
    // Searching from the back finds the stage's last switch. With two llm switches and fallback
    // figures 400 and 600, both figures count towards the second entry, and the first entry's `ms`
    // stays unset.
    for (const auto& [stage, figures] : fallback) {
        for (auto it = out.switches.rbegin(); it != out.switches.rend(); ++it) {
            if (it->stage != stage) continue;
            it->ms = models::mean_ms(*figures);
            break;
        }
    }
    out.stt_ms = models::mean_ms(stt);
    out.llm_ms = models::mean_ms(llm);
    out.tts_ms = models::mean_ms(tts);
    return out;
}

}  // namespace vortell::providers
