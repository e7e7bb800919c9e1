// The Twilio commands with the whole core against a fake Twilio on 127.0.0.1 (REST, SIP and
// Serverless), reached through the test-mode address override, and the real local server:
// connecting (input checks, refused credentials), the status, disconnecting with its warning,
// the number list and import (label, earlier configuration, binding, failures, the SIP route),
// the four Twilio SIP commands (status, connect with its registration, the function update,
// disconnect with a partial failure, runs one at a time), the repair of numbers, the webhook sync,
// and that no number is re-pointed while another program holds the local server's port.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "commands/commands_support.h"
#include "core/test_bases.h"
#include "db/numbers.h"
#include "db/settings.h"
#include "providers/fake_server.h"
#include "secrets/accounts.h"
#include "server/local_server.h"
#include "telephony/sip/state.h"
#include "telephony/sip/store.h"
#include "telephony/sip/ua_service.h"
#include "telephony/twilio/fake_twilio.h"
#include "telephony/twilio/rest.h"
#include "wait.h"

namespace vortell::commands::test {
namespace {

using vortell::test::eventually;

using vortell::testing::FakeServer;
using vortell::testing::RecordedRequest;
using telephony::twilio::test::FakeTwilio;
namespace ts = telephony::sip;
using namespace std::chrono_literals;

// The account the fake Twilio answers for. The status shows it masked, with its first four and
// last four characters kept, as in AC01…cdef.
constexpr std::string_view kSid = telephony::twilio::test::kFakeAccountSid;
// Long enough to pass the check that refuses "short-token". One refused case below reuses its tail
// behind bullets, the shape of a masked token pasted back into the form.
constexpr std::string_view kToken = "s3cr3t-auth-token-0123";
constexpr std::string_view kNumberSid = "PN0123456789abcdef0123456789abcdef";
constexpr std::string_view kNotConnected = "The Twilio account isn't connected. Connect it in Numbers & SIP.";

// The SIP user agents: restarts recorded, one failure on demand.
class TwilioUserAgents final : public ts::UserAgents {
public:
    // No registration state is ever reported, yet the SIP status below still turns ready after a
    // connect, so readiness does not wait for a live registration.
    std::optional<ts::SipRegStatus> runtime_status(std::string_view) const override { return std::nullopt; }
    // The id is recorded before the failure is looked at, so a refused start counts as a restart
    // too. Nothing is awaited while the lock is held, so the coroutine cannot suspend with the
    // mutex taken.
    boost::asio::awaitable<Result<void>> restart(std::string id) override {
        std::lock_guard lock(mu);
        restarts.push_back(id);
        if (restart_error) co_return fail(*restart_error);
        co_return Result<void>{};
    }
    // Ignores the time limit and finishes at once; only the fact that a stop was asked for, and
    // for which account, matters to the tests.
    boost::asio::awaitable<void> stop(std::string id, std::chrono::milliseconds) override {
        std::lock_guard lock(mu);
        stops.push_back(id);
        co_return;
    }
    boost::asio::awaitable<Result<ts::SipTestResult>> test_registration(ts::AccountSpec) override {
        co_return ts::SipTestResult{};
    }
    // Public, because the tests take it themselves before they set restart_error or read the two
    // lists: the core may call restart and stop on a thread other than the test's.
    std::mutex mu;
    std::optional<AppError> restart_error;  // GUARDED_BY(mu)
    std::vector<std::string> restarts;      // GUARDED_BY(mu)
    std::vector<std::string> stops;         // GUARDED_BY(mu)
};

// A port another program holds: a listening socket of this process.
class ForeignListener {
public:
    // The port is left at zero, so the system picks a free one and getsockname reads it back.
    // Listening, not just binding, makes it look like a port another program is serving. A failure
    // in any step throws, so a test never goes on with port 0.
    ForeignListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // The order counts: each step runs only if the one before it succeeded, and n goes into
        // bind as a plain size but into getsockname as a value that is read and overwritten.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("no port to hold");
        port_ = ntohs(a.sin_port);
    }
    // Closing the socket gives the port back, which the port test relies on when it uses a
    // short-lived listener just to find a free number.
    ~ForeignListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Runs the core against the fake Twilio with a stored public address and a serving local server,
// the two things a number needs before it can be bound. No account is stored here: each test
// chooses between store_account, which is silent, and the "twilio_connect" command, which starts a
// sync.
class TwilioCommands : public CoreFixture {
protected:
    void SetUp() override {
        // Installed before the core is set up, so that no request of the core can go to the real
        // Twilio address.
        test_bases::install({{"twilio", fake_.base_url()}});
        CoreFixture::SetUp();
        // The same SID and E.164 number that add_number uses by default, so a row stored in the
        // application has its counterpart at the fake.
        twilio_->add_number(std::string(kNumberSid), "+40700000101", "Main");
        // The tunnel's stored address: a public address without a settings change (which would
        // start a sync of its own).
        ASSERT_TRUE(state_->db->with([](db::Conn& c) {
            return db::settings::set_raw(c, "twilio.tunnel_url", std::string(kAddress));
        }));
        // The application's own server serves: the address leads to it.
        state_->local_server->start(0);
        // Numbers are re-pointed only while the server serves. A failed start is caught here
        // instead of showing up later as bindings that never come.
        ASSERT_TRUE(state_->local_server->serving_port());
        // The hook can be called off the test's thread, so it takes the lock. It captures the
        // fixture, which therefore has to outlive the core's use of it.
        state_->hooks.notify_error = [this](const std::string& title, const std::string& body) {
            std::lock_guard lock(notes_mu_);
            notes_.emplace_back(title, body);
        };
    }
    void TearDown() override {
        // The state may be missing if the set-up failed early, so it is checked first. The server
        // stops before the core is taken down, and the address overrides go last, so that the next
        // test does not inherit the address of this test's fake.
        if (state_ && state_->local_server) state_->local_server->stop();
        CoreFixture::TearDown();
        test_bases::install({});
        (void)telephony::twilio::test_use_rest_base(std::nullopt);
    }

