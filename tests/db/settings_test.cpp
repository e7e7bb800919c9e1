/*
 * Checks how the settings table is read and written, from whole Settings objects down to single
 * keyed rows. Rows are put in as raw text or through settings::save and settings::set_raw, then
 * read back through load, get_raw or plain SQL, so both the stored JSON and the parsed result are
 * compared. The patch tests need no database: they run apply_patch on default settings and look at
 * the cleaned result or the error. Tests that touch the table open a connection of their own at
 * schema version 23, so no rows pass from one test to another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "core/i18n.h"
#include "db/migrations.h"
#include "db/settings.h"
#include "db_support.h"

namespace vortell::db {
namespace {

using models::Settings;
using models::SettingsPatch;
using test::count;
using test::scalar;

// Gives each test its own connection. put() writes the text as it stands, past settings::save, so
// a test can store values that save would not produce. It is a plain INSERT, so the text must
// already be JSON where a readable value is wanted: a string needs its own quotes inside the C++
// literal.
class SettingsStore : public ::testing::Test {
protected:
    Conn c = open_at_version(23).value();
    void put(const std::string& key, const std::string& value) {
        ASSERT_TRUE(c.execute("INSERT INTO settings (key, value) VALUES (?1, ?2)", key, value));
    }
};

// An absent row is not an error: load fills in the default. has_key is what tells a default apart
// from a value that was really stored.
TEST_F(SettingsStore, EmptyTableLoadsTheDefaults) {
    EXPECT_EQ(settings::load(c).value(), Settings{});
    EXPECT_FALSE(settings::has_key(c, "language").value());
}

// One unreadable row must cost only its own field. Good and bad rows are mixed here, so a load
// that gave up at the first bad row would lose the theme, the masking flag or the prices and fail
// the comparison.
TEST_F(SettingsStore, UnusableValuesFallBackFieldByField) {
    put("theme", "\"dark\"");
    put("server_port", "\"abc\"");        // JSON, wrong form
    put("autostart", "yes");              // not JSON at all
    put("retention_days", "99999999999"); // out of range for the field
    put("mask_numbers", "true");
    put("retention.tests_since", "123");  // a keyed setting of another module
    put("pricing", R"([{"provider":"openai","model":"*","stage":"llm","unit":"input_mtok","usd":2.5}])");
    const Settings s = settings::load(c).value();
    Settings want;
    want.theme = models::ThemePref::dark;
    want.mask_numbers = true;
    want.retention_days = 0;  // a privacy setting that does not read takes its safe value: nothing deleted by age
    ASSERT_EQ(s.pricing.size(), 1u);
    EXPECT_EQ(s.pricing[0].usd, 2.5);
    // Prices are checked above by count and amount. Copying them into the expected object lets the
    // comparison below cover all the other fields at once.
    want.pricing = s.pricing;
    EXPECT_EQ(s, want);
    // The comparison above follows whatever default Settings{} has; the literal pins the port
    // itself, so a changed default is noticed here.
    EXPECT_EQ(s.server_port, 8787);
}

// Saving twice shows that the second save replaces rows instead of adding to them or failing on an
// existing key. The row count is for the whole object, so a field that gains a row of its own
// changes the number 22.
TEST_F(SettingsStore, SaveWritesAllRowsAndLoadsBackEqual) {
    Settings s;
    s.timezone = "Europe/Rome";
    s.public_url = "https://example.com";
    s.pricing.push_back({"openai", "gpt", models::PipelineStage::llm, models::PriceUnit::input_mtok, 0.5});
    ASSERT_TRUE(settings::save(c, s));
    ASSERT_TRUE(settings::save(c, s));
    EXPECT_EQ(count(c, "SELECT count(*) FROM settings"), 22);
    EXPECT_EQ(settings::load(c).value(), s);
    EXPECT_EQ(scalar(c, "SELECT value FROM settings WHERE key = 'timezone'"), "\"Europe/Rome\"");
    // An unset optional still gets a row, holding JSON null, so "saved as nothing" differs from
    // "never saved".
    EXPECT_EQ(scalar(c, "SELECT value FROM settings WHERE key = 'audio_input_device'"), "null");
    // Objects inside a value keep their members in byte order of their names.
    EXPECT_EQ(scalar(c, "SELECT value FROM settings WHERE key = 'pricing'"),
              R"([{"model":"gpt","provider":"openai","stage":"llm","unit":"input_mtok","usd":0.5}])");
    EXPECT_TRUE(settings::has_key(c, "language").value());
}

// A save is all or nothing. The first save has to succeed so that the rows exist: the trigger
// fires on UPDATE only, and would let a first INSERT of the theme through.
TEST_F(SettingsStore, FailedSaveChangesNothing) {
    ASSERT_TRUE(settings::save(c, Settings{}));
    ASSERT_TRUE(c.exec("CREATE TRIGGER no_port BEFORE UPDATE ON settings WHEN NEW.key = 'theme' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    Settings s;
    s.autostart = true;  // "autostart" sorts before "theme" and is written first
    s.theme = models::ThemePref::dark;
    auto r = settings::save(c, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::db);
    // The autostart row was already written when the theme was refused, so reading the defaults
    // back proves it was rolled back. Autocommit being on again shows that no transaction was left
    // open on the connection.
    EXPECT_EQ(settings::load(c).value(), Settings{});
    EXPECT_TRUE(c.autocommit());
}

// One change to an empty patch and whether it must be accepted. The name becomes part of the
// test's name, so it has to be unique and made of letters, digits and underscores.
struct PatchCase {
    const char* name;
    std::function<void(SettingsPatch&)> set;
    bool ok;
};

class ApplyPatch : public ::testing::TestWithParam<PatchCase> {};

// A refusal must carry invalid_input; any other error code fails the case even when refusing was
// right.
TEST_P(ApplyPatch, Limits) {
    SettingsPatch p;
    GetParam().set(p);
    auto r = settings::apply_patch(Settings{}, p);
    EXPECT_EQ(r.has_value(), GetParam().ok);
    if (!r) {
        EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyPatch,
    ::testing::Values(
        PatchCase{"retention_3650", [](SettingsPatch& p) { p.retention_days = 3650; }, true},
        PatchCase{"retention_3651", [](SettingsPatch& p) { p.retention_days = 3651; }, false},
        PatchCase{"retention_0", [](SettingsPatch& p) { p.retention_days = 0; }, true},
        PatchCase{"port_1024", [](SettingsPatch& p) { p.server_port = 1024; }, true},
        PatchCase{"port_65535", [](SettingsPatch& p) { p.server_port = 65535; }, true},
        PatchCase{"port_1023", [](SettingsPatch& p) { p.server_port = 1023; }, false},
        PatchCase{"port_0", [](SettingsPatch& p) { p.server_port = 0; }, false},
        PatchCase{"url_http", [](SettingsPatch& p) { p.public_url = json::Patch<std::string>::set("http://a.b"); }, false},
        PatchCase{"url_caps", [](SettingsPatch& p) { p.public_url = json::Patch<std::string>::set("HTTPS://a.b"); }, false},
        PatchCase{"url_bare", [](SettingsPatch& p) { p.public_url = json::Patch<std::string>::set("https://"); }, false},
        PatchCase{"url_slash", [](SettingsPatch& p) { p.public_url = json::Patch<std::string>::set("https:///x"); }, false},
        PatchCase{"tz_rome", [](SettingsPatch& p) { p.timezone = " Europe/Rome "; }, true},
        PatchCase{"tz_Auto", [](SettingsPatch& p) { p.timezone = "Auto"; }, false},
        PatchCase{"tz_blank", [](SettingsPatch& p) { p.timezone = " "; }, false},
        PatchCase{"tz_unknown", [](SettingsPatch& p) { p.timezone = "Mars/Olympus"; }, false},
        PatchCase{"llm_blank", [](SettingsPatch& p) { p.local_llm_endpoint = ""; }, false},
        PatchCase{"llm_space", [](SettingsPatch& p) { p.local_llm_endpoint = "http://a b"; }, false},
        PatchCase{"price_neg", [](SettingsPatch& p) {
            p.pricing = std::vector<models::PriceRate>{{"openai", "m", models::PipelineStage::llm, models::PriceUnit::minute, -0.5}};
        }, false},
        PatchCase{"price_nan", [](SettingsPatch& p) {
            // NaN compares false with every number, so a check for "less than zero" alone would
            // let it through.
            p.pricing = std::vector<models::PriceRate>{{"openai", "m", models::PipelineStage::llm, models::PriceUnit::minute,
                                                        std::numeric_limits<double>::quiet_NaN()}};
        }, false},
        PatchCase{"price_zero", [](SettingsPatch& p) {
            // Zero is the lowest price accepted; only amounts below it are refused.
            p.pricing = std::vector<models::PriceRate>{{"openai", "m", models::PipelineStage::llm, models::PriceUnit::minute, 0.0}};
        }, true},
        PatchCase{"phone_national", [](SettingsPatch& p) { p.alert_phone = json::Patch<std::string>::set("0722 000 111"); }, false},
        PatchCase{"phone_short", [](SettingsPatch& p) { p.alert_phone = json::Patch<std::string>::set("+4072"); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Accepted values are stored in one form, whatever the spelling typed. For the phone, "0040 722
// 000 111" loses its spaces and its leading 00 becomes a plus, giving "+40722000111"; for the
// addresses, all the trailing slashes go, not just one.
TEST(ApplyPatchValues, CleansWhatItKeeps) {
    SettingsPatch p;
    p.timezone = " Europe/Rome ";
    p.public_url = json::Patch<std::string>::set(" https://example.com/// ");
    p.local_llm_endpoint = std::string(models::kDefaultLocalLlmEndpoint) + "/";
    p.alert_phone = json::Patch<std::string>::set("0040 722 000 111");
    const Settings s = settings::apply_patch(Settings{}, p).value();
    EXPECT_EQ(s.timezone, "Europe/Rome");
    EXPECT_EQ(s.public_url, "https://example.com");
    EXPECT_EQ(s.local_llm_endpoint, models::kDefaultLocalLlmEndpoint);
    EXPECT_EQ(s.alert_phone, "+40722000111");
    // The first failing check in field order is the one reported.
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    // Both values are bad, as port 80 is below 1024. The message is compared in English, so the
    // language is fixed first.
    SettingsPatch bad;
    bad.timezone = "Nowhere/City";
    bad.server_port = 80;
    EXPECT_EQ(settings::apply_patch(Settings{}, bad).error().message, "The time zone “Nowhere/City” isn't known.");
}

// Keyed rows are read by type. The outer value() unwraps the success of the query; the optional
// inside tells whether a usable value was there.
TEST(KeyedSettings, ReadWriteAndDelete) {
    auto c = open_at_version(23).value();
    EXPECT_EQ(settings::get_raw<std::int64_t>(c, "retention.tests_since").value(), std::nullopt);
    ASSERT_TRUE(settings::set_raw<std::int64_t>(c, "retention.tests_since", 5));
    ASSERT_TRUE(settings::set_raw<std::int64_t>(c, "retention.tests_since", 7));
    EXPECT_EQ(settings::get_raw<std::int64_t>(c, "retention.tests_since").value(), 7);
    EXPECT_EQ(count(c, "SELECT count(*) FROM settings WHERE key = 'retention.tests_since'"), 1);

    // Text where a flag is expected reads as absent, not as an error.
    ASSERT_TRUE(settings::set_raw<std::string>(c, "twilio.tunnel_enabled", "yes"));
    EXPECT_EQ(settings::get_raw<bool>(c, "twilio.tunnel_enabled").value(), std::nullopt);

    // A map with one null member is unreadable as a whole.
    ASSERT_TRUE(c.exec(R"(INSERT INTO settings (key, value) VALUES ('local_models.rtf', '{"a":0.5,"b":null}'))"));
    // The extra parentheses keep the comma in the map's type from being taken as a separator of
    // macro arguments.
    EXPECT_EQ((settings::get_raw<std::map<std::string, float>>(c, "local_models.rtf").value()), std::nullopt);
    // JSON has no NaN, so it is written as null. The float 0.1f is written in its short form, not
    // with the digits it gains when widened to double.
    ASSERT_TRUE((settings::set_raw<std::map<std::string, float>>(
        c, "local_models.rtf", std::map<std::string, float>{{"a", 0.1f}, {"b", NAN}})));
    EXPECT_EQ(scalar(c, "SELECT value FROM settings WHERE key = 'local_models.rtf'"), R"({"a":0.1,"b":null})");

    // An optional text: a present value holding no text is stored as null and read back as such.
    using OptText = std::optional<std::string>;
    // Two optionals are nested: the outer one says whether the key holds a value, the inner one
    // whether that value is a text. Wrapping an empty OptText explicitly makes the outer one
    // present.
    ASSERT_TRUE(settings::set_raw<OptText>(c, "telnyx.prev_connection.x", std::optional<OptText>(OptText{})));
    auto held = settings::get_raw<OptText>(c, "telnyx.prev_connection.x").value();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(held->has_value());
    ASSERT_TRUE(settings::delete_raw(c, "telnyx.prev_connection.x"));
    ASSERT_TRUE(settings::delete_raw(c, "telnyx.prev_connection.x"));  // deleting nothing succeeds
    // With the row gone the outer optional is empty, which differs from the stored null read
    // above.
    EXPECT_FALSE(settings::get_raw<OptText>(c, "telnyx.prev_connection.x").value().has_value());
}

// The dot keeps keyed access away from the rows of the Settings fields, such as "language". The
// message stays Romanian although the language is set to English.
TEST(KeyedSettings, KeyWithoutADotIsRefusedInRomanian) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    auto c = open_at_version(23).value();
    for (auto r : {settings::set_raw<std::int64_t>(c, "retention", 1), settings::delete_raw(c, "language")}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), AppError::make(ErrorCode::internal, "cheile private ale modulelor au forma `modul.cheie`"));
    }
    // The refused write must not have left a row behind.
    EXPECT_EQ(count(c, "SELECT count(*) FROM settings"), 0);
}

}  // namespace
}  // namespace vortell::db
