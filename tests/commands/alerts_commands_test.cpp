// The owner alerts with the whole core, against a fake Telegram Bot API, a fake Web2SMS and the
// fake Twilio on 127.0.0.1 (reached through the test-mode address overrides): the alert commands
// (Web2SMS and Telegram settings, the test alert on every channel), a call that could not start
// alerting once within the throttle window and "resolved" after a working call, a stage outage
// through the engine's hook, and the hourly health check (a provider whose key is missing, a
// number in error repaired once the Twilio account answers, a low balance, a refused account).
#include <chrono>
#include <mutex>
#include <thread>

#include "alerts/health.h"
#include "alerts/service.h"
#include "commands/alerts.h"
#include "commands/commands_support.h"
#include "core/test_bases.h"
#include "db/agents.h"
#include "db/numbers.h"
#include "db/settings.h"
#include "engine/context.h"
#include "peers/run_value.h"
#include "providers/fake_server.h"
#include "secrets/accounts.h"
#include "server/local_server.h"
#include "telephony/twilio/fake_twilio.h"
#include "telephony/twilio/rest.h"
#include "wait.h"

namespace vortell::commands::test {
namespace {

using vortell::test::eventually;

using vortell::testing::FakeServer;
using vortell::testing::RecordedRequest;
using vortell::testing::Reply;
using telephony::twilio::test::FakeTwilio;

constexpr std::string_view kBotToken = "123456:ABCdef";

// The Bot API as the alerts meet it: one bot, the updates it holds, the messages it was asked to
// send.
struct FakeTelegram {
    std::mutex mu;
    std::string updates = "[]";               // GUARDED_BY(mu)
    int send_status = 200;                    // GUARDED_BY(mu)
    std::vector<json::Value> sent;            // GUARDED_BY(mu): sendMessage bodies
    std::vector<std::string> methods;         // GUARDED_BY(mu)

    Reply operator()(const RecordedRequest& r) {
        std::lock_guard lock(mu);
        const std::string prefix = "/bot" + std::string(kBotToken) + "/";
        if (!r.target.starts_with(prefix))
            return Reply::json(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})");
        const std::string method = r.target.substr(prefix.size());
        methods.push_back(method);
        if (method == "getMe") return Reply::json(200, R"({"ok":true,"result":{"id":1,"username":"shop_alerts_bot"}})");
        if (method == "getUpdates") {
            if (r.body.find("offset") != std::string::npos) {
                updates = "[]";
                return Reply::json(200, R"({"ok":true,"result":true})");
            }
            return Reply::json(200, R"({"ok":true,"result":)" + updates + "}");
        }
        if (method == "sendMessage") {
            if (send_status != 200)
                return Reply::json(send_status, R"({"ok":false,"description":"Forbidden: bot was blocked by the user"})");
            sent.push_back(json::parse(r.body).value());
            return Reply::json(200, R"({"ok":true,"result":{"message_id":1}})");
        }
        return Reply::json(404, R"({"ok":false,"description":"Not Found"})");
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& m : sent) out.push_back(m["text"].get<std::string>());
        return out;
    }
};

struct FakeWeb2Sms {
    std::mutex mu;
    std::string answer = R"({"error":{"code":0,"message":""},"id":"m1"})";  // GUARDED_BY(mu)
    std::vector<json::Value> sent;                                         // GUARDED_BY(mu)
    Reply operator()(const RecordedRequest& r) {
        std::lock_guard lock(mu);
        if (r.target != "/prepaid/message") return Reply::json(404, "{}");
        sent.push_back(json::parse(r.body).value());
        return Reply::json(200, answer);
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& m : sent) out.push_back(m["recipient"].get<std::string>() + " " + m["message"].get<std::string>());
        return out;
    }
};

class AlertsCommands : public CoreFixture {
protected:
    void SetUp() override {
        test_bases::install({{"twilio", twilio_fake_.base_url()},
                             {"telegram", telegram_fake_.base_url()},
                             {"web2sms", web2sms_fake_.base_url()}});
        CoreFixture::SetUp();
        state_->hooks.notify_error = [this](const std::string& title, const std::string& body) {
            std::lock_guard lock(notes_mu_);
            notes_.push_back(title + ": " + body);
        };
    }
    void TearDown() override {
        if (state_ && state_->local_server) state_->local_server->stop();
        CoreFixture::TearDown();
        test_bases::install({});
        (void)telephony::twilio::test_use_rest_base(std::nullopt);
    }

