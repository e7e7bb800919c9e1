// The SIP account commands through the dispatcher: the password kept in the keyring and only
// masked in results, the accounts an integration manages, the stand-ins of the user agent and of
// Twilio SIP provisioning, deletions that leave nothing behind, numbers added by hand, and the
// route of a Twilio number.
#include <mutex>

#include "commands/commands_support.h"
#include "db/numbers.h"
#include "secrets/accounts.h"
#include "telephony/sip/state.h"
#include "telephony/sip/store.h"
#include "telephony/sip/ua_service.h"

namespace vortell::commands::test {
namespace {

namespace ts = telephony::sip;

// Takes the place of the real user agents: it notes what it is asked and answers at once, with no
// network. Restart, stop and status share running_, so the status a command reports follows from
// the restart it made before. The tests read the members without the lock, once the command has
// returned.
class FakeUserAgents final : public ts::UserAgents {
public:
    // An account counts as registered only while it is the one last restarted. For another id
    // there is no answer, and the status then has to come from elsewhere, such as a recorded
    // failure.
    std::optional<ts::SipRegStatus> runtime_status(std::string_view id) const override {
        std::lock_guard lock(mu_);
        if (id != running_) return std::nullopt;
        ts::SipRegStatus s;
        s.state = ts::SipRegState::registered;
        s.status_code = 200;
        return s;
    }
    boost::asio::awaitable<Result<void>> restart(std::string id) override {
        // The coroutine never suspends while it holds the lock, so the thread that took the lock
        // also releases it.
        std::lock_guard lock(mu_);
        // Noted before the error is looked at, so a refused restart is listed too, while running_
        // keeps its old value.
        restarts_.push_back(id);
        if (restart_error_) co_return fail(*restart_error_);
        running_ = id;
        co_return Result<void>{};
    }
    boost::asio::awaitable<void> stop(std::string id, std::chrono::milliseconds wait) override {
        std::lock_guard lock(mu_);
        stops_.push_back(id);
        // Just the latest wait is kept, which is enough for a test with one deletion.
        wait_ = wait;
        // Stopping some other account leaves the running one as it is.
        if (running_ == id) running_.clear();
        co_return;
    }
    // Always succeeds and keeps the whole spec, so a test can check which password and
    // configuration the command put together. running_ is not touched: trying a registration does
    // not make the account a running one.
    boost::asio::awaitable<Result<ts::SipTestResult>> test_registration(ts::AccountSpec spec) override {
        std::lock_guard lock(mu_);
        tested_.push_back(spec);
        ts::SipTestResult r;
        r.ok = true;
        r.status_code = 200;
        r.message = "Registration succeeded (600 s). The test registration was removed.";
        r.expires_s = 600;
        co_return r;
    }

    mutable std::mutex mu_;
    // Empty when no account runs. It has room for one id, so a restart of a second account takes
    // the first one's place.
    std::string running_;
    // While set, each restart fails with this error.
    std::optional<AppError> restart_error_;
    std::vector<std::string> restarts_;
    std::vector<std::string> stops_;
    std::chrono::milliseconds wait_{0};
    std::vector<ts::AccountSpec> tested_;
};

// Stands in for the Twilio side of a number's route. Both operations write to one list, so a test
// checks their order as well as their arguments.
class FakeProvisioner final : public ts::TwilioProvisioner {
public:
    boost::asio::awaitable<Result<void>> point_number(models::PhoneNumber number, std::string function_domain,
                                                      std::string account_id) override {
        std::lock_guard lock(mu_);
        calls_.push_back("point " + number.id + " " + function_domain + " " + account_id);
        co_return Result<void>{};
    }
    boost::asio::awaitable<Result<void>> release_number(models::PhoneNumber number) override {
        std::lock_guard lock(mu_);
        calls_.push_back("release " + number.id);
        co_return Result<void>{};
    }
    std::mutex mu_;
    std::vector<std::string> calls_;
};

// Tests reach accounts in two ways: through the commands, which check, store, restart and
// announce, or through stored(), which puts a row in the database and does nothing else.
class SipCommands : public CoreFixture {
protected:
    void SetUp() override {
        // The base comes first: it sets up the state_ that the next line looks into.
        CoreFixture::SetUp();
        ASSERT_TRUE(state_->sip);
        agents_ = std::make_shared<FakeUserAgents>();
    }
    void use_fake_user_agents() { state_->sip->set_user_agents(agents_); }

