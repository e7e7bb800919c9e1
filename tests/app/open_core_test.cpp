// The start-up steps every way of running shares (`open_core`): a call that a killed run left
// live is closed as an error whose text is in the interface language the settings hold, whatever
// language the process happened to start in.
#include <gtest/gtest.h>

#include "app/setup.h"
#include "core/i18n.h"
#include "db/calls.h"
#include "secrets/memory_backend.h"
#include "temp_dir.h"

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

}  // namespace
}  // namespace vortell::app
