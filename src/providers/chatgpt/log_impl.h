// The logger of this area, shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::providers::chatgpt {

// "vortell.chatgpt"
inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("chatgpt");
    return l;
}

}  // namespace vortell::providers::chatgpt
