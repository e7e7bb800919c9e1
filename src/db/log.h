// The logger of the database area ("vortell.db", see core/log.h). Lines are Romanian and begin
// with "db:".
#pragma once

#include <spdlog/logger.h>

namespace vortell::db {

spdlog::logger& log();

}  // namespace vortell::db