    // With no password the key is left out of the JSON altogether, which is a different case from
    // a blank one; both are tried below.
    static json::Value input(const char* label, json::Value config, std::optional<std::string> password) {
        json::Value in{{"label", label}, {"enabled", true}, {"config", std::move(config)}};
        if (password) in["password"] = *password;
        return in;
    }
    static json::Value office_config() { return {{"server", " sip:192.168.1.20:5080 "}, {"username", " 100 "}}; }

    // Inserts an enabled account straight into the table, which is how tests get accounts of the
    // integrations' kinds. No password reaches the keyring, no user agent starts and no event goes
    // out, so later counts are not disturbed. A blank server or user name gets a default; values
    // given by the test stay.
    ts::StoredAccount stored(ts::SipAccountKind kind, ts::SipConfig config = {}) {
        config.server = config.server.empty() ? "carrier.example.com" : config.server;
        config.username = config.username.empty() ? "vortell" : config.username;
        return state_->db->with([&](db::Conn& c) { return ts::store::insert(c, kind, "Carrier", true, config); })
            .value();
    }
    std::optional<std::string> vault(const std::string& account) { return state_->secrets.get(account).value(); }
    // Gives an empty string when the keyring has no entry, so a missing password fails a
    // comparison instead of ending the test.
    std::string password_of(const json::Value& account) {
        return vault(secrets::sip_password_account(account["id"].get<std::string>())).value_or("");
    }
    std::int64_t count(const std::string& sql) {
        return state_->db->with([&](db::Conn& c) { return c.query_i64(sql); }).value();
    }

