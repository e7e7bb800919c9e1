/*
 * Starts, stops and replaces the loopback listener, and keeps the outcome of the last start as
 * data that becomes a sentence when it is read. `start` runs `stop`, binds, publishes the listener
 * and its status together under `mu_`, then begins serving; a later failure comes back through
 * `serving_failed`, which acts just for the listener still published. `ports_mu_` separately
 * guards what other areas install: the two socket sources, the page origins and the serving
 * listener. The route table belongs to the server and not to a listener, so routes survive a port
 * change. Outside callbacks run after the locks are released.
 */
#include "server/local_server.h"

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/log.h"
#include "server/log_impl.h"

namespace vortell::server {
namespace {

namespace asio = boost::asio;

constexpr i18n::Text kStillStarting{"Serverul local încă pornește.", "The local server is still starting.",
                                    "Il server locale si sta ancora avviando.",
                                    "El servidor local todavía se está iniciando."};
constexpr i18n::Text kPortInUse{
    "Portul {} este ocupat de altă aplicație. Alege alt port în Setări → Webhooks și API.",
    "Port {} is in use by another app. Choose another port in Settings → Webhooks & API.",
    "La porta {} è occupata da un'altra app. Scegli un'altra porta in Impostazioni → Webhook e API.",
    "El puerto {} está ocupado por otra app. Elige otro puerto en Ajustes → Webhooks y API."};
// `reason_text` passes the port first and the detail second, so each translation must keep its
// placeholders in that order.
constexpr i18n::Text kCannotStart{"Serverul local nu a putut porni pe portul {}: {}",
                                  "The local server couldn't start on port {}: {}",
                                  "Il server locale non si è avviato sulla porta {}: {}",
                                  "El servidor local no se ha podido iniciar en el puerto {}: {}"};
constexpr i18n::Text kStopped{"Serverul local s-a oprit: {}", "The local server stopped: {}",
                              "Il server locale si è fermato: {}", "El servidor local se ha detenido: {}"};

Handler health() {
    return [](HttpRequest) -> asio::awaitable<HttpReply> { co_return HttpReply::json(200, std::string(kHealthBody)); };
}

}  // namespace

std::string local_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

std::string LocalServer::reason_text(const StopReason& reason, i18n::UiLanguage lang) {
    switch (reason.kind) {
        case StopReason::Kind::port_in_use: return i18n::format_in(lang, kPortInUse, reason.port);
        case StopReason::Kind::cannot_start: return i18n::format_in(lang, kCannotStart, reason.port, reason.detail);
        case StopReason::Kind::stopped: return i18n::format_in(lang, kStopped, reason.detail);
    }
    return {};
}

// The sentence is built on each call, in the language current at that moment. A `stop` after a
// successful start leaves no reason, so `error` is then null although `running` is false.
ServerStatus LocalServer::render(const StoredStatus& stored) {
    ServerStatus status;
    status.running = stored.running;
    status.port = stored.port;
    status.local_url = local_url(stored.port);
    if (stored.reason) status.error = reason_text(*stored.reason, i18n::current_language());
    return status;
}

std::shared_ptr<LocalServer> LocalServer::create(LocalServerEnv env, LocalServerOptions options) {
    // The constructor is private, which rules out `std::make_shared`. The object must be held by a
    // shared_ptr because `start` relies on `weak_from_this`.
    std::shared_ptr<LocalServer> server(new LocalServer(std::move(env), std::move(options)));
    // The server owns the route table and the table owns these handlers; a shared_ptr captured
    // here would form a cycle and the server would never be destroyed.
    std::weak_ptr<LocalServer> weak = server;
    (void)server->add_route({"GET", "/health", Access::any, health()});
    (void)server->add_route({"GET", "/local/voice", Access::local_page,
                             voice_route(
                                 [weak]() -> std::shared_ptr<VoiceSessions> {
                                     // The source is looked up at each request, so one installed
                                     // after `create` is picked up without mounting the route
                                     // again. A null result makes the route refuse the token.
                                     auto s = weak.lock();
                                     if (!s) return nullptr;
                                     std::lock_guard lock(s->ports_mu_);
                                     return s->voice_;
                                 },
                                 server->options_.sockets)});
    (void)server->add_route({"GET", "/local/monitor", Access::local_page,
                             monitor_route(
                                 [weak]() -> std::shared_ptr<MonitorSource> {
                                     auto s = weak.lock();
                                     if (!s) return nullptr;
                                     std::lock_guard lock(s->ports_mu_);
                                     return s->monitor_;
                                 },
                                 server->options_.sockets)});
    return server;
}

LocalServer::LocalServer(LocalServerEnv env, LocalServerOptions options)
    : env_(std::move(env)), options_(std::move(options)), page_origins_(env_.page_origins) {}

void LocalServer::set_page_origins(std::vector<std::string> origins) {
    std::lock_guard lock(ports_mu_);
    page_origins_ = std::move(origins);
}

Result<void> LocalServer::add_route(Route route) { return routes_->add(std::move(route)); }

void LocalServer::set_voice_sessions(std::shared_ptr<VoiceSessions> sessions) {
    std::lock_guard lock(ports_mu_);
    voice_ = std::move(sessions);
}

void LocalServer::set_monitor_source(std::shared_ptr<MonitorSource> source) {
    std::lock_guard lock(ports_mu_);
    monitor_ = std::move(source);
}

// Without a `configured_port` callback the port is 8787; `status` uses the same fallback, and the
// two must stay equal.
void LocalServer::on_startup() { start(env_.configured_port ? env_.configured_port() : 8787); }

void LocalServer::start(std::uint16_t port) {
    // The old listener goes first, so starting again on the same port does not collide with
    // ourselves.
    stop();
    HttpServerOptions http_options;
    http_options.limits = options_.limits;
    {
        // The origins are copied for this listener, and the lock is released before the bind. A
        // later `set_page_origins` does not reach a listener already built.
        std::lock_guard lock(ports_mu_);
        http_options.page_origins = page_origins_;
    }
    auto bound = HttpServer::bind(env_.executor, port, routes_, std::move(http_options));

    StoredStatus stored;
    std::shared_ptr<HttpServer> listener;
    if (bound) {
        listener = std::move(*bound);
        stored.running = true;
        // Read back from the listener, so the status shows the port really bound; the failure
        // branch has just the requested one.
        stored.port = listener->port();
        logger().info("server: ascult pe {}", local_url(stored.port));
    } else {
        using Kind = StopReason::Kind;
        stored.port = port;
        stored.reason = StopReason{bound.error().address_in_use ? Kind::port_in_use : Kind::cannot_start, port,
                                   bound.error().message};
        // The log line is written in Romanian like the others here, whatever language the
        // interface has.
        logger().error("server: {}", reason_text(*stored.reason, i18n::UiLanguage::ro));
    }
    const ServerStatus status = render(stored);

    std::shared_ptr<HttpServer> replaced;
    {
        std::lock_guard lock(mu_);
        // Listener and status change under one lock, so a reader never sees a running status
        // beside the wrong listener. `replaced` is non-null when an overlapping start stored its
        // listener after our `stop`; it is stopped below, outside the lock.
        replaced = std::exchange(listener_, listener);
        status_ = stored;
    }
    if (replaced) replaced->stop();
    if (listener) {
        std::weak_ptr<LocalServer> weak = weak_from_this();
        const HttpServer* which = listener.get();
        // Serving begins after the listener is published: a failure reported earlier would not
        // match `listener_` in `serving_failed` and would be dropped, leaving `running` true. The
        // weak pointer keeps the listener's callback from holding its owner alive.
        listener->serve([weak, which](std::string reason) {
            if (auto self = weak.lock()) self->serving_failed(which, reason);
        });
    }
    if (env_.status_changed) env_.status_changed(status);
    tell_serving(listener ? std::optional<std::uint16_t>(status.port) : std::nullopt);
}

void LocalServer::tell_serving(std::optional<std::uint16_t> port) {
    std::function<void(std::optional<std::uint16_t>)> listener;
    {
        std::lock_guard lock(ports_mu_);
        // Copied and called outside the lock, so the listener may call `set_serving_listener`
        // itself without deadlocking on this non-recursive mutex.
        listener = serving_listener_;
    }
    if (listener) listener(port);
}

// Installing does not report the present port; a caller that needs it reads `serving_port` as
// well.
void LocalServer::set_serving_listener(std::function<void(std::optional<std::uint16_t>)> listener) {
    std::lock_guard lock(ports_mu_);
    serving_listener_ = std::move(listener);
}

std::optional<std::uint16_t> LocalServer::serving_port() const {
    std::lock_guard lock(mu_);
    if (!listener_) return std::nullopt;
    return listener_->port();
}

void LocalServer::serving_failed(const HttpServer* listener, const std::string& reason) {
    ServerStatus status;
    std::shared_ptr<HttpServer> failed;
    {
        std::lock_guard lock(mu_);
        // A listener that was replaced in the meantime no longer speaks for the status.
        if (listener_.get() != listener) return;
        // Moving the pointer out leaves `listener_` null, so `serving_port` gives none from here
        // on and a second report for the same listener returns above.
        failed = std::move(listener_);
        if (!status_) status_ = StoredStatus{};
        status_->running = false;
        // The port of the last start is kept, so the window still shows where the server was.
        status_->reason = StopReason{StopReason::Kind::stopped, status_->port, reason};
        status = render(*status_);
    }
    failed->stop();  // the listener logged the error itself
    if (env_.status_changed) env_.status_changed(status);
    tell_serving(std::nullopt);
}

void LocalServer::stop() {
    std::shared_ptr<HttpServer> listener;
    {
        std::lock_guard lock(mu_);
        // Whoever moves the pointer out does the stopping. A second `stop` finds null and tells
        // nobody, so one listener is not reported as stopped twice.
        listener = std::move(listener_);
        if (status_) status_->running = false;
    }
    if (listener) {
        listener->stop();
        tell_serving(std::nullopt);
    }
}

// The coroutine holds a plain `this` across the pause; the caller must keep the server alive until
// it finishes.
asio::awaitable<void> LocalServer::on_settings_changed(std::uint16_t port) {
    stop();
    runtime::Clock& clock = options_.clock ? *options_.clock : runtime::system_clock();
    co_await clock.sleep_for(options_.port_change_pause);
    start(port);
}

ServerStatus LocalServer::status() const {
    {
        std::lock_guard lock(mu_);
        // Empty until the first `start` stores something. The fallback below calls
        // `configured_port` after the lock is released, so that callback may use this object.
        if (status_) return render(*status_);
    }
    ServerStatus s;
    s.port = env_.configured_port ? env_.configured_port() : 8787;
    s.local_url = local_url(s.port);
    s.error = kStillStarting.str();
    return s;
}

std::size_t LocalServer::open_connections() const {
    std::lock_guard lock(mu_);
    return listener_ ? listener_->open_connections() : 0;
}

std::size_t LocalServer::open_sockets() const {
    std::lock_guard lock(mu_);
    return listener_ ? listener_->open_sockets() : 0;
}

void LocalServer::test_break_listener() {
    std::lock_guard lock(mu_);
    if (listener_) listener_->test_break_listener();
}

}  // namespace vortell::server
