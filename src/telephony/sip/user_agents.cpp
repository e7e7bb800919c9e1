/*
 * Answers for the user agents without running one, so callers can use the same interface. A
 * restart reads the account and the setting to tell whether an agent would be needed, and fails
 * with coming_soon if so. It keeps no state between calls beyond the database handle and the
 * setting's reader.
 */
#include "telephony/sip/user_agents.h"

#include "core/i18n.h"
#include "telephony/sip/store.h"

namespace vortell::telephony::sip {
namespace {

// Can say that the connection was saved because restart returns it after reading the account from
// the store.
constexpr i18n::Text kNoUserAgent{
    "Înregistrarea conexiunilor SIP nu este încă disponibilă în această versiune; conexiunea a fost salvată.",
    "Registering SIP connections isn't available in this version yet; the connection was saved.",
    "La registrazione delle connessioni SIP non è ancora disponibile in questa versione; la connessione è stata "
    "salvata.",
    "El registro de conexiones SIP aún no está disponible en esta versión; la conexión se ha guardado."};
constexpr i18n::Text kNoTest{"Testul conexiunii SIP nu este încă disponibil în această versiune.",
                             "The SIP connection test isn't available in this version yet.",
                             "Il test della connessione SIP non è ancora disponibile in questa versione.",
                             "La prueba de la conexión SIP aún no está disponible en esta versión."};

class PendingUserAgents final : public UserAgents {
public:
    // The function must not be empty: restart calls it untested, and an empty std::function
    // throws.
    PendingUserAgents(db::DbPtr db, std::function<bool()> taking_calls)
        : db_(std::move(db)), taking_calls_(std::move(taking_calls)) {}

    std::optional<SipRegStatus> runtime_status(std::string_view) const override { return std::nullopt; }

    boost::asio::awaitable<Result<void>> restart(std::string account_id) override {
        auto account = db_->with([&](db::Conn& c) { return store::get(c, account_id); });
        // Comes before the look at the setting, so a missing account is an error even while calls
        // are off.
        if (!account) co_return fail(std::move(account).error());
        // Nothing would run: the account's status is "disabled" either way.
        if (!taking_calls_() || !account->enabled || account->config.server.empty()) co_return Result<void>{};
        co_return fail(AppError::make(ErrorCode::coming_soon, i18n::Phrase(kNoUserAgent)));
    }

    // With no agent to wait for, the time limit plays no part and the coroutine completes at once.
    boost::asio::awaitable<void> stop(std::string, std::chrono::milliseconds) override { co_return; }

    boost::asio::awaitable<Result<SipTestResult>> test_registration(AccountSpec) override {
        co_return fail(AppError::make(ErrorCode::coming_soon, i18n::Phrase(kNoTest)));
    }

private:
    db::DbPtr db_;
    std::function<bool()> taking_calls_;
};

}  // namespace

std::shared_ptr<UserAgents> pending_user_agents(db::DbPtr db, std::function<bool()> taking_calls) {
    return std::make_shared<PendingUserAgents>(std::move(db), std::move(taking_calls));
}

}  // namespace vortell::telephony::sip
