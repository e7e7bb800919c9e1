/*
 * Builds the application state from the stored settings and keeps the record in memory in step
 * with the database. A change goes to the database first, then into memory under the write lock,
 * then to the process's time zone, so a database failure leaves the last two untouched. Settings
 * and listeners have separate locks and are handed out as copies.
 */
#include "app/state.h"

#include <cstdlib>

#include "core/timezone.h"
#include "db/settings.h"

namespace vortell::app {

namespace {

// `install_dir`/current/vortell when `exe` is `install_dir`/<version>/vortell, else `exe`.
std::filesystem::path launcher_of(const std::filesystem::path& exe, const std::filesystem::path& install_dir) {
    std::error_code ec;
    // The running program's path comes with its links resolved, so the install folder must be
    // resolved as well or the comparison below would miss. A folder that does not exist gives
    // `exe` back.
    const auto root = std::filesystem::canonical(install_dir, ec);
    if (ec) return exe;
    const auto version_dir = exe.parent_path();
    // With `install_dir` /home/u/app, /home/u/app/1.2/vortell passes this test and becomes
    // /home/u/app/current/vortell; /usr/bin/vortell is returned unchanged.
    if (version_dir.parent_path() != root || version_dir.filename() == "current") return exe;
    return install_dir / "current" / exe.filename();
}

}  // namespace

AutostartConfig AutostartConfig::from_process(const std::filesystem::path& install_dir) {
    AutostartConfig c;
    std::filesystem::path config_home;
    // An empty or relative value counts as unset and falls through to HOME; with neither usable,
    // `dir` stays empty.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && std::filesystem::path(x).is_absolute()) {
        config_home = x;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        config_home = std::filesystem::path(home) / ".config";
    }
    if (!config_home.empty()) c.dir = config_home / "autostart";
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) c.exec = launcher_of(exe, install_dir).string();
    return c;
}

AppState::AppState(db::DbPtr db_, AppPaths paths_, secrets::Secrets vault, AppStateOptions options_,
                   models::Settings initial)
    : db(std::move(db_)),
      paths(std::move(paths_)),
      secrets(std::move(vault)),
      options(std::move(options_)),
      settings_(std::move(initial)) {}

Result<std::shared_ptr<AppState>> AppState::create(db::DbPtr db, AppPaths paths, secrets::Secrets vault,
                                                   AppStateOptions options) {
    auto loaded = db->with([](db::Conn& c) { return db::settings::load(c); });
    if (!loaded) return fail(std::move(loaded).error());
    timezone::set_setting(loaded->timezone);
    // The constructor is private, which `std::make_shared` could not call.
    return std::shared_ptr<AppState>(
        new AppState(std::move(db), std::move(paths), std::move(vault), std::move(options), std::move(*loaded)));
}

models::Settings AppState::settings() const {
    std::shared_lock lock(settings_mu_);
    return settings_;
}

Result<void> AppState::store_settings(const models::Settings& s) {
    VT_CHECK(db->with([&](db::Conn& c) { return db::settings::save(c, s); }));
    {
        // Copied before locking, so readers wait only for the move.
        models::Settings copy = s;
        std::unique_lock lock(settings_mu_);
        settings_ = std::move(copy);
    }
    timezone::set_setting(s.timezone);
    return {};
}

Result<models::Settings> AppState::reload_settings() {
    auto loaded = VT_TRY(db->with([](db::Conn& c) { return db::settings::load(c); }));
    {
        std::unique_lock lock(settings_mu_);
        settings_ = loaded;
    }
    timezone::set_setting(loaded.timezone);
    return loaded;
}

// Each reset gives up only this object's reference: a service lives on while another holder keeps
// its pointer. `sip`, `mcp` and `call_writer` are kept.
void AppState::release_runtime_services() {
    engine.reset();
    providers.reset();
    telephony.reset();
    availability.reset();
    local_server.reset();
    knowledge.reset();
    local_models.reset();
    alerts.reset();
    updates.reset();
}

void AppState::add_settings_listener(SettingsListener listener) {
    std::lock_guard lock(listeners_mu_);
    listeners_.push_back(std::move(listener));
}

// The copy lets the caller run listeners without holding the lock, so one of them may add another;
// that one appears only in later copies.
std::vector<SettingsListener> AppState::settings_listeners() const {
    std::lock_guard lock(listeners_mu_);
    return listeners_;
}

}  // namespace vortell::app