    // Alert phone, Web2SMS and a linked Telegram chat.
    void configure_channels() {
        ok("settings_update", {{"patch", {{"alert_phone", "+40 712 345 678"}}}});
        ok("alerts_web2sms_set", {{"input", {{"api_key", "w2s-key-0123456789"}, {"secret_key", "w2s-secret-0123456789"},
                                             {"sender", "Shop"}}}});
        {
            std::lock_guard lock(telegram_->mu);
            telegram_->updates = R"([{"update_id":40,"message":{"chat":{"id":77,"first_name":"Ana","last_name":"Pop"}}}])";
        }
        const auto linked = ok("alerts_telegram_connect", {{"token", std::string(kBotToken)}});
        ASSERT_EQ(linked["telegram"]["chat_name"], "Ana Pop");
        std::lock_guard lock(telegram_->mu);
        telegram_->sent.clear();
    }
    // A short look for a delivery that must not come, after the ones that must were awaited.
    void settle() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::vector<std::string> notes() {
        std::lock_guard lock(notes_mu_);
        return notes_;
    }
    std::optional<std::string> raw(std::string_view key) {
        return state_->db->with([&](db::Conn& c) { return db::settings::get_raw_text(c, key); }).value();
    }
    // The engine's alert hook as the call engine gets it.
    std::function<void(const engine::AlertPlan&)> engine_alerts() {
        engine::EngineHooks hooks;
        for (const auto& add : state_->hooks.engine_hooks) add(hooks);
        return hooks.alerts;
    }
    void store_twilio() {
        ASSERT_TRUE(state_->db->with([](db::Conn& c) {
            return db::settings::set_raw(c, telephony::twilio::kAccountSidKey,
                                         std::string(telephony::twilio::test::kFakeAccountSid));
        }));
        ASSERT_TRUE(state_->secrets.set(secrets::kTwilioAuthToken, std::string("s3cr3t-auth-token-0123")));
    }

    std::shared_ptr<FakeTelegram> telegram_ = std::make_shared<FakeTelegram>();
    std::shared_ptr<FakeWeb2Sms> web2sms_ = std::make_shared<FakeWeb2Sms>();
    std::shared_ptr<FakeTwilio> twilio_ = std::make_shared<FakeTwilio>();
    std::shared_ptr<std::string> twilio_balance_ = std::make_shared<std::string>(R"({"balance":"4.99","currency":"EUR"})");
    FakeServer telegram_fake_{[t = telegram_](const RecordedRequest& r) { return (*t)(r); }};
    FakeServer web2sms_fake_{[w = web2sms_](const RecordedRequest& r) { return (*w)(r); }};
    FakeServer twilio_fake_{[t = twilio_, b = twilio_balance_](const RecordedRequest& r) {
        if (r.target.ends_with("/Balance.json")) return Reply::json(200, *b);
        return (*t)(r);
    }};
    std::mutex notes_mu_;
    std::vector<std::string> notes_;  // GUARDED_BY(notes_mu_)
};

// ---- the commands -------------------------------------------------------------------------------