    std::shared_ptr<FakeUserAgents> agents_;
};

// Bullets alone: unlike the mask of a provider key, it shows no last characters of the password.
constexpr const char* kMask = "\u2022\u2022\u2022\u2022";

TEST_F(SipCommands, SavedAccountKeepsItsPasswordInTheKeyringOnly) {
    use_fake_user_agents();
    EXPECT_EQ(ok("sip_account_list"), json::Value::array());
    // The label and the password have blanks around them, and both are expected trimmed below. The
    // null id asks for a new account.
    const auto saved = ok("sip_account_save", {{"id", nullptr}, {"input", input(" Office ", office_config(), " s3cret-pass ")}});
    EXPECT_EQ(saved["kind"], "generic");
    EXPECT_EQ(saved["label"], "Office");
    EXPECT_EQ(saved["config"]["server"], "192.168.1.20");
    EXPECT_EQ(saved["config"]["port"], 5080);
    EXPECT_EQ(saved["config"]["username"], "100");
    EXPECT_EQ(saved["password_masked"], kMask);
    EXPECT_EQ(saved["status"]["state"], "registered") << "the status of the restarted user agent";
    EXPECT_EQ(saved["number_count"], 0);
    EXPECT_EQ(password_of(saved), "s3cret-pass");
    // One save makes exactly one restart, for the id it has just given out.
    EXPECT_EQ(agents_->restarts_, std::vector<std::string>{saved["id"].get<std::string>()});
    ASSERT_EQ(sink_->named("data:changed").size(), 1u);
    EXPECT_EQ(sink_->named("data:changed")[0].payload["entity"], "numbers");

    // Nowhere but the keyring: not in a result, not in the database.
    const auto listed = ok("sip_account_list");
    ASSERT_EQ(listed.size(), 1u);
    // The whole object is compared, so the reply to a save and the list must agree in each field,
    // the live status and the mask included.
    EXPECT_EQ(listed[0], saved);
    EXPECT_EQ(listed.dump().find("s3cret"), std::string::npos);
    EXPECT_EQ(saved.dump().find("s3cret"), std::string::npos);
    // The search uses a piece of the password, so it would also find it inside the JSON of the
    // configuration column.
    EXPECT_EQ(count("SELECT count(*) FROM sip_accounts WHERE config LIKE '%s3cret%' OR label LIKE '%s3cret%'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM settings WHERE value LIKE '%s3cret%'"), 0);
}

TEST_F(SipCommands, PasswordSentBackMaskedOrBlankKeepsTheStoredOne) {
    use_fake_user_agents();
    const auto saved = ok("sip_account_save", {{"id", nullptr}, {"input", input("Office", office_config(), "first-pass")}});
    const std::string id = saved["id"];
    // Three ways a form says "unchanged": a text that begins with the mask, whatever follows it, a
    // blank one, and no password at all.
    for (std::optional<std::string> kept : {std::optional<std::string>(std::string(kMask) + "anything"),
                                            std::optional<std::string>("   "), std::optional<std::string>()}) {
        // Clears the record of the first save and of the round before, so the count below is of
        // this save alone.
        keyring_->clear_calls();
        ok("sip_account_save", {{"id", id}, {"input", input("Office", office_config(), kept)}});
        EXPECT_EQ(password_of(saved), "first-pass");
        EXPECT_EQ(keyring_->count(secrets::MemoryBackend::Op::set), 0u) << "nothing written to the keyring";
    }
    // A real new password does replace the old one, so the keyring is not simply ignored on a
    // second save.
    ok("sip_account_save", {{"id", id}, {"input", input("Office", office_config(), "second-pass")}});
    EXPECT_EQ(password_of(saved), "second-pass");
}

TEST_F(SipCommands, SaveRefusals) {
    use_fake_user_agents();
    auto e = err("sip_account_save", {{"id", nullptr}, {"input", input("Office", office_config(), std::nullopt)}});
    EXPECT_EQ(e.code, ErrorCode::invalid_input);
    EXPECT_EQ(e.message, "Enter the SIP account password.");
    // The mask means "keep the stored one", and a new account has none, so it is refused like a
    // missing password.
    e = err("sip_account_save", {{"id", nullptr}, {"input", input("Office", office_config(), kMask)}});
    EXPECT_EQ(e.message, "Enter the SIP account password.");

    json::Value bad = office_config();
    // Below the lowest accepted value, 60.
    bad["register_expires"] = 30;
    e = err("sip_account_save", {{"id", nullptr}, {"input", input("Office", bad, "pw")}});
    EXPECT_EQ(e.message, "Registration expiry must be between 60 and 7200 seconds.");

    // Inserted directly, because the command would not make an account of this kind. It is the one
    // row counted at the end.
    const auto telnyx = stored(ts::SipAccountKind::telnyx);
    e = err("sip_account_save", {{"id", telnyx.id}, {"input", input("Office", office_config(), "pw")}});
    EXPECT_EQ(e.message, "The app manages the Telnyx connection: use “Reconnect” or “Disconnect” on Telnyx.");
    e = err("sip_account_save", {{"id", "missing"}, {"input", input("Office", office_config(), "pw")}});
    EXPECT_EQ(e.code, ErrorCode::not_found);
    EXPECT_EQ(e.message, "The SIP account doesn't exist.");

    // The label is missing, so the arguments themselves are refused: the reply is a rejection that
    // names the field, not an error of the command.
    const auto refused = call("sip_account_save", {{"id", nullptr}, {"input", {{"enabled", true}, {"config", json::Value::object()}}}});
    EXPECT_EQ(refused.kind, bridge::CommandReply::Kind::rejected);
    EXPECT_NE(refused.rejection.find("label"), std::string::npos);

    // Checked once for all the refusals above: none of them may leave a row, a keyring write or an
    // event.
    EXPECT_EQ(count("SELECT count(*) FROM sip_accounts"), 1) << "only the Telnyx account";
    EXPECT_EQ(keyring_->count(secrets::MemoryBackend::Op::set), 0u) << "nothing reached the keyring";
    EXPECT_TRUE(sink_->named("data:changed").empty());
}

TEST_F(SipCommands, FailedRestartLeavesTheAccountSavedAndShown) {
    use_fake_user_agents();
    // The restart is the last step of a save. When it fails, the row, the password and the event
    // are already out, so the error reports an account that exists and can be tried again.
    agents_->restart_error_ = AppError::make(ErrorCode::secrets, "The system keyring refused the operation: locked");
    const auto e = err("sip_account_save", {{"id", nullptr}, {"input", input("Office", office_config(), "pw-1")}});
    EXPECT_EQ(e.code, ErrorCode::secrets);
    const auto listed = ok("sip_account_list");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(password_of(listed[0]), "pw-1");
    // Announced in spite of the error, so that the front end shows the new account.
    EXPECT_EQ(sink_->named("data:changed").size(), 1u);
}

TEST_F(SipCommands, TwilioManagedAccountTakesOnlyCodecsAndEdge) {
    use_fake_user_agents();
    ts::SipConfig config;
    config.transport = ts::SipTransport::tls;
    config.username = "vortell";
    config.twilio_edge = "dublin";
    config.transfer_mode = ts::TransferMode::rest_twilio;
    // The server is left unset, so stored() fills in "carrier.example.com"; the saved one must
    // come from the domain name set on the next line.
    config.twilio = ts::TwilioSipResources{};
    config.twilio->domain_name = "vortell-ab12cd.sip.twilio.com";
    const auto twilio = stored(ts::SipAccountKind::twilio, config);

    // Six fields are changed, and two may get through: the edge and the codecs.
    json::Value edit{{"server", "evil.example.com"}, {"username", "someone"}, {"transport", "udp"},
                     {"twilio_edge", "tokyo"}, {"codecs", {"pcmu"}}, {"register_expires", 60}};
    // No password is sent and the keyring has none for this account, yet the save succeeds: the
    // password rule for a new account is not applied here.
    auto saved = ok("sip_account_save", {{"id", twilio.id}, {"input", input("Twilio", edit, std::nullopt)}});
    EXPECT_EQ(saved["kind"], "twilio");
    EXPECT_EQ(saved["config"]["transport"], "tls");
    EXPECT_EQ(saved["config"]["username"], "vortell");
    EXPECT_EQ(saved["config"]["twilio_edge"], "tokyo");
    EXPECT_EQ(saved["config"]["codecs"], json::Value({"pcmu"}));
    // Worked out from the Twilio resources, so neither the form's server nor the one in the row
    // survives.
    EXPECT_EQ(saved["config"]["server"], "vortell-ab12cd.sip.twilio.com");
    // The proxy follows the edge: "tokyo" gives sip.tokyo.twilio.com, with port 5061 for TLS.
    EXPECT_EQ(saved["config"]["outbound_proxy"], "sip.tokyo.twilio.com:5061");
    // The form asked for 60, a value a generic account may have, but here it stays 600.
    EXPECT_EQ(saved["config"]["register_expires"], 600);

    // An edge that isn't known is passed over without an error: the account keeps "tokyo" from the
    // save before, and the proxy built from it.
    edit["twilio_edge"] = "mars";
    saved = ok("sip_account_save", {{"id", twilio.id}, {"input", input("Twilio", edit, std::nullopt)}});
    EXPECT_EQ(saved["config"]["twilio_edge"], "tokyo");
    EXPECT_EQ(saved["config"]["outbound_proxy"], "sip.tokyo.twilio.com:5061");
}

TEST_F(SipCommands, TestRegistrationUsesTheRightConfigurationAndPassword) {
    const auto pending = err("sip_account_test", {{"id", nullptr}, {"input", input("Office", office_config(), "pw")}});
    EXPECT_EQ(pending.code, ErrorCode::coming_soon);

    use_fake_user_agents();
    auto e = err("sip_account_test", {{"id", nullptr}, {"input", input("Office", office_config(), std::nullopt)}});
    EXPECT_EQ(e.message, "Enter the SIP account password.");
    // A blank inside the server name makes it invalid, and the user agent is not asked: the count
    // below is still one after the next test.
    e = err("sip_account_test", {{"id", nullptr}, {"input", input("Office", {{"server", "a b"}, {"username", "1"}}, "pw")}});
    EXPECT_EQ(e.code, ErrorCode::invalid_input);

    auto result = ok("sip_account_test", {{"id", nullptr}, {"input", input("Office", office_config(), " typed ")}});
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["status_code"], 200);
    ASSERT_EQ(agents_->tested_.size(), 1u);
    // An account not yet saved has no id, so the spec goes out under the fixed name "test".
    EXPECT_EQ(agents_->tested_[0].id, "test");
    EXPECT_EQ(agents_->tested_[0].password, "typed");
    EXPECT_EQ(agents_->tested_[0].config.server, "192.168.1.20");
    EXPECT_EQ(agents_->tested_[0].kind, ts::SipAccountKind::generic);

