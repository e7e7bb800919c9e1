// One provider of the catalogue as the front end shows it, with the state of its key.
// Written only: the provider list and the key commands answer with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "core/json.h"
#include "models/stage.h"

namespace vortell::models {

struct ProviderInfo {
    std::string id;  // catalogue id, as agents' stage choices name it
    std::string name;
    std::string description;
    catalog::ProviderGroup group = catalog::ProviderGroup::llm;
    catalog::ProviderCapabilities capabilities;
    bool coming_soon = false;
    bool requires_key = false;
    catalog::ProviderAuth auth = catalog::ProviderAuth::api_key;
    bool configured = false;  // ready as far as its key or account goes
    // The stored key masked for display; absent without a stored key, and for providers that
    // need none or are not available yet. Never the key itself.
    std::optional<std::string> masked_key;
    std::uint32_t used_by_agents = 0;
    std::optional<std::string> key_url;
    std::optional<std::string> region;  // only the provider with a region setting has one
    // Speech stages without Romanian: stt, tts, both in that order, or none; never llm.
    std::vector<PipelineStage> without_romanian;

    bool operator==(const ProviderInfo&) const = default;
};
constexpr auto json_record(const ProviderInfo*) {
    using P = ProviderInfo;
    return json::record<P>(
        "ProviderInfo", json::req("id", &P::id), json::req("name", &P::name),
        json::req("description", &P::description), json::req("group", &P::group),
        json::req("capabilities", &P::capabilities), json::req("coming_soon", &P::coming_soon),
        json::req("requires_key", &P::requires_key), json::req("auth", &P::auth),
        json::req("configured", &P::configured), json::opt("masked_key", &P::masked_key),
        json::req("used_by_agents", &P::used_by_agents), json::opt("key_url", &P::key_url),
        json::opt("region", &P::region), json::req("without_romanian", &P::without_romanian));
}

// The speech stages of a catalogue entry that have no Romanian, in the order stt, tts.
std::vector<PipelineStage> without_romanian(const catalog::ProviderSpec& spec);

}  // namespace vortell::models
