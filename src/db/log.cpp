#include "db/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

namespace vortell::db {

spdlog::logger& log() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        if (auto existing = spdlog::get("vortell.db")) return existing;
        auto l = std::make_shared<spdlog::logger>("vortell.db", spdlog::default_logger()->sinks().begin(),
                                                  spdlog::default_logger()->sinks().end());
        l->set_level(spdlog::level::info);
        spdlog::register_logger(l);
        return l;
    }();
    return *logger;
}

}  // namespace vortell::db
