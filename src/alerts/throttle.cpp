/*
 * Decides which problems are announced and keeps that memory across restarts. Throttle is the
 * plain state with its rules and takes no lock; Alerts wraps it with the mutex, the lazy load and
 * the save. Callers pass an operation to Alerts::with, which runs it on the loaded state and
 * writes the setting back if the entries differ afterwards.
 */
#include "alerts/throttle.h"

#include "alerts/log_impl.h"
#include "db/settings.h"

namespace vortell::alerts {

spdlog::logger& logger() {
    static spdlog::logger& l = log::get("alerts");
    return l;
}

std::string_view key_name(Class c) {
    switch (c) {
        case Class::failure: return "Failure";
        case Class::fallback: return "Fallback";
        case Class::health: return "Health";
        case Class::balance: return "Balance";
    }
    // Reached by a value outside the four enumerators, such as one made by a cast.
    return "Failure";
}

// With increment 1 each time: sent at minute 0 with count 1, held at minutes 10 and 20 (affected
// becomes 2), sent at minute 30 as a repeat with count 3. Exactly 30 minutes is already outside
// the window.
ThrottleDecision Throttle::problem(const std::string& key, Class cls, std::uint32_t increment, std::int64_t now_ms) {
    auto it = entries.find(key);
    if (it == entries.end()) {
        // affected starts at 0 because this first call is already in the returned count.
        entries.emplace(key, Entry{cls, now_ms, 0});
        return {true, false, increment};
    }
    Entry& e = it->second;
    // A clock set back (a wrong clock corrected, a machine that came up with a bad date) is inside
    // the window, but the window restarts from now: held until the clock passed the old moment
    // again, a key set back a day would stay silent for a day.
    if (now_ms < e.last_sent_ms) e.last_sent_ms = now_ms;
    if (now_ms - e.last_sent_ms < kWindowMs) {
        e.affected += increment;
        return {};
    }
    ThrottleDecision d{true, true, e.affected + increment};
    e.last_sent_ms = now_ms;
    e.affected = 0;
    return d;
}

bool Throttle::calls_ok(bool clear_fallback) {
    bool had_failure = false;
    for (auto it = entries.begin(); it != entries.end();) {
        const Class c = it->second.cls;
        if (c == Class::failure) had_failure = true;
        // erase returns the next iterator, so the loop advances by hand only when the entry stays.
        if (c == Class::failure || (clear_fallback && c == Class::fallback)) it = entries.erase(it);
        else ++it;
    }
    return had_failure;
}

void Throttle::balance_ok() {
    std::erase_if(entries, [](const auto& kv) { return kv.second.cls == Class::balance; });
}

// Health problems still raised keep their entry and their window; one that went away is forgotten,
// so its return is announced at once as new.
void Throttle::health_done(const std::vector<std::string>& raised) {
    std::erase_if(entries, [&](const auto& kv) {
        if (kv.second.cls != Class::health) return false;
        for (const auto& k : raised)
            if (k == kv.first) return false;
        return true;
    });
}

std::optional<std::string> Throttle::stored_text() const {
    if (entries.empty()) return std::nullopt;
    json::Ordered all = json::Ordered::object();
    for (const auto& [k, e] : entries) all[k] = json::to_ordered(e);  // std::map: ascending keys
    json::Ordered root = json::Ordered::object();
    root["entries"] = std::move(all);
    return json::dump(root);
}

std::optional<Throttle> Throttle::from_stored(std::string_view text) {
    auto v = json::parse_strict(text);
    if (!v || !v->is_object()) return std::nullopt;
    auto found = v->find("entries");
    if (found == v->end() || !found->is_object()) return std::nullopt;
    Throttle t;
    for (const auto& [k, item] : found->items()) {
        auto e = json::read<Entry>(item);
        // One unreadable entry rejects the whole text, so a partly restored state is never used.
        if (!e) return std::nullopt;
        t.entries.emplace(k, *e);
    }
    return t;
}

void Alerts::with(db::Db& db, const std::function<void(Throttle&)>& op) {
    std::lock_guard lock(mu_);
    if (!throttle_) {
        auto text = db.with([](db::Conn& c) { return db::settings::get_raw_text(c, kThrottleKey); });
        std::optional<Throttle> loaded;
        if (text && *text) loaded = Throttle::from_stored(**text);
        throttle_ = loaded ? std::move(*loaded) : Throttle{};
    }
    // Compared after the operation to avoid needless writes: a held problem with increment 0
    // normally changes nothing and costs no save.
    const auto before = throttle_->entries;
    // Runs under a non-recursive mutex, so the operation must not call with or snapshot on the
    // same object.
    op(*throttle_);
    if (before == throttle_->entries) return;
    const auto text = throttle_->stored_text();
    auto saved = db.with([&](db::Conn& c) { return db::settings::set_raw_text(c, kThrottleKey, text); });
    if (!saved) logger().warn("alerte: starea nu a putut fi salvată: {}", saved.error().message);
}

Throttle Alerts::snapshot(db::Db& db) {
    Throttle copy;
    with(db, [&](Throttle& t) { copy = t; });
    return copy;
}

}  // namespace vortell::alerts
