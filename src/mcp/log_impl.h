// The logger of the tool-server area ("vortell.mcp"); lines are Romanian and begin with "mcp".
#pragma once

#include "core/log.h"

namespace vortell::mcp {

inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("mcp");
    return l;
}

}  // namespace vortell::mcp
