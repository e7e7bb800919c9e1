// Settings, provider keys, system information and the vault's database index.
#include <fstream>
#include <sstream>

#include "app/secret_index.h"
#include "commands/commands_support.h"
#include "commands/providers.h"
#include "core/i18n.h"
#include "db/settings.h"
#include "secrets/accounts.h"

namespace vortell::commands::test {
namespace {

using Kind = bridge::CommandReply::Kind;

class SettingsCommands : public CoreFixture {
protected:
    // Gives the whole entry file as text, or an empty string when there is none, since nothing can
    // be read from a stream that did not open.
    std::string autostart_entry() {
        std::ifstream in(state_->options.autostart.entry_path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Follows one patch to each place it must reach: the reply, the running interface language, a
// later settings_get, the database row and the event for the front end.
TEST_F(SettingsCommands, UpdateStoresAppliesAndAnnounces) {
    auto s = ok("settings_update", {{"patch", {{"language", "it"}, {"retention_days", 90}}}});
    EXPECT_EQ(s["language"], "it");
    EXPECT_EQ(s["retention_days"], 90);
    EXPECT_EQ(i18n::current_language(), i18n::UiLanguage::it);
    EXPECT_EQ(ok("settings_get")["language"], "it");
    // Read straight from the database, so a value kept only in memory would not pass.
    auto stored = state_->db->with([](db::Conn& c) { return db::settings::load(c); });
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->retention_days, 90u);
    auto changed = sink_->named("data:changed");
    ASSERT_EQ(changed.size(), 1u);
    // The settings are a single record, so the event carries a null id.
    EXPECT_EQ(changed[0].payload.dump(), R"({"entity":"settings","id":null})");

    // An empty patch still announces itself.
    ok("settings_update", {{"patch", json::Value::object()}});
    EXPECT_EQ(sink_->named("data:changed").size(), 2u);
}

TEST_F(SettingsCommands, AnInvalidPatchChangesNothingAtAll) {
    // The autostart half of the patch is valid by itself. With the bad time zone beside it no
    // entry file may appear, so the whole patch has to be checked before its first side effect.
    auto e = err("settings_update", {{"patch", {{"timezone", "Mars/Olympus"}, {"autostart", true}}}});
    EXPECT_EQ(e.code, ErrorCode::invalid_input);
    EXPECT_FALSE(std::filesystem::exists(state_->options.autostart.entry_path()));
    EXPECT_FALSE(ok("settings_get")["autostart"].get<bool>());
    EXPECT_TRUE(sink_->events().empty());
}

TEST_F(SettingsCommands, AutostartIsAnXdgEntryStartingWithTheLaunchArgument) {
    ok("settings_update", {{"patch", {{"autostart", true}}}});
    const auto entry = autostart_entry();
    // The newline in the pattern pins the end of the line: nothing may follow the argument.
    EXPECT_NE(entry.find("Exec=\"/usr/bin/vortell\" --autostart\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("[Desktop Entry]"), std::string::npos);
    ok("settings_update", {{"patch", {{"autostart", false}}}});
    // Switching it off removes the file; an entry left there but marked disabled would fail here.
    EXPECT_FALSE(std::filesystem::exists(state_->options.autostart.entry_path()));
}

TEST_F(SettingsCommands, AutostartFailureStoresNothing) {
    // The autostart folder's place is taken by a file: the entry cannot be written.
    std::filesystem::create_directories(root_ / "config");
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // command runs.
    std::ofstream(root_ / "config" / "autostart") << "x";
    // The language is in the patch to show that a failed autostart drops the rest too: it stays
    // "ro" below and no event goes out.
    auto e = err("settings_update", {{"patch", {{"autostart", true}, {"language", "es"}}}});
    EXPECT_EQ(e.code, ErrorCode::internal);
    EXPECT_TRUE(e.message.starts_with("Couldn't change automatic startup: ")) << e.message;
    auto s = ok("settings_get");
    EXPECT_FALSE(s["autostart"].get<bool>());
    EXPECT_EQ(s["language"], "ro");
    EXPECT_TRUE(sink_->events().empty());
}

// Listeners run in the order they were added, and one that fails does not stop the next. Two of
// the three fail here, on either side of one that works.
TEST_F(SettingsCommands, EverySideEffectRunsAndFailuresAreReportedTogether) {
    std::vector<std::string> ran;
    // Makes a listener that notes its name and then fails. It refers to the local list, which
    // outlives the update below.
    auto failing = [&ran](const char* name) {
        return app::SettingsListener{name, [&ran, name](app::AppState&, const models::Settings&, const models::Settings&) -> Result<void> {
                                         ran.push_back(name);
                                         return fail(ErrorCode::internal, std::string(name) + " failed");
                                     }};
    };
    state_->add_settings_listener(failing("tray"));
    // The third argument holds the settings after the change: the port noted from it is the
    // patched 9000.
    state_->add_settings_listener({"server", [&ran](app::AppState&, const models::Settings&, const models::Settings& n) -> Result<void> {
                                       ran.push_back("server:" + std::to_string(n.server_port));
                                       return {};
                                   }});
    state_->add_settings_listener(failing("telephony"));
    auto e = err("settings_update", {{"patch", {{"server_port", 9000}, {"test_retention", "keep"}}}});
    EXPECT_EQ(ran, (std::vector<std::string>{"tray", "server:9000", "telephony"}));
    // The failures are joined with "; " in listener order, and the one that succeeded leaves no
    // trace in the text.
    EXPECT_EQ(e.message, "tray failed; telephony failed");
    // Stored, announced, and the test retention restart written.
    EXPECT_EQ(ok("settings_get")["server_port"], 9000);
    EXPECT_EQ(sink_->named("data:changed").size(), 1u);
    // There are two layers: the outer result says whether the read worked, the inner optional
    // whether the row exists.
    auto since = state_->db->with([](db::Conn& c) { return db::settings::get_raw<std::int64_t>(c, "retention.tests_since"); });
    ASSERT_TRUE(since);
    EXPECT_TRUE(since->has_value());
}

TEST_F(SettingsCommands, FirstRunLanguageIsChosenOnce) {
    EXPECT_EQ(ok("settings_init_language", {{"system", {"it-IT", "en-US"}}})["language"], "it");
    // The second call offers only Spanish, yet Italian stays: once chosen, the language is not
    // worked out again from the system's list.
    EXPECT_EQ(ok("settings_init_language", {{"system", {"es-ES"}}})["language"], "it");
}

TEST_F(SettingsCommands, ProviderKeysAreCleanedAndOnlyMaskedForTheFrontEnd) {
    // Outer blanks, the line break and the curly quotes go, and the zero-width space is taken out
    // of the middle. The ordinary space inside the key stays, so "abc", U+200B, "def 123" becomes
    // "abcdef 123".
    EXPECT_EQ(providers::clean_api_key("  \u201Csk-abc\u200Bdef 123\u201D\n"), "sk-abcdef 123");
    // Quotes and blanks are mixed at both ends, so trimming one kind and then the other a single
    // time would not be enough.
    EXPECT_EQ(providers::clean_api_key("' \tsk-x '"), "sk-x");
    EXPECT_EQ(providers::clean_api_key("\"'` \u00AB\u00BB"), "");

    // This provider has no region: the one sent is dropped without an error and comes back as
    // null.
    auto info = ok("provider_set_key", {{"id", "groq"}, {"key", "\"gsk_0123456789abcdef\""}, {"region", "x"}});
    EXPECT_TRUE(info["configured"].get<bool>());
    // The mask is four bullets and the last four characters of the cleaned key; taken before
    // cleaning, it would end in the quote.
    EXPECT_EQ(info["masked_key"], "\u2022\u2022\u2022\u2022cdef");
    EXPECT_TRUE(info["region"].is_null());
    EXPECT_EQ(keyring_->items().size(), 1u);
    auto stored = state_->secrets.get("provider:groq");
    // The first test is for a read that worked, the second for a value being there.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, "gsk_0123456789abcdef");

    auto list = ok("provider_list");
    ASSERT_EQ(list.size(), 22u);

    // A key of quotes and blanks alone is empty after cleaning and counts as no key.
    EXPECT_EQ(err("provider_set_key", {{"id", "groq"}, {"key", " '' "}}).message, "Paste the API key before saving.");
    EXPECT_EQ(err("provider_set_key", {{"id", "nope"}, {"key", "k"}}).code, ErrorCode::not_found);
    EXPECT_EQ(err("provider_set_key", {{"id", "local_piper"}, {"key", "k"}}).code, ErrorCode::invalid_input);
    EXPECT_EQ(err("provider_set_key", {{"id", "azure_speech"}, {"key", "k"}, {"region", "west-europe"}}).code,
              ErrorCode::invalid_input);

    // The region is trimmed and put in lower case before it is stored.
    auto azure = ok("provider_set_key", {{"id", "azure_speech"}, {"key", "azkey"}, {"region", " NorthEurope "}});
    EXPECT_EQ(azure["region"], "northeurope");
    auto gone = ok("provider_delete_key", {{"id", "azure_speech"}});
    EXPECT_FALSE(gone["configured"].get<bool>());
    // Deleting the key removes the stored region as well, as the next check shows, so the reply
    // falls back to the default "westeurope" and no longer says "northeurope".
    EXPECT_EQ(gone["region"], "westeurope");
    EXPECT_FALSE(state_->secrets.get(secrets::kAzureSpeechRegion)->has_value());
    EXPECT_EQ(sink_->named("data:changed").back().payload.dump(), R"({"entity":"providers","id":"azure_speech"})");
}

TEST_F(SettingsCommands, KeyringRefusalIsASecretsError) {
    // The fault ignores which operation it is given, so reads are refused as well as writes.
    keyring_->set_fault([](secrets::MemoryBackend::Op, std::string_view) -> std::optional<AppError> {
        return AppError::make(ErrorCode::secrets, "locked");
    });
    EXPECT_EQ(err("provider_set_key", {{"id", "groq"}, {"key", "gsk_123"}}).code, ErrorCode::secrets);
}

TEST_F(SettingsCommands, SystemStatsAndAppInfoComeFromThisComputer) {
    auto s = ok("system_stats");
    // The figures differ from one computer to the next, so they are only required to be above
    // zero.
    EXPECT_GT(s["cpu"]["threads"].get<std::uint32_t>(), 0u);
    EXPECT_GT(s["memory"]["total_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_GT(s["disk"]["total_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_FALSE(s["os"].get<std::string>().empty());
    auto a = ok("app_info");
    EXPECT_EQ(a["data_dir"], (root_ / "data").string());
    EXPECT_EQ(a["models_dir"], (root_ / "data" / "models").string());
    EXPECT_EQ(a["os"], "linux");
}

TEST_F(SettingsCommands, VaultIndexLivesInTheDatabaseWithoutSecrets) {
    // Gives the raw text of a settings row, or nothing when there is no such row.
    auto row = [&](const char* key) {
        return state_->db->with([&](db::Conn& c) { return db::settings::get_raw_text(c, key); }).value();
    };
    // Returns nothing, as ASSERT_TRUE needs: on failure it leaves the lambda with a bare return.
    auto put_row = [&](const char* key, const char* text) {
        ASSERT_TRUE(state_->db->with([&](db::Conn& c) { return db::settings::set_raw_text(c, key, std::string(text)); }));
    };
    // An older version's index row, as it writes one: gone with this version's first save.
    put_row("secrets.index", R"({"provider:groq":"••••OLD1"})");
    ok("provider_set_key", {{"id", "openai"}, {"key", "sk-proj-0123456789SECRET"}});
    auto text = row("secrets.vault_index");
    ASSERT_TRUE(text);
    // The index maps the account name to its mask, here four bullets and the key's last four
    // characters, "CRET".
    EXPECT_EQ(*text, R"({"provider:openai":"••••CRET"})");
    EXPECT_EQ(text->find("0123456789"), std::string::npos);
    EXPECT_EQ(row("secrets.index"), std::nullopt) << "an older version would show masks of keys it cannot read";

    app::DbSecretIndex index(state_->db);
    ASSERT_TRUE(index.load().value()) << "this version's own index";
    // An older version ran on the folder since (its row is back): this index is not trusted.
    put_row("secrets.index", R"({})");
    // The row written by the save above is still there, but the presence of the old row alone,
    // even as an empty object, makes load() answer that there is no index.
    EXPECT_FALSE(index.load().value());
    // Saving clears the old row again, so what the next load answers depends on the saved text
    // alone. An array is valid JSON of the wrong shape: load() succeeds and gives nothing, it does
    // not fail.
    ASSERT_TRUE(index.save("[1]"));
    EXPECT_EQ(row("secrets.index"), std::nullopt);
    auto loaded = index.load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value()) << "a value that is not an object of texts is no index";
}

}  // namespace
}  // namespace vortell::commands::test
