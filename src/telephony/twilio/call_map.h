// The Twilio calls in progress: Twilio's call SID to the application's call id, from the moment
// the voice webhook started a call's session until Twilio reports the call finished (status
// callback) or its media stream ends, whichever comes first.
//
// It also remembers the call SIDs the voice webhook has admitted, so that a repeated voice
// request for the same call (a captured request played again: Twilio's signature carries no time)
// never starts a second session. The memory is bounded: the oldest SIDs are forgotten first.
//
// Threads: every member takes the one mutex for a single look-up or change, never across a wait.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vortell::telephony::twilio {

class CallMap {
public:
    // Call SIDs remembered by `admit`.
    static constexpr std::size_t kRememberedSids = 4096;

    // Records `sid` as admitted; false when it was admitted before (and is still remembered).
    bool admit(const std::string& sid);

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
    std::unordered_set<std::string> seen_;                // GUARDED_BY(mu_)
    std::deque<std::string> seen_order_;                  // GUARDED_BY(mu_): oldest first
};

}  // namespace vortell::telephony::twilio
