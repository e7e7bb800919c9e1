// The update area's logger ("vortell.update"), shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::update {

spdlog::logger& logger();

}  // namespace vortell::update
