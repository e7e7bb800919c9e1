// The after-call commands and the seams after-call processing fills in other commands.
#pragma once

#include "app/dispatcher.h"
#include "db/calls.h"

namespace vortell::commands {

// "after_call_history", "after_call_run", "after_call_summary", "after_call_copy_text".
Result<void> register_after_call(app::Dispatcher& d);

// What the call detail ("call_get") shows of after-call processing: the call's latest run with
// its steps.
db::calls::DetailHooks after_call_detail_hooks();

}  // namespace vortell::commands
