// Short builders of stage configurations for the languages tests.
#pragma once

#include <optional>
#include <string>

#include "models/stage.h"

namespace vortell::languages::test {

// The voice may be left out, as for recognisers, and is then empty.
inline models::StageConfig cloud(std::string provider, std::string model,
                                 std::optional<std::string> voice = std::nullopt) {
    // The braces fill the fields by position, so kind, provider, model and voice must stay in this
    // order.
    return {models::StageKind::cloud, std::move(provider), std::move(model), std::move(voice)};
}
// Same as cloud() except for the stage kind.
inline models::StageConfig local(std::string provider, std::string model,
                                 std::optional<std::string> voice = std::nullopt) {
    return {models::StageKind::local, std::move(provider), std::move(model), std::move(voice)};
}

}  // namespace vortell::languages::test
