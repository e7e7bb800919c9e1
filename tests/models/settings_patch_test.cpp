// The settings patch: what its reader makes of each member, and the checks it must pass.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "models/settings.h"

namespace vortell::models {
namespace {

// Takes patches from JSON to a SettingsPatch, then through apply_settings_patch, which gives
// either a new Settings or an error. Reading refuses a wrong shape or a number its type can't
// hold, while applying checks the meaning: port 70000 already fails in the reader, port 1023 reads
// well and fails when applied. This helper records a failed read and returns an empty patch, so
// the calling test goes on without touching a missing value. Error messages follow the current UI
// language, so tests that compare them set a ScopedLanguage before applying.
SettingsPatch read_patch(const char* text) {
    auto p = json::from_text<SettingsPatch>(text);
    EXPECT_TRUE(p) << text << ": " << (p ? "" : p.error().message);
    return p ? *p : SettingsPatch{};
}

TEST(SettingsPatchReader, EmptyPatchChangesNothing) {
    const SettingsPatch empty = read_patch("{}");
    EXPECT_EQ(empty, SettingsPatch{});
    Settings current;
    // Filled in so that a merge which took absent members for null would lose them and fail the
    // comparison.
    current.public_url = "https://calls.example.invalid";
    current.alert_phone = "+40700000123";
    auto next = apply_settings_patch(current, empty);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, current);
}

// A null means two things here. For the plain optional members it equals leaving the member out,
// while for the json::Patch members it is a third state beside absent and set, and it clears the
// stored text.
TEST(SettingsPatchReader, NullClearsOnlyTheFourOptionalTexts) {
    const auto p = read_patch(
        R"({"timezone":null,"retention_days":null,"theme":null,"pricing":null,)"
        R"("public_url":null,"audio_input_device":null,"alert_phone":null,"x":1})");
    EXPECT_FALSE(p.timezone);
    EXPECT_FALSE(p.retention_days);
    EXPECT_FALSE(p.theme);
    EXPECT_FALSE(p.pricing);
    EXPECT_TRUE(p.public_url.is_null());
    EXPECT_TRUE(p.audio_input_device.is_null());
    EXPECT_TRUE(p.alert_phone.is_null());
    // This member was left out of the text, so it must be absent and not null. Only that
    // difference keeps "speaker" in the merged record below.
    EXPECT_TRUE(p.audio_output_device.absent());

    Settings current;
    current.public_url = "https://calls.example.invalid";
    current.audio_input_device = "mic";
    current.audio_output_device = "speaker";
    current.alert_phone = "+40700000123";
    auto next = apply_settings_patch(current, p);
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->public_url);
    EXPECT_FALSE(next->audio_input_device);
    EXPECT_FALSE(next->alert_phone);
    EXPECT_EQ(next->audio_output_device, "speaker");
    // The null in the patch left the default in place.
    EXPECT_EQ(next->timezone, "auto");
}

TEST(SettingsPatchReader, EmptyStringIsAValueAndPricingReplacesTheList) {
    const auto p = read_patch(R"({"audio_output_device":"","pricing":[]})");
    ASSERT_TRUE(p.audio_output_device.has_value());
    EXPECT_EQ(p.audio_output_device.value(), "");
    Settings current;
    // One stored rate, so that a list kept by mistake can be told from one replaced by the empty
    // list.
    current.pricing = {{"openai", "*", PipelineStage::llm, PriceUnit::input_mtok, 2.5}};
    auto next = apply_settings_patch(current, p);
    ASSERT_TRUE(next);
    // Compared as an optional, because an empty device name must stay distinct from no device at
    // all.
    EXPECT_EQ(next->audio_output_device, std::optional<std::string>(""));
    EXPECT_TRUE(next->pricing.empty());
}

