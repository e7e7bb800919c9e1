// A call as the window may see it.
#pragma once

#include "models/call.h"
#include "models/settings.h"

namespace vortell::models {

// With `mask_numbers` on, the call's three numbers masked; otherwise the call unchanged.
Call for_ui(Call call, const Settings& settings);

}  // namespace vortell::models
