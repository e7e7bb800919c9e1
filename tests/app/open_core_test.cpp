// The start-up steps every way of running shares (`open_core`): a call that a killed run left
// live is closed as an error whose text is in the interface language the settings hold, whatever
// language the process happened to start in; the folder's identity a disk without room kept from
// being made, or written back as text, is made once there is room, the vault then reaching the
// folder's keys with no restart (the data folder on a small disk of its own).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/folder_identity.h"
#include "app/setup.h"
#include "core/i18n.h"
#include "db/calls.h"
#include "db/sqlite.h"
#include "secrets/memory_backend.h"
#include "small_disk.h"
#include "temp_dir.h"
#include "wait.h"

namespace vortell::app {
namespace {

TEST(OpenCore, ACallLeftLiveIsClosedWithItsErrorInTheInterfaceLanguage) {
    struct Case {
        i18n::UiLanguage language;
        const char* stored;
    };
    const Case cases[] = {
        {i18n::UiLanguage::en, "The app was closed during the call."},
        {i18n::UiLanguage::es, "La aplicación se cerró durante la llamada."},
        {i18n::UiLanguage::ro, "Aplicația s-a închis în timpul apelului."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        test::TempDir dir("open-core");
        const AppPaths paths(dir / "data");
        auto keyring = std::make_shared<secrets::MemoryBackend>();
        AppStateOptions options;
        options.autostart.dir = dir / "autostart";
        std::string id;
        {
            // The run that was killed: the owner's language, and a call still live.
            auto state = open_core(paths, [&](const std::string&) { return secrets::Secrets(keyring); }, options);
            ASSERT_TRUE(state) << state.error();
            models::Settings settings = (*state)->settings();
            settings.language = c.language;
            ASSERT_TRUE((*state)->store_settings(settings));
            db::calls::NewCall row;
            row.agent_name = "Ana";
            row.started_at = 1'700'000'000'000;
            auto call = (*state)->db->with([&](db::Conn& conn) { return db::calls::insert(conn, row); });
            ASSERT_TRUE(call) << call.error();
            id = call->id;
        }
        // The next start begins in another language than the owner's.
        i18n::set_app_lang(c.language == i18n::UiLanguage::ro ? i18n::UiLanguage::it : i18n::UiLanguage::ro);
        auto state = open_core(paths, [&](const std::string&) { return secrets::Secrets(keyring); }, options);
        ASSERT_TRUE(state) << state.error();
        auto call = (*state)->db->with([&](db::Conn& conn) { return db::calls::get(conn, id); });
        ASSERT_TRUE(call) << call.error();
        EXPECT_EQ(call->status, models::CallStatus::error);
        EXPECT_EQ(call->error, c.stored);
        EXPECT_EQ(i18n::current_language(), c.language);
    }
    i18n::set_app_lang(i18n::UiLanguage::ro);
}

// A data folder on a small disk of its own, made by a first start (its identity made), and what
// the next start's vault opener is given.
class AStartWithoutRoom : public testing::Test {
protected:
    void SetUp() override {
        if (!disk_.mounted()) GTEST_SKIP() << disk_.why();
        options_.autostart.dir = dir_ / "autostart";
        auto first = open_core(paths_, opener(), options_);
        ASSERT_TRUE(first) << first.error();
        made_ = opened_.at(0);
        opened_.clear();
    }
    VaultOpener opener() {
        return [this](const std::string& id) {
            std::lock_guard lock(mu_);
            opened_.push_back(id);
            return secrets::Secrets(keyring_);
        };
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mu_);
        return opened_;
    }
    // A query on the database file, as another program reads it.
    std::string read(const std::string& sql) {
        auto c = db::Conn::open(paths_.db_path.native()).value();
        return c.query_opt(sql, [](const db::Row& r) { return r.text(0); }).value().value_or("");
    }
    void change(const std::string& sql) { ASSERT_TRUE(db::Conn::open(paths_.db_path.native()).value().exec(sql)); }

    test::TempDir dir_{"open-core-room"};
    vortell::test::SmallDisk disk_{dir_ / "data", 24u << 20};
    const AppPaths paths_{dir_ / "data"};
    AppStateOptions options_;
    std::shared_ptr<secrets::MemoryBackend> keyring_ = std::make_shared<secrets::MemoryBackend>();
    std::mutex mu_;
    std::vector<std::string> opened_;  // GUARDED_BY(mu_)
    std::string made_;
    i18n::ScopedLanguage english_{i18n::UiLanguage::en};
};

// A folder without an identity yet (as a version before it left it) on a full disk: the vault
// says why on each use and opens nothing; once there is room the room watch makes the identity,
// with no use of the vault, and every copy of the vault (the state's, the engine's) then reaches
// that folder's keys.
TEST_F(AStartWithoutRoom, TheIdentityIsMadeOnceThereIsRoomAndEveryCopyOfTheVaultReachesTheKeys) {
    change("DELETE FROM settings WHERE key = 'secrets.folder_id'");
    const auto filler = disk_.fill();
    auto state = open_core(paths_, opener(), options_);
    ASSERT_TRUE(state) << state.error();
    const secrets::Secrets engines = (*state)->secrets;
    ASSERT_TRUE((*state)->db->disk_full());
    const auto why = (*state)->secrets.unreadable_error();
    ASSERT_TRUE(why);
    EXPECT_EQ(why->code, ErrorCode::secrets);
    EXPECT_NE(why->message.find("This data folder's keys can't be read"), std::string::npos) << why->message;
    EXPECT_EQ(engines.set("provider:openai", "sk-0123456789abcdef").error().message,
              (*state)->secrets.unreadable_error()->message);
    EXPECT_EQ(opened(), std::vector<std::string>{});

    std::filesystem::remove(filler);
    ASSERT_TRUE(vortell::test::eventually([&] { return !read("SELECT value FROM settings WHERE key = 'secrets.folder_id'").empty(); }))
        << "the identity not made once there was room";
    const std::string made = read("SELECT json_extract(value, '$') FROM settings WHERE key = 'secrets.folder_id'");
    EXPECT_NE(made, made_) << "the identity a folder had before it was left without one";
    EXPECT_EQ(engines.set("provider:openai", "sk-0123456789abcdef").value(), "••••cdef");
    EXPECT_EQ((*state)->secrets.masked("provider:openai").value(), "••••cdef");
    EXPECT_EQ((*state)->secrets.unreadable_error(), std::nullopt);
    EXPECT_EQ(opened(), std::vector<std::string>{made});
}

// An identity stored as a BLOB (a database tool's doing) opens the vault at a start on a full
// disk, and is written back as text once there is room.
TEST_F(AStartWithoutRoom, AnIdentityStoredAsABlobIsWrittenBackAsTextOnceThereIsRoom) {
    change("UPDATE settings SET value = CAST(value AS BLOB) WHERE key = 'secrets.folder_id'");
    const auto filler = disk_.fill();
    auto state = open_core(paths_, opener(), options_);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->db->disk_full());
    EXPECT_EQ(opened(), std::vector<std::string>{made_});
    EXPECT_EQ(read("SELECT typeof(value) FROM settings WHERE key = 'secrets.folder_id'"), "blob");

    std::filesystem::remove(filler);
    EXPECT_TRUE(vortell::test::eventually(
        [&] { return read("SELECT typeof(value) FROM settings WHERE key = 'secrets.folder_id'") == "text"; }))
        << "not written back once there was room";
    EXPECT_EQ(read("SELECT json_extract(value, '$') FROM settings WHERE key = 'secrets.folder_id'"), made_);
}

}  // namespace
}  // namespace vortell::app
