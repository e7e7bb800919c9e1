// A stage configuration for the providers tests: local for the "local_" providers, cloud otherwise.
#pragma once

#include <optional>
#include <string>

#include "models/stage.h"

namespace vortell::providers::test {

inline models::StageConfig cfg(std::string provider, std::string model = "",
                               std::optional<std::string> voice = std::nullopt) {
    const bool local = provider.starts_with("local_");
    return models::StageConfig{local ? models::StageKind::local : models::StageKind::cloud, std::move(provider),
                               std::move(model), std::move(voice)};
}

}  // namespace vortell::providers::test
