// The logger of the local-models area, shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::local_models {

// "vortell.local_models"
inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("local_models");
    return l;
}

}  // namespace vortell::local_models
