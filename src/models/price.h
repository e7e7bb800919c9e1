// The owner's prices: what one unit of a provider's service costs for one stage of a call.
//
// There is no built-in price table: the list in the settings starts empty and every rate comes
// from the owner. Provider, model, stage and unit are compared exactly; among rates that match
// equally the first in the list counts, so every copy, write and read keeps the list's order.
#pragma once

#include <string>

#include "core/json.h"
#include "models/stage.h"

namespace vortell::models {

// What one unit of a rate is.
enum class PriceUnit : std::uint8_t {
    minute,       // one minute of audio
    input_mtok,   // one million input tokens of a language model
    output_mtok,  // one million output tokens of a language model
    mchar,        // one million characters sent to speech synthesis
};
VORTELL_JSON_ENUM(PriceUnit, "minute", "input_mtok", "output_mtok", "mchar")

struct PriceRate {
    std::string provider;  // provider id of the catalogue, e.g. "openai"
    // The model the price applies to; "*" or "" stands for every model of that provider, stage
    // and unit, and a rate naming the exact model wins over it.
    std::string model;
    PipelineStage stage = PipelineStage::llm;
    PriceUnit unit = PriceUnit::minute;
    double usd = 0.0;  // price of one unit [USD]; the settings checks keep it finite and >= 0

    bool operator==(const PriceRate&) const = default;
};
// Every member is required; the array form has exactly five values.
constexpr auto json_record(const PriceRate*) {
    return json::record<PriceRate>("PriceRate", json::req("provider", &PriceRate::provider),
                                   json::req("model", &PriceRate::model),
                                   json::req("stage", &PriceRate::stage),
                                   json::req("unit", &PriceRate::unit),
                                   json::req("usd", &PriceRate::usd));
}

}  // namespace vortell::models