TEST(SettingsPatchReader, PositionalFormAndBadMembers) {
    // An array is read by position: null leaves the first member unset, "en" lands in the
    // language, and the members past the end stay unset.
    const auto p = read_patch(R"([null,"en"])");
    SettingsPatch expected;
    expected.language = UiLanguage::en;
    EXPECT_EQ(p, expected);

    std::string too_long = "[";
    // Builds 23 nulls, one more than the 22 members of the settings record. A null is accepted as
    // an element, so the length is what must make this read fail.
    for (int i = 0; i < 23; ++i) too_long += i ? ",null" : "null";
    too_long += "]";
    // Each text breaks one rule: a wrong type, a variant in the wrong case, a port above 65535, a
    // negative count, a rate without usd, a repeated member, a bare number, and an array that is
    // too long. The explicit std::string gives the list one element type together with too_long.
    for (const std::string& text :
         {std::string(R"({"autostart":"yes"})"), std::string(R"({"theme":"Dark"})"),
          std::string(R"({"server_port":70000})"), std::string(R"({"retention_days":-5})"),
          std::string(R"({"pricing":[{"provider":"a","model":"","stage":"stt","unit":"minute"}]})"),
          std::string(R"({"theme":"dark","theme":"dark"})"), std::string("5"), too_long}) {
        EXPECT_FALSE(json::from_text<SettingsPatch>(text)) << text;
    }
}

// The command argument `patch` of settings_update: an already parsed value in which a repeated
// member counts once, with its last value; anything but an object or array is a type error.
TEST(SettingsPatchReader, CommandArgumentKeepsTheLastOfRepeatedMembers) {
    // Parsing leaves one theme, the last, so the read below can't see the repetition. The direct
    // text read in the test above refuses such a repeated member.
    auto args = json::parse(R"({"patch":{"theme":"dark","theme":"system"}})");
    ASSERT_TRUE(args);
    auto p = json::read<SettingsPatch>(args->at("patch"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->theme, ThemePref::system);
    auto only_theme = json::read<SettingsPatch>(json::Value::parse(R"({"theme":"dark"})"));
    ASSERT_TRUE(only_theme);
    SettingsPatch expected;
    expected.theme = ThemePref::dark;
    EXPECT_EQ(*only_theme, expected);
    auto five = json::read<SettingsPatch>(json::Value(5));
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error().message, "invalid type: integer `5`, expected struct SettingsPatch");
}

// One row of the table below. The flag ok decides how the rest is read: accepted rows name a
// member and its JSON, rejected rows leave field empty and give the message.
struct CheckCase {
    const char* patch;
    bool ok;
    const char* field;     // the field to compare when ok
    const char* expected;  // its written JSON value when ok; the English message otherwise
    // GoogleTest finds this by argument-dependent lookup and prints the patch text for a case
    // instead of the bytes of the struct.
    friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.patch; }
};

class SettingsPatchChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(SettingsPatchChecks, AcceptOrRejectWithTheirMessage) {
    // Must be in force before the patch is applied, since the expected messages are the English
    // ones.
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    const auto& c = GetParam();
    auto patch = json::from_text<SettingsPatch>(c.patch);
    // Rejected rows must be readable too; otherwise the failure would come from the reader and not
    // from the checks under test.
    ASSERT_TRUE(patch) << patch.error().message;
    Settings current;
    // The old address and phone make clearing visible: a blank value has to turn them into null,
    // and a patch that was ignored would show the old text.
    current.public_url = "https://old.example.invalid";
    current.alert_phone = "+40700000999";
    auto next = apply_settings_patch(current, *patch);
    if (c.ok) {
        ASSERT_TRUE(next) << next.error().message;
        // Dumps a single member, so an expected string carries its JSON quotes and a cleared one
        // reads null.
        EXPECT_EQ(json::to_ordered(*next)[c.field].dump(), c.expected);
    } else {
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().code, ErrorCode::invalid_input);
        EXPECT_EQ(next.error().message, c.expected);
    }
}

constexpr const char* kRetentionMsg = "Retention can be at most 3650 days (10 years).";
// Ports 1024 and 65535 pass and 1023 fails with this text. A larger number such as 70000 never
// gets this far, because the reader refuses it.
constexpr const char* kPortMsg = "The local server port must be between 1024 and 65535.";
constexpr const char* kUrlMsg = "The public URL must be a valid https:// address.";
constexpr const char* kEndpointMsg =
    "The local LLM server address must start with http:// or https://.";
