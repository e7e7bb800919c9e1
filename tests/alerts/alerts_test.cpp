// The alert throttle and its stored form, the alert texts, the SMS text, the Web2SMS signature and
// answers, and the Telegram and Web2SMS clients against fakes on 127.0.0.1.
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "alerts/channels.h"
#include "alerts/problem.h"
#include "alerts/throttle.h"
#include "core/base64.h"
#include "core/i18n.h"
#include "core/test_bases.h"
#include "platform/runtime/runtime.h"
#include "providers/fake_server.h"

namespace vortell::alerts {
namespace {

using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
using models::PipelineStage;

// The throttle tests pass the time in as an argument, so half-hour windows are checked without
// waiting. Tests of alert texts, Web2SMS answers and the network clients compare whole English
// sentences, so they derive from this fixture, which switches the application's language and then
// restores Romanian. The client tests go further: they start a runtime, run a client's coroutine
// on it and block until it ends, while a fake server in the same process records requests and
// gives canned answers. Those answers live in local variables that the fake reads by reference, so
// a test sets them before it starts a call.
class English : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_app_lang(i18n::UiLanguage::en); }
    void TearDown() override { i18n::set_app_lang(i18n::UiLanguage::ro); }
};

// ---- throttle -------------------------------------------------------------------------------------