TEST_F(AlertsCommands, Web2SmsKeysFollowTheKeepOrReplaceRules) {
    const auto empty = ok("alerts_status");
    EXPECT_EQ(empty, json::parse(R"({"telegram":{"has_token":false,"bot":null,"chat_name":null},)"
                                 R"("web2sms":{"configured":false,"api_key":null,"sender":null}})").value());
    auto set = [&](std::string key, std::string secret, std::string sender) {
        return err("alerts_web2sms_set",
                   {{"input", {{"api_key", key}, {"secret_key", secret}, {"sender", sender}}}});
    };
    // All blank: the sender is asked for before anything is stored.
    EXPECT_EQ(set("", "", " ").message, "Fill in the sender (the name approved in your Web2SMS account).");
    EXPECT_FALSE(state_->secrets.get("alerts:web2sms_api_key").value());
    // A new key without a secret: the key stays stored, the sender does not.
    EXPECT_EQ(set("w2s-key-0123456789", "", "Shop").message, "Fill in the Web2SMS secret key.");
    EXPECT_TRUE(state_->secrets.get("alerts:web2sms_api_key").value());
    EXPECT_EQ(raw("alerts.web2sms_sender"), std::nullopt);

    const auto full = ok("alerts_web2sms_set",
                         {{"input", json::Value::array({" w2s-key-0123456789 ", "w2s-secret-0123456789", " Shop "})}});
    EXPECT_EQ(full["web2sms"]["configured"], true);
    EXPECT_EQ(full["web2sms"]["sender"], "Shop");
    const std::string masked = full["web2sms"]["api_key"].get<std::string>();
    EXPECT_EQ(masked.find("w2s-key-0123456789"), std::string::npos);
    // Blank keys keep the stored ones; only the sender changes.
    const auto renamed = ok("alerts_web2sms_set", {{"input", {{"api_key", ""}, {"secret_key", ""}, {"sender", "Shop2"}}}});
    EXPECT_EQ(renamed["web2sms"]["sender"], "Shop2");
    EXPECT_EQ(state_->secrets.get("alerts:web2sms_secret").value(), "w2s-secret-0123456789");
    // The masked form sent back as a key is refused by the vault, not stored over the key.
    (void)set(masked, "", "Shop");
    EXPECT_EQ(state_->secrets.get("alerts:web2sms_api_key").value(), "w2s-key-0123456789");

    for (int i = 0; i < 2; ++i) {  // removing what is absent is no error
        const auto removed = ok("alerts_web2sms_remove");
        EXPECT_EQ(removed["web2sms"]["configured"], false);
        EXPECT_EQ(removed["web2sms"]["api_key"], nullptr);
    }
}

TEST_F(AlertsCommands, TelegramLinksTheBotThenTheChatTheOwnerWroteFrom) {
    EXPECT_EQ(err("alerts_telegram_connect").message, "Paste the bot token you got from @BotFather.");
    for (const char* bad : {"123456 :ABC", "123456ABC"}) {
        const auto e = err("alerts_telegram_connect", {{"token", bad}});
        EXPECT_EQ(e.code, ErrorCode::invalid_input);
        EXPECT_EQ(e.message, "The token doesn't look like one from @BotFather (e.g. 123456:ABC…).");
    }
    EXPECT_TRUE(telegram_fake_.requests().empty());
    const auto refused = err("alerts_telegram_connect", {{"token", "999:wrong"}});
    EXPECT_EQ(refused.code, ErrorCode::unauthorized);
    EXPECT_FALSE(state_->secrets.get("alerts:telegram_token").value());

    // A good token, no message yet: waiting.
    const auto waiting = ok("alerts_telegram_connect", {{"token", "  " + std::string(kBotToken) + " "}});
    EXPECT_EQ(waiting["telegram"], json::parse(R"({"has_token":true,"bot":"@shop_alerts_bot","chat_name":null})").value());
    // The owner writes; the search without a token links the chat and says so in it.
    {
        std::lock_guard lock(telegram_->mu);
        telegram_->updates = R"([{"update_id":5,"message":{"chat":{"id":-100,"title":"Shop team"}}}])";
    }
    EXPECT_EQ(ok("alerts_telegram_connect", {{"token", nullptr}})["telegram"]["chat_name"], "Shop team");
    EXPECT_EQ(telegram_->texts(), std::vector<std::string>{"Vortell is connected. You'll get call alerts here."});
    EXPECT_EQ(raw("alerts.telegram_chat"), R"({"id":-100,"name":"Shop team"})");
    // Linked: no request at all.
    const auto before = telegram_fake_.request_count();
    ok("alerts_telegram_connect");
    EXPECT_EQ(telegram_fake_.request_count(), before);

    const auto off = ok("alerts_telegram_disconnect");
    EXPECT_EQ(off["telegram"], json::parse(R"({"has_token":false,"bot":null,"chat_name":null})").value());
    EXPECT_EQ(raw("alerts.telegram_bot"), std::nullopt);
}

