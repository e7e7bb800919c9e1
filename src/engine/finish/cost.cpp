/*
 * Prices the usage gathered in a CostMeter against a list of rates. total walks the transcription,
 * model and speech entries in turn, asks rate for the matching price and adds the converted amount
 * to one sum. The first paid entry that cannot be priced ends the walk with no value, so a partial
 * sum is never returned.
 */
#include "engine/finish/cost.h"

#include <cmath>

namespace vortell::engine {

using models::PipelineStage;
using models::PriceRate;
using models::PriceUnit;
using models::StageKind;

std::optional<PriceRate> rate(std::span<const PriceRate> rates, const models::StageConfig& config,
                              PipelineStage stage, PriceUnit unit) {
    auto same = [&](const PriceRate& r) { return r.provider == config.provider && r.stage == stage && r.unit == unit; };
    // Two passes let an exact model win wherever it stands in the list; within a pass the first
    // match wins.
    for (const auto& r : rates)
        if (same(r) && r.model == config.model) return r;
    for (const auto& r : rates)
        if (same(r) && (r.model.empty() || r.model == "*")) return r;
    return std::nullopt;
}

std::optional<double> CostMeter::total(std::span<const PriceRate> rates) const {
    double sum = 0.0;
    for (const auto& e : stt) {
        // Skipped before the lookup, so an entry with no audio cannot void the total for want of a
        // price.
        if (e.stage.kind == StageKind::local || e.ms == 0) continue;
        const auto r = rate(rates, e.stage, PipelineStage::stt, PriceUnit::minute);
        if (!r) return std::nullopt;
        // 90000 ms at 0.01 per minute adds 1.5 * 0.01 = 0.015.
        sum += static_cast<double>(e.ms) / 60000.0 * r->usd;
    }
    for (const auto& e : llm) {
        if (e.stage.kind == StageKind::local || e.stage.provider == "chatgpt") continue;
        // Missing counts mean an unknown cost, not zero.
        if (!e.usage) return std::nullopt;
        const auto in = rate(rates, e.stage, PipelineStage::llm, PriceUnit::input_mtok);
        const auto out = rate(rates, e.stage, PipelineStage::llm, PriceUnit::output_mtok);
        if (!in || !out) return std::nullopt;
        // 2000 prompt tokens at 3 and 500 completion tokens at 15 add (6000 + 7500) / 1000000 =
        // 0.0135.
        sum += (e.usage->prompt_tokens * in->usd + e.usage->completion_tokens * out->usd) / 1'000'000.0;
    }
    for (const auto& e : tts) {
        if (e.stage.kind == StageKind::local || e.chars == 0) continue;
        // A character price, even a wildcard one, is preferred to a per-minute price for the exact
        // model.
        if (const auto r = rate(rates, e.stage, PipelineStage::tts, PriceUnit::mchar)) {
            sum += r->usd * static_cast<double>(e.chars) / 1'000'000.0;
        } else if (const auto m = rate(rates, e.stage, PipelineStage::tts, PriceUnit::minute)) {
            sum += m->usd * static_cast<double>(e.ms) / 60000.0;
        } else {
            return std::nullopt;
        }
    }
    return std::round(sum * 1'000'000.0) / 1'000'000.0;
}

}  // namespace vortell::engine