    const auto saved = ok("sip_account_save", {{"id", nullptr}, {"input", input("Office", office_config(), "stored-pass")}});
    json::Value changed = office_config();
    changed["server"] = "pbx2.example.com";
    // With the id of a saved account and no password typed, the stored password is used together
    // with the form's configuration, so a new server can be tried before it is saved.
    ok("sip_account_test", {{"id", saved["id"]}, {"input", input("Office", changed, std::nullopt)}});
    EXPECT_EQ(agents_->tested_.back().password, "stored-pass");
    EXPECT_EQ(agents_->tested_.back().config.server, "pbx2.example.com");

    ts::SipConfig twilio_config;
    twilio_config.server = "vortell-ab12cd.sip.dublin.twilio.com";
    const auto twilio = stored(ts::SipAccountKind::twilio, twilio_config);
    // For an account an integration manages it is the other way round: the stored configuration is
    // tested, and the form's "pbx2.example.com" is ignored.
    ok("sip_account_test", {{"id", twilio.id}, {"input", input("Twilio", changed, "pw")}});
    EXPECT_EQ(agents_->tested_.back().config, twilio.config) << "the form's edits are not tested";
    EXPECT_EQ(agents_->tested_.back().kind, ts::SipAccountKind::twilio);
    // A test stores nothing and tells nobody.
    EXPECT_EQ(sink_->named("data:changed").size(), 1u);
}

TEST_F(SipCommands, DeleteLeavesNothingBehind) {
    use_fake_user_agents();
    const auto saved = ok("sip_account_save", {{"id", nullptr}, {"input", input("Office", office_config(), "pw-del")}});
    const std::string id = saved["id"];
    ok("sip_number_add", {{"account_id", id}, {"did", "100"}, {"label", "Reception"}});
    // A failure kept in memory is one more thing to clear away; without this line the check of
    // failure() below would pass on its own.
    state_->sip->record_failure(id, AppError::make(ErrorCode::db, "x"), 0);
    // The save and the added number have announced themselves; from here on just the deletion is
    // counted.
    sink_->clear();

    EXPECT_EQ(ok("sip_account_delete", {{"id", id}}), json::Value());
    EXPECT_EQ(agents_->stops_, std::vector<std::string>{id});
    // How long the deletion lets the user agent take to stop, as passed to stop().
    EXPECT_EQ(agents_->wait_, std::chrono::seconds(4));
    EXPECT_EQ(state_->sip->failure(id), std::nullopt);
    EXPECT_EQ(count("SELECT count(*) FROM sip_accounts"), 0);
    // The number added by hand goes with its account.
    EXPECT_EQ(count("SELECT count(*) FROM numbers"), 0);
    EXPECT_EQ(vault(secrets::sip_password_account(id)), std::nullopt);
    ASSERT_EQ(sink_->named("data:changed").size(), 1u);
    // Null rather than one id: the front end is told that the numbers as a whole have changed.
    EXPECT_EQ(sink_->named("data:changed")[0].payload["id"], json::Value());

    sink_->clear();
    // Deleting it again finds nothing and must not announce a change.
    const auto e = err("sip_account_delete", {{"id", id}});
    EXPECT_EQ(e.code, ErrorCode::not_found);
    EXPECT_TRUE(sink_->events().empty());
}

// A keyring that refuses the password leaves no row written or changed: a new account is not
// added (three refused tries, then one that works, leave one account), an existing one keeps its
// label, configuration and password.
TEST_F(SipCommands, SaveTheKeyringRefusesStoresNothing) {
    use_fake_user_agents();
    const auto existing = ok("sip_account_save", {{"id", nullptr}, {"input", input("Office", office_config(), "pw-office")}});
    // The complete list is kept for comparison, so a change to any field it shows would be
    // noticed.
    const auto before = ok("sip_account_list");
    // Refuses writes alone. Reads still work, which the list and password_of() rely on while the
    // fault is in place.
    keyring_->set_fault([](secrets::MemoryBackend::Op op, std::string_view) -> std::optional<AppError> {
        if (op == secrets::MemoryBackend::Op::set) return AppError::make(ErrorCode::secrets, "locked");
        return std::nullopt;
    });
    // Repeated because a person would press the button again: a row left by each refused try would
    // pile up as copies of "Shop".
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(err("sip_account_save", {{"id", nullptr}, {"input", input("Shop", office_config(), "pw-shop")}}).code,
                  ErrorCode::secrets);
    }
    // Here the label and the password change together, and neither may get through without the
    // other.
    EXPECT_EQ(err("sip_account_save", {{"id", existing["id"]}, {"input", input("Renamed", office_config(), "pw-new")}}).code,
              ErrorCode::secrets);
    EXPECT_EQ(ok("sip_account_list"), before);
    EXPECT_EQ(password_of(existing), "pw-office");

