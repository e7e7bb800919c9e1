#include "mcp/manager.h"

namespace vortell::mcp {

std::shared_ptr<McpManager> McpManager::create(db::DbPtr db, secrets::Secrets vault) {
    return std::shared_ptr<McpManager>(new McpManager(std::move(db), std::move(vault)));
}

McpManager::McpManager(db::DbPtr db, secrets::Secrets vault) : db_(std::move(db)), vault_(std::move(vault)) {}

std::optional<std::vector<McpToolInfo>> McpManager::live_tools(std::string_view id) const {
    std::lock_guard lock(mu_);
    const auto it = slots_.find(id);
    if (it == slots_.end()) return std::nullopt;
    return it->second.tools;
}

void McpManager::keep_tools(std::string_view id, std::vector<McpToolInfo> tools) {
    std::lock_guard lock(mu_);
    slots_[std::string(id)].tools = std::move(tools);
}

void McpManager::forget(std::string_view id) {
    std::lock_guard lock(mu_);
    if (const auto it = slots_.find(id); it != slots_.end()) slots_.erase(it);
}

void McpManager::warm(std::string_view) {
    // No transports yet: there is no connection to start.
}

}  // namespace vortell::mcp
