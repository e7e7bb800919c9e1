// The Twilio calls in progress: Twilio's call SID to the application's call id, from the moment
// the voice webhook started a call's session until Twilio reports the call finished (status
// callback) or its media stream ends, whichever comes first.
//
// The call SIDs the voice webhook admitted are kept in the database instead (db/seen_calls.h), so
// that a replayed request is refused after a restart as well.
//
// Threads: every member takes the one mutex for a single look-up or change, never across a wait.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vortell::telephony::twilio {

class CallMap {
public:
    // Maps `sid` to `call_id`, replacing an earlier entry for the SID.
    void insert(const std::string& sid, const std::string& call_id);
    // Removes the SID's entry; its call id when there was one.
    std::optional<std::string> remove(std::string_view sid);
    // The SID mapped to `call_id` (the voice webhook's CallSid of that call).
    std::optional<std::string> sid_of(std::string_view call_id) const;
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::string> calls_;  // GUARDED_BY(mu_): sid -> call id
};

}  // namespace vortell::telephony::twilio
