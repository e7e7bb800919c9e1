// The port through which the rest of the system drives the SIP user agents: one per enabled
// account, each registering with its server and taking that account's calls.
//
// The SIP user agent fills it in; until then `pending_user_agents` answers in its place, doing
// the part that needs no network (a restart that starts nothing succeeds) and refusing the rest
// with a "not available in this version" error in the UI language.
//
// Threading: every member may be called from any runtime thread at once; the awaitables run on
// the caller's executor. No member holds a lock across a suspension.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "db/db.h"
#include "telephony/sip/records.h"

namespace vortell::telephony::sip {

class UserAgents {
public:
    virtual ~UserAgents() = default;

    // The status of the account's user agent while it has one (its task running or ended); none
    // when no user agent was started for it. Never blocks on the network.
    virtual std::optional<SipRegStatus> runtime_status(std::string_view account_id) const = 0;

    // Brings the account's user agent in line with the stored account and the "Take calls"
    // setting: drains it while calls are off, stops it for a disabled account or one without a
    // server, starts (or restarts) it otherwise with the password from the vault. Restarts of
    // all accounts run one after another. Fails with the store's error (the account is gone) or
    // the vault's (the password could not be read, recorded as a start failure).
    virtual boost::asio::awaitable<Result<void>> restart(std::string account_id) = 0;

    // Stops and forgets the account's user agent, waiting for its task at most `wait`; returns
    // at once when it had none.
    virtual boost::asio::awaitable<void> stop(std::string account_id, std::chrono::milliseconds wait) = 0;

    // Registers once with the account's server as its user agent would, removes that
    // registration again, and tells what happened. Touches no running user agent, stores
    // nothing, emits nothing. Every outcome of the test itself is a result; an error means the
    // test could not be run at all.
    virtual boost::asio::awaitable<Result<SipTestResult>> test_registration(AccountSpec spec) = 0;
};

// The stand-in until the SIP user agent is built. `taking_calls` reads the "Take calls" setting
// at the moment of the call. A restart reads the account (its errors pass on); when nothing
// would run (calls off, account disabled, no server) it succeeds, otherwise it fails with
// coming_soon. The test registration always fails with coming_soon.
std::shared_ptr<UserAgents> pending_user_agents(db::DbPtr db, std::function<bool()> taking_calls);

}  // namespace vortell::telephony::sip