    // Writes the SID and the token directly, without asking Twilio and without starting a sync.
    // Tests that count requests can therefore start from zero. The friendly name is left out, and
    // a test that needs one stores it itself.
    void store_account() {
        ASSERT_TRUE(state_->db->with(
            [](db::Conn& c) { return db::settings::set_raw(c, telephony::twilio::kAccountSidKey, std::string(kSid)); }));
        ASSERT_TRUE(state_->secrets.set(secrets::kTwilioAuthToken, std::string(kToken)));
    }
    // The insert takes no status, so the status is set in a second step and the row is read again
    // afterwards; the returned number thus carries the status asked for and the generated id.
    models::PhoneNumber add_number(models::NumberStatus status, std::string_view sid = kNumberSid,
                                   std::string_view e164 = "+40700000101") {
        return state_->db
            ->with([&](db::Conn& c) -> Result<models::PhoneNumber> {
                auto n = VT_TRY(db::numbers::insert(c, sid, e164, "Main"));
                VT_CHECK(db::numbers::set_status(c, n.id, status));
                return db::numbers::get(c, n.id);
            })
            .value();
    }
    models::PhoneNumber number(const std::string& id) {
        return state_->db->with([&](db::Conn& c) { return db::numbers::get(c, id); }).value();
    }
    models::NumberStatus status_of(const std::string& id) { return number(id).status; }
    // Gives the stored JSON text, not the decoded value: a stored string comes back with its
    // quotes, so Shop reads as "\"Shop\"". An absent key gives nullopt.
    std::optional<std::string> raw(std::string_view key) {
        return state_->db->with([&](db::Conn& c) { return db::settings::get_raw_text(c, key); }).value();
    }
    // The requests that bound a number to the application.
    std::size_t bindings() const {
        // Counts requests as they were sent, whatever Twilio answered, so a binding refused with
        // 503 counts as well.
        std::size_t n = 0;
        for (const auto& r : fake_.requests())
            if (r.method == "POST" && r.body.starts_with(kBoundForm)) ++n;
        return n;
    }
    // Broader than bindings(): it counts a POST to a number whatever address it carries, including
    // a release with an empty one. Zero therefore means that no number was touched at all.
    std::size_t number_updates() const {
        std::size_t n = 0;
        for (const auto& r : fake_.requests())
            if (r.method == "POST" && r.target.find("/IncomingPhoneNumbers/") != std::string::npos) ++n;
        return n;
    }
    // Waits (at most 10 s) until `done` holds.
    // Starts a command without waiting for it.
    std::future<bridge::CommandReply> begin(const std::string& name, json::Value args = json::Value::object()) {
        // The promise is shared with the callback, so it lives until the answer arrives, even
        // after this method has returned. The callback must run only once, since a second
        // set_value on the same promise throws.
        auto done = std::make_shared<std::promise<bridge::CommandReply>>();
        auto answer = done->get_future();
        dispatcher_->invoke(name, std::move(args), [done](bridge::CommandReply r) { done->set_value(std::move(r)); });
        return answer;
    }
    std::vector<std::pair<std::string, std::string>> notes() {
        // A copy is returned, so the caller can go through the notes without holding the lock.
        std::lock_guard lock(notes_mu_);
        return notes_;
    }

