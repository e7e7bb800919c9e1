/*
 * Looks up the "db" logger once and hands out that reference.
 */
#include "db/log.h"

#include "core/log.h"

namespace vortell::db {

spdlog::logger& log() {
    static spdlog::logger& logger = ::vortell::log::get("db");
    return logger;
}

}  // namespace vortell::db
