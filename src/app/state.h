// The one object that holds the application's long-lived services and the in-memory settings.
// Start-up builds it once (after the folders, the database and the vault) and hands it to every
// command, event handler and background task; it is never replaced.
//
// Settings discipline: readers take a copy (`settings()`), never a reference into the shared
// record; a writer first persists, then replaces the whole record under the write lock, then
// applies the time zone. Changes through the settings commands are additionally serialised by
// `settings_apply_mutex` so two updates cannot both start from the same old record.
//
// Services of areas that are built later (engine, server, telephony, tray, retention...) join
// through the hooks of `AppHooks` and the settings listeners: the state never names them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/events.h"
#include "app/paths.h"
#include "app/version.h"
#include "core/error.h"
#include "db/db.h"
#include "models/agent.h"
#include "models/call_measurements.h"
#include "models/language_profile.h"
#include "models/settings.h"
#include "secrets/vault.h"

namespace vortell::providers {
class ProviderRegistry;
}
namespace vortell::telephony::sip {
class SipState;
}
namespace vortell::engine {
class CallWriter;
class EngineCtx;
struct EngineHooks;
}
namespace vortell::knowledge {
class KnowledgeService;
}
namespace vortell::mcp {
class McpManager;
}
namespace vortell::server {
class LocalServer;
class Telephony;
}
namespace vortell::server::availability {
class Monitor;
}
namespace vortell::local_models {
class Service;
}
namespace vortell::alerts {
class Service;
}
namespace vortell::update {
class Updates;
}

namespace vortell::app {

class AppState;

// Told of every settings update after it was stored, with the old and the new record. A listener
// that fails does not stop the others; its error is reported with theirs.
struct SettingsListener {
    using Reaction = std::function<Result<void>(AppState&, const models::Settings& old_settings,
                                                const models::Settings& new_settings)>;
    std::string name;  // for log lines
    Reaction on_change;
    // After an import, in place of `on_change` when set: an import also replaces what the
    // settings record does not hold (keyed settings, numbers, accounts), so a listener whose
    // service depends on those follows the stored state even where the two records are equal.
    Reaction on_import;
};

// What later areas plug into the general commands. Installed during start-up, before the first
// command runs; read without a lock afterwards.
struct AppHooks {
    // The default stages of a new agent for an agent language (provider registry). Unset: the
    // unconfigured stage choices.
    std::function<boost::asio::awaitable<models::EngineSnapshot>(AppState&, models::AgentLanguage)>
        new_agent_stages;
    // The language checks of the agent editor (languages module). Unset: those commands answer
    // that the languages module is not available yet.
    std::function<std::vector<models::LanguageProfileStatus>(AppState&, const models::AgentInput&)>
        language_status;
    std::function<models::LanguageProfile(AppState&, const models::AgentInput&, models::AgentLanguage)>
        language_profile;
    // Whether the ChatGPT account is connected (ChatGPT area). Unset: decided from the vault's
    // index (both the account credentials and the registration are stored).
    std::function<bool(AppState&)> chatgpt_connected;
    // Opens an address in the owner's default browser (the shell). Unset, or without a window:
    // fails, and the caller asks the owner to open it.
    std::function<Result<void>(const std::string& url)> open_url;
    // A desktop notification of the error kind (the shell; shown only when the owner wants error
    // notifications). Unset: nothing is shown.
    std::function<void(const std::string& title, const std::string& body)> notify_error;
    // What later areas add to the call engine's seams (tool servers: their tools in a call's tool
    // set). Each runs once, in order, when the engine's context is built. None: the engine's own.
    std::vector<std::function<void(engine::EngineHooks&)>> engine_hooks;
    // Quits the application and starts `program` in its place once shutdown is done (the
    // updater, after an install). Fails when `program` cannot be run; unset: fails.
    std::function<Result<void>(const std::filesystem::path& program)> restart;
};

// The login item: an XDG autostart entry `<dir>/<app id>.desktop` that starts `exec` with
// "--autostart".
struct AutostartConfig {
    std::filesystem::path dir;  // $XDG_CONFIG_HOME/autostart
    std::string app_id = "ro.vortell.app";
    std::string exec;           // the program to start (absolute path)
    std::string name = "Vortell";

