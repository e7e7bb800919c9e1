/*
 * Keeps the running user agents in line with the stored accounts. A restart stops the old runtime,
 * reads the account and its password afresh, then spawns a new runtime and puts it in the map.
 * Restarts queue on a coroutine lock, so two of them cannot replace runtimes at once. A password
 * that cannot be read is recorded in the shared state, from which the retry loop takes the
 * accounts that are due and restarts them. One mutex covers the map and its closing flags, another
 * the retry loop's wake flag.
 */
#include "telephony/sip/ua_service.h"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util.h"
#include "db/settings.h"
#include "secrets/accounts.h"
#include "telephony/sip/store.h"
#include "telephony/sip/ua.h"

namespace vortell::telephony::sip {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- AsyncLock ----

asio::awaitable<void> AsyncLock::lock() {
    std::shared_ptr<asio::steady_timer> wait;
    {
        std::lock_guard g(mu_);
        if (!held_) {
            held_ = true;
            co_return;
        }
        // The expiry at time_point::max() means the timer serves purely as a signal: the wait ends
        // when unlock cancels it. That cancel arrives as an error code, which as_tuple returns
        // instead of throwing.
        wait = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
        waiters_.push_back(wait);
    }
    // Woken by `unlock`, which hands the lock over before it wakes us.
    co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
}

void AsyncLock::unlock() {
    std::shared_ptr<asio::steady_timer> next;
    {
        std::lock_guard g(mu_);
        // With a waiter present held_ stays true, so the lock passes straight on and a newcomer
        // cannot slip in between. If A unlocks while B and C wait, B gets the lock and a new D
        // queues behind C.
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        next = waiters_.front();
        waiters_.pop_front();
    }
    asio::post(next->get_executor(), [next] { next->cancel(); });
}

// ---- pins ----

namespace {

class DbPinStore final : public PinStore {
public:
    explicit DbPinStore(db::DbPtr db) : db_(std::move(db)) {}
    std::optional<std::string> get(std::string_view id) const override {
        auto v = db_->with([&](db::Conn& c) { return db::settings::get_raw<std::string>(c, key(id)); });
        return v ? *v : std::nullopt;
    }
    void set(std::string_view id, const std::string& fingerprint) override {
        (void)db_->with([&](db::Conn& c) { return db::settings::set_raw(c, key(id), fingerprint); });
    }
    void forget(std::string_view id) override {
        (void)db_->with([&](db::Conn& c) { return db::settings::delete_raw(c, key(id)); });
    }

private:
    // Reading, writing and forgetting a pin share this key, so changing the prefix would leave
    // stored pins unreachable.
    static std::string key(std::string_view id) { return "sip.tls_pin." + std::string(id); }
    db::DbPtr db_;
};

}  // namespace

std::shared_ptr<PinStore> db_pin_store(db::DbPtr db) { return std::make_shared<DbPinStore>(std::move(db)); }

// ---- the service ----

SipUserAgents::SipUserAgents(std::shared_ptr<const UaHost> host, SipState& state)
    : host_(std::move(host)),
      state_(&state),
      retry_notifier_(std::make_unique<runtime::detail::Notifier>(host_->executor)) {}

// A runtime whose supervisor has ended stays in the map until the next stop or restart, so its
// last status can still be read here; live_runtime treats the same entry as absent.
std::optional<SipRegStatus> SipUserAgents::runtime_status(std::string_view id) const {
    std::lock_guard lock(mu_);
    auto it = runtimes_.find(id);
    if (it == runtimes_.end()) return std::nullopt;
    return it->second->status();
}

std::shared_ptr<Runtime> SipUserAgents::live_runtime(std::string_view id) const {
    std::lock_guard lock(mu_);
    auto it = runtimes_.find(id);
    if (it == runtimes_.end() || it->second->finished) return nullptr;
    return it->second;
}

std::vector<std::string> SipUserAgents::running() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, rt] : runtimes_) ids.push_back(id);
    return ids;
}

// Takes the runtime out of the map before cancelling it, so status lookups no longer find it while
// it winds down. The returned pointer lets the caller poll finished; null means there was nothing
// to stop.
std::shared_ptr<Runtime> SipUserAgents::stop_ua(const std::string& id) {
    std::shared_ptr<Runtime> rt;
    {
        std::lock_guard lock(mu_);
        auto it = runtimes_.find(id);
        if (it == runtimes_.end()) return nullptr;
        rt = std::move(it->second);
        runtimes_.erase(it);
    }
    rt->cancel.cancel();
    return rt;
}