    // An empty function takes the fault away.
    keyring_->set_fault({});
    const auto shop = ok("sip_account_save", {{"id", nullptr}, {"input", input("Shop", office_config(), "pw-shop")}});
    EXPECT_EQ(count("SELECT count(*) FROM sip_accounts"), 2);
    EXPECT_EQ(password_of(shop), "pw-shop");
}

// A deletion does not wait for the keyring: the row goes at once and the password may stay behind,
// to be removed by a later deletion that finds the keyring open.
TEST_F(SipCommands, DeleteWithALockedKeyringReconcilesLater) {
    use_fake_user_agents();
    const std::string first = ok("sip_account_save", {{"id", nullptr}, {"input", input("A", office_config(), "pw-a")}})["id"];
    const std::string second = ok("sip_account_save", {{"id", nullptr}, {"input", input("B", office_config(), "pw-b")}})["id"];
    // Just "set" is refused, and that is enough to keep the password there: taking one out of the
    // keyring goes through a write too.
    keyring_->set_fault([](secrets::MemoryBackend::Op op, std::string_view) -> std::optional<AppError> {
        if (op == secrets::MemoryBackend::Op::set) return AppError::make(ErrorCode::secrets, "locked");
        return std::nullopt;
    });
    ok("sip_account_delete", {{"id", first}});  // the row goes; the keyring refuses
    EXPECT_EQ(count("SELECT count(*) FROM sip_accounts"), 1);
    EXPECT_EQ(vault(secrets::sip_password_account(first)), std::optional<std::string>("pw-a"));

    keyring_->set_fault({});
    // Deletes one account but must clear two passwords, its own and the one whose account is long
    // gone.
    ok("sip_account_delete", {{"id", second}});
    EXPECT_EQ(vault(secrets::sip_password_account(first)), std::nullopt) << "the earlier leftover went too";
    EXPECT_EQ(vault(secrets::sip_password_account(second)), std::nullopt);
}