    // Declared before fake_, whose handler copies this pointer while the members are being
    // initialised. The handler's own copy keeps the fake alive for as long as the server can call
    // it.
    std::shared_ptr<FakeTwilio> twilio_ = std::make_shared<FakeTwilio>();
    FakeServer fake_{[t = twilio_](const RecordedRequest& r) { return (*t)(r); }};
    std::mutex notes_mu_;
    std::vector<std::pair<std::string, std::string>> notes_;  // GUARDED_BY(notes_mu_)
};

// ---- the account --------------------------------------------------------------------------------

TEST_F(TwilioCommands, ConnectChecksItsInputAndKeepsOnlyWhatTwilioAccepted) {
    // With no account stored the status is answered locally: this call is also covered by the
    // request count of zero checked after the refused inputs.
    EXPECT_EQ(ok("twilio_status"), *json::parse(R"({"connected":false,"account_sid_masked":null,)"
                                                R"("friendly_name":null,"error":null,"rejected":false})"));
    const std::string bad_sid =
        "The Account SID starts with “AC” and is 34 characters long (you'll find it in the Twilio console).";
    const std::string bad_token = "Paste the full Auth Token from the Twilio console.";
    // Each case breaks one rule: a SID that is too short, one of 34 characters with the wrong
    // prefix, one with the right prefix and length but ending in "g", which is not a hexadecimal
    // digit, then a token that is too short and one with bullets in it.
    struct Case {
        std::string sid;
        std::string token;
        std::string message;
    } cases[] = {
        {"AC0123", std::string(kToken), bad_sid},
        {"XX0123456789abcdef0123456789abcdef", std::string(kToken), bad_sid},
        {"AC0123456789abcdef0123456789abcdeg", std::string(kToken), bad_sid},
        {std::string(kSid), "short-token", bad_token},
        {std::string(kSid), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022oken-0123", bad_token},
    };
    for (const auto& c : cases) {
        const AppError e = err("twilio_connect", {{"account_sid", c.sid}, {"auth_token", c.token}});
        EXPECT_EQ(e.code, ErrorCode::invalid_input) << c.sid << " " << c.token;
        EXPECT_EQ(e.message, c.message);
    }
    EXPECT_EQ(fake_.request_count(), 0u);

    // Twilio refuses the credentials: its error, and nothing is kept.
    twilio_->account_status = 401;
    // Both places are read directly afterwards, because the status alone could not show a token
    // left behind without its SID. The account is checked at Twilio before either of them is
    // written.
    const AppError refused = err("twilio_connect", {{"account_sid", kSid}, {"auth_token", kToken}});
    EXPECT_EQ(refused.code, ErrorCode::unauthorized);
    EXPECT_EQ(state_->secrets.get(secrets::kTwilioAuthToken).value(), std::nullopt);
    EXPECT_EQ(raw("twilio.account_sid"), std::nullopt);

    twilio_->account_status = 200;
    // The leading space makes the SID 35 characters long, so it passes the length check only
    // because it is trimmed first.
    const auto connected = ok("twilio_connect", {{"account_sid", " " + std::string(kSid)}, {"auth_token", kToken}});
    EXPECT_EQ(connected, *json::parse(R"({"connected":true,"account_sid_masked":"AC01\u2026cdef",)"
                                      R"("friendly_name":"Shop","error":null,"rejected":false})"));
    EXPECT_EQ(state_->secrets.get(secrets::kTwilioAuthToken).value(), std::string(kToken));
    EXPECT_EQ(raw("twilio.friendly_name"), "\"Shop\"");
    EXPECT_EQ(ok("twilio_status"), connected);
}

TEST_F(TwilioCommands, DisconnectForgetsTheAccountAndNamesTheNumbersStillBound) {
    store_account();
    // Stored by hand so that the later check for its absence proves a removal and not merely that
    // it never existed.
    ASSERT_TRUE(state_->db->with([](db::Conn& c) { return db::settings::set_raw(c, "twilio.friendly_name", std::string("Shop")); }));
    // One number in each state: the active one is still bound and must be named in the warning,
    // the one in error must not be.
    add_number(models::NumberStatus::active);
    add_number(models::NumberStatus::error, "PN2", "+40700000102");
    EXPECT_TRUE(ok("twilio_disconnect").is_null());
    EXPECT_EQ(state_->secrets.get(secrets::kTwilioAuthToken).value(), std::nullopt);
    EXPECT_EQ(raw("twilio.account_sid"), std::nullopt);
    EXPECT_EQ(raw("twilio.friendly_name"), std::nullopt);
    EXPECT_EQ(ok("twilio_status")["connected"], false);
    // The numbers stay, and the owner learns which still send their calls here.
    EXPECT_EQ(ok("number_list").size(), 2u);
    const auto told = notes();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, "Twilio numbers stay bound");
    // The number is shown with its middle digits hidden: +40700000101 becomes +40 700 *** 101. The
    // one in error would have ended in 102.
    EXPECT_EQ(told[0].second,
              "The Twilio account was disconnected, but these numbers still send their calls to Vortell: "
              "+40 700 *** 101 (through the tunnel).")
        << "the number in error is not bound";
    // Disconnecting only forgets what is stored here. Neither it nor the status asked after it
    // sends anything to Twilio.
    EXPECT_EQ(fake_.request_count(), 0u);
}

// ---- numbers --------------------------------------------------------------------------------------

TEST_F(TwilioCommands, ImportLabelsBindsAndRemembersOnlyAConfigurationThatIsNotOurs) {
    store_account();
    // The three differ in what an import has to remember. PNA points at a foreign address. PNB's
    // address ends in /twilio/voice, the path numbers are pointed at here, and counts as already
    // ours. PNC has neither a name nor an address.
    twilio_->add_number("PNA", "+40700000201", "Main Line", "https://old.example/voice");
    twilio_->add_number("PNB", "+40700000202", "(070) 000-0202", "https://older.example/twilio/voice");
    twilio_->add_number("PNC", "+40700000203", std::nullopt);

    const auto listed = ok("twilio_list_numbers");
    // The fourth is the number added by the set-up, which comes first; the checks by index below
    // rely on the fake keeping the order in which numbers were added.
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0], *json::parse(R"({"sid":"PN0123456789abcdef0123456789abcdef","e164":"+40700000101",)"
                                      R"("friendly_name":"Main","voice_url":null,"imported":false})"));
    EXPECT_EQ(listed[3]["friendly_name"], "+40700000203") << "no name: the number itself";
    EXPECT_EQ(listed[1]["voice_url"], "https://old.example/voice");