TEST_F(AlertsCommands, TestAlertGoesToEveryChannelEveryTime) {
    // A stored token without a linked chat and no phone: refused before any request.
    ASSERT_TRUE(state_->secrets.set("alerts:telegram_token", std::string(kBotToken)));
    EXPECT_EQ(err("alerts_test").message, "Fill in your phone number or connect Telegram, then try again.");
    EXPECT_TRUE(telegram_fake_.requests().empty());

    // Address settings (as an edited database or an imported backup could carry them) are not
    // read: the bot token and the Web2SMS keys only ever go to the services' own addresses.
    FakeServer elsewhere([](const RecordedRequest&) { return Reply::json(200, R"({"ok":true,"result":[]})"); });
    ASSERT_TRUE(state_->db->with([&](db::Conn& c) -> Result<void> {
        VT_CHECK(db::settings::set_raw(c, "alerts.telegram_api_base", elsewhere.base_url()));
        return db::settings::set_raw(c, "alerts.web2sms_api_base", elsewhere.base_url());
    }));
    configure_channels();
    const auto expected = json::parse(R"([{"channel":"sms","ok":true,"message":"SMS sent via Web2SMS to +40 712 *** 678."},)"
                                      R"({"channel":"telegram","ok":true,"message":"Telegram message sent to Ana Pop."}])")
                              .value();
    EXPECT_EQ(ok("alerts_test"), expected);
    EXPECT_EQ(ok("alerts_test"), expected);  // no throttle
    const std::string text = "Vortell: test alert. This is how you'll find out if calls are failing.";
    EXPECT_EQ(telegram_->texts(), (std::vector<std::string>{text, text}));
    EXPECT_EQ(web2sms_->texts(), (std::vector<std::string>{"+40712345678 " + text, "+40712345678 " + text}));
    EXPECT_EQ(elsewhere.request_count(), 0u);

    // Channels that fail are reported in their results; the command still succeeds.
    {
        std::lock_guard lock(telegram_->mu);
        telegram_->send_status = 403;
    }
    {
        std::lock_guard lock(web2sms_->mu);
        web2sms_->answer = R"({"error":{"code":"268435459","message":"Invalid sender"}})";
    }
    // Twilio is tried after Web2SMS; none of its numbers can send SMS.
    store_twilio();
    twilio_->add_number("PN0123456789abcdef0123456789abcdef", "+40700000101", "Main");
    const auto failed = ok("alerts_test");
    EXPECT_EQ(failed, json::parse(R"([{"channel":"sms","ok":false,"message":"SMS via Web2SMS: Web2SMS rejected the )"
                                  R"(message (code 268435459): Invalid sender SMS via Twilio: No number in the Twilio )"
                                  R"(account can send SMS (many local numbers are voice-only). Add Web2SMS or connect )"
                                  R"(Telegram."},{"channel":"telegram","ok":false,)"
                                  R"("message":"Telegram: Telegram can't write to the chat (Forbidden: bot was blocked )"
                                  R"(by the user). Start the chat with the bot again."}])")
                          .value());
    // The bot token gone while the chat stays linked.
    ASSERT_TRUE(state_->secrets.remove("alerts:telegram_token"));
    ok("alerts_web2sms_remove");
    ok("twilio_disconnect");
    EXPECT_EQ(ok("alerts_test"),
              json::parse(R"([{"channel":"sms","ok":false,"message":"SMS: no SMS service is connected (Web2SMS or )"
                          R"(the Twilio, Telnyx or Zadarma account in Numbers & SIP)."},{"channel":"telegram",)"
                          R"("ok":false,"message":"Telegram: The bot token is missing; connect Telegram again."}])")
                  .value());
}

// ---- alerts of calls ----------------------------------------------------------------------------

