/*
 * Keeps a mutex-guarded hash map keyed by SID, so insert and remove are direct look-ups while
 * finding a SID from a call id walks the entries.
 */
#include "telephony/twilio/call_map.h"

namespace vortell::telephony::twilio {

void CallMap::insert(const std::string& sid, const std::string& call_id) {
    std::lock_guard lock(mu_);
    calls_[sid] = call_id;
}

std::optional<std::string> CallMap::remove(std::string_view sid) {
    std::lock_guard lock(mu_);
    auto it = calls_.find(std::string(sid));
    if (it == calls_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the stored string.
    std::string id = std::move(it->second);
    calls_.erase(it);
    return id;
}

std::optional<std::string> CallMap::sid_of(std::string_view call_id) const {
    std::lock_guard lock(mu_);
    for (const auto& [sid, id] : calls_)
        if (id == call_id) return sid;
    return std::nullopt;
}

std::size_t CallMap::size() const {
    std::lock_guard lock(mu_);
    return calls_.size();
}

}  // namespace vortell::telephony::twilio
