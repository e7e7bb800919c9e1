// The application's local server: the one loopback HTTP and WebSocket listener on the port of the
// `server_port` setting, started with the application, moved when the setting changes, stopped at
// shutdown. It owns the status the window shows ("server_status", the event "server:status") and
// the route table every area mounts its routes in:
//
//   GET  /health          liveness probe, here
//   GET  /local/voice     the browser voice test (local_sockets.h), the application's page only
//   GET  /local/monitor   the live monitor (local_sockets.h), the application's page only
//   ...                   the carriers' webhooks and media streams, added with `add_route`
//
// Life of the status: before the first start "still starting"; after a start either running on
// the bound port or not running with the reason; `stop` keeps the last port and reason with
// `running` false; an error that ends serving later sets `running` false with its reason and
// emits it (nothing restarts the listener: the next port change or application start does).
//
// Threads: every member may be called from any thread. The status lock is held only to read or
// swap the status and the current listener, never across a bind or while serving. When two
// starts overlap, the one that stores its listener last keeps serving and the other is stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/i18n.h"
#include "core/json.h"
#include "platform/runtime/clock.h"
#include "server/http_server.h"
#include "server/local_sockets.h"

namespace vortell::server {

// The outcome of the last start, as the window shows it.
struct ServerStatus {
    bool running = false;
    std::uint16_t port = 0;  // the bound port; after a failed start, the requested one
    std::string local_url;   // "http://127.0.0.1:{port}"
    // Why it is not running, in the UI language of the moment the status is read (a language
    // switch changes it on the next read); null when running.
    std::optional<std::string> error;
};
constexpr auto json_record(const ServerStatus*) {
    using S = ServerStatus;
    return json::record<S>("ServerStatus", json::req("running", &S::running), json::req("port", &S::port),
                           json::req("local_url", &S::local_url), json::opt("error", &S::error));
}

std::string local_url(std::uint16_t port);

// The body of "/health".
inline constexpr std::string_view kHealthBody = R"({"app":"Vortell","ok":true,"version":"1.0.0"})";

struct LocalServerEnv {
    boost::asio::any_io_executor executor;
    // The `server_port` setting now.
    std::function<std::uint16_t()> configured_port;
    // Sends "server:status" to the window (at the end of every start, and when serving fails).
    std::function<void(const ServerStatus&)> status_changed;
    // Pages allowed on the application's sockets (see `Access::local_page`).
    std::vector<std::string> page_origins;
};

struct LocalServerOptions {
    HttpLimits limits;
    LocalSocketLimits sockets;
    // Between releasing the old port and binding the new one when the setting changes.
    std::chrono::milliseconds port_change_pause{200};
    runtime::Clock* clock = nullptr;  // none: the system clock
};

class LocalServer : public std::enable_shared_from_this<LocalServer> {
public:
    static std::shared_ptr<LocalServer> create(LocalServerEnv env, LocalServerOptions options = {});

    // Mounts a route (see RouteTable::add); it is answered by the running listener at once and by
    // every later one.
    Result<void> add_route(Route route);

    // Replaces the pages allowed on the application's sockets, from the next start on.
    void set_page_origins(std::vector<std::string> origins);

    // The engine's side of the two sockets; until installed every token is refused.
    void set_voice_sessions(std::shared_ptr<VoiceSessions> sessions);
    void set_monitor_source(std::shared_ptr<MonitorSource> source);

    // Starts on the configured port (start-up's background task).
    void on_startup();
    // Stops any running listener, binds 127.0.0.1:`port` and serves; stores and emits the status.
    void start(std::uint16_t port);
    // Stops the listener (the port is free when this returns); the stored status keeps its port
    // and reason with `running` false. Emits nothing.
    void stop();
    // The `server_port` setting changed: stop, pause, start on the new port.
    boost::asio::awaitable<void> on_settings_changed(std::uint16_t port);

    // The stored status with its reason written in the current UI language; before the first
    // start, "still starting" on the configured port.
    ServerStatus status() const;
    // The port a listener serves on now; none before the first start, after a failed start, after
    // `stop` and after serving failed.
    std::optional<std::uint16_t> serving_port() const;
    // Told of every change of `serving_port` (a start, a failed start, a stop, serving that
    // failed), on the thread that made it, after the status was stored and never under a lock
    // of this object. Replaces the earlier listener.
    void set_serving_listener(std::function<void(std::optional<std::uint16_t> port)> listener);

    // Connections and sockets open on the current listener (0 without one).
    std::size_t open_connections() const;
    std::size_t open_sockets() const;
    // Tests only: breaks the current listener as a failing socket would.
    void test_break_listener();

private:
    // Why the server is not running, kept as what happened and not as a sentence: the sentence is
    // written when the status is read, in the language the interface has then.
    struct StopReason {
        enum class Kind { port_in_use, cannot_start, stopped };
        Kind kind = Kind::cannot_start;
        std::uint16_t port = 0;
        std::string detail;  // the operating system's text (cannot_start, stopped)
    };
    struct StoredStatus {
        bool running = false;
        std::uint16_t port = 0;
        std::optional<StopReason> reason;  // none while running
    };
    static std::string reason_text(const StopReason& reason, i18n::UiLanguage lang);
    static ServerStatus render(const StoredStatus& stored);

    LocalServer(LocalServerEnv env, LocalServerOptions options);
    void serving_failed(const HttpServer* listener, const std::string& reason);
    void tell_serving(std::optional<std::uint16_t> port);

    const LocalServerEnv env_;
    const LocalServerOptions options_;
    const std::shared_ptr<RouteTable> routes_ = std::make_shared<RouteTable>();

    mutable std::mutex mu_;
    std::shared_ptr<HttpServer> listener_;  // GUARDED_BY(mu_): the serving one, if any
    std::optional<StoredStatus> status_;    // GUARDED_BY(mu_)

    mutable std::mutex ports_mu_;
    std::shared_ptr<VoiceSessions> voice_;    // GUARDED_BY(ports_mu_)
    std::shared_ptr<MonitorSource> monitor_;  // GUARDED_BY(ports_mu_)
    std::vector<std::string> page_origins_;   // GUARDED_BY(ports_mu_)
    std::function<void(std::optional<std::uint16_t>)> serving_listener_;  // GUARDED_BY(ports_mu_)
};

}  // namespace vortell::server