    sink_->clear();
    // The SID is trimmed before use: the earlier configuration is found below under the key that
    // ends in plain PNA.
    const auto a = ok("number_import", {{"sid", " PNA "}});
    EXPECT_EQ(a["label"], "Main Line");
    // A bound number that has just been imported is unassigned, not active. The same status is
    // what a repaired number returns to.
    EXPECT_EQ(a["status"], "unassigned");
    EXPECT_EQ(a["route"], "stream");
    const auto remembered = json::parse(raw("twilio.prev_voice.PNA").value_or("null"));
    ASSERT_TRUE(remembered);
    EXPECT_EQ((*remembered)["voice_url"], "https://old.example/voice");
    EXPECT_EQ(bindings(), 1u) << "bound to the public address";
    ASSERT_FALSE(sink_->named("data:changed").empty());
    EXPECT_EQ(sink_->named("data:changed").back().payload["id"], a["id"]);

    // A name without letters gives no label; a number that already points here leaves nothing to
    // remember.
    const auto b = ok("number_import", {{"sid", "PNB"}});
    EXPECT_EQ(b["label"], "");
    EXPECT_EQ(raw("twilio.prev_voice.PNB"), std::nullopt);

    const AppError again = err("number_import", {{"sid", "PNA"}});
    EXPECT_EQ(again.code, ErrorCode::conflict);
    EXPECT_EQ(again.message, "The number is already imported.");

    // Twilio refuses the binding: the number is kept, in error.
    twilio_->number_update_status = 503;
    // The command itself succeeds although Twilio answers 503. The row stays with the status
    // error, which is what marks it for a repair at a later status check.
    const auto c = ok("number_import", {{"sid", "PNC"}});
    EXPECT_EQ(c["status"], "error");
    EXPECT_EQ(status_of(c["id"].get<std::string>()), models::NumberStatus::error);
    twilio_->number_update_status = 200;

