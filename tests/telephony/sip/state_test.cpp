// Start failures of SIP accounts: the back-off table, vault failures that wait for the owner, the
// retries that are due, the status shown for a failed account; and the Twilio SIP registrar and
// readiness the account commands rely on.
#include <gtest/gtest.h>

#include <atomic>

#include "core/i18n.h"
#include "secrets/accounts.h"
#include "secrets/memory_backend.h"
#include "telephony/sip/state.h"

namespace vortell::telephony::sip {
namespace {

// Drives a SipState over a fake set of user agents and compares its answers with worked-out times
// and texts. Recorded failures carry an attempt count and a retry time, and due_retries and status
// read that same record back per account id. The current time is passed in as milliseconds, so no
// test sleeps and the expected times are exact. The remaining tests call free functions directly:
// the status text of a failure, the Twilio host rules and the check that provisioning is complete.
class NoUserAgents final : public UserAgents {
public:
    std::optional<SipRegStatus> runtime_status(std::string_view id) const override {
        // Only the id "running" has a live agent. For other ids the empty answer leaves the state
        // to report a recorded failure, or a default status when there is none.
        if (id != "running") return std::nullopt;
        SipRegStatus s;
        s.state = SipRegState::registered;
        s.active_calls = 2;
        return s;
    }
    boost::asio::awaitable<Result<void>> restart(std::string) override { co_return Result<void>{}; }
    boost::asio::awaitable<void> stop(std::string, std::chrono::milliseconds) override { co_return; }
    boost::asio::awaitable<Result<SipTestResult>> test_registration(AccountSpec) override {
        co_return SipTestResult{};
    }
};

class StartFailures : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_app_lang(i18n::UiLanguage::en);
        // Counts the wake-ups, so a test can tell that a change to the failures was announced, and
        // how many times.
        state_.on_retry_wake([this] { ++wakes_; });
    }
    void TearDown() override { i18n::set_app_lang(i18n::UiLanguage::ro); }

    static AppError db_error() { return AppError::make(ErrorCode::db, "Database error: locked"); }
    // The text ends in three dots on purpose: the status test expects them to be gone once the
    // text is placed inside parentheses.
    static AppError keyring_error() {
        return AppError::make(ErrorCode::secrets, "The system keyring refused the operation: locked...");
    }

    SipState state_{std::make_shared<NoUserAgents>(), pending_twilio_provisioner()};
    std::atomic<int> wakes_{0};
};

TEST_F(StartFailures, BackOffDoublesUpToFiveMinutes) {
    const std::int64_t now = 1'000'000;
    // The wait starts at 10 s and doubles with each failure; the sixth would be 320 s and is cut
    // to 300 s. The waits are in seconds and the times in milliseconds, so the first retry is due
    // at 1'000'000 + 10 * 1000 = 1'010'000.
    const std::int64_t expected_s[] = {10, 20, 40, 80, 160, 300, 300, 300};
    for (std::uint32_t n = 1; n <= 8; ++n) {
        // The time stays the same on each pass, so it is the number of attempts, not the time
        // elapsed, that lengthens the wait.
        const auto f = state_.record_failure("a1", db_error(), now);
        EXPECT_EQ(f.attempts, n);
        EXPECT_EQ(f.retry_at, std::optional<std::int64_t>(now + expected_s[n - 1] * 1000)) << n;
        EXPECT_FALSE(f.secrets_error);
    }
    EXPECT_EQ(wakes_.load(), 8);
    // The ends of the range: zero attempts still wait the first step, and the largest count stays
    // at the cap instead of overflowing.
    EXPECT_EQ(retry_delay_s(0), 10);
    EXPECT_EQ(retry_delay_s(UINT32_MAX), 300);
}

