// The process from its first instruction to its last: folders, logging, the runtime, the
// database and the state, the window and tray, the background tasks; then the event loop (or,
// without a display, a wait for SIGINT/SIGTERM) and an ordered, bounded shutdown.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace vortell::app {

class Dispatcher;
class AppState;
}  // namespace vortell::app
namespace vortell::runtime {
class Runtime;
}
namespace vortell::app {

// Exit status when start-up fails (the reason goes to standard error).
inline constexpr int kStartupFailed = 101;

// What the process entry plugs in: areas that depend on this one (the general commands).
struct RunHooks {
    // Fills the dispatcher before the first command can arrive; a failure (a name registered
    // twice) stops start-up.
    std::function<Result<void>(Dispatcher&)> register_commands;
    // The login item follows the `autostart` setting (failures only logged).
    std::function<void(AppState&)> sync_login_item;
    // Starts the plain thread that detects the graphics processor.
    std::function<void()> warm_up_system;
    // Telephony: put in place before the first command, started as a background task of
    // start-up, stopped (bounded, blocking) at shutdown after the commands.
    std::function<void(AppState&, runtime::Runtime&)> install_telephony;
    std::function<boost::asio::awaitable<void>(AppState&)> start_telephony;
    // As the stop begins, before anything else: every caller still ringing is refused at once
    // (returns at once); then, later, the bounded stop.
    std::function<void(AppState&)> refuse_calls;
    std::function<void(AppState&)> stop_telephony;
    // The local server: started as a background task of start-up with the pages allowed on its
    // own sockets (the window's origin; in test mode also the test transport's page), and stopped
    // last at shutdown.
    std::function<void(AppState&, std::vector<std::string> page_origins)> start_local_server;
    std::function<void(AppState&)> stop_local_server;
    // The knowledge base's start-up task (the document search handed to the engine, the expired
    // trash purged, the consistency check).
    std::function<boost::asio::awaitable<void>(AppState&)> start_knowledge;
    // The ChatGPT account's status listener, installed by the call engine's start-up task.
    std::function<void(AppState&)> start_chatgpt_notifier;
    // Local models: a background task of start-up, and a step of shutdown (cancels downloads,
    // lets loaded models go; bounded) between telephony and the local server.
    std::function<boost::asio::awaitable<void>(AppState&)> start_local_models;
    std::function<void(AppState&)> stop_local_models;
    // Tool servers: a background task of start-up (the status emitter), and a step of shutdown
    // (every connection closed, at most 5 s) between the engine and telephony.
    std::function<boost::asio::awaitable<void>(AppState&)> start_tool_servers;
    std::function<void(AppState&)> stop_tool_servers;
    // The owner alerts' hourly health check: a background task of start-up (the loop runs until
    // the process ends).
    std::function<boost::asio::awaitable<void>(AppState&)> start_health;
    // The update state's start (the last step of start-up): the cache cleared and the check
    // timer started when this build updates itself.
    std::function<void(AppState&)> start_updates;
};

// Runs the application until it is quit (tray, window, SIGINT or SIGTERM). Returns 0 after an
// orderly shutdown and `kStartupFailed` when start-up could not complete.
int run(int argc, char** argv, const RunHooks& hooks = {});

}  // namespace vortell::app
