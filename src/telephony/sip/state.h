// The SIP side of the application state: why accounts failed to start and when they may be tried
// again, and the ports to the user agents and to Twilio SIP provisioning. Created once with the
// application state and kept until the process ends.
//
// Start failures. The only failure recorded here is a start that could not read the account's
// password from the vault; registration, DNS and transport problems are the running user
// agent's own status. Each consecutive failure pushes the next automatic retry out along 10, 20,
// 40, 80, 160, then 300 s. A failure whose error came from the vault (code "secrets": the keyring
// refused or is locked) is never retried automatically: the owner retries with "Try again" or
// by saving the account. Nor is an account whose password read would make the keyring ask the
// owner now.
//
// Threading: every member may be called from any thread. The failures and the ports have locks
// of their own, each held for one lookup or update and never across a wait; `on_retry_wake`'s
// callback runs after the lock is released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/runtime/async_mutex.h"
#include "secrets/vault.h"
#include "telephony/sip/records.h"
#include "telephony/sip/twilio_sip.h"
#include "telephony/sip/user_agents.h"

namespace vortell::telephony::sip {

struct StartFailure {
    std::optional<std::int64_t> retry_at;  // [ms since the Unix epoch]; none: no automatic retry
    i18n::Phrase message;                  // of the error that stopped the start
    std::uint32_t attempts = 0;            // consecutive failed starts, saturating
    bool secrets_error = false;            // the error came from the vault
    bool retrying = false;                 // the retry loop is restarting the account now

    bool operator==(const StartFailure&) const = default;
};

// The wait before the retry that follows the `attempts`-th consecutive failure [s]:
// 10 << (attempts - 1) for 1..5, then 300.
std::int64_t retry_delay_s(std::uint32_t attempts);

// The status shown for a failed account at `now_ms`: "registering" without an error while it is
// being retried; otherwise "error" with a sentence (the keyring sentence, with the message's
// final full stops removed, for a vault failure), written in the UI language of whoever reads it.
SipRegStatus failure_status(const StartFailure& failure, std::int64_t now_ms);

struct DueRetries {
    std::vector<std::string> ids;         // due now, in account id order
    std::optional<std::int64_t> next_at;  // the earliest later retry [ms since the Unix epoch]

    bool operator==(const DueRetries&) const = default;
};

class SipState {
public:
    SipState(std::shared_ptr<UserAgents> user_agents, MakeTwilioProvisioner twilio);

    SipState(const SipState&) = delete;
    SipState& operator=(const SipState&) = delete;

    // ---- ports ----------------------------------------------------------------------------
    std::shared_ptr<UserAgents> user_agents() const;
    // Installed by the SIP user agent at start-up, before it starts any account.
    void set_user_agents(std::shared_ptr<UserAgents> user_agents);
    Result<std::shared_ptr<TwilioProvisioner>> twilio_provisioner() const;
    void set_twilio_provisioner(MakeTwilioProvisioner make);
    // The telephony provisioning lock: the carriers' connect and disconnect commands hold it for
    // their whole run (network requests included), so no two of them overlap.
    runtime::AsyncMutex& provisioning() { return provisioning_; }

    // The account's status: its user agent's while it has one, else the status of its recorded
    // start failure, else "disabled" (every optional field absent, `since` 0). Never fails.
    SipRegStatus status(std::string_view account_id) const;

    // ---- start failures -------------------------------------------------------------------
    // Records a failed start at `now_ms`, replacing an earlier failure of the account, and wakes
    // the retry loop. Returns what it stored.
    StartFailure record_failure(std::string_view account_id, const AppError& error, std::int64_t now_ms);
    std::optional<StartFailure> failure(std::string_view account_id) const;
    // Removes the account's failure; wakes the retry loop when there was one.
    void clear_failure(std::string_view account_id);
    // The failures not being retried whose time has come, and the earliest later one.
    DueRetries due_retries(std::int64_t now_ms) const;
    // False after a vault failure; otherwise whether reading the account's password would not
    // make the keyring ask the owner now.
    bool may_retry_automatically(const secrets::Secrets& vault, std::string_view account_id) const;
    // The retry loop's marks: the account is being retried; it may not be retried automatically.
    void set_retrying(std::string_view account_id, bool retrying);
    void cancel_retry(std::string_view account_id);
    // Called (outside the lock) whenever the retry loop should look at the failures again.
    void on_retry_wake(std::function<void()> wake);

private:
    void wake() const;

    mutable std::mutex ports_mu_;
    std::shared_ptr<UserAgents> user_agents_;  // GUARDED_BY(ports_mu_)
    MakeTwilioProvisioner twilio_;             // GUARDED_BY(ports_mu_)

    runtime::AsyncMutex provisioning_;

    mutable std::mutex failures_mu_;
    std::map<std::string, StartFailure, std::less<>> failures_;  // GUARDED_BY(failures_mu_)
    std::function<void()> wake_;                                 // GUARDED_BY(failures_mu_)
};

}  // namespace vortell::telephony::sip
