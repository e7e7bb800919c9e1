/*
 * Ties a retention loop to the application state through callbacks: the loop reaches the state,
 * and the state's settings listener reaches the loop, through weak pointers, so these captures
 * form no ownership cycle.
 */
#include "app/retention_task.h"

#include "core/util.h"
#include "retention/backups.h"
#include "retention/pass.h"

namespace vortell::app {

retention::Folders retention_folders(const AppState& state) {
    return {state.paths.recordings_dir, state.paths.logs_dir};
}

std::shared_ptr<retention::Loop> start_retention(const AppStatePtr& state, runtime::Runtime& rt) {
    std::weak_ptr<AppState> weak = state;
    auto pass = [weak]() -> retention::PassMade {
        // The locked pointer keeps the state, and the database reference passed below, alive until
        // this pass returns.
        auto s = weak.lock();
        if (!s) return {};
        // Safety copies of imports go after 30 days, with the old calls.
        retention::remove_old_backups(s->paths.data_dir, std::filesystem::file_time_type::clock::now());
        // Settings are read anew on each pass, so a changed retention period needs no new loop.
        return retention::run(*s->db, s->settings(), retention_folders(*s), util::now_ms());
    };
    auto on_deleted = [weak] {
        if (auto s = weak.lock()) s->events.data_changed(models::DataEntity::calls);
    };
    auto loop = retention::Loop::spawn(rt, std::move(pass), std::move(on_deleted));
    // The settings update restarted the test-call count already (before its listeners run).
    std::weak_ptr<retention::Loop> weak_loop = loop;
    state->add_settings_listener(SettingsListener{
        "retenție", [weak_loop](AppState&, const models::Settings& old_settings,
                                 const models::Settings& new_settings) -> Result<void> {
            // Changing `retention_days` from 30 to 60 fails the first comparison and asks for a
            // pass; saving unrelated settings returns here.
            if (old_settings.retention_days == new_settings.retention_days &&
                old_settings.test_retention == new_settings.test_retention) {
                return {};
            }
            if (auto l = weak_loop.lock()) l->run_soon();
            return {};
        }});
    return loop;
}

}  // namespace vortell::app