TEST_F(StartFailures, VaultFailuresWaitForTheOwner) {
    // A database failure comes first to show that the count carries on across kinds of error (2
    // attempts) and that the vault failure drops the retry time already planned.
    state_.record_failure("a1", db_error(), 0);
    const auto f = state_.record_failure("a1", keyring_error(), 0);
    EXPECT_TRUE(f.secrets_error);
    EXPECT_EQ(f.attempts, 2u);
    EXPECT_EQ(f.retry_at, std::nullopt);
    // No time is later than INT64_MAX, so an empty list means that no retry is planned, not that
    // one is still to come.
    EXPECT_TRUE(state_.due_retries(INT64_MAX).ids.empty());

    const secrets::Secrets vault(std::make_shared<secrets::MemoryBackend>());
    EXPECT_FALSE(state_.may_retry_automatically(vault, "a1"));
    // Without a vault failure: only when reading the password would not make the keyring ask.
    ASSERT_TRUE(vault.set(secrets::sip_password_account("a2"), "pw"));  // loads the vault
    // No failure is recorded for "a2", so the answer depends on the vault alone: this one has been
    // loaded by the write above, while the one below has not been touched.
    EXPECT_TRUE(state_.may_retry_automatically(vault, "a2"));
    const secrets::Secrets unloaded(std::make_shared<secrets::MemoryBackend>());
    EXPECT_FALSE(state_.may_retry_automatically(unloaded, "a2"));
}

