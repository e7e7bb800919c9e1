// The browser test transport. All Beast code of the shell lives in this one file (it is costly to
// compile). One thread runs the transport's own io_context; every socket operation happens there,
// so a session needs no strand: other threads post to it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <iterator>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/message.h"
#include "bridge/reply_text.h"
#include "core/log.h"
#include "platform/shell/access.h"
#include "platform/shell/assets.h"
#include "platform/shell/log_impl.h"
#include "platform/shell/recordings.h"
#include "platform/shell/shell.h"

namespace vortell::platform::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr std::string_view kAssetPrefix = "/asset/";
constexpr std::string_view kEmitCommand = "test_emit_event";
constexpr std::string_view kDialogCommand = "test_dialog_answer";
constexpr std::size_t kMaxEventNameBytes = 64;

// Event names are short lower-case words joined by ':' or '_' ("call:started").
bool event_name_ok(std::string_view name) {
    if (name.empty() || name.size() > kMaxEventNameBytes) return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':')) return false;
    }
    return true;
}

class Transport;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::size_t max_unread_bytes) : ws_(std::move(socket)), max_unread_bytes_(max_unread_bytes) {}

    websocket::stream<tcp::socket>& ws() { return ws_; }

    // Any thread: counts a message against the byte bound before it is handed to the transport's
    // thread, so answers made while that thread is kept from its CPU are bounded as well as those
    // it has queued. False when the client already has that much waiting: it is to be closed.
    // One message larger than the bound still goes out when nothing else waits: it is the client
    // that does not read that is closed, not a large answer.
    bool admit(std::size_t bytes) {
        std::size_t held = held_bytes_.load(std::memory_order_relaxed);
        do {
            if (held > 0 && held + bytes > max_unread_bytes_) return false;
        } while (!held_bytes_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
        return true;
    }

    // On the transport's thread.
    void send(std::string text) {
        if (closed_) return;
        if (!admit(text.size())) {
            overflow();
            return;
        }
        send_admitted(std::move(text));
    }

    // On the transport's thread: a message `admit` has counted.
    void send_admitted(std::string text) {
        if (closed_ || queue_.size() >= TestBridge::kMaxUnreadMessages) {
            release(text.size());
            if (!closed_) overflow();
            return;
        }
        queue_.push_back(std::move(text));
        if (queue_.size() == 1) write_next();
    }

    // On the transport's thread: the client has more waiting than it may.
    void overflow() {
        if (closed_) return;
        logger().warn("shell: puntea de test: prea multe mesaje în așteptare ({} mesaje, {} octeți); închid conexiunea",
                      queue_.size(), held_bytes_.load(std::memory_order_relaxed));
        close();
    }

    // What waits is dropped at once, except the message being written: its buffer stays until
    // the cancelled write completes.
    void close() {
        if (closed_) return;
        closed_ = true;
        beast::error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
        while (queue_.size() > 1) {
            release(queue_.back().size());
            queue_.pop_back();
        }
    }

private:
    void release(std::size_t bytes) { held_bytes_.fetch_sub(bytes, std::memory_order_relaxed); }

    void write_next() {
        ws_.text(true);
        ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->release(self->queue_.front().size());
            self->queue_.pop_front();
            if (ec || self->closed_) {
                // No write is in flight now: nothing that waits is kept.
                self->close();
                for (const auto& m : self->queue_) self->release(m.size());
                self->queue_.clear();
                return;
            }
            if (!self->queue_.empty()) self->write_next();
        });
    }

    websocket::stream<tcp::socket> ws_;
    const std::size_t max_unread_bytes_;
    std::deque<std::string> queue_;
    // The bytes of the messages counted by `admit` and not yet written or dropped: those in
    // `queue_` and those on their way to the transport's thread.
    std::atomic<std::size_t> held_bytes_{0};
    bool closed_ = false;
};

class Sink final : public bridge::EventSink {
public:
    explicit Sink(Transport& t) : t_(&t) {}
    Result<void> emit(std::string_view event, const std::string& payload_json) override;
    void detach() {
        std::lock_guard lock(mu_);
        t_ = nullptr;
    }

private:
    std::mutex mu_;
    Transport* t_;  // GUARDED_BY(mu_)
};

