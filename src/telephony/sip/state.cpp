/*
 * Keeps the start failures of SIP accounts and the replaceable ports to the user agents and Twilio
 * provisioning, and derives an account's status from both. `record_failure` stores a failure with
 * its next retry time and wakes the retry loop, which can ask `due_retries` what to start and when
 * to look again. The ports and the failures sit behind two separate mutexes, and callbacks and
 * factories are copied under the lock but run after it is released.
 */
#include "telephony/sip/state.h"

#include <algorithm>
#include <limits>

#include "core/i18n.h"
#include "core/util.h"
#include "secrets/accounts.h"

namespace vortell::telephony::sip {
namespace {

// Each language needs its one `{}`, which takes the message of the failed start.
constexpr i18n::Text kKeyringFailure{
    "Parola conexiunii nu a putut fi citită din keyring-ul sistemului ({}). Apasă „Reîncearcă” și permite accesul.",
    "The connection password couldn't be read from the system keyring ({}). Click “Try again” and allow access.",
    "Impossibile leggere la password della connessione dal portachiavi di sistema ({}). Premi «Riprova» e "
    "consenti l'accesso.",
    "No se ha podido leer la contraseña de la conexión desde el llavero del sistema ({}). Pulsa «Reintentar» y "
    "permite el acceso."};
constexpr i18n::Text kStartFailure{"Conexiunea nu a pornit: {}", "The connection didn't start: {}",
                                   "La connessione non si è avviata: {}", "La conexión no se ha iniciado: {}"};

// The longest wait between two automatic starts [s].
constexpr std::int64_t kMaxRetryDelayS = 300;

}  // namespace

std::int64_t retry_delay_s(std::uint32_t attempts) {
    // The cap keeps the shift small however many attempts there were. Attempt 3 shifts by 2 and
    // waits 40 s; from attempt 6 on, 10 << 5 is 320, which the next line cuts to 300. Zero
    // attempts count as one.
    const std::uint32_t shift = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 5);
    return std::min<std::int64_t>(std::int64_t{10} << shift, kMaxRetryDelayS);
}

SipRegStatus failure_status(const StartFailure& failure, std::int64_t now_ms) {
    SipRegStatus status;
    status.since = now_ms;
    // Tested before the kind of error, so a retry in progress hides the earlier error text.
    if (failure.retrying) {
        status.state = SipRegState::registering;
        return status;
    }
    status.state = SipRegState::error;
    if (failure.secrets_error) {
        // The message lands inside parentheses in the middle of a sentence, where its own full
        // stop would be out of place.
        status.error = i18n::Phrase(kKeyringFailure, failure.message.without_final_stops());
    } else {
        status.error = i18n::Phrase(kStartFailure, failure.message);
    }
    return status;
}

SipState::SipState(std::shared_ptr<UserAgents> user_agents, MakeTwilioProvisioner twilio)
    : user_agents_(std::move(user_agents)), twilio_(std::move(twilio)) {}

std::shared_ptr<UserAgents> SipState::user_agents() const {
    std::lock_guard lock(ports_mu_);
    // Returns a shared copy, so the caller's object survives a `set_user_agents` that happens
    // meanwhile.
    return user_agents_;
}

void SipState::set_user_agents(std::shared_ptr<UserAgents> user_agents) {
    std::lock_guard lock(ports_mu_);
    user_agents_ = std::move(user_agents);
}

Result<std::shared_ptr<TwilioProvisioner>> SipState::twilio_provisioner() const {
    MakeTwilioProvisioner make;
    {
        std::lock_guard lock(ports_mu_);
        make = twilio_;
    }
    // Runs without `ports_mu_`, so a slow factory blocks no other port access and may itself use
    // the ports.
    return make();
}

void SipState::set_twilio_provisioner(MakeTwilioProvisioner make) {
    std::lock_guard lock(ports_mu_);
    twilio_ = std::move(make);
}

SipRegStatus SipState::status(std::string_view account_id) const {
    // A running agent's status wins over a recorded failure. With no agents installed, or none for
    // this account, the failure is looked up next.
    if (auto agents = user_agents()) {
        if (auto running = agents->runtime_status(account_id)) return *running;
    }
    if (auto failed = failure(account_id)) return failure_status(*failed, util::now_ms());
    return SipRegStatus{};
}