TEST(Throttle, HoldsAProblemBackForThirtyMinutesAndCountsTheCallsInBetween) {
    // Times are plain milliseconds passed by the caller. The third argument is the number of calls
    // this report adds, and a decision holds whether to send, whether it is a repeat, and how many
    // calls to mention.
    Throttle t;
    const std::string key = "Failure|-|Other";
    EXPECT_EQ(t.problem(key, Class::failure, 1, 1'000), (ThrottleDecision{true, false, 1}));
    // The five reports fall at 61,000 to 301,000 ms, inside the window opened at 1,000. Each is
    // held and adds its one call to the entry, which gives the 5 read next.
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(t.problem(key, Class::failure, 1, 1'000 + i * 60'000).send);
    EXPECT_EQ(t.entries.at(key).affected, 5u);
    // A count of 0 leaves the stored 5 alone, so the send below reports 5 + 1 = 6.
    EXPECT_FALSE(t.problem(key, Class::failure, 0, 1'000 + kWindowMs - 1).send);  // 1,799,999 ms: held
    // 31 minutes after the first: sent as a repeat with the five held calls and this one.
    EXPECT_EQ(t.problem(key, Class::failure, 1, 1'000 + 31 * 60'000), (ThrottleDecision{true, true, 6}));
    // A send moves the window's start to its own time and clears the count, so the next alert
    // mentions just the calls that came after this one.
    EXPECT_EQ(t.entries.at(key), (Entry{Class::failure, 1'000 + 31 * 60'000, 0}));
    // Exactly 30 minutes later is a send.
    const std::int64_t sent = 1'000 + 61 * 60'000;
    // The previous send was at minute 31 and this one is at minute 61, so the elapsed time equals
    // kWindowMs. The bound is inclusive: an equal time sends, one millisecond less holds.
    EXPECT_TRUE(t.problem(key, Class::failure, 1, sent).send);
    EXPECT_FALSE(t.problem(key, Class::failure, 1, sent + kWindowMs - 1).send);
    // One call held on the line above plus this one makes 2.
    EXPECT_EQ(t.problem(key, Class::failure, 1, sent + kWindowMs), (ThrottleDecision{true, true, 2}));
    // Health and balance problems never count calls; a later send keeps the first class.
    EXPECT_TRUE(t.problem("Health|deepgram|Key", Class::health, 0, 0).send);
    EXPECT_FALSE(t.problem("Health|deepgram|Key", Class::health, 0, 10).send);
    // The entry is found by its key alone. A different class in the call neither opens a second
    // entry nor changes the stored one, and a repeat may carry a count of 0.
    EXPECT_EQ(t.problem("Health|deepgram|Key", Class::balance, 0, kWindowMs), (ThrottleDecision{true, true, 0}));
    EXPECT_EQ(t.entries.at("Health|deepgram|Key").cls, Class::health);
}

// A wall clock set back after an alert (a wrong clock corrected) holds the key for 30 minutes
// from the jump, not until the clock has passed the old moment again.
TEST(Throttle, AClockSetBackHoldsAKeyForThirtyMinutesAtMost) {
    // One minute, one hour and 400 days. The last product is 34,560,000,000 ms, too large for 32
    // bits, hence the explicit 64-bit type.
    for (const std::int64_t back : {std::int64_t{60'000}, std::int64_t{3'600'000}, std::int64_t{86'400'000} * 400}) {
        SCOPED_TRACE(back);
        Throttle t;
        const std::string key = "Failure|-|Other";
        // A start this large keeps the time positive even after the jump of 400 days.
        const std::int64_t sent = std::int64_t{1'800'000'000'000};
        EXPECT_TRUE(t.problem(key, Class::failure, 1, sent).send);
        const std::int64_t jumped = sent - back;
        // Here the time since the last send is negative. The report is held, and the window then
        // counts from this moment instead of from the stored one.
        EXPECT_FALSE(t.problem(key, Class::failure, 1, jumped).send);
        EXPECT_FALSE(t.problem(key, Class::failure, 1, jumped + kWindowMs - 1).send);
        // With a jump of one minute this is 29 minutes after the old send, yet it goes out,
        // because 30 minutes have passed since the jump. The 3 is the two held calls plus this
        // one.
        EXPECT_EQ(t.problem(key, Class::failure, 1, jumped + kWindowMs), (ThrottleDecision{true, true, 3}));
    }
}


// Each way of overcoming a problem removes its own kind of entry: working calls, a finished health
// check, or a good balance. An entry that stayed too long would turn a new problem into a held one
// or a repeat.
TEST(Throttle, EntriesLeaveOnlyWhenTheirProblemIsOvercome) {
    // One failure, one fallback, two health problems and one balance problem, so that each step
    // below also shows what it must leave alone.
    const auto all = [] {
        Throttle t;
        t.problem("Failure|-|Other", Class::failure, 1, 0);
        t.problem("Fallback|openai|Key", Class::fallback, 1, 0);
        t.problem("Health|deepgram|Key", Class::health, 0, 0);
        t.problem("Health|openai|Unavailable", Class::health, 0, 0);
        t.problem("Balance|twilio|Credit", Class::balance, 0, 0);
        return t;
    };
    auto keys = [](const Throttle& t) {
        std::vector<std::string> out;
        for (const auto& [k, e] : t.entries) out.push_back(k);
        return out;
    };
    Throttle t = all();
    // The result tells whether a failure entry was removed. With false as the argument, the
    // fallback entry stays even though the failure goes.
    EXPECT_TRUE(t.calls_ok(false));
    EXPECT_EQ(keys(t), (std::vector<std::string>{"Balance|twilio|Credit", "Fallback|openai|Key", "Health|deepgram|Key",
                                                 "Health|openai|Unavailable"}));
    EXPECT_FALSE(t.calls_ok(true));  // no failure left; the fallback still goes
    EXPECT_EQ(t.entries.count("Fallback|openai|Key"), 0u);
    // The argument lists the health keys that are still failing. Health entries missing from it
    // leave, so the deepgram one goes and the openai one stays; the balance entry is not touched.
    t.health_done({"Health|openai|Unavailable"});
    EXPECT_EQ(keys(t), (std::vector<std::string>{"Balance|twilio|Credit", "Health|openai|Unavailable"}));
    // An empty list means no health problem is left, so the remaining health entry leaves as well.
    t.health_done({});
    t.balance_ok();
    EXPECT_TRUE(t.entries.empty());
}

TEST(Throttle, StoredFormIsCompactOrderedAndAnyBreachReadsAsNothing) {
    Throttle t;
    t.problem("Health|x|Key", Class::health, 0, 5);
    t.problem("Failure|-|Other", Class::failure, 1, 7);
    // Held, since only 1 ms has passed: it raises the count to 1 but must not move last_sent_ms
    // from 7 to 8.
    t.problem("Failure|-|Other", Class::failure, 1, 8);
    const auto text = t.stored_text();
    ASSERT_TRUE(text);
    // Entries are written in key order, not in the order they were added, so equal throttles give
    // equal text.
    EXPECT_EQ(*text, R"({"entries":{"Failure|-|Other":{"class":"failure","last_sent_ms":7,"affected":1},)"
                     R"("Health|x|Key":{"class":"health","last_sent_ms":5,"affected":0}}})");
    EXPECT_EQ(Throttle::from_stored(*text), t);
    // A throttle without entries has no stored form at all, as opposed to a text with an empty
    // list.
    EXPECT_EQ(Throttle{}.stored_text(), std::nullopt);
    // Unknown members are skipped.
    EXPECT_TRUE(Throttle::from_stored(R"({"entries":{},"v":2})"));
    // One bad entry discards the whole text; nothing is read in part. The cases include a negative
    // count, 4294967296 (one more than 32 unsigned bits hold), an unknown class, a missing or
    // fractional time, and a member given twice.
    for (std::string_view bad : {
             R"(not json)",
             R"({})",
             R"({"entries":{"k":{"class":"failure","last_sent_ms":1,"affected":-1}}})",
             R"({"entries":{"k":{"class":"failure","last_sent_ms":1,"affected":4294967296}}})",
             R"({"entries":{"k":{"class":"outage","last_sent_ms":1,"affected":0}}})",
             R"({"entries":{"k":{"class":"failure","affected":0}}})",
             R"({"entries":{"k":{"class":"failure","last_sent_ms":1.5,"affected":0}}})",
             R"({"entries":{"k":{"class":"failure","class":"health","last_sent_ms":1,"affected":0}}})",
         }) {
        // Streaming the text names the failing case, since the loop has no other label.
        EXPECT_EQ(Throttle::from_stored(bad), std::nullopt) << bad;
    }
}

// ---- texts --------------------------------------------------------------------------------------

using AlertTexts = English;

TEST_F(AlertTexts, ProblemsReadAsTheOwnerGetsThem) {
    // The detail must not show up in the expected sentences: a cause with wording of its own
    // replaces it. The detail is printed for causes without one, as in the cases for the
    // unanswered number and the bad voice.
    Problem key_llm{.kind = ProblemKind::failure, .detail = "401 from OpenAI.", .provider = "openai",
                    .stage = PipelineStage::llm, .cause = Cause::key};
    struct Case {
        Problem p;
        std::uint32_t count;
        bool repeat;
        std::string text;
    } cases[] = {
        {key_llm, 1, false, "Vortell: calls are failing. API key rejected or missing at OpenAI (“Thinks” step)."},
        {key_llm, 6, true,
         "Vortell: calls are still failing. API key rejected or missing at OpenAI (“Thinks” step). 6 calls affected "
         "since the last alert."},
        // A repeat of one call only: no count phrase.
        {key_llm, 1, true, "Vortell: calls are still failing. API key rejected or missing at OpenAI (“Thinks” step)."},
        // The detail's own full stops go; the pattern puts one back.
        {Problem{.detail = "No agent answers this number..", .forwarded = true}, 1, false,
         "Vortell: calls are failing. No agent answers this number. The call was forwarded to you."},
        // A carrier's credit: its own sentence, no step even with a stage.
        {Problem{.provider = "twilio", .stage = PipelineStage::stt, .cause = Cause::credit}, 1, false,
         "Vortell: calls are failing. The Twilio account is suspended or out of credit (your Vortell settings are "
         "kept)."},
        {Problem{.provider = "openai", .stage = PipelineStage::llm, .cause = Cause::credit}, 1, false,
         "Vortell: calls are failing. Out of credit at OpenAI (“Thinks” step)."},
        {Problem{.kind = ProblemKind::fallback, .detail = "timed out", .provider = "deepgram",
                 .stage = PipelineStage::stt, .cause = Cause::unavailable, .backup_name = "Soniox"},
         3, true,
         "Vortell: switched to the backup. The provider isn't responding at Deepgram (“Listens” step); calls are "
         "running on Soniox, but the main provider needs fixing. 3 calls affected since the last alert."},
        {Problem{.kind = ProblemKind::fallback, .detail = "bad voice", .provider = "unknown_tts",
                 .stage = PipelineStage::tts, .cause = Cause::other, .backup_name = "X"},
         1, false,
         "Vortell: switched to the backup. bad voice at unknown_tts (“Speaks” step); calls are running on X, but the "
         "main provider needs fixing."},
        // A health repeat reads like the first alert.
        {Problem{.kind = ProblemKind::health, .provider = "telnyx", .cause = Cause::key}, 4, true,
         "Vortell: the hourly check found a problem. Telnyx is refusing access: the account is suspended, out of "
         "credit or the credentials changed (your Vortell settings are kept). Calls may fail."},
        {Problem{.kind = ProblemKind::balance, .provider = "telnyx", .amount = "3.50 USD"}, 0, false,
         "Vortell: your Telnyx credit is almost used up (3.50 USD). Top up the account so calls don't stop."},
        {Problem{.kind = ProblemKind::balance, .amount = "1.00 EUR"}, 0, false,
         "Vortell: your Twilio credit is almost used up (1.00 EUR). Top up the account so calls don't stop."},
    };
    // The count is passed for all kinds but printed only where it applies: the health case passes
    // 4 and a repeat, and its sentence mentions neither.
    for (const auto& c : cases) EXPECT_EQ(message(c.p, c.count, c.repeat), c.text);
    // The key is made of kind, provider and cause. Stage and detail are left out, so the same
    // trouble worded differently still shares one throttle entry.
    EXPECT_EQ(throttle_key(key_llm), "Failure|openai|Key");
    EXPECT_EQ(throttle_key(Problem{.kind = ProblemKind::balance, .provider = "twilio", .cause = Cause::credit}),
              "Balance|twilio|Credit");
    // An empty Problem shows the defaults: a failure with cause other, and a dash in place of the
    // missing provider.
    EXPECT_EQ(throttle_key(Problem{}), "Failure|-|Other");
}

// The last two digits decide: 1 to 19 take no "de", while 0 and 20 to 99 do. So 101 and 119 go
// without it, but 100 and 120 take it.
TEST(AlertTextsRo, RomanianCountsTakeDeFromTwentyInEachHundred) {
    i18n::set_app_lang(i18n::UiLanguage::ro);
    for (std::uint32_t n : {2u, 19u, 101u, 119u}) EXPECT_EQ(calls_phrase(n), std::to_string(n) + " apeluri afectate");
    for (std::uint32_t n : {20u, 100u, 120u}) EXPECT_EQ(calls_phrase(n), std::to_string(n) + " de apeluri afectate");
}

TEST(AlertCauses, ErrorCodesMapToCauses) {
    EXPECT_EQ(cause_of(ErrorCode::no_credit), Cause::credit);
    EXPECT_EQ(cause_of(ErrorCode::missing_key), Cause::key);
    EXPECT_EQ(cause_of(ErrorCode::unauthorized), Cause::key);
    EXPECT_EQ(cause_of(ErrorCode::rate_limited), Cause::rate_limited);
    for (auto c : {ErrorCode::timeout, ErrorCode::network, ErrorCode::provider_unavailable})
        EXPECT_EQ(cause_of(c), Cause::unavailable);
    // A provider error with no more specific code becomes other, the cause whose alert prints the
    // detail itself.
    EXPECT_EQ(cause_of(ErrorCode::provider), Cause::other);
}

// ---- SMS text and Web2SMS ----------------------------------------------------------------------

TEST(SmsText, MarksAndTypographyBecomePlainOneCharacterEach) {
    // Both ways of encoding Ș and Ț, with a comma and with a cedilla, are covered. The ellipsis
    // becomes a single full stop, so the text never grows.
    EXPECT_EQ(sms_text("ĂÂÎȘŞȚŢ ăâîșşțţ „x” “y” a–b—c…"), "AAISSTT aaisstt \"x\" \"y\" a-b-c.");
    // Characters outside the replaced set pass through unchanged; they are not dropped.
    EXPECT_EQ(sms_text("Vortell: ok ✓ é"), "Vortell: ok ✓ é");
}

using Web2SmsAnswers = English;

TEST_F(Web2SmsAnswers, ErrorsAreReadFromTheStatusAndTheErrorObject) {
    // A fixed digest pins the fields, their order and the encoding. The client test further down
    // computes its expected signature with this same function, so a change in the algorithm would
    // be noticed only here.
    EXPECT_EQ(web2sms_signature("KEY", "SECRET", "1700000000", "Vortell", "+40712345678", "Salut"),
              "a277320c1d9d77d274f2e2d97b9de564ae42a8d2f6545ce71b6e19b39eb340577644f3787c2a9a66c9544f0878a6a61ae6fd"
              "77711cf3b4b568e30b400ecc294e");
    // A 2xx answer counts as sent unless it clearly says otherwise. Code 0, an unreadable body and
    // a code that is no number all pass, while a number written as a string still counts as an
    // error. If success is false and no error object is given, the whole body is quoted.
    struct Case {
        std::uint16_t status;
        std::string body;
        std::optional<std::string> error;  // none: sent
    } cases[] = {
        {200, R"({"id":"1"})", std::nullopt},
        {201, R"({"error":{"code":0,"message":""},"id":"1"})", std::nullopt},
        {200, "not json", std::nullopt},
        {500, "  down  ", "Web2SMS responded with HTTP 500: down"},
        {200, R"({"error":{"code":268435459,"message":" Bad sender "}})",
         "Web2SMS rejected the message (code 268435459): Bad sender"},
        {200, R"({"error":{"code":"17","message":7}})", "Web2SMS rejected the message (code 17): "},
        {200, R"({"error":{"code":"x"},"success":true})", std::nullopt},
        {200, R"({"success":false})", R"(Web2SMS rejected the message: {"success":false})"},
    };
    for (const auto& c : cases) {
        const auto r = web2sms_outcome(c.status, c.body);
        if (!c.error) {
            EXPECT_TRUE(r) << c.body;
            // The checks below read the error, which exists only for a refused message.
            continue;
        }
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().code, ErrorCode::provider);
        EXPECT_EQ(r.error().message, *c.error);
    }
    // The limit applies to the kept text and the ellipsis is added on top, so 300 characters
    // become 201.
    EXPECT_EQ(short_text(std::string(300, 'x'), 200), std::string(200, 'x') + "…");
}

// ---- the clients against fakes -------------------------------------------------------------------

class Clients : public English {
protected:
    // The client is created on the runtime's executor, so the runtime has to be started first.
    // This override hides the base version, which must be called by hand to get the English texts.
    void SetUp() override {
        English::SetUp();
        rt_.start();
        http_ = platform::http::Client::create(rt_.executor());
    }
    // The reverse of SetUp: the client is dropped while its executor still runs, then the runtime
    // is told to stop and its threads are awaited.
    void TearDown() override {
        http_.reset();
        rt_.stop();
        rt_.join();
        English::TearDown();
    }
    // Bridges a coroutine to a plain test: the awaitable made by the callable runs on the
    // runtime's threads while the test thread waits for its result.
    template <class F>
    auto run(F make) {
        using T = typename decltype(make())::value_type;
        // The completion handler refers to this local promise. That works because the function
        // does not return before the future is ready.
        std::promise<T> done;
        auto fut = done.get_future();
        boost::asio::co_spawn(rt_.executor(), make(), [&done](std::exception_ptr e, T v) {
            // An exception from the coroutine is carried over and thrown again by get() in the
            // test thread, where the test framework can report it.
            if (e) done.set_exception(e);
            else done.set_value(std::move(v));
        });
        return fut.get();
    }
    runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    // Optional because it can only be built once the runtime runs. Declared after the runtime, so
    // it would also be destroyed before it.
    std::optional<platform::http::Client> http_;
};

TEST_F(Clients, TelegramFindsTheLatestChatAndConfirmsWhatItRead) {
    std::vector<std::string> updates = {
        R"({"update_id":7,"channel_post":{"chat":{"id":-5,"title":"News"}}})",
        R"({"update_id":8,"message":{"chat":{"id":11,"first_name":"Ana","last_name":"Pop"}}})",
        R"({"update_id":9,"message":{"chat":{"id":-100200,"title":"Shop team"}}})",
    };
    std::string answer;
    // Reading and confirming use the same method, so the fake tells them apart by the offset
    // member, which only the confirming call sends.
    FakeServer fake([&](const RecordedRequest& r) {
        if (r.target.ends_with("/getUpdates") && r.body.find("offset") != std::string::npos)
            return Reply::json(200, R"({"ok":true,"result":true})");
        return Reply::json(200, answer);
    });
    // The blanks around the token are deliberate: the request path checked below has none, so the
    // client must trim them.
    const Telegram bot(*http_, fake.base_url(), " 123:ABC ");
    // Sets the fake's answer before the call starts and waits for it to end, so the string does
    // not change during a request. The outer result tells whether the call worked, the inner
    // optional whether a chat was found.
    auto chat_of = [&](std::vector<std::string> list) {
        std::string joined;
        for (const auto& u : list) joined += (joined.empty() ? "" : ",") + u;
        answer = R"({"ok":true,"result":[)" + joined + "]}";
        return run([&] { return bot.latest_chat(); });
    };
    // The last usable chat wins; a group is named by its title, with its negative id.
    EXPECT_EQ(chat_of(updates).value(), (TelegramChat{-100200, "Shop team"}));
    auto reqs = fake.requests();
    // One request reads the updates and a second confirms them.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/bot123:ABC/getUpdates");
    EXPECT_EQ(json::parse(reqs[0].body).value(), json::parse(R"({"timeout":0,"allowed_updates":["message"]})").value());
    // The offset is the highest update_id plus one, 9 + 1 = 10. Telegram then regards everything
    // below it as read and does not deliver it again.
    EXPECT_EQ(json::parse(reqs[1].body).value(), json::parse(R"({"offset":10,"timeout":0})").value());
    // Names: first name alone, the user name, else "your chat"; only channel posts: no chat.
    EXPECT_EQ(chat_of({R"({"update_id":1,"message":{"chat":{"id":3,"first_name":"Ana"}}})"})->value().name, "Ana");
    EXPECT_EQ(chat_of({R"({"update_id":1,"message":{"chat":{"id":3,"username":"ana"}}})"})->value().name, "@ana");
    EXPECT_EQ(chat_of({R"({"update_id":1,"message":{"chat":{"id":3}}})"})->value().name, "your chat");
    // A list with nothing but a channel post is a successful call without a chat, not an error.
    EXPECT_EQ(chat_of({updates[0]}).value(), std::nullopt);
}

TEST_F(Clients, TelegramRefusalsAreWordedByStatus) {
    int status = 401;
    std::string body;
    // The handler reads both variables by reference, so the loop can change the answer without
    // starting a new server.
    FakeServer fake([&](const RecordedRequest&) { return Reply::json(status, body); });
    const Telegram bot(*http_, fake.base_url(), "123:ABC");
    // The status picks the wording, and the description from Telegram fills the brackets. Where
    // the body is not JSON, as with the 404, the status number takes its place. A 200 is still a
    // refusal when ok is false, and a long description is cut to 200 characters.
    struct Case {
        int status;
        std::string body;
        ErrorCode code;
        std::string message;
    } cases[] = {
        {401, R"({"ok":false,"description":"Unauthorized"})", ErrorCode::unauthorized,
         "Telegram rejected the bot token (Unauthorized). Check the token you got from @BotFather."},
        {404, "<html>", ErrorCode::unauthorized,
         "Telegram rejected the bot token (HTTP 404). Check the token you got from @BotFather."},
        {403, R"({"ok":false,"description":"Forbidden: bot was blocked by the user"})", ErrorCode::provider,
         "Telegram can't write to the chat (Forbidden: bot was blocked by the user). Start the chat with the bot "
         "again."},
        {200, R"({"ok":false,"description":")" + std::string(300, 'd') + R"("})", ErrorCode::provider,
         "Telegram rejected the request: " + std::string(200, 'd') + "…"},
    };
    for (const auto& c : cases) {
        status = c.status;
        body = c.body;
        const auto r = run([&] { return bot.call("getMe", json::Value::object()); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
    // Nobody listening: a network error that never shows the address (it holds the token).
    const std::string dead = fake.base_url();
    // Nothing is expected to listen on port 1, so the connection itself fails and there is no HTTP
    // status to word.
    const Telegram gone(*http_, "http://127.0.0.1:1", "123:ABC");
    const auto r = run([&] { return gone.call("getMe", json::Value::object()); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::network);
    // The token is part of the request path, so an error text that quoted the URL would reveal it.
    EXPECT_EQ(r.error().message.find("123:ABC"), std::string::npos);
}

TEST_F(Clients, Web2SmsSendsTheSignedMessage) {
    FakeServer fake([](const RecordedRequest&) { return Reply::json(200, R"({"error":{"code":0,"message":""}})"); });
    const Web2Sms w{fake.base_url(), "KEY", "SECRET", "Vortell", *http_};
    // The nonce is passed in rather than taken from the clock, so signature and body can be
    // compared with fixed values. The fake's error code 0 counts as success.
    ASSERT_TRUE(run([&] { return w.send_with_nonce("+40712345678", "Salut", "1700000000"); }));
    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/prepaid/message");
    const std::string sig = web2sms_signature("KEY", "SECRET", "1700000000", "Vortell", "+40712345678", "Salut");
    // In the Basic header the API key stands as the user name and the signature as the password;
    // the secret itself is not sent.
    EXPECT_EQ(reqs[0].headers.at("authorization"), "Basic " + base64::encode("KEY:" + sig));
    // Compared as text, so the alphabetical order of the members is checked too. The nonce doubles
    // as scheduleDatetime and the message as visibleMessage, while members without a value are
    // sent as empty strings instead of being left out.
    EXPECT_EQ(reqs[0].body,
              R"({"apiKey":"KEY","callbackUrl":"","message":"Salut","nonce":"1700000000","recipient":"+40712345678",)"
              R"("scheduleDatetime":"1700000000","sender":"Vortell","userData":"","validityDatetime":"",)"
              R"("visibleMessage":"Salut"})");
}

}  // namespace
}  // namespace vortell::alerts
