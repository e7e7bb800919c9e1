// The settings record: defaults, the written form, the readers' failures and price rates.
#include "models/settings.h"

#include <gtest/gtest.h>

namespace vortell::models {
namespace {

// Fixes how the settings record is written and read back, with this literal as the reference for
// the defaults. Reading starts from those defaults: a missing member keeps its own, an unknown one
// is skipped, and a bad one fails the whole read. Text goes straight through from_text, which
// refuses repeated members, while a parsed value goes through json::read and has already kept the
// last. Limits here are those of the number types, not the narrower ones applied to a patch. Price
// rates follow the same two forms, object and array, but have no defaults to fall back on.
constexpr const char* kDefaultText =
    R"({"theme":"light","language":"ro","timezone":"auto","autostart":false,"keep_in_tray":true,)"
    R"("notify_transfer":true,"notify_error":true,"notify_new_call":false,)"
    R"("audio_input_device":null,"audio_output_device":null,"record_calls":true,)"
    R"("mask_numbers":false,"retention_days":30,"test_retention":"day","server_port":8787,)"
    R"("public_url":null,"local_llm_endpoint":"http://127.0.0.1:11434/v1","pricing":[],)"
    R"("auto_answer":true,"monitor_calls":true,"monitor_auto_listen":false,"alert_phone":null})";

TEST(SettingsRecord, DefaultIsWrittenWithEveryMemberInOrder) {
    EXPECT_EQ(json::to_text(Settings{}), kDefaultText);
    // The row keys of the store are the members in the same order.
    const auto ordered = json::to_ordered(Settings{});
    // Declared outside the loop so that the number of members written can be checked after it.
    std::size_t i = 0;
    for (auto it = ordered.begin(); it != ordered.end(); ++it, ++i) {
        // Stops the test before an extra member could index past the end of the key list.
        ASSERT_LT(i, std::size(kSettingsKeys));
        EXPECT_EQ(it.key(), kSettingsKeys[i]);
    }
    // The loop alone would also pass for a record that wrote fewer members.
    EXPECT_EQ(i, 22u);
}

TEST(SettingsRecord, EmptyObjectUnknownKeysAndEmptyArrayReadAsDefaults) {
    // Names are case-sensitive, so "Theme" counts as unknown and the theme stays light.
    for (const char* text : {"{}", "[]", R"({"Theme":"dark","fr":1,"x":{"a":[null]}})"}) {
        auto s = json::from_text<Settings>(text);
        ASSERT_TRUE(s) << text << ": " << s.error().message;
        EXPECT_EQ(*s, Settings{}) << text;
    }
}

TEST(SettingsRecord, ReadsSingleMembersOverDefaults) {
    auto dark = json::from_text<Settings>(R"({"theme":"dark"})");
    ASSERT_TRUE(dark);
    Settings expected;
    expected.theme = ThemePref::dark;
    EXPECT_EQ(*dark, expected);
    // A short array is accepted: the one value fills the first member and the rest keep their
    // defaults.
    auto positional = json::from_text<Settings>(R"(["dark"])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(*positional, expected);

    // Zero is a value of its own and must not fall back to the default of 30 days.
    auto forever = json::from_text<Settings>(R"({"retention_days":0,"audio_input_device":null})");
    ASSERT_TRUE(forever);
    EXPECT_EQ(forever->retention_days, 0u);
    EXPECT_FALSE(forever->audio_input_device);

    // A variant may also be written as an object with its name as the only key and null as the
    // value.
    auto spanish = json::from_text<Settings>(R"({"language":{"es":null}})");
    ASSERT_TRUE(spanish);
    EXPECT_EQ(spanish->language, UiLanguage::es);
}

TEST(SettingsRecord, FullRecordRoundTripsThroughTextAndValue) {
    // Each member set here differs from its default, so one lost on the way would come back as the
    // default and break the equality.
    Settings s;
    s.theme = ThemePref::system;
    s.language = UiLanguage::it;
    s.timezone = "Europe/Rome";
    s.autostart = true;
    s.keep_in_tray = false;
    s.notify_new_call = true;
    // An empty name must come back as an empty string and not as null.
    s.audio_input_device = "";
    s.audio_output_device = "alsa:hw:1";
    // The largest u32, and the port below is the largest u16, so both ends of the trip must hold
    // the full range.
    s.retention_days = 4294967295u;
    s.test_retention = TestRetention::keep;
    s.server_port = 65535;
    s.public_url = "https://calls.example.invalid";
    s.local_llm_endpoint = "http://127.0.0.1:1234/v1";
    s.pricing = {{"openai", "*", PipelineStage::llm, PriceUnit::input_mtok, 2.5},
                 {"deepgram", "nova-3", PipelineStage::stt, PriceUnit::minute, 0.0043}};
    s.auto_answer = false;
    s.monitor_auto_listen = true;
    s.alert_phone = "+40700000123";

    auto back = json::from_text<Settings>(json::to_text(s));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
    // The second route skips the text and reads from the value tree, where the members are no
    // longer in record order.
    auto from_value = json::read<Settings>(json::to_value(s));
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_value, s);
    // The value form (the store's rows) sorts the rate members by name.
    EXPECT_EQ(json::to_value(s)["pricing"][0].dump(),
              R"({"model":"*","provider":"openai","stage":"llm","unit":"input_mtok","usd":2.5})");
}

// One text that must not read. The message has to be a real string even when unused, because the
// test looks at its first character.
struct Bad {
    const char* text;
    const char* message;  // empty: any message
    friend void PrintTo(const Bad& b, std::ostream* os) { *os << b.text; }
};

class SettingsRecordErrors : public ::testing::TestWithParam<Bad> {};

TEST_P(SettingsRecordErrors, FailTheWholeRead) {
    auto r = json::from_text<Settings>(GetParam().text);
    ASSERT_FALSE(r) << GetParam().text;
    // True when the message isn't empty. Rows with "" check only that the read fails.
    if (*GetParam().message) {
        EXPECT_EQ(r.error().message, GetParam().message);
    }
}

// The numbers sit just past the limits: 4294967296 is one above the largest u32 and 65536 one
// above the largest u16. 3e1 equals 30 but is written as a floating-point number, so an integer
// member refuses it. A null time zone is an error here, while in a patch it means no change. The
// last array holds 23 values for 22 members.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRecordErrors,
    ::testing::Values(
        Bad{R"({"theme":"Dark"})",
            "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
        Bad{R"({"language":"fr"})", "unknown variant `fr`, expected one of `ro`, `en`, `it`, `es`"},
        Bad{R"({"retention_days":-1})", "invalid value: integer `-1`, expected u32"},
        Bad{R"({"retention_days":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        Bad{R"({"retention_days":30.5})", ""}, Bad{R"({"retention_days":3e1})", ""},
        Bad{R"({"server_port":65536})", "invalid value: integer `65536`, expected u16"},
        Bad{R"({"timezone":null})", "invalid type: null, expected a string"},
        Bad{R"({"pricing":null})", ""}, Bad{R"({"autostart":"yes"})", ""},
        Bad{R"({"pricing":[{"provider":"openai","model":"*","stage":"llm","unit":"input_mtok"}]})",
            "missing field `usd`"},
        Bad{R"({"theme":"dark","theme":"light"})", "duplicate field `theme`"},
        Bad{R"("light")", "invalid type: string \"light\", expected struct Settings"},
        Bad{R"(["light","ro","auto",false,true,true,true,false,null,null,true,false,30,"day",8787,)"
            R"(null,"http://127.0.0.1:11434/v1",[],true,true,false,null,1])",
            "invalid length 23, expected struct Settings with at most 22 elements"}));

TEST(SettingsRecord, ParsedArgumentsKeepTheLastOfRepeatedMembers) {
    // From text a repeated member fails (above); a parsed command argument has kept the last.
    auto v = json::parse(R"({"theme":"dark","theme":"system"})");
    ASSERT_TRUE(v);
    auto s = json::read<Settings>(*v);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->theme, ThemePref::system);
}

TEST(PriceRateRecord, ReadsObjectsAndFiveValueArrays) {
    const PriceRate expected{"openai", "*", PipelineStage::llm, PriceUnit::input_mtok, 2.5};
    // The object carries an unknown member "x", which is skipped. The array gives the same five
    // values in the order provider, model, stage, unit, usd.
    for (const char* text :
         {R"({"provider":"openai","model":"*","stage":"llm","unit":"input_mtok","usd":2.5,"x":[]})",
          R"(["openai","*","llm","input_mtok",2.5])"}) {
        auto r = json::from_text<PriceRate>(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message;
        EXPECT_EQ(*r, expected);
    }
    // A whole number is accepted for usd and becomes 3.0.
    auto integer = json::from_text<PriceRate>(
        R"({"provider":"openai","model":"*","stage":"llm","unit":"input_mtok","usd":3})");
    ASSERT_TRUE(integer);
    EXPECT_EQ(integer->usd, 3.0);
    EXPECT_EQ(json::to_text(expected),
              R"({"provider":"openai","model":"*","stage":"llm","unit":"input_mtok","usd":2.5})");
}

TEST(PriceRateRecord, RejectsMalformedRates) {
    // Each entry departs from a good rate in one place: usd missing, a string or null, an unknown
    // unit, a stage in upper case, a null provider, then arrays with one value too few and one too
    // many.
    const char* bad[] = {
        R"({"provider":"openai","model":"*","stage":"llm","unit":"input_mtok"})",
        R"({"provider":"openai","model":"*","stage":"llm","unit":"input_mtok","usd":"2.5"})",
        R"({"provider":"openai","model":"*","stage":"llm","unit":"input_mtok","usd":null})",
        R"({"provider":"openai","model":"*","stage":"llm","unit":"tokens","usd":1})",
        R"({"provider":"openai","model":"*","stage":"LLM","unit":"input_mtok","usd":1})",
        R"({"provider":null,"model":"*","stage":"llm","unit":"input_mtok","usd":1})",
        R"(["openai","*","llm","input_mtok"])",
        R"(["openai","*","llm","input_mtok",2.5,0])",
    };
    for (const char* text : bad) EXPECT_FALSE(json::from_text<PriceRate>(text)) << text;
}

TEST(PriceRateRecord, ListsKeepOrderAndFailAsAWhole) {
    // The rates are given with "b" before "a", so a reader that sorted them would fail the checks
    // below. The price 1 is written back as 1.0.
    auto ok = json::from_text<std::vector<PriceRate>>(
        R"([["b","m","tts","mchar",1],["a","","tts","minute",0.5]])");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].provider, "b");
    EXPECT_EQ((*ok)[1].unit, PriceUnit::minute);
    EXPECT_EQ(json::to_text(*ok),
              R"([{"provider":"b","model":"m","stage":"tts","unit":"mchar","usd":1.0},)"
              R"({"provider":"a","model":"","stage":"tts","unit":"minute","usd":0.5}])");
    // The first rate is good and the second has one value of five. The result must be an error,
    // not a list holding just the good rate.
    EXPECT_FALSE(json::from_text<std::vector<PriceRate>>(R"([["b","m","tts","mchar",1],["a"]])"));
    EXPECT_FALSE(json::from_text<std::vector<PriceRate>>(R"([["b","m","tts","mchar",1],5])"));
}

}  // namespace
}  // namespace vortell::models
