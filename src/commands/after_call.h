// The after-call commands and the seams after-call processing fills in other commands.
#pragma once

#include "app/dispatcher.h"
#include "db/calls.h"
#include "db/db.h"

namespace vortell::engine {
struct EngineHooks;
}

namespace vortell::commands {

// "after_call_history", "after_call_run", "after_call_summary", "after_call_copy_text",
// "after_call_rerun", "after_call_check", "after_call_probe"; the caller memory of every call the
// engine starts and the hand-over of every call that ends to the after-call worker (through the
// state's engine hooks; the worker's start-up repair runs when the engine's context is built).
Result<void> register_after_call(app::Dispatcher& d);

// Sessions load what earlier calls of the same number left (`caller_memory::remember`), in the
// agent's language, under the database lock of `db`.
void use_caller_memory(engine::EngineHooks& hooks, db::DbPtr db);

// What the call detail ("call_get") shows of after-call processing: the call's latest run with
// its steps; with `mask_numbers` its free texts hide the call's numbers, as every other
// after-call view does.
db::calls::DetailHooks after_call_detail_hooks(bool mask_numbers);

}  // namespace vortell::commands