// Each integration has its own way to disconnect, and the refusal names it. A kind added to these
// needs its line in the table.
TEST_F(SipCommands, AccountsOfIntegrationsAreNotDeletedHere) {
    use_fake_user_agents();
    struct Case {
        ts::SipAccountKind kind;
        const char* message;
    };
    const Case cases[] = {
        {ts::SipAccountKind::twilio,
         "The Twilio SIP connection is removed with “Disconnect SIP” (this also deletes its resources in Twilio)."},
        {ts::SipAccountKind::telnyx, "The app manages the Telnyx connection: use “Reconnect” or “Disconnect” on Telnyx."},
        {ts::SipAccountKind::zadarma,
         "The app manages the Zadarma connection: use “Reconnect” or “Disconnect” on Zadarma."},
    };
    for (const auto& c : cases) {
        // The earlier accounts stay, as none is deleted, which makes three rows after the loop.
        const auto account = stored(c.kind);
        const auto e = err("sip_account_delete", {{"id", account.id}});
        EXPECT_EQ(e.code, ErrorCode::invalid_input);
        EXPECT_EQ(e.message, c.message);
    }
    EXPECT_EQ(count("SELECT count(*) FROM sip_accounts"), 3);
    // Refused before the user agent is stopped, so a live connection is not cut by a deletion that
    // does not happen.
    EXPECT_TRUE(agents_->stops_.empty());
}