    std::filesystem::path entry_path() const { return dir / (app_id + ".desktop"); }
    // From the environment: XDG_CONFIG_HOME when absolute, else $HOME/.config. The program is
    // /proc/self/exe, except when that lies in a version folder of `install_dir` (the user's own
    // install, app/<version>/vortell): then it is the link `install_dir`/current/vortell, so the
    // login item, like the launcher, starts whichever version an update made current.
    static AutostartConfig from_process(const std::filesystem::path& install_dir);
};

// CPU counters kept between two refreshes of the system statistics.
struct SystemCounters {
    std::mutex mu;
    std::uint64_t prev_total = 0;  // GUARDED_BY(mu) [jiffies]
    std::uint64_t prev_idle = 0;   // GUARDED_BY(mu) [jiffies]
};

struct AppStateOptions {
    AutostartConfig autostart;
    std::string version = std::string(program_version());
};

class AppState {
public:
    // Loads the settings (a database failure fails) and applies their time zone.
    static Result<std::shared_ptr<AppState>> create(db::DbPtr db, AppPaths paths, secrets::Secrets vault,
                                                    AppStateOptions options = {});

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // A copy of the current settings. Never fails.
    models::Settings settings() const;
    // Persists, then replaces the in-memory record, then applies the time zone. A failed save
    // leaves memory as it was.
    Result<void> store_settings(const models::Settings& s);
    // Re-reads the stored settings into memory (after an import replaced them).
    Result<models::Settings> reload_settings();

    // Drops the services bound to the runtime's executor (the engine, the provider registry,
    // telephony, the local server).
    void release_runtime_services();

    void add_settings_listener(SettingsListener listener);
    std::vector<SettingsListener> settings_listeners() const;

    const db::DbPtr db;
    const AppPaths paths;
    const secrets::Secrets secrets;
    Events events;
    AppHooks hooks;
    // The one provider registry of the application (clients by provider id, the shared HTTP
    // client). Set while the commands are registered, before the first command runs; never
    // replaced afterwards. Its HTTP client lives on the runtime's executor, so the dispatcher
    // drops it before the runtime goes (`release_runtime_services`).
    std::shared_ptr<providers::ProviderRegistry> providers;
    // The SIP accounts' runtime state: start failures and the ports to the user agents and to
    // Twilio SIP provisioning. Set while the commands are registered, before the first command
    // runs; never replaced afterwards (its ports are).
    std::shared_ptr<telephony::sip::SipState> sip;
    // The telephony root: the public address, the tunnel and the "Take calls" switch. Set while
    // the commands are registered, before the first command runs; dropped with the runtime
    // services (its tunnel lives on the runtime).
    std::shared_ptr<server::Telephony> telephony;
    // The availability monitor ("availability:status", outage notices). Set with the telephony
    // root; its loop starts with telephony and stops at shutdown.
    std::shared_ptr<server::availability::Monitor> availability;
    // The call engine's context: live sessions, their start and the seams of the engine's later
    // parts. Set by start-up before the background tasks start; never replaced.
    std::shared_ptr<engine::EngineCtx> engine;
    // What the calls store goes through it, kept in memory while the data disk is full. Made with
    // the database at start-up, before the calls a previous run left live are closed; handed to
    // the engine; stopped after it.
    std::shared_ptr<engine::CallWriter> call_writer;
    // The one tool-server manager (connections, tool lists). Set while the commands are
    // registered, before the first command runs; never replaced.
    std::shared_ptr<mcp::McpManager> mcp;
    // The loopback HTTP and WebSocket server. Set while the commands are registered, before the
    // first command runs; its listener lives on the runtime, so it is dropped with the runtime
    // services.
    std::shared_ptr<server::LocalServer> local_server;
    // The knowledge base (documents, indexing queue, search). Set while the commands are
    // registered, before the first command runs; its worker lives on the runtime, so it is
    // dropped with the runtime services.
    std::shared_ptr<knowledge::KnowledgeService> knowledge;
    // The local models (catalogue, downloads, the local language-model server). Set while the
    // commands are registered, before the first command runs; never replaced.
    std::shared_ptr<local_models::Service> local_models;
    // The owner alerts (throttle, channels, delivery). Set while the commands are registered,
    // before the first command runs; its deliveries run on the runtime, so it is dropped with the
    // runtime services.
    std::shared_ptr<alerts::Service> alerts;
    // The self-update state (check, download, install). Set while the commands are registered,
    // before the first command runs; its HTTP client lives on the runtime, so it is dropped with
    // the runtime services.
    std::shared_ptr<update::Updates> updates;
    SystemCounters system;
    const AppStateOptions options;
    // Serialises `commands::settings::apply` from its read of the old record to its last side
    // effect.
    std::mutex settings_apply_mutex;

private:
    AppState(db::DbPtr db, AppPaths paths, secrets::Secrets vault, AppStateOptions options,
             models::Settings initial);

    mutable std::shared_mutex settings_mu_;
    models::Settings settings_;  // GUARDED_BY(settings_mu_)
    mutable std::mutex listeners_mu_;
    std::vector<SettingsListener> listeners_;  // GUARDED_BY(listeners_mu_)
};

using AppStatePtr = std::shared_ptr<AppState>;

}  // namespace vortell::app
