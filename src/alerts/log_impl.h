// The alerts area's logger ("vortell.alerts"), shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::alerts {

spdlog::logger& logger();

}  // namespace vortell::alerts