TEST_F(StartFailures, DueRetriesSkipThoseBeingRetried) {
    state_.record_failure("a", db_error(), 0);      // due at 10 s
    state_.record_failure("b", db_error(), 5'000);  // due at 15 s
    state_.record_failure("c", db_error(), 0);      // due at 10 s, being retried
    state_.record_failure("d", db_error(), 30'000);
    state_.set_retrying("c", true);
    // At 12 s only "a" is due. "c" has the same due time but is being retried, so it is neither
    // listed nor counted in the next time, which is that of "b", 15 s.
    EXPECT_EQ(state_.due_retries(12'000), (DueRetries{{"a"}, 15'000}));
    // A retry due exactly now counts as due. The next one is then "d": 30 s + 10 s = 40 s.
    EXPECT_EQ(state_.due_retries(15'000), (DueRetries{{"a", "b"}, 40'000}));
    // "d" was the last one waiting, so after this there is no next time to wake for.
    state_.cancel_retry("d");
    EXPECT_EQ(state_.due_retries(15'000), (DueRetries{{"a", "b"}, std::nullopt}));
    state_.set_retrying("c", false);
    // The retry time of "c" was kept while it was being retried, so it is due again as soon as the
    // mark is off. "d" stays out although its 40 s have passed.
    EXPECT_EQ(state_.due_retries(60'000).ids, (std::vector<std::string>{"a", "b", "c"}));
}

// The retry times are wall-clock times: a clock set back after a failure makes the retry due at
// once, not when the clock has come round to the old time again.
TEST_F(StartFailures, AClockSetBackMakesTheRetryDue) {
    const std::int64_t failed_at = 1'800'000'000'000;
    state_.record_failure("a", db_error(), failed_at);                              // due 10 s later
    for (int i = 0; i < 6; ++i) state_.record_failure("b", db_error(), failed_at);  // the longest back-off
    EXPECT_EQ(state_.due_retries(failed_at), (DueRetries{{}, failed_at + 10'000}));
    EXPECT_EQ(state_.due_retries(failed_at + 10'000), (DueRetries{{"a"}, failed_at + 300'000}));
    // With the clock an hour back, the retry times lie 3'610 s and 3'900 s ahead, more than the
    // 300 s a back-off can ask for, so both must be due.
    EXPECT_EQ(state_.due_retries(failed_at - 3'600'000).ids, (std::vector<std::string>{"a", "b"}));
}

TEST_F(StartFailures, StatusOfRunningFailedAndAbsentAccounts) {
    EXPECT_EQ(state_.status("running").state, SipRegState::registered);
    EXPECT_EQ(state_.status("running").active_calls, 2u);
    EXPECT_EQ(state_.status("nobody"), SipRegStatus{});

    state_.record_failure("vault", keyring_error(), 0);
    auto s = state_.status("vault");
    EXPECT_EQ(s.state, SipRegState::error);
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->str(), "The connection password couldn't be read from the system keyring "
                              "(The system keyring refused the operation: locked). Click “Try "
                              "again” and allow access.");
    // The failure was recorded with time 0, so a positive value shows that this time is not taken
    // from the one passed in.
    EXPECT_GT(s.since, 0);
    EXPECT_EQ(s.status_code, std::nullopt);

    state_.record_failure("db", db_error(), 0);
    EXPECT_EQ(state_.status("db").error.value().str(), "The connection didn't start: Database error: locked");
    // A retry under way hides the old error but does not erase the failure: clearing it below
    // still finds something to clear.
    state_.set_retrying("db", true);
    s = state_.status("db");
    EXPECT_EQ(s.state, SipRegState::registering);
    EXPECT_EQ(s.error, std::nullopt);

    // The failures recorded above have already raised the counter, so only the difference is
    // compared.
    const int before = wakes_.load();
    state_.clear_failure("db");
    state_.clear_failure("db");  // nothing left: no second wake-up
    EXPECT_EQ(wakes_.load(), before + 1);
    EXPECT_EQ(state_.status("db"), SipRegStatus{});
}

TEST(FailureStatus, KeyringSentenceInEveryLanguage) {
    StartFailure f;
    f.secrets_error = true;
    // The single full stop must be cut as well: the check below looks for "(x)", not "(x.)".
    f.message = i18n::Phrase::verbatim("x.");
    for (auto lang : {i18n::UiLanguage::ro, i18n::UiLanguage::en, i18n::UiLanguage::it, i18n::UiLanguage::es}) {
        i18n::ScopedLanguage scoped(lang);
        const auto text = failure_status(f, 7).error.value().str();
        // The sentence must not use the macOS name of the keyring, in its English, Italian or
        // Spanish form, whichever language is set.
        EXPECT_EQ(text.find("Keychain"), std::string::npos) << text;
        EXPECT_EQ(text.find("Portachiavi"), std::string::npos) << text;
        EXPECT_EQ(text.find("Llavero"), std::string::npos) << text;
        EXPECT_NE(text.find("(x)"), std::string::npos) << text;
    }
}

TEST(TwilioSip, RegistrarByEdgeAndTransport) {
    // Over UDP the edge goes into the registrar's host name and there is no proxy. Over TLS,
    // below, the host name stays as it is and the edge moves to a proxy on port 5061.
    EXPECT_EQ(twilio_registrar("vortell-ab12cd.sip.twilio.com", "tokyo", SipTransport::udp),
              (TwilioRegistrar{"vortell-ab12cd.sip.tokyo.twilio.com", std::nullopt}));
    EXPECT_EQ(twilio_registrar("vortell-ab12cd.sip.twilio.com", "dublin", SipTransport::tls),
              (TwilioRegistrar{"vortell-ab12cd.sip.twilio.com", "sip.dublin.twilio.com:5061"}));
    EXPECT_EQ(twilio_registrar("elsewhere.example.com", "dublin", SipTransport::tcp).server, ".sip.dublin.twilio.com");
    EXPECT_TRUE(is_twilio_edge("sao-paulo"));
    // Edge names match in lower case only.
    EXPECT_FALSE(is_twilio_edge("Tokyo"));
}

TEST(TwilioSip, ReadyOnlyWhenProvisioningIsComplete) {
    StoredAccount account;
    EXPECT_EQ(twilio_ready(account), std::nullopt);
    account.config.twilio = TwilioSipResources{};
    auto& t = *account.config.twilio;
    t.domain_sid = "SD1";
    t.registration_mapping_sid = "RM1";
    t.function_domain = "vortell-1234.twil.io";
    // Three identifiers are set and the build is still absent, so the account is not ready. Adding
    // the build turns the answer into the function domain.
    EXPECT_EQ(twilio_ready(account), std::nullopt) << "no build";
    t.build_sid = "ZB1";
    EXPECT_EQ(twilio_ready(account), std::optional<std::string>("vortell-1234.twil.io"));

    // The first call returns the provisioner and the second runs it; it answers with an error, not
    // with resources.
    const auto pending = pending_twilio_provisioner()();
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().code, ErrorCode::coming_soon);
}

}  // namespace
}  // namespace vortell::telephony::sip