class Transport final : public TestBridge {
public:
    Transport(bridge::CommandBridge& bridge, TestBridgeOptions options)
        : bridge_(bridge),
          options_(std::move(options)),
          token_(new_token()),
          acceptor_(*io_),
          sink_(std::make_shared<Sink>(*this)) {}

    ~Transport() override { stop(); }

    Result<void> listen() {
        beast::error_code ec;
        const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail(AppError::shell("test bridge: cannot listen: " + ec.message()));
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(*io_, accept_loop(), asio::detached);
        thread_ = std::thread([io = io_] { io->run(); });
        return {};
    }

    std::string page_url() const override {
        return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
    }

    std::shared_ptr<bridge::EventSink> event_sink() override { return sink_; }

    void stop() override {
        if (!thread_.joinable()) return;
        sink_->detach();
        asio::post(*io_, [this] {
            beast::error_code ec;
            acceptor_.close(ec);
            for (auto& s : sessions_) s->close();
            sessions_.clear();
        });
        // Give the closes a moment to run, then stop whatever is left.
        asio::post(*io_, [this] { io_->stop(); });
        thread_.join();
    }

    // Any thread.
    void broadcast(std::string text) {
        asio::post(*io_, [this, text = std::move(text)] {
            for (auto& s : sessions_) s->send(text);
        });
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (!acceptor_.is_open()) co_return;
                continue;
            }
            asio::co_spawn(*io_, serve(std::move(socket)), asio::detached);
        }
    }

    // HTTP until an upgrade to the bridge socket; every request checks Host (and Origin when one
    // is sent).
    asio::awaitable<void> serve(tcp::socket accepted) {
        auto sock = std::make_shared<tcp::socket>(std::move(accepted));
        tcp::socket& socket = *sock;
        beast::flat_buffer buffer;
        asio::steady_timer watchdog(*io_);
        for (;;) {
            // A client gets a bounded time for each request.
            watchdog.expires_after(kHandshakeTime);
            watchdog.async_wait([weak = std::weak_ptr<tcp::socket>(sock)](beast::error_code ec) {
                auto s = weak.lock();
                if (!ec && s) {
                    beast::error_code ignored;
                    s->close(ignored);
                }
            });
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024);
            beast::error_code ec;
            co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            watchdog.cancel();
            if (ec) co_return;
            http::request<http::string_body> req = parser.release();

            const std::string host(req[http::field::host]);
            const auto origin_it = req.find(http::field::origin);
            const bool has_origin = origin_it != req.end();
            const std::string origin = has_origin ? std::string(origin_it->value()) : std::string();
            const std::string target(req.target());

            if (websocket::is_upgrade(req)) {
                const bool ok = target_path(target) == "/bridge" && host_allowed(host, port_) &&
                                origin_allowed(has_origin ? std::optional<std::string_view>(origin) : std::nullopt,
                                               port_) &&
                                token_matches(query_param(target, "token").value_or(""), token_);
                if (!ok) {
                    logger().warn("shell: puntea de test: conexiune refuzată (gazdă, origine sau jeton greșit)");
                    co_await respond(socket, req, http::status::forbidden, "text/plain", "forbidden", false);
                    co_return;
                }
                co_await bridge_session(std::move(socket), std::move(req));
                co_return;
            }

            if (!host_allowed(host, port_) || (has_origin && !origin_allowed(origin, port_))) {
                co_await respond(socket, req, http::status::forbidden, "text/plain", "forbidden", false);
                co_return;
            }
            if (req.method() != http::verb::get && req.method() != http::verb::head) {
                co_await respond(socket, req, http::status::method_not_allowed, "text/plain", "method not allowed",
                                 false);
                co_return;
            }
            if (target_path(target).starts_with(kAssetPrefix)) {
                const bool kept = co_await serve_recording(socket, req, target);
                if (!kept) co_return;
                continue;
            }
            auto asset = resolve_asset(embedded_assets(), target_path(target));
            bool keep = false;
            if (!asset) {
                keep = co_await respond(socket, req, http::status::internal_server_error, "text/plain", "no page", false);
            } else {
                keep = co_await respond(socket, req, http::status::ok, asset->content_type, std::move(asset->body),
                                        asset->is_html);
            }
            if (!keep) co_return;
        }
    }

    asio::awaitable<bool> respond(tcp::socket& socket, const http::request<http::string_body>& req, http::status status,
                                  std::string type, std::string body, bool html) {
        http::response<http::string_body> res(status, req.version());
        res.set(http::field::content_type, type);
        res.set(http::field::cache_control, "no-cache");
        res.set("X-Content-Type-Options", "nosniff");
        if (html) res.set("Content-Security-Policy", std::string(embedded_policy()));
        res.keep_alive(req.keep_alive());
        if (req.method() == http::verb::head) {
            res.content_length(body.size());
        } else {
            res.body() = std::move(body);
            res.prepare_payload();
        }
        beast::error_code ec;
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec && req.keep_alive();
    }

    // A recording, as the recordings scheme answers it, behind the token. Range answers are
    // capped as there (kMaxRangeBytes); a whole file is streamed from disk.
    asio::awaitable<bool> serve_recording(tcp::socket& socket, const http::request<http::string_body>& req,
                                          const std::string& target) {
        if (!token_matches(query_param(target, "token").value_or(""), token_)) {
            logger().warn("shell: puntea de test: înregistrare refuzată (jeton greșit)");
            co_return co_await respond(socket, req, http::status::forbidden, "text/plain", "forbidden", false);
        }
        std::optional<std::string_view> range;
        if (auto it = req.find(http::field::range); it != req.end()) range = it->value();
        const std::string_view encoded = target_path(target).substr(kAssetPrefix.size());

        RecordingAnswer a;
        a.status = 404;
        std::error_code ec;
        // Canonical at every request: the folder may be created after the transport started.
        const std::filesystem::path root =
            options_.recordings_dir.empty() ? std::filesystem::path() : std::filesystem::canonical(options_.recordings_dir, ec);
        if (!root.empty() && !ec) a = answer_recording(root, encoded, range);
        if (a.status >= 400) logger().warn("shell: puntea de test: înregistrare refuzată ({}): {}", a.status, encoded);

        std::string body;
        if (a.status == 206 && req.method() == http::verb::get) {
            // A bounded range is read whole; a short read means the file changed under us.
            body.resize(a.length);
            std::ifstream in(a.file, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(a.offset));
            in.read(body.data(), static_cast<std::streamsize>(body.size()));
            if (!in || static_cast<std::uint64_t>(in.gcount()) != a.length) {
                a = RecordingAnswer{};
                a.status = 404;
                body.clear();
            }
        }
        const bool sends_file = a.status == 200 || a.status == 206;
        const auto status = static_cast<http::status>(a.status);

        auto set_headers = [&](auto& res) {
            res.set(http::field::content_type,
                    sends_file ? (a.content_type.empty() ? std::string("application/octet-stream") : a.content_type)
                               : std::string("text/plain"));
            res.set(http::field::cache_control, "no-cache");
            res.set(http::field::accept_ranges, "bytes");
            res.set("X-Content-Type-Options", "nosniff");
            if (a.content_range) res.set(http::field::content_range, *a.content_range);
            res.keep_alive(req.keep_alive());
        };

        beast::error_code wec;
        if (a.status == 200 && req.method() == http::verb::get) {
            http::response<http::file_body> res(status, req.version());
            set_headers(res);
            beast::error_code oec;
            res.body().open(a.file.c_str(), beast::file_mode::scan, oec);
            if (oec) {
                co_return co_await respond(socket, req, http::status::not_found, "text/plain", "not found", false);
            }
            res.prepare_payload();
            co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, wec));
        } else {
            http::response<http::string_body> res(status, req.version());
            set_headers(res);
            if (req.method() == http::verb::head) {
                res.content_length(sends_file ? a.length : 0);
            } else {
                res.body() = std::move(body);
                res.prepare_payload();
            }
            co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, wec));
        }
        co_return !wec && req.keep_alive();
    }

    asio::awaitable<void> bridge_session(tcp::socket socket, http::request<http::string_body> req) {
        const std::size_t max_unread = options_.max_unread_bytes > 0 ? options_.max_unread_bytes : kMaxUnreadBytes;
        auto session = std::make_shared<Session>(std::move(socket), max_unread);
        auto& ws = session->ws();
        // Past the message limit the bridge still answers (under the id); only past the frame limit
        // the connection is closed (1009).
        ws.read_message_max(bridge::kMaxFrameBytes);
        beast::error_code ec;
        co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        sessions_.insert(session);
        logger().info("shell: puntea de test: pagină conectată");
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            handle(session, beast::buffers_to_string(buffer.data()));
        }
        session->close();
        sessions_.erase(session);
    }

    void handle(const std::shared_ptr<Session>& session, const std::string& text) {
        auto message = bridge::read_command_message(text);
        if (!message) {
            const auto refused = bridge::CommandReply::refused(std::move(message.error().text));
            session->send(bridge::answer_text(message.error().id, refused));
            return;
        }
        json::Value id = std::move(message->id);
        std::string cmd = std::move(message->cmd);
        json::Value args = std::move(message->args);
        if (cmd == kEmitCommand && options_.emit_event) {
            session->send(bridge::answer_text(id, emit_event(args)));
            return;
        }
        if (cmd == kDialogCommand && options_.dialog_answers) {
            session->send(bridge::answer_text(id, queue_dialog_answer(args)));
            return;
        }
        std::weak_ptr<Session> weak = session;
        bridge_.invoke(std::move(cmd), std::move(args), [io = io_, weak, id = std::move(id)](bridge::CommandReply r) {
            // Made here, on the thread that answered: a large answer costs the transport's thread
            // nothing but the write. It is counted against the client's bound before it is handed
            // on, and one that does not fit is dropped here.
            auto text = bridge::answer_text(id, r);
            const auto session = weak.lock();
            if (!session) return;
            if (!session->admit(text.size())) {
                asio::post(*io, [weak] {
                    if (auto s = weak.lock()) s->overflow();
                });
                return;
            }
            asio::post(*io, [session, text = std::move(text)]() mutable { session->send_admitted(std::move(text)); });
        });
    }

    // "test_emit_event" {name, payload}: the answer to send back.
    bridge::CommandReply emit_event(const json::Value& args) {
        const json::Value* name = args.is_object() && args.contains("name") ? &args["name"] : nullptr;
        if (name == nullptr || !name->is_string() || !event_name_ok(name->get_ref<const std::string&>())) {
            return bridge::CommandReply::refused("test_emit_event: name must be an event name such as \"call:started\"");
        }
        const json::Value payload = args.contains("payload") ? args["payload"] : json::Value(nullptr);
        options_.emit_event(name->get_ref<const std::string&>(), bridge::json_text(payload).value_or("null"));
        return bridge::CommandReply::ok(nullptr);
    }

    // "test_dialog_answer" {paths}: the answer to send back.
    bridge::CommandReply queue_dialog_answer(const json::Value& args) {
        if (!args.is_object() || !args.contains("paths")) {
            return bridge::CommandReply::refused("test_dialog_answer: missing argument paths");
        }
        if (auto queued = options_.dialog_answers->push(args["paths"]); !queued) {
            return bridge::CommandReply::refused(queued.error().message);
        }
        return bridge::CommandReply::ok(nullptr);
    }

    bridge::CommandBridge& bridge_;
    const TestBridgeOptions options_;
    const std::string token_;
    // Shared with replies still in flight on other threads: posting to a stopped context is
    // harmless, posting to a destroyed one is not.
    std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::set<std::shared_ptr<Session>> sessions_;  // on the transport's thread only
    std::shared_ptr<Sink> sink_;
    std::thread thread_;
};

Result<void> Sink::emit(std::string_view event, const std::string& payload_json) {
    std::lock_guard lock(mu_);
    if (t_ == nullptr) return fail(AppError::shell("test bridge stopped"));
    t_->broadcast(bridge::event_text(event, payload_json));
    return {};
}

}  // namespace

Result<std::unique_ptr<TestBridge>> TestBridge::start(bridge::CommandBridge& bridge, TestBridgeOptions options) {
    auto t = std::make_unique<Transport>(bridge, std::move(options));
    VT_CHECK(t->listen());
    return std::unique_ptr<TestBridge>(std::move(t));
}

}  // namespace vortell::platform::shell
