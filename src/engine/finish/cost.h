// What a call's pipeline consumed — seconds of audio transcribed, tokens of each model round,
// characters and seconds of synthesised speech — and its price from the owner's price list.
//
// A price is looked up by provider id, model, stage and unit: an entry naming the model wins,
// else an entry whose model is empty or "*". Local engines and the ChatGPT account cost nothing.
// One meter per call, owned by its session; after-call processing prices its runs the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/price.h"
#include "models/stage.h"
#include "providers/types.h"

namespace vortell::engine {

struct CostMeter {
    struct Stt {
        models::StageConfig stage;
        std::uint64_t ms = 0;  // audio transcribed
    };
    struct Llm {
        models::StageConfig stage;
        std::optional<providers::Usage> usage;  // none when the provider reported no counts
    };
    struct Tts {
        models::StageConfig stage;
        std::uint64_t chars = 0;  // characters synthesised
        std::uint64_t ms = 0;     // audio produced
    };

    std::vector<Stt> stt;
    std::vector<Llm> llm;
    std::vector<Tts> tts;

    // The cost [USD] rounded to 6 decimals; none when some paid usage has no price (or a cloud
    // model round reported no token counts). An empty meter costs 0.
    std::optional<double> total(std::span<const models::PriceRate> rates) const;
};

std::optional<models::PriceRate> rate(std::span<const models::PriceRate> rates, const models::StageConfig& config,
                                      models::PipelineStage stage, models::PriceUnit unit);

}  // namespace vortell::engine