TEST_F(AlertsCommands, ACallThatCannotStartAlertsOnceWithinTheWindowAndResolvesWhenCallsWork) {
    const AppError no_agent = AppError::make(ErrorCode::not_found, "No agent answers this number. Check Numbers.");
    // Not configured: dropped without a throttle entry (decided before the report returns).
    alerts::report_unanswered(*state_, no_agent, false);
    EXPECT_EQ(raw("alerts.throttle"), std::nullopt);

    configure_channels();
    for (int i = 0; i < 3; ++i) alerts::report_unanswered(*state_, no_agent, false);
    const std::string text = "Vortell: calls are failing. No agent answers this number.";
    ASSERT_TRUE(eventually([&] { return telegram_->texts().size() == 1 && web2sms_->texts().size() == 1; }));
    settle();
    EXPECT_EQ(telegram_->texts(), std::vector<std::string>{text});
    EXPECT_EQ(web2sms_->texts(), std::vector<std::string>{"+40712345678 " + text});
    EXPECT_TRUE(notes().empty());  // a failed call not forwarded: no desktop notification
    const auto stored = json::parse(raw("alerts.throttle").value()).value();
    EXPECT_EQ(stored["entries"]["Failure|-|Other"]["affected"], 2);

    // A working call (through the engine's hook): resolved, and the next failure alerts at once.
    const auto hook = engine_alerts();
    ASSERT_TRUE(hook);
    hook(engine::AlertPlan{{}, true});
    ASSERT_TRUE(eventually([&] { return telegram_->texts().size() == 2; }));
    EXPECT_EQ(telegram_->texts()[1], "Vortell: Resolved: calls are working again.");
    EXPECT_EQ(raw("alerts.throttle"), std::nullopt);
    alerts::report_unanswered(*state_, no_agent, true);
    ASSERT_TRUE(eventually([&] { return telegram_->texts().size() == 3; }));
    EXPECT_EQ(telegram_->texts()[2], text + " The call was forwarded to you.");
    EXPECT_EQ(notes(), std::vector<std::string>{"Vortell: " + text + " The call was forwarded to you."});
}

TEST_F(AlertsCommands, AStageOutageAlertsThroughTheEngineAndTheHourlyCheck) {
    configure_channels();
    engine::AlertProblem outage;
    outage.kind = engine::AlertProblem::Kind::fallback;
    outage.target = "Anthropic";
    outage.stage = models::PipelineStage::llm;
    outage.provider = "openai";
    outage.cause = engine::AlertCause::provider_down;
    outage.detail = "OpenAI didn't respond in time";
    engine_alerts()(engine::AlertPlan{{outage}, std::nullopt});
    const std::string text =
        "Vortell: switched to the backup. The provider isn't responding at OpenAI (“Thinks” step); calls are running "
        "on Anthropic, but the main provider needs fixing.";
    ASSERT_TRUE(eventually([&] { return telegram_->texts().size() == 1; }));
    EXPECT_EQ(telegram_->texts()[0], text);
    EXPECT_EQ(notes(), std::vector<std::string>{"Vortell: " + text});

    // The hourly check: an active agent listens with Deepgram, whose key is missing; a paused
    // agent's provider, a local stage and "rime" are not tested.
    ASSERT_TRUE(state_->db->with([](db::Conn& c) -> Result<void> {
        models::AgentInput a;
        a.name = "Reception";
        a.stt = {models::StageKind::cloud, " deepgram ", "nova-3", std::nullopt};
        a.llm = {models::StageKind::local, "qwen", "q", std::nullopt};
        a.tts = {models::StageKind::cloud, "rime", "mist", std::string("v")};
        a.fallbacks.llm = models::StageConfig{models::StageKind::cloud, "deepgram", "x", std::nullopt};
        VT_CHECK(db::agents::insert(c, "a1", a));
        models::AgentInput paused = a;
        paused.status = models::AgentStatus::paused;
        paused.stt.provider = "openai";
        VT_CHECK(db::agents::insert(c, "a2", paused));
        return {};
    }));
    auto env = alerts::health_env(*state_);
    EXPECT_EQ(vortell::alerts::health::providers_in_use(*state_->db),
              (std::vector<std::pair<std::string, models::PipelineStage>>{{"deepgram", models::PipelineStage::stt}}));
    // A Health entry that this pass does not raise again goes.
    state_->alerts->throttle().with(*state_->db, [](vortell::alerts::Throttle& t) {
        t.problem("Health|gladia|Key", vortell::alerts::Class::health, 0, 0);
    });
    vortell::testing::run_value(rt_->executor(), [&]() -> boost::asio::awaitable<int> {
        co_await vortell::alerts::health::run_once(env);
        co_return 0;
    });
    ASSERT_TRUE(eventually([&] { return telegram_->texts().size() == 2; }));
    EXPECT_EQ(telegram_->texts()[1],
              "Vortell: the hourly check found a problem. API key rejected or missing at Deepgram (“Listens” step). "
              "Calls may fail.");
    const auto entries = json::parse(raw("alerts.throttle").value()).value()["entries"];
    EXPECT_TRUE(entries.contains("Health|deepgram|Key"));
    EXPECT_FALSE(entries.contains("Health|gladia|Key"));
}

