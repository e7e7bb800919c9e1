// The SIP user agents of all accounts as one service: the real `UserAgents` behind `SipState`.
//
//   start()             at application start: every enabled account, one after another, then the
//                       retry loop (accounts whose password could not be read are retried on the
//                       10, 20, 40, 80, 160, 300 s schedule of `SipState`)
//   restart(id)         after every change of an account or of "Take calls"; serialised
//   stop(id, wait)      before an account is deleted
//   close_for_calls     as the application's stop begins: every user agent refuses the calls
//                       still being set up and every new one (480), at once
//   shutdown_blocking   at exit: cancels every user agent and waits a bounded time
//   test_registration   the account form's "Test"
//
// Threading: any member from any thread (awaitables on the caller's executor), except
// `shutdown_blocking`, which blocks its thread and must not run on the runtime.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "telephony/sip/state.h"
#include "telephony/sip/ua_runtime.h"
#include "telephony/sip/user_agents.h"

namespace vortell::telephony::sip {

// One holder at a time; waiters are served in order. Never held by a thread, only by a
// coroutine across its awaits.
class AsyncLock {
public:
    boost::asio::awaitable<void> lock();
    void unlock();

private:
    std::mutex mu_;
    bool held_ = false;                                            // GUARDED_BY(mu_)
    std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters_;  // GUARDED_BY(mu_)
};

class SipUserAgents final : public UserAgents, public std::enable_shared_from_this<SipUserAgents> {
public:
    // `state` holds these user agents and outlives them (it is not owned here: that would be a
    // cycle).
    SipUserAgents(std::shared_ptr<const UaHost> host, SipState& state);

    std::optional<SipRegStatus> runtime_status(std::string_view account_id) const override;
    boost::asio::awaitable<Result<void>> restart(std::string account_id) override;
    boost::asio::awaitable<void> stop(std::string account_id, std::chrono::milliseconds wait) override;
    boost::asio::awaitable<Result<SipTestResult>> test_registration(AccountSpec spec) override;

    // Starts every enabled account in stored order, then the retry loop (which runs until
    // `shutdown_blocking`).
    boost::asio::awaitable<void> start();
    // Closes every user agent for calls (`Runtime::close_for_calls`), and each started from now
    // on; returns at once, the refusals going out on the accounts' strands.
    void close_for_calls();
    // Empties the map, cancels every user agent and waits until all have ended or `limit`.
    void shutdown_blocking(std::chrono::milliseconds limit);

    // The account's runtime while its supervisor runs (tests and the availability checks).
    std::shared_ptr<Runtime> live_runtime(std::string_view account_id) const;
    std::vector<std::string> running() const;

private:
    boost::asio::awaitable<Result<void>> restart_locked(const std::string& id);
    boost::asio::awaitable<void> retry_loop();
    std::shared_ptr<Runtime> stop_ua(const std::string& id);
    void emit_disabled(const std::string& id) const;
    void wake_retry();

    std::shared_ptr<const UaHost> host_;
    SipState* state_;
    AsyncLock restart_lock_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Runtime>, std::less<>> runtimes_;  // GUARDED_BY(mu_)
    bool shut_down_ = false;                                                 // GUARDED_BY(mu_)
    bool closed_for_calls_ = false;                                          // GUARDED_BY(mu_)
    mutable std::mutex retry_mu_;
    bool retry_woken_ = false;                                // GUARDED_BY(retry_mu_)
    std::unique_ptr<runtime::detail::Notifier> retry_notifier_;  // GUARDED_BY(retry_mu_)
    runtime::CancelSource stop_all_;
};

// The TLS pins in the database's keyed settings ("sip.tls_pin.{account id}").
std::shared_ptr<PinStore> db_pin_store(db::DbPtr db);

}  // namespace vortell::telephony::sip