StartFailure SipState::record_failure(std::string_view account_id, const AppError& error, std::int64_t now_ms) {
    StartFailure stored;
    {
        std::lock_guard lock(failures_mu_);
        auto it = failures_.find(account_id);
        const std::uint32_t previous = it == failures_.end() ? 0 : it->second.attempts;
        // Stops at the maximum: wrapping to 0 would bring the delay back to 10 s.
        stored.attempts = previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1;
        stored.secrets_error = error.code == ErrorCode::secrets;
        // The delay is in seconds and the clock in milliseconds: a third failure in a row sets
        // `retry_at` to `now_ms` + 40000. A vault failure leaves it empty, which keeps
        // `due_retries` from listing the account.
        if (!stored.secrets_error) stored.retry_at = now_ms + retry_delay_s(stored.attempts) * 1000;
        stored.message = error.said();
        // Replaces the whole entry, so a `retrying` mark from the attempt that just failed is
        // cleared as well.
        failures_.insert_or_assign(std::string(account_id), stored);
    }
    // Must stay outside the block above: `wake` locks `failures_mu_` again, and a `std::mutex`
    // locked twice by one thread is undefined behaviour.
    wake();
    return stored;
}

std::optional<StartFailure> SipState::failure(std::string_view account_id) const {
    std::lock_guard lock(failures_mu_);
    auto it = failures_.find(account_id);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

void SipState::clear_failure(std::string_view account_id) {
    bool removed = false;
    {
        std::lock_guard lock(failures_mu_);
        auto it = failures_.find(account_id);
        if (it != failures_.end()) {
            failures_.erase(it);
            removed = true;
        }
    }
    // Clearing an account without a failure changes no retry time, so the loop is left asleep.
    if (removed) wake();
}

DueRetries SipState::due_retries(std::int64_t now_ms) const {
    DueRetries out;
    std::lock_guard lock(failures_mu_);
    for (const auto& [id, f] : failures_) {
        if (f.retrying || !f.retry_at) continue;
        // Further ahead than any back-off: the wall clock was set back since (a wrong clock
        // corrected), and waiting for it to come round again could take hours.
        if (*f.retry_at <= now_ms || *f.retry_at - now_ms > kMaxRetryDelayS * 1000) {
            // Example: a retry 10 s ahead becomes 3610 s ahead when the clock goes back an hour.
            // That is over the 300 s limit, so the account is due at once.
            out.ids.push_back(id);
        } else if (!out.next_at || *f.retry_at < *out.next_at) {
            // Accounts already due do not count here, so `next_at` stays empty when nothing is
            // left to wait for.
            out.next_at = f.retry_at;
        }
    }
    return out;
}

bool SipState::may_retry_automatically(const secrets::Secrets& vault, std::string_view account_id) const {
    // `failure` returns a copy and frees its lock, so the vault is asked below with no lock held.
    if (auto f = failure(account_id); f && f->secrets_error) return false;
    return !vault.would_prompt(secrets::sip_password_account(account_id));
}

void SipState::set_retrying(std::string_view account_id, bool retrying) {
    std::lock_guard lock(failures_mu_);
    // An unknown account is ignored rather than added, so a failure cleared during the retry does
    // not come back.
    if (auto it = failures_.find(account_id); it != failures_.end()) it->second.retrying = retrying;
}

void SipState::cancel_retry(std::string_view account_id) {
    std::lock_guard lock(failures_mu_);
    // Only the time is dropped. The failure stays, so `status` still shows the error and the
    // attempts keep counting.
    if (auto it = failures_.find(account_id); it != failures_.end()) it->second.retry_at.reset();
}

void SipState::on_retry_wake(std::function<void()> wake) {
    std::lock_guard lock(failures_mu_);
    // Installing does not call `wake`: failures recorded earlier are found only by asking
    // `due_retries`.
    wake_ = std::move(wake);
}

void SipState::wake() const {
    std::function<void()> wake;
    {
        std::lock_guard lock(failures_mu_);
        wake = wake_;
    }
    // Called on the copy with the lock released, so the callback may call back into this object.
    // Before one is installed nothing happens.
    if (wake) wake();
}

}  // namespace vortell::telephony::sip