// ---- the hourly check of the carrier accounts -------------------------------------------------------

TEST_F(AlertsCommands, TheHealthCheckRepairsANumberInErrorAndWarnsOfLowCredit) {
    configure_channels();
    store_twilio();
    twilio_->add_number("PN0123456789abcdef0123456789abcdef", "+40700000101", "Main");
    ASSERT_TRUE(state_->db->with(
        [](db::Conn& c) { return db::settings::set_raw(c, "twilio.tunnel_url", std::string(kAddress)); }));
    state_->local_server->start(0);
    ASSERT_TRUE(state_->local_server->serving_port());
    const auto n = state_->db
                       ->with([](db::Conn& c) -> Result<models::PhoneNumber> {
                           auto n = VT_TRY(db::numbers::insert(c, "PN0123456789abcdef0123456789abcdef", "+40700000101",
                                                               "Main"));
                           VT_CHECK(db::numbers::set_status(c, n.id, models::NumberStatus::error));
                           return n;
                       })
                       .value();
    auto status_of = [&] {
        return state_->db->with([&](db::Conn& c) { return db::numbers::get(c, n.id); }).value().status;
    };
    auto bindings = [&] {
        std::size_t count = 0;
        for (const auto& r : twilio_fake_.requests())
            if (r.method == "POST" && r.body.starts_with(kBoundForm)) ++count;
        return count;
    };
    auto pass = [&] {
        auto env = alerts::health_env(*state_);
        return vortell::testing::run_value(rt_->executor(), [&] { return vortell::alerts::health::telephony_once(env); });
    };

    sink_->clear();
    EXPECT_FALSE(pass());
    EXPECT_EQ(status_of(), models::NumberStatus::unassigned);
    EXPECT_EQ(bindings(), 1u);
    EXPECT_FALSE(sink_->named("data:changed").empty());
    const std::string low =
        "Vortell: your Twilio credit is almost used up (4.99 EUR). Top up the account so calls don't stop.";
    ASSERT_TRUE(eventually([&] { return telegram_->texts().size() == 1; }));
    EXPECT_EQ(telegram_->texts()[0], low);

    // Exactly 5 (a number this time) is not low: the Balance entry goes; nothing is repaired again.
    *twilio_balance_ = R"({"balance":5})";
    EXPECT_FALSE(pass());
    settle();
    EXPECT_EQ(telegram_->texts().size(), 1u);
    EXPECT_EQ(bindings(), 1u);
    EXPECT_EQ(raw("alerts.throttle"), std::nullopt);

    // The account refuses access: a retry is wanted and the owner is told.
    twilio_->account_status = 401;
    EXPECT_TRUE(pass());
    ASSERT_TRUE(eventually([&] { return telegram_->texts().size() == 2; }));
    EXPECT_EQ(telegram_->texts()[1],
              "Vortell: the hourly check found a problem. Twilio is refusing access: the account is suspended, out of "
              "credit or the credentials changed (your Vortell settings are kept). Calls may fail.");
}

TEST(HealthRetries, PausesDoubleUpToFifteenMinutes) {
    using std::chrono::seconds;
    const std::vector<seconds> expected{seconds(60), seconds(120), seconds(240), seconds(480), seconds(900),
                                        seconds(900)};
    for (std::uint32_t i = 0; i < expected.size(); ++i) EXPECT_EQ(vortell::alerts::health::retry_pause(i), expected[i]);
}

}  // namespace
}  // namespace vortell::commands::test