    // The earlier configuration cannot be kept: the number is not stored either (both or neither).
    ASSERT_TRUE(state_->db->with([](db::Conn& conn) {
        // The trigger makes the database refuse just the rows that hold an earlier configuration.
        // The import of the remaining number then fails in the middle of its writes, and the list
        // must still hold the three numbers imported before: PNA, PNB and PNC.
        return conn.exec("CREATE TRIGGER refuse_prev BEFORE INSERT ON settings WHEN NEW.key LIKE 'twilio.prev_voice.%' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    EXPECT_EQ(err("number_import", {{"sid", std::string(kNumberSid)}}).code, ErrorCode::db);
    EXPECT_EQ(ok("number_list").size(), 3u);

    const auto relisted = ok("twilio_list_numbers");
    EXPECT_EQ(relisted[1]["imported"], true);
    EXPECT_EQ(relisted[0]["imported"], false);

    // Without the account: nothing is asked of Twilio.
    ok("twilio_disconnect");
    const auto before = fake_.request_count();
    // Both commands have run by the time the loop body starts, since the list is built first. The
    // request count taken before them therefore covers both.
    for (const AppError& e : {err("number_import", {{"sid", "PNC"}}), err("twilio_list_numbers")}) {
        EXPECT_EQ(e.code, ErrorCode::missing_key);
        EXPECT_EQ(e.message, kNotConnected);
    }
    EXPECT_EQ(fake_.request_count(), before);
}

TEST_F(TwilioCommands, AnErroredNumberIsPointedHereAgainOnceTheAccountAnswers) {
    store_account();
    const auto n = add_number(models::NumberStatus::error);

    // The account is refused: the status says so and nothing is repaired.
    twilio_->account_status = 401;
    // "connected" tells that an account is stored, not that Twilio accepts it; the refusal is
    // carried by "rejected" and "error".
    const auto refused = ok("twilio_status");
    EXPECT_EQ(refused["connected"], true);
    EXPECT_EQ(refused["rejected"], true);
    EXPECT_TRUE(refused["error"].is_string());
    // Something that must not happen cannot be waited for, so a wrongly started repair gets 300 ms
    // to show itself before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(bindings(), 0u);
    EXPECT_EQ(status_of(n.id), models::NumberStatus::error);

    // It answers again: the number is bound to the application's address and its status repaired.
    twilio_->account_status = 200;
    // Cleared so that a data:changed found below can only come from the repair.
    sink_->clear();
    const auto answered = ok("twilio_status");
    EXPECT_EQ(answered["error"], nullptr);
    EXPECT_EQ(answered["friendly_name"], "Shop");
    // The repair goes on after the status has been answered, hence the wait. The row changes only
    // after Twilio has taken the binding, so the count below can be read at once.
    ASSERT_TRUE(eventually([&] { return status_of(n.id) == models::NumberStatus::unassigned; }));
    EXPECT_EQ(bindings(), 1u);
    EXPECT_TRUE(eventually([&] { return !sink_->named("data:changed").empty(); }));

    // A repaired number is not touched by the next check.
    (void)ok("twilio_status");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(bindings(), 1u);
}

TEST_F(TwilioCommands, ANumberTwilioStillFailsOnStaysInError) {
    store_account();
    const auto n = add_number(models::NumberStatus::error);
    twilio_->number_update_status = 503;
    (void)ok("twilio_status");
    // Waiting for the attempt first makes the check meaningful: without it, the status could still
    // be error simply because nothing had been tried. The short sleep then leaves time for a wrong
    // status change to land.
    ASSERT_TRUE(eventually([&] { return number_updates() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(status_of(n.id), models::NumberStatus::error);
}

TEST_F(TwilioCommands, WithoutAnAccountTheSyncSaysSoAndChangesNothing) {
    const auto n = add_number(models::NumberStatus::active);
    // The command succeeds and reports the failure per number. The number stays active, because
    // nothing about it has changed at Twilio.
    const auto status = ok("public_url_set", {{"url", std::string(kAddress)}});
    ASSERT_EQ(status["synced"].size(), 1u);
    EXPECT_EQ(status["synced"][0]["number_id"], n.id);
    EXPECT_EQ(status["synced"][0]["ok"], false);
    EXPECT_EQ(status["synced"][0]["error"], "The Twilio account isn't connected.");
    EXPECT_EQ(status_of(n.id), models::NumberStatus::active);
    EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(TwilioCommands, ConnectingPointsTheStreamNumbersAtTheAddress) {
    const auto n = add_number(models::NumberStatus::unassigned);
    // The token is padded with spaces to show that it is trimmed. The answer does not wait for the
    // numbers, so the binding is awaited separately.
    ok("twilio_connect", {{"account_sid", kSid}, {"auth_token", "  s3cr3t-auth-token-0123 "}});
    ASSERT_TRUE(eventually([&] { return bindings() == 1; }));
    EXPECT_EQ(status_of(n.id), models::NumberStatus::unassigned);
}

TEST_F(TwilioCommands, ARemovalTwilioRefusesKeepsTheNumberAndSaysWhy) {
    store_account();
    const auto n = add_number(models::NumberStatus::active);

    twilio_->number_update_status = 500;
    // Twilio is asked first and the row is deleted only after it agrees. The reason it gives
    // stands between the fixed beginning and end of the message, so the two ends are checked
    // apart.
    const AppError e = err("number_remove", {{"id", n.id}});
    EXPECT_EQ(e.code, ErrorCode::provider);
    EXPECT_TRUE(e.message.starts_with("The number's webhook couldn't be released in Twilio: ")) << e.message;
    EXPECT_TRUE(e.message.ends_with(" The number wasn't removed.")) << e.message;
    ASSERT_EQ(ok("number_list").size(), 1u);

    // Twilio takes it back: the number gets the empty configuration and is gone here.
    twilio_->number_update_status = 200;
    EXPECT_TRUE(ok("number_remove", {{"id", n.id}}).is_null());
    EXPECT_EQ(ok("number_list"), json::Value::array());
    const auto requests = fake_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "POST");
    // An empty VoiceUrl directly followed by the next field. This number was stored without an
    // import, so there is no earlier configuration to give back.
    EXPECT_TRUE(requests.back().body.starts_with("VoiceUrl=&")) << requests.back().body;
}

// The public address leads only to our own server: with its port held by another program no
// tunnel starts and no number is re-pointed, by any road; once it serves, the numbers follow.
TEST_F(TwilioCommands, WithThePortHeldByAnotherProgramNoTunnelStartsAndNoNumberIsRepointed) {
    store_account();
    // In error on purpose: a status check would normally repair it, so it would be touched if a
    // missing server did not prevent that.
    const auto n = add_number(models::NumberStatus::error);
    const ForeignListener held;
    sink_->clear();
    // Changing the port moves the server, which here fails because the port is held. The outcome
    // is announced through an event, hence the wait before the status is read.
    ok("settings_update", {{"patch", {{"server_port", held.port()}}}});
    ASSERT_TRUE(eventually([&] { return !sink_->named("server:status").empty(); }));
    const auto server = ok("server_status");
    EXPECT_EQ(server["running"], false);
    EXPECT_EQ(server["error"], "Port " + std::to_string(held.port()) +
                                   " is in use by another app. Choose another port in Settings → Webhooks & API.");
    EXPECT_FALSE(state_->local_server->serving_port());

    // The tunnel: the owner's wish is kept, nothing runs.
    const AppError tunnel = err("tunnel_start");
    EXPECT_EQ(tunnel.message,
              "The local server isn't running, so the tunnel has nothing to publish. It starts once the local "
              "server listens again.");
    EXPECT_EQ(ok("tunnel_status")["state"], "stopped");
    EXPECT_TRUE(sink_->named("tunnel:status").empty());

    // Numbers: not through the account's connection, a repair, nor a manual address.
    ok("twilio_connect", {{"account_sid", kSid}, {"auth_token", kToken}});
    ok("twilio_status");
    // The list is empty, unlike the sync without an account, which reports a failed entry for each
    // number: here no number is even tried.
    const auto manual = ok("public_url_set", {{"url", "https://manual.example.org"}});
    EXPECT_EQ(manual["synced"], json::Value::array());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(number_updates(), 0u);
    EXPECT_EQ(status_of(n.id), models::NumberStatus::error);

    // Our server serves on a free port: the numbers point at the manual address.
    std::uint16_t free_port = 0;
    {
        // The listener lives only inside this block, so its port is free again before the server
        // is told to use it.
        const ForeignListener probe;
        free_port = probe.port();
    }
    ok("settings_update", {{"patch", {{"server_port", free_port}}}});
    ASSERT_TRUE(eventually([&] { return state_->local_server->serving_port() == free_port; }));
    // No command asks for this sync: the server serving again is enough to start it. Exactly one
    // update is expected, and it carries the manual address, which takes precedence over the
    // stored tunnel address.
    ASSERT_TRUE(eventually([&] { return number_updates() == 1; }));
    const auto requests = fake_.requests();
    EXPECT_TRUE(requests.back().body.starts_with("VoiceUrl=https%3A%2F%2Fmanual.example.org%2Ftwilio%2Fvoice"))
        << requests.back().body;
    ASSERT_TRUE(eventually([&] { return status_of(n.id) == models::NumberStatus::unassigned; }));
}

// ---- Twilio SIP -----------------------------------------------------------------------------------

class TwilioSipCommands : public TwilioCommands {
protected:
    // The recording user agents are put in before any command runs, so no real registration is
    // attempted. With "completed" as the only build state, the function's build does not have to
    // be waited for.
    void SetUp() override {
        TwilioCommands::SetUp();
        state_->sip->set_user_agents(agents_);
        store_account();
        std::lock_guard lock(twilio_->mu);
        twilio_->build_states = {"completed"};
    }
    // An empty list of numbers means that a connect sets up the SIP side without moving any number
    // to it.
    static json::Value request(json::Value number_ids = json::Value::array()) {
        return {{"request", {{"edge", "frankfurt"}, {"transport", "udp"}, {"number_ids", std::move(number_ids)}}}};
    }
    // Shortens a report to its step keys in order, with "!" after a step that did not succeed: a
    // mapping that worked followed by a domain that failed gives "mapping", "domain!".
    static std::vector<std::string> keys(const json::Value& report) {
        std::vector<std::string> out;
        for (const auto& s : report["steps"]) out.push_back(s["key"].get<std::string>() + (s["ok"] == true ? "" : "!"));
        return out;
    }
    // Empty once the account has been deleted, which lets the tests tell a deleted account from
    // one that is only switched off.
    std::optional<ts::StoredAccount> account() {
        return state_->db->with([](db::Conn& c) { return ts::store::twilio(c); }).value();
    }

    std::shared_ptr<TwilioUserAgents> agents_ = std::make_shared<TwilioUserAgents>();
};

TEST_F(TwilioSipCommands, StatusConnectWithItsRegistrationAndTheFunctionUpdate) {
    EXPECT_EQ(ok("twilio_sip_status"), *json::parse(R"({"account":null,"ready":false,"function_url":null,)"
                                                    R"("last_report":null,"function_outdated":false})"));
    // Nothing to update yet: one failed step, and the command itself succeeds.
    const auto nothing = ok("twilio_sip_update_function");
    EXPECT_EQ(nothing, *json::parse(R"j({"ok":false,"steps":[{"key":"function","label":"Twilio function (TwiML)",)j"
                                    R"j("ok":false,"detail":"Twilio isn't connected over SIP."}]})j"));
    // A failed report is kept as the last one too, not just a successful one.
    EXPECT_EQ(ok("twilio_sip_status")["last_report"], nothing);

    // Provisioned, but the registration cannot start: the report ends with that failure.
    {
        std::lock_guard lock(agents_->mu);
        agents_->restart_error = AppError::make(ErrorCode::secrets, "The password couldn't be read.");
    }
    const auto failed = ok("twilio_sip_connect", request());
    EXPECT_EQ(failed["ok"], false);
    // The six steps at Twilio succeed and stay done; only the seventh, at index 6, fails. What was
    // made is not rolled back.
    EXPECT_EQ(keys(failed), (std::vector<std::string>{"account", "credential_list", "credential", "domain", "mapping",
                                                      "function", "register!"}));
    EXPECT_EQ(failed["steps"][6]["label"], "Registration");
    EXPECT_EQ(failed["steps"][6]["detail"], "The password couldn't be read.");

    {
        std::lock_guard lock(agents_->mu);
        agents_->restart_error.reset();
    }
    sink_->clear();
    const auto connected = ok("twilio_sip_connect", request());
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    const auto stored = account();
    ASSERT_TRUE(stored);
    EXPECT_EQ(connected["steps"].back()["detail"], "started with " + stored->config.server);
    EXPECT_FALSE(sink_->named("data:changed").empty());
    {
        std::lock_guard lock(agents_->mu);
        // The same id twice: the failed attempt had already stored the account, and the second
        // connect used it again instead of making another.
        EXPECT_EQ(agents_->restarts, (std::vector<std::string>{stored->id, stored->id}));
    }
    const auto status = ok("twilio_sip_status");
    EXPECT_EQ(status["ready"], true);
    EXPECT_EQ(status["function_url"], "https://vortell-1234-production.twil.io/vortell");
    EXPECT_EQ(status["function_outdated"], false);
    EXPECT_EQ(status["account"]["id"], stored->id);
    EXPECT_EQ(status["last_report"], connected);

    const auto updated = ok("twilio_sip_update_function");
    EXPECT_EQ(keys(updated), std::vector<std::string>{"function"});
    EXPECT_EQ(updated["ok"], true);

    // With Twilio SIP ready, an imported number is pointed at the call function.
    const auto imported = ok("number_import", {{"sid", std::string(kNumberSid)}});
    EXPECT_EQ(imported["route"], "sip");
    EXPECT_EQ(imported["sip_account_id"], stored->id);
    const auto requests = fake_.requests();
    // The percent-encoded form of the function_url reported by the status above, so the number
    // leads to the function and not to the tunnel.
    EXPECT_TRUE(requests.back().body.starts_with("VoiceUrl=https%3A%2F%2Fvortell-1234-production.twil.io%2Fvortell"))
        << requests.back().body;
}

TEST_F(TwilioSipCommands, APartialDisconnectLeavesTheAccountOffWithWhatRemains) {
    ASSERT_EQ(ok("twilio_sip_connect", request())["ok"], true);
    // Taken before the disconnect, because the account's id is needed to look up its password
    // after the row is gone.
    const auto before = account();
    ASSERT_TRUE(before);
    const std::string password_key = secrets::sip_password_account(before->id);
    ASSERT_TRUE(state_->secrets.get(password_key).value());

    // Written the way the fake names a request, method then path. The same string tells it which
    // request to fail and is later compared with its log.
    const std::string domain = "DELETE " + FakeTwilio::account_path() + "/SIP/Domains/SD1.json";
    twilio_->reset(domain);
    const auto partial = ok("twilio_sip_disconnect");
    EXPECT_EQ(partial["ok"], false);
    // The failed domain does not stop the run: the credential list after it is still deleted.
    // There is no "account" step, because the account has to stay while something at Twilio
    // remains.
    EXPECT_EQ(keys(partial), (std::vector<std::string>{"numbers", "function", "mapping", "domain!", "credential_list"}));
    EXPECT_EQ(partial["steps"][0]["detail"], "0 numbers moved back to the tunnel");
    {
        std::lock_guard lock(agents_->mu);
        EXPECT_EQ(agents_->stops, std::vector<std::string>{before->id}) << "stopped before anything is deleted";
    }
    const auto left = account();
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->enabled);
    // Each SID is cleared once its resource is deleted, so what is still set is the list of work
    // for the next disconnect. Here that is the domain.
    const auto r = left->config.twilio.value();
    EXPECT_EQ(r.domain_sid, "SD1");
    EXPECT_TRUE(r.domain_name && r.service_unique_name);
    EXPECT_FALSE(r.service_sid || r.build_sid || r.function_domain || r.registration_mapping_sid ||
                 r.credential_list_sid || r.credential_sid);
    EXPECT_TRUE(state_->secrets.get(password_key).value()) << "the password stays with the account";
    EXPECT_EQ(ok("twilio_sip_status")["ready"], false);

    // The next disconnect deletes only what is left, and then the account with its password.
    twilio_->reset();
    const auto complete = ok("twilio_sip_disconnect");
    EXPECT_EQ(complete["ok"], true);
    // The function, mapping and credential list are skipped because their SIDs were already
    // cleared. Only now, with nothing left at Twilio, does the account go.
    EXPECT_EQ(keys(complete), (std::vector<std::string>{"numbers", "domain", "account"}));
    EXPECT_EQ(complete["steps"][2]["label"], "SIP connection in the app");
    EXPECT_EQ(twilio_->take_log(), (std::vector<std::string>{domain}));
    EXPECT_FALSE(account());
    EXPECT_EQ(state_->secrets.get(password_key).value(), std::nullopt);

    // Nothing left: one step, nothing to delete.
    EXPECT_EQ(ok("twilio_sip_disconnect"),
              *json::parse(R"({"ok":true,"steps":[{"key":"account","label":"SIP connection","ok":true,)"
                           R"("detail":"nothing to delete"}]})"));

    // Without the Twilio account nothing at Twilio can be deleted.
    ok("twilio_disconnect");
    // The Twilio account is checked before the SIP account: although nothing is left to delete,
    // the answer is the missing account and not "nothing to delete" as above.
    const AppError e = err("twilio_sip_disconnect");
    EXPECT_EQ(e.code, ErrorCode::missing_key);
    EXPECT_EQ(e.message, std::string(kNotConnected) +
                             " The SIP resources in Twilio can only be deleted while the account is connected.");
}

TEST_F(TwilioSipCommands, RunsOneAtATime) {
    // The connect is held at its first request to Twilio.
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool open = false;
    std::atomic<int> account_checks{0};
    twilio_->before = [&](const RecordedRequest& r) {
        // The counter moves only for requests to the account itself, since the second condition is
        // not evaluated for others. Just the first of them is held, so the disconnect's own
        // requests pass freely.
        if (r.target != FakeTwilio::account_path() + ".json" || account_checks++ != 0) return;
        std::unique_lock lock(gate_mu);
        // The wait has a limit, so that a failed check in the test cannot leave the fake's handler
        // blocked for good.
        gate_cv.wait_for(lock, vortell::test::kEventually, [&] { return open; });
    };
    auto connecting = begin("twilio_sip_connect", request());
    // Once this request has arrived the connect is under way, so the disconnect started next is
    // certain to come second.
    ASSERT_TRUE(eventually([&] { return account_checks.load() == 1; }));
    auto disconnecting = begin("twilio_sip_disconnect");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(disconnecting.wait_for(0s), std::future_status::timeout) << "the disconnect waits for the connect";
    {
        // Stopping the user agent comes before any deletion, so an empty list shows that the
        // disconnect has not begun its work.
        std::lock_guard lock(agents_->mu);
        EXPECT_TRUE(agents_->stops.empty());
    }
    {
        std::lock_guard lock(gate_mu);
        // Set under the mutex, so the change cannot slip in between the waiting thread's test of
        // the condition and its going to sleep.
        open = true;
    }
    gate_cv.notify_all();
    ASSERT_EQ(connecting.wait_for(vortell::test::kEventually), std::future_status::ready);
    ASSERT_EQ(disconnecting.wait_for(vortell::test::kEventually), std::future_status::ready);
    const auto connected = connecting.get();
    ASSERT_EQ(connected.kind, bridge::CommandReply::Kind::result);
    EXPECT_EQ(json::Value(connected.result)["ok"], true);
    // The disconnect saw everything the connect made, and deleted it.
    const auto disconnected = disconnecting.get();
    ASSERT_EQ(disconnected.kind, bridge::CommandReply::Kind::result);
    const json::Value report(disconnected.result);
    // The full list of steps is the proof of order: a disconnect that had read the state before
    // the connect finished would have found no account and reported a single step.
    EXPECT_EQ(keys(report), (std::vector<std::string>{"numbers", "function", "mapping", "domain", "credential_list",
                                                      "account"}));
    // The hook refers to local variables of this test, so it is removed before they go out of
    // scope.
    twilio_->before = nullptr;
    EXPECT_EQ(ok("twilio_sip_status")["last_report"], report);
    EXPECT_FALSE(account());
}

// The Twilio SIP connect and function update hold the telephony provisioning lock that the Telnyx
// and Zadarma connect and disconnect take: while one is held at Twilio, a Telnyx disconnect waits.
TEST_F(TwilioSipCommands, ProvisionUnderTheLockTheOtherCarriersTake) {
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool open = true;  // GUARDED_BY(gate_mu)
    std::atomic<int> held{0};
    // Unlike the gate in the test before, this one can be closed again and holds whatever request
    // arrives while it is closed. Waiting releases the mutex, so several requests can be held and
    // counted together.
    twilio_->before = [&](const RecordedRequest&) {
        std::unique_lock lock(gate_mu);
        if (open) return;
        ++held;
        gate_cv.wait_for(lock, vortell::test::kEventually, [&] { return open; });
    };
    auto set_gate = [&](bool opened) {
        {
            std::lock_guard lock(gate_mu);
            open = opened;
        }
        gate_cv.notify_all();
    };
    // The order matters: the update succeeds only because the connect before it has made the
    // function. On its own it would report a failed step.
    for (const std::string command : {"twilio_sip_connect", "twilio_sip_update_function"}) {
        SCOPED_TRACE(command);
        // Reset while the gate is still open, so that the count below belongs to this command
        // alone.
        held = 0;
        set_gate(false);
        auto running = command == "twilio_sip_connect" ? begin(command, request()) : begin(command);
        // A held request shows that the command is in the middle of its work at Twilio and already
        // has the lock; only then is the other carrier's command started.
        ASSERT_TRUE(eventually([&] { return held.load() >= 1; }));
        auto other = begin("telnyx_disconnect");
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(other.wait_for(0s), std::future_status::timeout) << "the Telnyx disconnect waits";
        set_gate(true);
        ASSERT_EQ(running.wait_for(vortell::test::kEventually), std::future_status::ready);
        const auto ran = running.get();
        ASSERT_EQ(ran.kind, bridge::CommandReply::Kind::result);
        EXPECT_EQ(json::Value(ran.result)["ok"], true) << json::Value(ran.result).dump();
        ASSERT_EQ(other.wait_for(vortell::test::kEventually), std::future_status::ready);
        // The Telnyx disconnect has nothing to disconnect here but still waits its turn, and it
        // finishes normally once the lock is free.
        EXPECT_EQ(other.get().kind, bridge::CommandReply::Kind::result);
    }
    twilio_->before = nullptr;
}

}  // namespace
}  // namespace vortell::commands::test
