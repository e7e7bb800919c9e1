// The ChatGPT account's pure pieces: error answers into texts, the model list, times of a token
// answer, the freshness rule, and the pages of the sign-in listener.
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "core/timezone.h"
#include "providers/chatgpt/account.h"
#include "providers/chatgpt/callback.h"
#include "providers/chatgpt/errors.h"
#include "providers/chatgpt/token_impl.h"

namespace vortell::providers::chatgpt {
namespace {

constexpr std::int64_t kTextsNowMs = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC

// The expected texts hold clock times and English wording, so both the time zone and the language
// are fixed for each test. The zone is a setting outside the fixture and has to be put back by
// hand; the language guard undoes itself.
class ChatGptTexts : public ::testing::Test {
protected:
    void SetUp() override { timezone::set_setting("UTC"); }
    void TearDown() override { timezone::set_setting("auto"); }
    i18n::ScopedLanguage en{i18n::UiLanguage::en};
};

TEST_F(ChatGptTexts, UsageLimitNamesTheResetTimeTheManagePageAndTheRequest) {
    // The code in the body decides, not the status: this 429 must come out as a provider error,
    // while a 429 without such a code is a rate limit in a later test.
    const std::string body = R"({"error":{"code":"subscription_sharing_usage_limit_exceeded","message":"limit"}})";
    const auto manage = "See and manage usage in ChatGPT → Settings → Usage (chatgpt.com/settings/usage).";
    auto soon = errors::http_error(429, body, std::string("120"), std::string("req-1"), kTextsNowMs);
    EXPECT_EQ(soon.code, ErrorCode::provider);
    // 22:13:20 plus the 120 s of Retry-After is 22:15:20, shown as 22:15 without a date because it
    // falls on the same day.
    EXPECT_EQ(soon.message, std::string("You've reached the ChatGPT plan usage limit (the plan's or the one set for "
                                        "Vortell). The limit resets at 22:15. ") +
                                manage + " If the agent has “Local fallback”, it continues on the local LLM. (request req-1)");
    // Exactly 86,400 s after the test's clock: the same time on the next day, so the text must add
    // the date.
    const std::string tomorrow =
        R"({"error":{"code":"subscription_sharing_usage_limit_exceeded","resets_at":1700086400}})";
    EXPECT_NE(errors::http_error(429, tomorrow, std::nullopt, std::nullopt, kTextsNowMs).message.find("resets at 15.11.2023 22:13."),
              std::string::npos);
    // No reset information: one blank, then the manage text.
    EXPECT_EQ(errors::http_error(429, body, std::nullopt, std::nullopt, kTextsNowMs).message,
              std::string("You've reached the ChatGPT plan usage limit (the plan's or the one set for Vortell). ") + manage +
                  " If the agent has “Local fallback”, it continues on the local LLM.");
}

TEST_F(ChatGptTexts, ResetHintReadsRetryAfterThenTheBody) {
    // Blanks and a plus sign around the seconds are accepted: 30 s becomes 30,000 ms on top of
    // now.
    EXPECT_EQ(errors::reset_hint(std::string(" +30 "), "", kTextsNowMs), kTextsNowMs + 30'000);
    // A Retry-After in the form of a date isn't used, so the body's 60 s decide.
    EXPECT_EQ(errors::reset_hint(std::string("Wed, 21 Oct 2015 07:28:00 GMT"), R"({"resets_in_seconds":60})", kTextsNowMs),
              kTextsNowMs + 60'000);
    // A sign without digits is no number either. The body's time is in seconds, here nested under
    // "error", and comes back in milliseconds.
    EXPECT_EQ(errors::reset_hint(std::string("+"), R"({"error":{"resets_at":1700000100}})", kTextsNowMs), 1'700'000'100'000);
    // A fractional time is dropped rather than rounded.
    EXPECT_EQ(errors::reset_hint(std::nullopt, R"({"resets_at":1.5})", kTextsNowMs), std::nullopt);
    EXPECT_EQ(errors::reset_hint(std::nullopt, "not json", kTextsNowMs), std::nullopt);
}

TEST_F(ChatGptTexts, ErrorAnswersByCodeThenByStatus) {
    struct Case {
        std::uint16_t status;
        std::string body;
        ErrorCode code;
        std::string message;
    };
    // The code may stand under "error" or at the top level. An empty "param" must read as "an
    // option" instead of leaving empty quotes, and an empty body must still give a full sentence.
    const std::vector<Case> cases = {
        {400, R"({"error":{"code":"subscription_sharing_unsupported_capability","param":"tools"}})", ErrorCode::provider,
         "The ChatGPT plan doesn't support “tools” in this request. Choose another model for “Thinks” or use an OpenAI "
         "API key."},
        {400, R"({"error":{"code":"subscription_sharing_unsupported_capability","param":""}})", ErrorCode::provider,
         "The ChatGPT plan doesn't support an option used in this request. Choose another model for “Thinks” or use an "
         "OpenAI API key."},
        {403, R"({"code":"subscription_sharing_user_not_eligible"})", ErrorCode::unauthorized,
         "Your ChatGPT plan doesn't include using it in apps (ChatGPT Plus or Pro is needed), or the workspace or "
         "account policy doesn't allow it. Use an OpenAI API key for this agent."},
        {401, R"({"detail":"token revoked"})", ErrorCode::unauthorized,
         "OpenAI didn't accept the ChatGPT session (401). Reconnect with ChatGPT in Cloud providers. Details: token "
         "revoked"},
        {503, "", ErrorCode::provider, "Using the ChatGPT plan isn't available right now (503). Try again shortly."},
    };
    for (const auto& c : cases) {
        auto e = errors::http_error(c.status, c.body, std::nullopt, std::nullopt, kTextsNowMs);
        EXPECT_EQ(e.code, c.code) << c.body;
        EXPECT_EQ(e.message, c.message) << c.body;
    }
    // Without a known code, other statuses take the shared mapping under the name "ChatGPT".
    auto limited = errors::http_error(429, R"({"error":{"message":"slow down"}})", std::nullopt, std::nullopt, kTextsNowMs);
    EXPECT_EQ(limited.code, ErrorCode::rate_limited);
    EXPECT_NE(limited.message.find("ChatGPT"), std::string::npos);
    // An unknown code gives no error of its own, which leaves the choice to the status.
    EXPECT_EQ(errors::code_error("unknown", std::nullopt, std::nullopt, kTextsNowMs), std::nullopt);
}

TEST_F(ChatGptTexts, ModelListIsFilteredAndKeepsTheServiceOrder) {
    // Three of the seven entries survive. An entry needs a slug and the visibility "list", and is
    // dropped for "supported_in_api" only when that is false: the text "yes" on "b" doesn't
    // exclude it.
    const auto answer = json::Value::parse(R"({"models":[
        {"slug":"a","display_name":"A","visibility":"list","supported_reasoning_levels":["high",{"effort":"low"},3]},
        {"slug":"hidden","visibility":"hide"},
        {"slug":"no-visibility"},
        {"slug":"not-in-api","visibility":"list","supported_in_api":false},
        {"slug":"b","visibility":"list","supported_in_api":"yes","supported_reasoning_levels":["medium","xhigh"]},
        {"display_name":"no slug","visibility":"list"},
        {"slug":"c","visibility":"list","supported_reasoning_levels":["Low"]}]})");
    const auto models = parse_models(answer);
    ASSERT_EQ(models.size(), 3u);
    // Levels may be plain texts or objects with an "effort"; the number 3 is skipped and the given
    // order kept.
    EXPECT_EQ(models[0], (RemoteModel{"a", "A", {"high", "low"}}));
    // The lowest by rank, not by place: "low" comes second in the list.
    EXPECT_EQ(models[0].min_effort(), "low");
    // Without a display name the slug stands in.
    EXPECT_EQ(models[1].display_name, "b");
    EXPECT_EQ(models[1].min_effort(), "medium");
    // "Low" with a capital isn't a known level, so the model stays in the list but has no lowest
    // effort, and below no description.
    EXPECT_EQ(models[2].min_effort(), std::nullopt);
    EXPECT_EQ(to_option(models[0]), (ModelOption{"a", "A", "reasoning: low", ModelSource::api}));
    EXPECT_EQ(to_option(models[2]).description, std::nullopt);
    EXPECT_TRUE(parse_models(json::Value::object()).empty());
}

TEST_F(ChatGptTexts, TimesOfATokenAnswer) {
    // The size of the number tells the unit: 1,700,000,000 is taken as seconds and multiplied by
    // 1000, while the value a thousand times larger is taken as milliseconds already.
    EXPECT_EQ(parse_time(1'700'000'000), 1'700'000'000'000);
    EXPECT_EQ(parse_time(1'700'000'000'000), 1'700'000'000'000);
    EXPECT_EQ(parse_time(-5), -5000);
    EXPECT_EQ(parse_time("2025-01-01T00:00:00Z"), 1'735'689'600'000);
    // 02:00 at +02:00 is midnight UTC, and the fraction .1239 is cut to 123 ms, not rounded.
    EXPECT_EQ(parse_time("2025-01-01T02:00:00.1239+02:00"), 1'735'689'600'123);
    // The large number is the highest unsigned 64-bit value, which doesn't fit the signed result
    // and must give nothing instead of wrapping round.
    for (const json::Value& none : {json::Value(1.5), json::Value("tomorrow"), json::Value(nullptr), json::Value(true),
                                    json::Value(18'446'744'073'709'551'615ull), json::Value::array()})
        EXPECT_EQ(parse_time(none), std::nullopt) << none.dump();
}

TEST_F(ChatGptTexts, FreshnessRule) {
    Creds c;
    // The margin is 180 s and includes its edge: with exactly 180,000 ms left the token is fresh,
    // with one less it isn't.
    c.expires_at = kTextsNowMs + 180'000;
    EXPECT_TRUE(fresh(c, kTextsNowMs));
    c.expires_at = kTextsNowMs + 179'999;
    EXPECT_FALSE(fresh(c, kTextsNowMs));
    c.expires_at = kTextsNowMs + 10'000;
    c.earliest_refresh_at = kTextsNowMs + 60'000;
    EXPECT_TRUE(fresh(c, kTextsNowMs));  // the service refuses a refresh yet
    // The earliest refresh time is still set from the step above, so this shows that expiry
    // outweighs it.
    c.expires_at = kTextsNowMs;
    EXPECT_FALSE(fresh(c, kTextsNowMs));  // expired: never fresh
}

TEST_F(ChatGptTexts, StoredRecordsReadAndWriteAsDeclared) {
    Creds c{"a", "r", 5, {"openid"}, 1, std::nullopt};
    // The text is compared letter for letter, so the order of the fields and the written null are
    // part of the stored form.
    EXPECT_EQ(json::to_text(c), R"({"access_token":"a","refresh_token":"r","expires_at":5,"scopes":["openid"],)"
                                R"("issued_at":1,"earliest_refresh_at":null})");
    // Reading is looser than writing: a missing optional field becomes empty and the unknown "x"
    // is ignored, but a record without its required fields fails below.
    EXPECT_EQ(json::from_text<Creds>(R"({"access_token":"a","refresh_token":"r","expires_at":5,"scopes":["openid"],)"
                                     R"("issued_at":1,"x":1})")
                  .value(),
              c);
    EXPECT_FALSE(json::from_text<Creds>("{}"));
    EXPECT_EQ(json::to_text(Registration{"cid", "s", std::nullopt, "plus", true, std::nullopt}),
              R"({"client_id":"cid","sub":"s","email":null,"plan":"plus","plan_usage":true,"reconnect":null})");
    // Fields missing from a registration take defaults, here no plan usage.
    EXPECT_EQ(json::from_text<Registration>(R"({"client_id":""})").value().plan_usage, false);
    auto token = read_token_response(R"({"access_token":"x","expires_in":60,"earliest_refresh_at":"2025-01-01T00:00:00Z"})");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->expires_in, 60);
    // A number isn't turned into a text, and text after the JSON makes the whole answer fail.
    EXPECT_FALSE(read_token_response(R"({"access_token":5})"));
    EXPECT_FALSE(read_token_response(R"({"access_token":"x"} trailing)"));
    // A blank becomes "+", and 'ș' is escaped byte by byte as its two UTF-8 bytes C8 99, while "~"
    // and "." stay. The pairs keep their order.
    EXPECT_EQ(form_encode({{"a b", "x&y=z"}, {"ș", "~."}}), "a+b=x%26y%3Dz&%C8%99=~.");
}

TEST_F(ChatGptTexts, TheListenerAnswersEachRequest) {
    using callback::handle_request;
    const std::string ok_head = "GET /auth/callback?code=c1&state=s1&client_id=cl&scope=a+b HTTP/1.1\r\nHost: x\r\n\r\n";
    auto done = handle_request(ok_head, "s1");
    // Two layers: whether the request ended the wait at all, and then whether it ended with
    // parameters or an error.
    ASSERT_TRUE(done.outcome && *done.outcome);
    EXPECT_EQ(**done.outcome, (callback::CallbackParams{"c1", "cl", "a b", std::nullopt, std::nullopt}));
    EXPECT_TRUE(done.answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "));
    EXPECT_NE(done.answer.find("<h1>Done</h1><p>Your ChatGPT connection is back in Vortell."), std::string::npos);

    struct Case {
        const char* head;
        const char* status;
        bool ends;
    };
    // `ends` is false for requests that aren't the callback, such as a browser asking for its
    // icon: they get a 404 and the listener goes on waiting. A wrong or missing state ends the
    // wait, and a refusal by the owner is a proper answer with status 200.
    const std::vector<Case> cases = {
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", "404 Not Found", false},
        {"POST /auth/callback?code=c&state=s1 HTTP/1.1\r\n\r\n", "404 Not Found", false},
        {"GET /auth/callback?code=c&state=s2 HTTP/1.1\r\n\r\n", "400 Bad Request", true},
        {"GET /auth/callback?code=c HTTP/1.1\r\n\r\n", "400 Bad Request", true},
        {"GET /auth/callback?code=&state=s1 HTTP/1.1\r\n\r\n", "400 Bad Request", true},
        {"GET /auth/callback?error=access_denied&state=s1 HTTP/1.1\r\n\r\n", "200 OK", true},
    };
    for (const auto& c : cases) {
        auto h = handle_request(c.head, "s1");
        EXPECT_TRUE(h.answer.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.head;
        EXPECT_EQ(h.outcome.has_value(), c.ends) << c.head;
    }
    // The expected state plus one letter, so comparing only the beginning would let it through.
    auto forged = handle_request("GET /auth/callback?code=c&state=s1x HTTP/1.1\r\n\r\n", "s1");
    EXPECT_EQ(forged.outcome->error().code, ErrorCode::unauthorized);
    EXPECT_NE(forged.answer.find("<h1>Connection rejected</h1>"), std::string::npos);
    // The only outside text ever shown is escaped.
    auto odd = handle_request("GET /auth/callback?state=s1&error=%3Cb%3E%22x%22%26 HTTP/1.1\r\n\r\n", "s1");
    EXPECT_NE(odd.answer.find("OpenAI returned the error “&lt;b&gt;&quot;x&quot;&amp;”."), std::string::npos);
    // Escaping belongs to the page alone; the outcome keeps the decoded text as it was sent.
    EXPECT_EQ(odd.outcome->value().error, "<b>\"x\"&");
}

TEST_F(ChatGptTexts, ThePageIsExactlyAsSpecified) {
    // Laid over the fixture's English to show that the page's lang attribute follows the current
    // language.
    i18n::ScopedLanguage it(i18n::UiLanguage::it);
    EXPECT_EQ(callback::page("T", "x"),
              "<!doctype html><html lang=\"it\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
              "content=\"width=device-width\"><title>Vortell · T</title><style>body{font:16px -apple-system,system-ui,"
              "sans-serif;max-width:520px;margin:15vh auto;padding:0 16px;color:#1d1d1f}h1{font-size:20px}@media"
              "(prefers-color-scheme:dark){body{background:#1c1c1e;color:#f2f2f7}}</style></head><body><h1>T</h1>"
              "<p>x</p></body></html>");
    // Content-Length must match the body, here the two bytes of "ab", or the browser would cut the
    // page short or wait for more.
    EXPECT_EQ(callback::respond("200 OK", "ab"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 2\r\nCache-Control: "
              "no-store\r\nConnection: close\r\n\r\nab");
}

}  // namespace
}  // namespace vortell::providers::chatgpt
