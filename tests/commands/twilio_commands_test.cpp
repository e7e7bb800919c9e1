// The Twilio account commands with the whole core against a fake Twilio on 127.0.0.1, reached
// through the test-mode address override: the repair of numbers whose binding failed once the
// account answers again, the webhook sync without an account and after connecting, and a
// number's removal that Twilio refuses (the number stays, the reason is shown) or accepts.
#include <atomic>
#include <chrono>
#include <thread>

#include "commands/commands_support.h"
#include "core/test_bases.h"
#include "db/numbers.h"
#include "db/settings.h"
#include "providers/fake_server.h"
#include "secrets/accounts.h"
#include "telephony/twilio/rest.h"

namespace vortell::commands::test {
namespace {

using vortell::testing::FakeServer;
using vortell::testing::RecordedRequest;
using vortell::testing::Reply;

constexpr std::string_view kSid = "AC0123456789abcdef0123456789abcdef";
constexpr std::string_view kNumberSid = "PN0123456789abcdef0123456789abcdef";
constexpr std::string_view kAddress = "https://calls.example.org";
// The form Twilio gets when a number is pointed at the application under `kAddress`.
constexpr std::string_view kBoundForm = "VoiceUrl=https%3A%2F%2Fcalls.example.org%2Ftwilio%2Fvoice";

// Twilio's side: the account check and one incoming number, each answering as the test says.
struct FakeTwilio {
    std::atomic<int> account_status{200};
    std::atomic<int> number_update_status{200};

    Reply answer(const RecordedRequest& r) const {
        const std::string account = "/2010-04-01/Accounts/" + std::string(kSid);
        const std::string number = account + "/IncomingPhoneNumbers/" + std::string(kNumberSid) + ".json";
        const std::string number_json = R"({"sid":")" + std::string(kNumberSid) +
                                        R"(","phone_number":"+40700000101","friendly_name":"Main","voice_url":""})";
        if (r.target == account + ".json") {
            const int status = account_status.load();
            if (status != 200) return Reply::json(status, R"({"code":20003,"message":"Authenticate"})");
            return Reply::json(200, R"({"sid":")" + std::string(kSid) + R"(","friendly_name":"Test Co","status":"active"})");
        }
        if (r.target == number && r.method == "GET") return Reply::json(200, number_json);
        if (r.target == number && r.method == "POST") {
            const int status = number_update_status.load();
            if (status != 200) return Reply::json(status, R"({"message":"Service unavailable"})");
            return Reply::json(200, number_json);
        }
        return Reply::json(404, R"({"message":"not here"})");
    }
};

class TwilioCommands : public CoreFixture {
protected:
    void SetUp() override {
        test_bases::install({{"twilio", fake_.base_url()}});
        CoreFixture::SetUp();
        // The tunnel's stored address: a public address without a settings change (which would
        // start a sync of its own).
        ASSERT_TRUE(state_->db->with([](db::Conn& c) {
            return db::settings::set_raw(c, "twilio.tunnel_url", std::string(kAddress));
        }));
    }
    void TearDown() override {
        CoreFixture::TearDown();
        test_bases::install({});
        (void)telephony::twilio::test_use_rest_base(std::nullopt);
    }

    void store_account() {
        ASSERT_TRUE(state_->db->with(
            [](db::Conn& c) { return db::settings::set_raw(c, telephony::twilio::kAccountSidKey, std::string(kSid)); }));
        ASSERT_TRUE(state_->secrets.set(secrets::kTwilioAuthToken, "s3cr3t-auth-token-0123"));
    }
    models::PhoneNumber add_number(models::NumberStatus status) {
        return state_->db
            ->with([status](db::Conn& c) -> Result<models::PhoneNumber> {
                auto n = VT_TRY(db::numbers::insert(c, kNumberSid, "+40700000101", "Main"));
                VT_CHECK(db::numbers::set_status(c, n.id, status));
                return db::numbers::get(c, n.id);
            })
            .value();
    }
    models::NumberStatus status_of(const std::string& id) {
        return state_->db->with([&](db::Conn& c) { return db::numbers::get(c, id); }).value().status;
    }
    // The requests that bound the number to the application.
    std::size_t bindings() const {
        std::size_t n = 0;
        for (const auto& r : fake_.requests())
            if (r.method == "POST" && r.body.starts_with(kBoundForm)) ++n;
        return n;
    }
    // Waits (at most 10 s) until `done` holds.
    template <class F>
    bool eventually(F done) {
        for (int i = 0; i < 500; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    FakeTwilio twilio_;
    FakeServer fake_{[this](const RecordedRequest& r) { return twilio_.answer(r); }};
};

TEST_F(TwilioCommands, AnErroredNumberIsPointedHereAgainOnceTheAccountAnswers) {
    store_account();
    const auto n = add_number(models::NumberStatus::error);

    // The account is refused: the status says so and nothing is repaired.
    twilio_.account_status = 401;
    const auto refused = ok("twilio_status");
    EXPECT_EQ(refused["connected"], true);
    EXPECT_EQ(refused["rejected"], true);
    EXPECT_TRUE(refused["error"].is_string());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(bindings(), 0u);
    EXPECT_EQ(status_of(n.id), models::NumberStatus::error);

    // It answers again: the number is bound to the application's address and its status repaired.
    twilio_.account_status = 200;
    sink_->clear();
    const auto answered = ok("twilio_status");
    EXPECT_EQ(answered["error"], nullptr);
    EXPECT_EQ(answered["friendly_name"], "Test Co");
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
    twilio_.number_update_status = 503;
    (void)ok("twilio_status");
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : fake_.requests())
            if (r.method == "POST") return true;
        return false;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(status_of(n.id), models::NumberStatus::error);
}

TEST_F(TwilioCommands, WithoutAnAccountTheSyncSaysSoAndChangesNothing) {
    const auto n = add_number(models::NumberStatus::active);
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
    const auto connected = ok("twilio_connect", {{"account_sid", kSid}, {"auth_token", "  s3cr3t-auth-token-0123 "}});
    EXPECT_EQ(connected["account_sid_masked"], "AC01\u2026cdef");
    ASSERT_TRUE(eventually([&] { return bindings() == 1; }));
    EXPECT_EQ(status_of(n.id), models::NumberStatus::unassigned);
}

TEST_F(TwilioCommands, ARemovalTwilioRefusesKeepsTheNumberAndSaysWhy) {
    store_account();
    const auto n = add_number(models::NumberStatus::active);

    twilio_.number_update_status = 500;
    const AppError e = err("number_remove", {{"id", n.id}});
    EXPECT_EQ(e.code, ErrorCode::provider);
    EXPECT_TRUE(e.message.starts_with("The number's webhook couldn't be released in Twilio: ")) << e.message;
    EXPECT_TRUE(e.message.ends_with(" The number wasn't removed.")) << e.message;
    ASSERT_EQ(ok("number_list").size(), 1u);

    // Twilio takes it back: the number gets the empty configuration and is gone here.
    twilio_.number_update_status = 200;
    EXPECT_TRUE(ok("number_remove", {{"id", n.id}}).is_null());
    EXPECT_EQ(ok("number_list"), json::Value::array());
    const auto requests = fake_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_TRUE(requests.back().body.starts_with("VoiceUrl=&")) << requests.back().body;
}

}  // namespace
}  // namespace vortell::commands::test
