// The retention area's logger ("vortell.retention"), shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::retention {

spdlog::logger& logger();

}  // namespace vortell::retention