TEST_F(SipCommands, NumbersAddedByHand) {
    const auto generic = stored(ts::SipAccountKind::generic);
    const auto zadarma = stored(ts::SipAccountKind::zadarma);
    // Blanks are taken out everywhere in the number, inside it too: " +40 700 000 101 " is stored
    // as "+40700000101". The label is only trimmed.
    const auto number = ok("sip_number_add", {{"account_id", generic.id}, {"did", " +40 700 000 101 "}, {"label", " Desk "}});
    EXPECT_EQ(number["e164"], "+40700000101");
    EXPECT_EQ(number["label"], "Desk");
    EXPECT_EQ(number["provider"], "sip");
    EXPECT_EQ(number["status"], "unassigned");
    EXPECT_EQ(number["sip_account_id"], generic.id);
    ASSERT_EQ(sink_->named("data:changed").size(), 1u);
    EXPECT_EQ(sink_->named("data:changed")[0].payload["id"], number["id"]);

    // Typed without blanks it is still the same number, because the cleaned forms are compared.
    EXPECT_EQ(err("sip_number_add", {{"account_id", generic.id}, {"did", "+40700000101"}, {"label", ""}}).code,
              ErrorCode::conflict);
    // The same number on another account is no conflict: a number has to be unique within its
    // account, not among all of them.
    ok("sip_number_add", {{"account_id", zadarma.id}, {"did", "+40700000101"}, {"label", ""}});
    EXPECT_EQ(ok("sip_account_list")[0]["number_count"], 1);

    // The account is inserted while the arguments are built, so it exists by the time the command
    // looks for it.
    EXPECT_EQ(err("sip_number_add", {{"account_id", stored(ts::SipAccountKind::twilio).id}, {"did", "100"}, {"label", ""}})
                  .message,
              "Twilio numbers are imported from the Twilio account.");
    EXPECT_EQ(err("sip_number_add", {{"account_id", stored(ts::SipAccountKind::telnyx).id}, {"did", "100"}, {"label", ""}})
                  .message,
              "Telnyx numbers are imported from the Telnyx account.");
    EXPECT_EQ(err("sip_number_add", {{"account_id", "missing"}, {"did", "100"}, {"label", ""}}).code,
              ErrorCode::not_found);
}

// Walks through the refusals in turn, supplying after each what it asked for, until the route can
// change: a number of another provider, no Twilio connection, no SIP account for Twilio, and one
// whose resources are incomplete.
TEST_F(SipCommands, TwilioNumberRoute) {
    // A Twilio number cannot be added by the SIP command, so its row is inserted directly.
    const auto twilio_number =
        state_->db->with([](db::Conn& c) { return db::numbers::insert(c, "PN1", "+40700000101", "Main"); }).value();
    const auto sip_account = stored(ts::SipAccountKind::generic);
    const auto sip_number = ok("sip_number_add", {{"account_id", sip_account.id}, {"did", "100"}, {"label", ""}});
    // Adding the number above sent an event; the checks below count from none.
    sink_->clear();

    auto e = err("number_set_route", {{"id", sip_number["id"]}, {"route", "sip"}});
    EXPECT_EQ(e.message, "Only Twilio numbers can choose between SIP and the tunnel.");
    e = err("number_set_route", {{"id", twilio_number.id}, {"route", "sip"}});
    EXPECT_EQ(e.code, ErrorCode::missing_key) << "no Twilio account connected";
    EXPECT_EQ(e.message, "The Twilio account isn't connected. Connect it in Numbers & SIP.");

    auto provisioner = std::make_shared<FakeProvisioner>();
    // The state is given a function that hands out the provisioner, and the test keeps its own
    // pointer to read the calls.
    state_->sip->set_twilio_provisioner([provisioner]() -> Result<std::shared_ptr<ts::TwilioProvisioner>> {
        return provisioner;
    });
    e = err("number_set_route", {{"id", twilio_number.id}, {"route", "sip"}});
    EXPECT_EQ(e.message, "First connect Twilio over SIP (“Connect over SIP, no tunnel”).");
    ts::SipConfig config;
    // Has the domain, the mapping and the function's address but no build_sid, so the connection
    // counts as half made.
    config.twilio = ts::TwilioSipResources{};
    config.twilio->domain_sid = "SD1";
    config.twilio->registration_mapping_sid = "RM1";
    config.twilio->function_domain = "vortell-1234.twil.io";
    const auto twilio_account = stored(ts::SipAccountKind::twilio, config);
    e = err("number_set_route", {{"id", twilio_number.id}, {"route", "sip"}});
    EXPECT_EQ(e.message, "The Twilio SIP connection isn't complete: run “Connect over SIP” again.");
    // None of the refusals so far has asked Twilio for anything or announced a change.
    EXPECT_TRUE(provisioner->calls_.empty());
    EXPECT_TRUE(sink_->events().empty());

    config.twilio->build_sid = "ZB1";
    // Writes the completed resources straight to the row; the next command must read them from
    // there.
    ASSERT_TRUE(state_->db->with([&](db::Conn& c) {
        return ts::store::update(c, twilio_account.id, "Twilio", true, config);
    }));
    // "sip" points the number at the function's domain, and "stream" afterwards releases it. Each
    // makes one call and one event, as the checks below count.
    auto routed = ok("number_set_route", {{"id", twilio_number.id}, {"route", "sip"}});
    EXPECT_EQ(routed["id"], twilio_number.id);
    routed = ok("number_set_route", {{"id", twilio_number.id}, {"route", "stream"}});
    EXPECT_EQ(provisioner->calls_,
              (std::vector<std::string>{"point " + twilio_number.id + " vortell-1234.twil.io " + twilio_account.id,
                                        "release " + twilio_number.id}));
    ASSERT_EQ(sink_->named("data:changed").size(), 2u);
    EXPECT_EQ(sink_->named("data:changed")[1].payload["id"], twilio_number.id);
}

