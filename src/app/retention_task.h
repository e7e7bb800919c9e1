// The retention task of the application: the hourly pass from start-up, one more pass when
// `retention_days` or `test_retention` change, and "data:changed" for calls after a pass that
// deleted some.
#pragma once

#include <memory>

#include "app/state.h"
#include "platform/runtime/runtime.h"
#include "retention/cleanup.h"
#include "retention/loop.h"

namespace vortell::app {

// The folders a deletion of calls cleans up.
retention::Folders retention_folders(const AppState& state);

// Starts the task and registers its settings listener. The loop keeps only a weak hold on the
// state.
std::shared_ptr<retention::Loop> start_retention(const AppStatePtr& state, runtime::Runtime& rt);

}  // namespace vortell::app
