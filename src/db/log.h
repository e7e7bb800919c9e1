// The logger of the database area ("vortell.db"). Lines are Romanian and begin with "db:".
#pragma once

#include <spdlog/spdlog.h>

namespace vortell::db {

spdlog::logger& log();

}  // namespace vortell::db