constexpr const char* kPricingMsg = "Rates must be positive numbers.";
constexpr const char* kPhoneMsg =
    "Write the phone number with the country code, for example +40 7xx xxx xxx.";

// Some rows traced: "///" loses its slashes, is then blank and clears the address. "0040 700 000
// 123" loses its spaces and has 00 turned into +, giving +40700000123 with 11 digits. "+40 700 0"
// has 6 digits and the longest number 17, so both fall outside 8 to 15, and "0700 000 123" starts
// with neither prefix. A price of -0.0 equals zero, so it is accepted and keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsPatchChecks,
    ::testing::Values(
        // Time zone: trimmed; "auto" or an exact zone name.
        CheckCase{R"({"timezone":"  Europe/Rome \t"})", true, "timezone", R"("Europe/Rome")"},
        CheckCase{R"({"timezone":"auto"})", true, "timezone", R"("auto")"},
        CheckCase{R"({"timezone":"Auto"})", false, "", "The time zone “Auto” isn't known."},
        CheckCase{R"({"timezone":"europe/rome"})", false, "", "The time zone “europe/rome” isn't known."},
        CheckCase{R"({"timezone":""})", false, "", "The time zone “” isn't known."},
        CheckCase{R"({"timezone":"  Mars/Olympus "})", false, "",
                  "The time zone “Mars/Olympus” isn't known."},
        // Retention and port bounds.
        CheckCase{R"({"retention_days":3650})", true, "retention_days", "3650"},
        CheckCase{R"({"retention_days":0})", true, "retention_days", "0"},
        CheckCase{R"({"retention_days":3651})", false, "", kRetentionMsg},
        CheckCase{R"({"server_port":1024})", true, "server_port", "1024"},
        CheckCase{R"({"server_port":65535})", true, "server_port", "65535"},
        CheckCase{R"({"server_port":1023})", false, "", kPortMsg},
        CheckCase{R"({"server_port":0})", false, "", kPortMsg},
        // Public address: https only, cleaned; blank clears.
        CheckCase{R"({"public_url":" https://calls.example.invalid///"})", true, "public_url",
                  R"("https://calls.example.invalid")"},
        CheckCase{R"({"public_url":"HTTPS://calls.example.invalid"})", false, "", kUrlMsg},
        CheckCase{R"({"public_url":"http://calls.example.invalid"})", false, "", kUrlMsg},
        CheckCase{R"({"public_url":"https://"})", false, "", kUrlMsg},
        CheckCase{R"({"public_url":"https:///calls"})", false, "", kUrlMsg},
        CheckCase{R"({"public_url":"https://calls example"})", false, "", kUrlMsg},
        CheckCase{R"({"public_url":"   "})", true, "public_url", "null"},
        CheckCase{R"({"public_url":"///"})", true, "public_url", "null"},
        // Local model server: http or https, cleaned.
        CheckCase{R"({"local_llm_endpoint":"http://127.0.0.1:11434/v1/"})", true,
                  "local_llm_endpoint", R"("http://127.0.0.1:11434/v1")"},
        CheckCase{R"({"local_llm_endpoint":"https://llm.example.invalid"})", true,
                  "local_llm_endpoint", R"("https://llm.example.invalid")"},
        CheckCase{R"({"local_llm_endpoint":""})", false, "", kEndpointMsg},
        CheckCase{R"({"local_llm_endpoint":"127.0.0.1:11434"})", false, "", kEndpointMsg},
        CheckCase{R"({"local_llm_endpoint":"http://127.0.0.1 :11434"})", false, "", kEndpointMsg},
        // Prices: finite and not negative.
        CheckCase{R"({"pricing":[["a","*","stt","minute",0]]})", true, "pricing",
                  R"([{"provider":"a","model":"*","stage":"stt","unit":"minute","usd":0.0}])"},
        CheckCase{R"({"pricing":[["a","*","stt","minute",-0.0]]})", true, "pricing",
                  R"([{"provider":"a","model":"*","stage":"stt","unit":"minute","usd":-0.0}])"},
        CheckCase{R"({"pricing":[["a","*","stt","minute",1],["b","*","tts","mchar",-0.5]]})", false,
                  "", kPricingMsg},
        // Alert phone: "+" or "00", then 8 to 15 digits; blank clears.
        CheckCase{R"({"alert_phone":" +40 700 000 123 "})", true, "alert_phone", R"("+40700000123")"},
        CheckCase{R"({"alert_phone":"0040 700 000 123"})", true, "alert_phone", R"("+40700000123")"},
        CheckCase{R"({"alert_phone":"0700 000 123"})", false, "", kPhoneMsg},
        CheckCase{R"({"alert_phone":"+40 700 0"})", false, "", kPhoneMsg},
        CheckCase{R"({"alert_phone":"+40 700 000 123 456 789"})", false, "", kPhoneMsg},
        CheckCase{R"({"alert_phone":"  "})", true, "alert_phone", "null"},
        // Devices are stored as sent.
        CheckCase{R"({"audio_input_device":"  mic  "})", true, "audio_input_device", R"("  mic  ")"},
        // The first failing check in field order is reported.
        CheckCase{R"({"server_port":10,"timezone":"Nowhere/Town"})", false, "",
                  "The time zone “Nowhere/Town” isn't known."}));

// JSON has no form for NaN or infinity, so these patches are built in code. NaN compares false
// with everything, so a check for usd < 0 alone would let it pass, and -1e-300 shows that no
// tolerance is allowed just below zero.
TEST(SettingsPatchChecks, NonFinitePricesFail) {
    for (double usd : {std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity(), -1e-300}) {
        SettingsPatch p;
        p.pricing = std::vector<PriceRate>{{"a", "*", PipelineStage::stt, PriceUnit::minute, usd}};
        EXPECT_FALSE(apply_settings_patch(Settings{}, p)) << usd;
    }
}

TEST(SettingsPatchChecks, AFailingPatchChangesNothingAndSpeaksTheUiLanguage) {
    SettingsPatch p;
    // A valid change beside a bad phone number: the call must return an error and not a record
    // with only the theme applied.
    p.theme = ThemePref::dark;
    // Has no prefix and only two digits, so it fails the phone check in each language of the loop.
    p.alert_phone = json::Patch<std::string>::set("12");
    const Settings current;
    for (auto [lang, text] : {std::pair{i18n::UiLanguage::ro,
                                        "Scrie numărul de telefon cu prefixul țării, de exemplu +40 "
                                        "7xx xxx xxx."},
                              std::pair{i18n::UiLanguage::it,
                                        "Scrivi il numero di telefono con il prefisso internazionale, "
                                        "ad esempio +40 7xx xxx xxx."},
                              std::pair{i18n::UiLanguage::es,
                                        "Escribe el número de teléfono con el prefijo internacional, "
                                        "por ejemplo +40 7xx xxx xxx."}}) {
        // Set anew in each round and before the call, because the message is compared in that
        // round's language.
        i18n::ScopedLanguage scoped(lang);
        auto r = apply_settings_patch(current, p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, text);
    }
    EXPECT_EQ(current, Settings{});
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    SettingsPatch tz;
    tz.timezone = "Mars/Olympus";
    // The message carries the zone name inside Romanian quotation marks, where the English one
    // uses its own.
    EXPECT_EQ(apply_settings_patch(current, tz).error().message,
              "Fusul orar „Mars/Olympus” nu e cunoscut.");
}

// The scheme must be in lower case, a host must follow it directly, and no white space may appear,
// Unicode kinds included. Plain http passes here although the public URL refuses it, so https only
// is a further rule of that member.
TEST(SettingsValidHttpUrl, AddressRules) {
    // The two literals with byte escapes are split before "example" because a \x escape takes in
    // as many hex digits as follow, and the e would become part of it.
    const std::pair<const char*, bool> cases[] = {
        {"http://a", true},
        {"https://calls.example.invalid/path?q=1", true},
        {"http://", false},
        {"https:///calls", false},
        {"ftp://files.example.invalid", false},
        {"https://calls .example.invalid", false},
        {"https://calls\xC2\xA0" "example", false},       // no-break space
        {"https://calls\xE3\x80\x80" "example", false},   // ideographic space
        {"Http://a", false},
        {"", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(valid_http_url(text), ok) << text;
}

}  // namespace
}  // namespace vortell::models
