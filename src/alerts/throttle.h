// The alert throttle: a problem announced less than 30 minutes ago is counted, not sent again.
//
// A problem's key is "{Class}|{provider or -}|{Cause}" (`throttle_key`, problem.h); one `Entry`
// per key remembers when it was last sent and how many calls it affected since. Entries leave
// only through `calls_ok`, `balance_ok` and `health_done`, never by age.
//
// `Alerts` holds the one throttle of the process: loaded from the setting "alerts.throttle" on
// first use (a missing, damaged or unreadable value is an empty throttle, read once per process),
// saved after every change (an empty throttle deletes the setting; a failed save is a warning and
// the change stays in memory).
//
// Threads: `Alerts::with` takes its own lock, then the database lock (never the other way round),
// and nothing waits on the network under it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/db.h"

namespace vortell::alerts {

enum class Class : std::uint8_t { failure, fallback, health, balance };
VORTELL_JSON_ENUM(Class, "failure", "fallback", "health", "balance")
// "Failure", "Fallback", "Health", "Balance": the class as throttle keys write it.
std::string_view key_name(Class c);

inline constexpr std::string_view kThrottleKey = "alerts.throttle";
inline constexpr std::int64_t kWindowMs = 1'800'000;  // 30 min

struct Entry {
    Class cls = Class::failure;     // of the problem that created the entry; never changed
    std::int64_t last_sent_ms = 0;  // [ms since the Unix epoch]
    std::uint32_t affected = 0;     // calls counted while held back since `last_sent_ms`
    bool operator==(const Entry&) const = default;
};
constexpr auto json_record(const Entry*) {
    return json::record<Entry>("Entry", json::req("class", &Entry::cls),
                               json::req("last_sent_ms", &Entry::last_sent_ms),
                               json::req("affected", &Entry::affected));
}

struct ThrottleDecision {
    bool send = false;
    bool repeat = false;       // send: the key had been announced before
    std::uint32_t count = 0;   // send: affected calls to mention
    bool operator==(const ThrottleDecision&) const = default;
};

struct Throttle {
    std::map<std::string, Entry, std::less<>> entries;  // keys in byte order

    // `increment`: 1 for a problem that concerns a call, 0 otherwise.
    ThrottleDecision problem(const std::string& key, Class cls, std::uint32_t increment, std::int64_t now_ms);
    // Calls work again: drops the failure entries (and the fallback ones when asked); whether a
    // failure entry existed.
    bool calls_ok(bool clear_fallback);
    void balance_ok();
    // Drops every health entry whose key is not among `raised`.
    void health_done(const std::vector<std::string>& raised);

    // Compact JSON; none for an empty throttle (the setting is deleted).
    std::optional<std::string> stored_text() const;
    // The stored form; none when it breaks any rule of the form.
    static std::optional<Throttle> from_stored(std::string_view text);

    bool operator==(const Throttle&) const = default;
};

class Alerts {
public:
    // Runs `op` on the loaded throttle under the lock; saves it when `op` changed it.
    void with(db::Db& db, const std::function<void(Throttle&)>& op);
    // A copy (tests and diagnostics).
    Throttle snapshot(db::Db& db);

private:
    std::mutex mu_;
    std::optional<Throttle> throttle_;  // GUARDED_BY(mu_); none: not loaded yet
};

}  // namespace vortell::alerts