TEST_F(SipCommands, StandInUserAgentStartsNothingAndSaysSo) {
    // Saving an enabled account while calls are taken needs a user agent this version lacks.
    const auto e = err("sip_account_save", {{"id", nullptr}, {"input", input("Office", office_config(), "pw")}});
    EXPECT_EQ(e.code, ErrorCode::coming_soon);
    auto listed = ok("sip_account_list");
    ASSERT_EQ(listed.size(), 1u) << "the account is saved all the same";
    // The account is stored as enabled, but with no user agent to ask and no failure to show its
    // state reads "disabled".
    EXPECT_EQ(listed[0]["status"]["state"], "disabled");

    // A disabled account starts nothing: the save succeeds.
    auto disabled = input("Office", office_config(), std::nullopt);
    // No password is sent for this save: the one stored by the failed save before it is kept.
    disabled["enabled"] = false;
    const auto saved = ok("sip_account_save", {{"id", listed[0]["id"]}, {"input", disabled}});
    EXPECT_EQ(saved["enabled"], false);
    // Deleting works without a user agent.
    ok("sip_account_delete", {{"id", listed[0]["id"]}});
    EXPECT_EQ(ok("sip_account_list"), json::Value::array());
}

TEST_F(SipCommands, ListShowsStartFailures) {
    use_fake_user_agents();
    const auto account = stored(ts::SipAccountKind::generic);
    // Nothing restarts this account, so the fake has no status for it and the recorded failure is
    // what the list shows.
    state_->sip->record_failure(account.id, AppError::make(ErrorCode::secrets, "locked."), 0);
    const auto listed = ok("sip_account_list");
    EXPECT_EQ(listed[0]["status"]["state"], "error");
    // The message is built from the error's code and its text. The full stop of "locked." is
    // dropped so that it reads well inside the brackets.
    EXPECT_EQ(listed[0]["status"]["error"],
              "The connection password couldn't be read from the system keyring (locked). Click “Try again” and "
              "allow access.");
    // stored() put no password in the keyring, so there is nothing to mask and the field is null.
    EXPECT_EQ(listed[0]["password_masked"], json::Value());
}

}  // namespace
}  // namespace vortell::commands::test

namespace vortell::commands::test {
namespace {

TEST_F(SipCommands, ForgettingThePinnedCertificateOfAnAccount) {
    const auto account = stored(ts::SipAccountKind::generic);
    // A second store over the same database as the command's, so what one writes the other sees.
    auto pins = ts::db_pin_store(state_->db);
    pins->set(account.id, "ab12");
    ok("sip_account_forget_pin", {{"id", account.id}});
    EXPECT_EQ(pins->get(account.id), std::nullopt);
    // An unknown account is an error, whereas forgetting is allowed to find nothing only for one
    // that exists.
    EXPECT_EQ(err("sip_account_forget_pin", {{"id", "nope"}}).code, ErrorCode::not_found);
    // Deleting an account forgets its pin too.
    use_fake_user_agents();
    // Pinned again, because the command above has removed the first one and the deletion needs
    // something to clear.
    pins->set(account.id, "cd34");
    ok("sip_account_delete", {{"id", account.id}});
    EXPECT_EQ(pins->get(account.id), std::nullopt);
}

}  // namespace
}  // namespace vortell::commands::test
