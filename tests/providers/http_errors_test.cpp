/*
 * Pins down how a failed HTTP reply becomes an error code plus a sentence for the user, and checks
 * a few small helpers for language tags, PCM bytes and WAV output. Most cases send a status and a
 * body through status_error, which reports any message it can extract from the body along with its
 * own wording. The extraction rules are also checked directly through error_message. Because the
 * wording depends on the UI language, the tests that compare it hold a ScopedLanguage while they
 * run.
 */
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "providers/http.h"

namespace vortell::providers::http {
namespace {

struct StatusCase {
    int status;
    std::string body;
    ErrorCode code;
    std::string message;  // English
};

class StatusErrors : public ::testing::TestWithParam<StatusCase> {};

// Both the code and the full English sentence are compared, so rewording a message means updating
// its row too.
TEST_P(StatusErrors, ClassifiesLikeTheTable) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    const auto& c = GetParam();
    const auto e = status_error("OpenAI", static_cast<std::uint16_t>(c.status), c.body);
    // The body is printed when the codes differ, because several rows share a status such as 400
    // or 429.
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.message, c.message);
}

// The body can outrank the status: a 400 becomes unauthorized for invalid_api_key and no_credit
// when an HTML page mentions billing, while a 429 is no_credit or rate_limited depending on its
// error type. Bodies with no usable message, such as HTML, "{}" or a numeric message, add no
// details to the sentence.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusErrors,
    ::testing::Values(
        StatusCase{429, R"({"error":{"type":"insufficient_quota","message":"You exceeded your quota."}})", ErrorCode::no_credit,
                   "Your OpenAI account is out of credit or has reached its spending limit. Check billing in your OpenAI "
                   "account. Details: You exceeded your quota."},
        StatusCase{401, "<html>nope</html>", ErrorCode::unauthorized,
                   "OpenAI rejected the API key (401). Check or replace the key in Cloud providers."},
        StatusCase{400, R"({"error":{"code":"invalid_api_key","message":"Bad key"}})", ErrorCode::unauthorized,
                   "OpenAI rejected the API key (400). Check or replace the key in Cloud providers. Details: Bad key"},
        StatusCase{400, "<html><body>Update your BILLING details</body></html>", ErrorCode::no_credit,
                   "Your OpenAI account is out of credit or has reached its spending limit. Check billing in your OpenAI account."},
        StatusCase{400, R"({"detail":[{"msg":"field required","loc":["body"]}]})", ErrorCode::provider,
                   "OpenAI rejected the request (400). field required"},
        StatusCase{402, "{}", ErrorCode::no_credit,
                   "Your OpenAI account is out of credit or has reached its spending limit. Check billing in your OpenAI account."},
        StatusCase{403, "", ErrorCode::unauthorized,
                   "OpenAI denied access (403): the key isn't allowed to use this operation or model."},
        StatusCase{404, R"({"error":"  "  ,"message":"no such model"})", ErrorCode::provider,
                   "OpenAI can't find the requested resource (404) — usually the model or voice isn't available for this "
                   "account. Details: no such model"},
        StatusCase{408, "", ErrorCode::timeout, "OpenAI didn't respond in time (408)."},
        StatusCase{504, "", ErrorCode::timeout, "OpenAI didn't respond in time (504)."},
        StatusCase{429, R"({"error":{"message":"slow down"}})", ErrorCode::rate_limited,
                   "OpenAI is rate limiting requests (429): too many requests in a short time. Try again in a few seconds. "
                   "Details: slow down"},
        StatusCase{500, "oops", ErrorCode::provider_unavailable, "OpenAI is having a temporary problem (500). Try again a bit later."},
        StatusCase{503, R"({"error":{"message":7,"msg":"x"}})", ErrorCode::provider_unavailable,
                   "OpenAI is having a temporary problem (503). Try again a bit later."}));

TEST(StatusErrors, DetailsAreCutAtThreeHundredCharacters) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    const std::string exact(300, 'a');
    // Each "ș" takes two bytes in UTF-8, so this string is 300 characters but 600 bytes. It must
    // come back whole, which a limit counted in bytes would not allow.
    const std::string wide = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "ș";
        return s;
    }();
    auto details = [](const std::string& msg) {
        // The message is pasted into the JSON unescaped, so test strings must not contain quotes
        // or backslashes.
        auto e = status_error("X", 400, R"({"message":")" + msg + "\"}");
        // "(400)." is six characters long; adding 7 also skips the space before the detail text.
        return e.message.substr(e.message.find("(400).") + 7);
    };
    EXPECT_EQ(details(exact), exact);
    EXPECT_EQ(details(exact + "b"), exact + "…");
    EXPECT_EQ(details(wide), wide);
}

TEST(StatusErrors, MessageInTheUiLanguage) {
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    EXPECT_EQ(status_error("Groq", 500, "").message, "Groq are o problemă temporară (500). Reîncearcă puțin mai târziu.");
}

// A "message" that is present but not a string ends the lookup, so "msg" beside it is ignored. A
// blank "error" string is passed over in favour of "detail". An empty "err_msg" yields an empty
// string, which callers must tell apart from nullopt.
TEST(ErrorMessage, MemberRules) {
    EXPECT_EQ(error_message(R"({"error":{"msg":"only msg"}})"), "only msg");
    EXPECT_EQ(error_message(R"({"error":{"message":5,"msg":"ignored"}})"), std::nullopt);
    EXPECT_EQ(error_message(R"({"error":"  ","detail":"d"})"), "d");
    EXPECT_EQ(error_message(R"({"err_msg":""})"), "");
    EXPECT_EQ(error_message("not json"), std::nullopt);
    EXPECT_EQ(error_message(R"({"detail":[]})"), std::nullopt);
}

// The tag is cut at the first "-" or "_" and lowercased. Three-letter codes stay as they are, so
// "FIL" gives "fil" and not a two-letter code.
TEST(Language, Iso639) {
    EXPECT_EQ(iso639_1("ro-RO"), "ro");
    EXPECT_EQ(iso639_1("en_US"), "en");
    EXPECT_EQ(iso639_1("zh-Hant-TW"), "zh");
    EXPECT_EQ(iso639_1("FIL"), "fil");
    EXPECT_EQ(iso639_1(""), "");
}

TEST(Pcm, CarriedByteJoinsTheNextChunk) {
    PcmCarry carry;
    // A lone byte makes no sample and waits in the carry. The next byte becomes the high half:
    // 0x02 shifted left by 8, plus 0x01, is 0x0201.
    EXPECT_TRUE(pcm16_from_le_bytes("\x01", carry).empty());
    EXPECT_EQ(pcm16_from_le_bytes("\x02", carry), std::vector<std::int16_t>{0x0201});
    EXPECT_EQ(pcm16_from_le_bytes(std::string("\xff\xff", 2), carry), std::vector<std::int16_t>{-1});
    EXPECT_FALSE(carry.byte.has_value());
    // Two 16-bit samples take 4 bytes, and with the 44-byte header that makes 48.
    const auto wav = wav_bytes({1, -2}, 16000);
    ASSERT_EQ(wav.size(), 48u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(wav[4]), 40u);  // data length + 36
}

}  // namespace
}  // namespace vortell::providers::http