void SipUserAgents::emit_disabled(const std::string& id) const {
    if (host_->emit_status) host_->emit_status(SipStatusEvent{id, SipRegStatus{}});
}

// The id is taken by value because the coroutine may wait for the lock long after the caller's
// string is gone. The lock has no guard object, so the catch block must release it; otherwise one
// exception would block later restarts forever.
asio::awaitable<Result<void>> SipUserAgents::restart(std::string account_id) {
    co_await restart_lock_.lock();
    Result<void> result;
    try {
        result = co_await restart_locked(account_id);
    } catch (...) {
        restart_lock_.unlock();
        throw;
    }
    restart_lock_.unlock();
    co_return result;
}

asio::awaitable<Result<void>> SipUserAgents::restart_locked(const std::string& id) {
    // A host without a settings function counts as taking calls.
    const bool taking_calls = host_->settings ? host_->settings().auto_answer : true;
    if (!taking_calls) {
        state_->clear_failure(id);
        if (auto rt = live_runtime(id)) {
            // Set before the wake, so that the woken supervisor finds the flag when it looks.
            rt->held = true;
            rt->wake();
        } else {
            emit_disabled(id);
        }
        co_return Result<void>{};
    }
    auto stored = host_->db->with([&](db::Conn& c) { return store::get(c, id); });
    // Calls were switched off and on again while a call was still running. If the account is
    // enabled with the same configuration, the runtime is released from its hold instead of being
    // replaced, which keeps the call alive.
    if (auto rt = live_runtime(id); rt && rt->held && rt->call_count() > 0) {
        if (stored && stored->enabled && stored->config == rt->spec.config) {
            rt->held = false;
            rt->wake();
            co_return Result<void>{};
        }
    }
    // Gives the old agent up to 4 s to finish, checked every 50 ms on the host's clock, then goes
    // on whether or not it has ended.
    if (auto old = stop_ua(id)) {
        auto& clock = *host_->clock;
        const auto until = clock.now() + 4s;
        while (!old->finished && clock.now() < until) co_await clock.sleep_for(50ms);
    }
    // Read again because the account may have been edited or deleted during the wait. For a
    // deleted one the agent is already stopped by now, and the store's error goes to the caller.
    stored = host_->db->with([&](db::Conn& c) { return store::get(c, id); });
    if (!stored) {
        state_->clear_failure(id);
        co_return fail(std::move(stored).error());
    }
    if (!stored->enabled || stored->config.server.empty()) {
        state_->clear_failure(id);
        emit_disabled(id);
        co_return Result<void>{};
    }
    // A failed read is recorded so that the retry loop can pick the account up later. A vault that
    // answers without a password is no failure: the account then starts with an empty one.
    auto password = host_->vault->get(secrets::sip_password_account(id));
    if (!password) {
        const StartFailure f = state_->record_failure(id, password.error(), util::now_ms());
        ua_log().warn("sip[{}]: nu a pornit: {}", stored->label, password.error().text());
        if (host_->emit_status) host_->emit_status(SipStatusEvent{id, failure_status(f, util::now_ms())});
        co_return fail(std::move(password).error());
    }
    state_->clear_failure(id);
    AccountSpec spec{stored->id, stored->label, stored->config, password->value_or(""), stored->kind};
    auto rt = spawn(host_, std::move(spec));
    {
        std::lock_guard lock(mu_);
        // The shutdown may have emptied the map while this restart was under way, and would then
        // miss the new runtime. Testing the flag under the same mutex as the insertion closes that
        // gap, and the closed_for_calls_ test below does the same for close_for_calls.
        if (shut_down_) {
            rt->cancel.cancel();
        } else {
            runtimes_[id] = rt;
        }
        if (closed_for_calls_) rt->close_for_calls();
    }
    co_return Result<void>{};
}

asio::awaitable<void> SipUserAgents::stop(std::string account_id, std::chrono::milliseconds wait) {
    auto old = stop_ua(account_id);
    if (!old) co_return;
    auto& clock = *host_->clock;
    // When the time is up this returns even if the agent is still winding down; its map entry is
    // gone already.
    const auto until = clock.now() + wait;
    while (!old->finished && clock.now() < until) co_await clock.sleep_for(50ms);
}

