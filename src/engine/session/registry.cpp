/*
 * Carries caller audio to sessions, looks up and removes their handles, and counts the calls that
 * are still starting. Audio goes to the session's feed first and to its inbox second, in buffers
 * recycled by FramePool. A start holds an Admitted, counted in pending_ until it is destroyed,
 * while registered sessions sit in sessions_. try_close_for_update weighs both before it refuses
 * new starts, and wait_empty sleeps until both are empty, woken by released() and
 * remove_by_call().
 */
#include "engine/session/registry.h"

#include <algorithm>

namespace vortell::engine {

std::vector<std::int16_t> FramePool::take(std::span<const std::int16_t> samples) {
    std::vector<std::int16_t> buffer;
    {
        std::lock_guard lock(mu_);
        if (!free_.empty()) {
            buffer = std::move(free_.back());
            free_.pop_back();
        }
    }
    // The copy runs outside the lock, and a recycled buffer reuses its capacity, so frames of a
    // steady size need no allocation.
    buffer.assign(samples.begin(), samples.end());
    return buffer;
}

void FramePool::give(std::vector<std::int16_t> buffer) {
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(buffer));
}

bool SessionHandle::send_audio(std::span<const std::int16_t> samples) const {
    if (feed) {
        if (feed->closed()) return false;
        if (feed->try_push(samples)) return true;
        // The feed is told of the spill before the frame enters the inbox, and unspill() takes
        // that back if the send fails. The flag in CallerAudio marks a frame from a session that
        // has a feed.
        feed->spilling();
    }
    std::vector<std::int16_t> buffer = frames ? frames->take(samples) : std::vector<std::int16_t>(samples.begin(), samples.end());
    const bool sent = tx.send(InboxItem{control::CallerAudio{std::move(buffer), feed != nullptr}});
    if (!sent && feed) feed->unspill();
    return sent;
}

SessionRegistry::Admitted::~Admitted() {
    // A moved-from Admitted holds null, so each admission is released once.
    if (registry_ != nullptr) registry_->released();
}

std::optional<SessionRegistry::Admitted> SessionRegistry::admit() {
    std::lock_guard lock(gate_mu_);
    if (closed_) return std::nullopt;
    ++pending_;
    // The temporary is moved from before it dies; otherwise its destructor would lock gate_mu_
    // again while it is still held here.
    return Admitted(this);
}

void SessionRegistry::released() {
    {
        std::lock_guard lock(gate_mu_);
        // The check keeps the unsigned count from wrapping below zero.
        if (pending_.load() > 0) --pending_;
    }
    // Under sessions_mu_ so a waiter cannot miss it between its check and its sleep.
    std::lock_guard lock(sessions_mu_);
    empty_cv_.notify_all();
}

void SessionRegistry::insert(SessionHandle handle) {
    std::lock_guard lock(sessions_mu_);
    // The id is copied, not moved, because the stored handle must keep its own. An id already
    // present has its handle replaced.
    std::string key = handle.id;
    sessions_.insert_or_assign(std::move(key), std::move(handle));
}

std::optional<SessionHandle> SessionRegistry::get(std::string_view session_id) const {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(std::string(session_id));
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

std::optional<SessionHandle> SessionRegistry::by_call(std::string_view call_id) const {
    std::lock_guard lock(sessions_mu_);
    for (const auto& [id, h] : sessions_) {
        if (h.call_id == call_id) return h;
    }
    return std::nullopt;
}

std::optional<SessionHandle> SessionRegistry::take_by_token(std::string_view token) {
    // Match and clear happen under one lock, so two callers with the same token cannot both get
    // the session.
    std::lock_guard lock(sessions_mu_);
    for (auto& [id, h] : sessions_) {
        if (h.token && *h.token == token) {
            h.token.reset();
            return h;
        }
    }
    return std::nullopt;
}

std::optional<SessionHandle> SessionRegistry::remove_by_call(std::string_view call_id) {
    std::optional<SessionHandle> removed;
    {
        std::lock_guard lock(sessions_mu_);
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (it->second.call_id == call_id) {
                removed = std::move(it->second);
                sessions_.erase(it);
                break;
            }
        }
    }
    // Called after the block has released sessions_mu_, which notify_if_empty locks again.
    if (removed) notify_if_empty();
    return removed;
}

std::vector<SessionHandle> SessionRegistry::list() const {
    std::lock_guard lock(sessions_mu_);
    std::vector<SessionHandle> out;
    out.reserve(sessions_.size());
    for (const auto& [id, h] : sessions_) out.push_back(h);
    return out;
}

std::size_t SessionRegistry::size() const {
    std::lock_guard lock(sessions_mu_);
    return sessions_.size();
}

std::uint32_t SessionRegistry::pending() const { return pending_.load(); }

SessionRegistry::Answer SessionRegistry::try_close_for_update() {
    // Held to the end so that admit() cannot add a start between the count and the closing. One
    // registered SIP call and two starts give 3: the gate stays open and the answer is busy with
    // 3.
    std::lock_guard gate(gate_mu_);
    std::uint32_t phone = 0;
    {
        std::lock_guard lock(sessions_mu_);
        for (const auto& [id, h] : sessions_) {
            if (h.source == models::CallSource::twilio || h.source == models::CallSource::sip) ++phone;
        }
    }
    const std::uint32_t total = phone + pending_;
    if (total == 0) {
        closed_ = true;
        return Answer{true, 0};
    }
    return Answer{false, total};
}

void SessionRegistry::reopen() {
    std::lock_guard lock(gate_mu_);
    closed_ = false;
}

void SessionRegistry::notify_if_empty() {
    std::lock_guard lock(sessions_mu_);
    // Wakes waiters without checking; the predicate in wait_empty decides.
    empty_cv_.notify_all();
}

bool SessionRegistry::wait_empty(std::chrono::steady_clock::duration limit) {
    // One fixed deadline, so repeated wake-ups do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(sessions_mu_);
    return empty_cv_.wait_until(lock, deadline, [this] {
        return sessions_.empty() && pending_.load() == 0;
    });
}

}  // namespace vortell::engine
