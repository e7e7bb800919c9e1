/*
 * Keeps the user's settings and what depends on them in step. A change passes through `apply`,
 * which merges a patch into the current settings, moves the login item, stores the result, then
 * tells the rest of the program through listeners and an event. The login item is a desktop file
 * whose presence is the on/off state, so the start-up sync only compares that presence with the
 * stored wish. The command handlers at the end are thin wrappers over these functions.
 */
#include "commands/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "app/args.h"
#include "commands/commands.h"
#include "commands/log_impl.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/regular_file.h"
#include "core/timezone.h"
#include "core/util.h"
#include "db/settings.h"
#include "retention/pass.h"

namespace vortell::commands::settings {

namespace {

constexpr i18n::Text kAutostartFailed{
    "Nu am putut schimba pornirea automată: {}", "Couldn't change automatic startup: {}",
    "Impossibile modificare l'avvio automatico: {}", "No se pudo cambiar el inicio automático: {}"};

AppError autostart_error(std::string_view reason) {
    return AppError::make(ErrorCode::internal, i18n::format(kAutostartFailed, reason));
}

// Characters that the desktop-entry Exec rules would read as quoting, escapes or field codes;
// a program path holding one is refused rather than escaped.
bool exec_path_ok(std::string_view p) {
    // The emptiness test must come first, since `front()` on an empty view is undefined.
    if (p.empty() || p.front() != '/') return false;
    for (char c : p) {
        // A line break would end the Exec line and turn the rest of the path into another key.
        // Spaces pass because the path is written inside quotes: "/opt/my app/bin" is accepted,
        // "/opt/50%/bin" is not.
        if (c == '"' || c == '`' || c == '$' || c == '\\' || c == '%' || c == '\n' || c == '\r') return false;
    }
    return true;
}

// Inserts `exec` without escaping, so the path must have passed `exec_path_ok` first.
std::string desktop_entry(const app::AutostartConfig& config) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + config.name + "\n"
           "Exec=\"" + config.exec + "\" --autostart\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace

// Only the presence of a regular file counts; its contents are not read. A missing entry is a
// plain false, while another failure, such as a folder that may not be searched, is an error.
Result<bool> autostart_enabled(const app::AutostartConfig& config) {
    if (config.dir.empty()) return fail(autostart_error("no configuration folder (XDG_CONFIG_HOME, HOME)"));
    std::error_code ec;
    const bool exists = std::filesystem::is_regular_file(config.entry_path(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(autostart_error(ec.message()));
    return exists;
}

Result<void> set_autostart(const app::AutostartConfig& config, bool wanted) {
    if (config.dir.empty()) return fail(autostart_error("no configuration folder (XDG_CONFIG_HOME, HOME)"));
    const auto path = config.entry_path();
    std::error_code ec;
    if (!wanted) {
        // Removing an entry that isn't there sets no error, so switching off twice succeeds. This
        // branch precedes the path check, so an unusable program path cannot block switching off.
        std::filesystem::remove(path, ec);
        if (ec) return fail(autostart_error(ec.message()));
        return {};
    }
    if (!exec_path_ok(config.exec)) return fail(autostart_error("unusable program path"));
    std::filesystem::create_directories(config.dir, ec);
    if (ec) return fail(autostart_error(ec.message()));
    // Written beside the entry, then renamed over it: a reader never sees half an entry, and no
    // file that stood at the entry's name (or a name beside it) is ever written through.
    if (auto written = regular_file::write_whole(path, desktop_entry(config)); !written) {
        if (auto refused = regular_file::refusal(path, written.error())) return fail(autostart_error(refused->message));
        return fail(autostart_error(std::strerror(written.error().err)));
    }
    return {};
}

void sync_autostart(const app::AutostartConfig& config, bool wanted) {
    auto enabled = autostart_enabled(config);
    if (!enabled) {
        logger().warn("autostart: {}", enabled.error().message);
        return;
    }
    // When the state already matches, the existing entry is left untouched.
    if (*enabled == wanted) return;
    if (auto r = set_autostart(config, wanted); !r) logger().warn("{}", r.error().text());
}

Result<models::Settings> apply(app::AppState& state, const models::SettingsPatch& patch) {
    // Taken before the settings are read: two updates starting from the same old values would
    // otherwise lose one of the changes. It is held until the listeners have run.
    std::lock_guard serial(state.settings_apply_mutex);
    const models::Settings old = state.settings();
    models::Settings next = VT_TRY(db::settings::apply_patch(old, patch));

    const bool autostart_changed = next.autostart != old.autostart;
    if (autostart_changed) VT_CHECK(set_autostart(state.options.autostart, next.autostart));
    if (auto stored = state.store_settings(next); !stored) {
        // The login item follows what is stored: put it back.
        if (autostart_changed) (void)set_autostart(state.options.autostart, old.autostart);
        return fail(std::move(stored).error());
    }

    // The settings are stored from here on, so failures are collected instead of returned at once.
    std::vector<AppError> errors;
    if (next.language != old.language) i18n::set_app_lang(next.language);
    // Compared with the old value so that an unrelated patch doesn't restart the period.
    if (next.test_retention != old.test_retention) {
        if (auto r = retention::restart_tests_since(*state.db, util::now_ms()); !r) errors.push_back(std::move(r).error());
    }
    for (const auto& listener : state.settings_listeners()) {
        Result<void> r;
        // An exception becomes an ordinary error here; otherwise it would skip the remaining
        // listeners and the event below.
        try {
            r = listener.on_change(state, old, next);
        } catch (const std::exception& e) {
            r = fail(ErrorCode::internal, e.what());
        }
        if (!r) {
            logger().warn("setări: {}: {}", listener.name, r.error().text());
            errors.push_back(std::move(r).error());
        }
    }
    state.events.data_changed(models::DataEntity::settings);
    if (!errors.empty()) {
        // Errors "a", "b" and "c" give the code of the first and the message "a; b; c". A caller
        // that gets this error must not conclude that the old settings still hold.
        AppError combined = errors.front();
        for (std::size_t i = 1; i < errors.size(); ++i) combined.message += "; " + errors[i].message;
        return fail(std::move(combined));
    }
    return next;
}

Result<models::Settings> init_language(app::AppState& state, std::span<const std::string> system) {
    // Asks whether the key exists, because the value alone can't tell a default from a choice the
    // user made.
    const bool stored = VT_TRY(state.db->with([](db::Conn& c) { return db::settings::has_key(c, "language"); }));
    if (stored) return state.settings();
    models::SettingsPatch patch;
    patch.language = i18n::pick_system_language(system);
    return apply(state, patch);
}

}  // namespace vortell::commands::settings

namespace vortell::commands {

using app::arg;
using app::CommandContext;
using app::typed;

Result<void> register_settings(app::Dispatcher& d) {
    app::Registrar reg(d);
    reg("settings_get", typed([](CommandContext& ctx) -> Result<models::Settings> {
                                 return ctx.state.settings();
                             }));
    reg(
        "settings_update",
        typed([](CommandContext& ctx, models::SettingsPatch patch) { return settings::apply(ctx.state, patch); },
              arg<models::SettingsPatch>("patch")));
    reg("settings_init_language",
                             typed(
                                 [](CommandContext& ctx, std::vector<std::string> system) {
                                     // The span borrows from `system`, which lives until this
                                     // synchronous call returns.
                                     return settings::init_language(ctx.state, system);
                                 },
                                 arg<std::vector<std::string>>("system")));
    reg("settings_timezone_info",
                             typed([](CommandContext&) -> Result<timezone::TimezoneInfo> { return timezone::info(); }));
    return std::move(reg).result();
}

}  // namespace vortell::commands