void SipUserAgents::wake_retry() {
    std::lock_guard lock(retry_mu_);
    // The flag remembers a wake that comes while the loop is busy restarting accounts, so the next
    // park does not sleep through it.
    retry_woken_ = true;
    retry_notifier_->wake_locked();
}

asio::awaitable<void> SipUserAgents::start() {
    // The state holds this object, so a strong pointer in its callback would form a cycle and
    // neither would be freed.
    std::weak_ptr<SipUserAgents> weak = shared_from_this();
    state_->on_retry_wake([weak] {
        if (auto self = weak.lock()) self->wake_retry();
    });
    auto accounts = host_->db->with([](db::Conn& c) { return store::list(c); });
    if (accounts) {
        for (const auto& a : *accounts) {
            if (!a.enabled) continue;
            auto restarting = restart(a.id);
            // The result is dropped on purpose of the loop's progress: one account that fails to
            // start does not keep the following ones from starting.
            co_await std::move(restarting);
        }
    }
    auto self = shared_from_this();
    asio::co_spawn(host_->executor, self->retry_loop(), asio::detached);
}

asio::awaitable<void> SipUserAgents::retry_loop() {
    for (;;) {
        if (stop_all_.cancelled()) co_return;
        const DueRetries due = state_->due_retries(util::now_ms());
        for (const auto& id : due.ids) {
            if (stop_all_.cancelled()) co_return;
            // An account that may not be retried automatically loses its scheduled retry, so it
            // does not come up as due on each pass.
            if (!state_->may_retry_automatically(*host_->vault, id)) {
                state_->cancel_retry(id);
                continue;
            }
            state_->set_retrying(id, true);
            SipRegStatus registering;
            registering.state = SipRegState::registering;
            registering.since = util::now_ms();
            if (host_->emit_status) host_->emit_status(SipStatusEvent{id, registering});
            auto restarting = restart(id);
            auto done = co_await std::move(restarting);
            state_->set_retrying(id, false);
            if (done) {
                ua_log().info("sip: contul {} a pornit la reîncercare", id);
            } else {
                ua_log().warn("sip: reîncercarea contului {} a eșuat: {}", id, done.error().text());
            }
        }
        std::chrono::milliseconds wait = 3600s;
        // The lower bound keeps an overdue time from giving a negative wait: 10 s ago becomes 50
        // ms, 20 s ahead stays 20 s, and 400 s ahead is cut to 300 s. Without a next time the loop
        // parks for an hour or until woken.
        if (due.next_at) wait = std::clamp(std::chrono::milliseconds(*due.next_at - util::now_ms()), 50ms, 300000ms);
        const auto deadline = std::chrono::steady_clock::now() + wait;
        auto parked = retry_notifier_->park(retry_mu_, [this] { return retry_woken_ || stop_all_.cancelled(); }, deadline);
        co_await std::move(parked);
        std::lock_guard lock(retry_mu_);
        retry_woken_ = false;
    }
}

void SipUserAgents::close_for_calls() {
    std::vector<std::shared_ptr<Runtime>> all;
    {
        std::lock_guard lock(mu_);
        closed_for_calls_ = true;
        // The flag and the copy are made under one lock, so a runtime is either in this list or
        // sees the flag when restart_locked inserts it.
        for (const auto& [id, rt] : runtimes_) all.push_back(rt);
    }
    for (const auto& rt : all) rt->close_for_calls();
}

void SipUserAgents::shutdown_blocking(std::chrono::milliseconds limit) {
    std::vector<std::shared_ptr<Runtime>> all;
    {
        std::lock_guard lock(mu_);
        shut_down_ = true;
        for (auto& [id, rt] : runtimes_) all.push_back(std::move(rt));
        runtimes_.clear();
    }
    // Cancelled before the wake, since the woken retry loop tests this source to decide whether to
    // end.
    stop_all_.cancel();
    wake_retry();
    // Every runtime is cancelled before the waiting begins, so they wind down side by side and
    // share the one limit. With no runtimes the first check succeeds and nothing sleeps.
    for (const auto& rt : all) rt->cancel.cancel();
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const bool done = std::all_of(all.begin(), all.end(), [](const auto& rt) { return rt->finished.load(); });
        if (done || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace vortell::telephony::sip
