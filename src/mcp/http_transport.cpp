// Streamable HTTP: every message is a POST to the server's address; the answer to a request comes
// back as the POST's JSON body or as events of its event stream. The session id the server gives
// in its answer to "initialize" goes with every later message, and so does the protocol version.
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/util.h"
#include "mcp/client_impl.h"
#include "mcp/log_impl.h"
#include "platform/http/http.h"
#include "providers/sse.h"

namespace vortell::mcp::client {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr std::size_t kMaxJsonBody = 8 * 1024 * 1024;
// How often a reader waiting on a silent stream looks whether the transport was closed.
constexpr auto kStopPoll = std::chrono::milliseconds(250);

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Whether `text` is the answer (result or error) to request `id`.
bool answers(std::string_view text, std::int64_t id) {
    if (rpc::nested_deeper_than(text, rpc::kMaxMessageNesting)) return false;
    auto v = json::parse(text);
    return v && v->is_object() && v->contains("id") && (*v)["id"].is_number_integer() &&
           (*v)["id"].get<std::int64_t>() == id && !v->contains("method");
}

struct Shared {
    std::atomic<bool> stopped{false};
};

class StreamableTransport final : public rpc::Transport {
public:
    StreamableTransport(http::Client client, std::string url, std::vector<http::Header> headers,
                        asio::any_io_executor strand)
        : client_(std::move(client)), url_(std::move(url)), headers_(std::move(headers)), strand_(std::move(strand)) {}

    void start(runtime::Sender<rpc::Incoming> incoming) override { tx_.emplace(std::move(incoming)); }

    void negotiated(std::string_view version) override { version_ = std::string(version); }

    asio::awaitable<std::optional<rpc::Failure>> send(std::string message, std::optional<std::int64_t> id) override {
        if (!tx_ || shared_->stopped) {
            co_return rpc::Failure{rpc::Failure::Kind::closed, "transport closed", 0, false, false, {}};
        }
        http::Request req = base(http::Method::post);
        req.headers.push_back({"Content-Type", "application/json", false});
        req.headers.push_back({"Accept", "application/json, text/event-stream", false});
        req.body = std::move(message);
        auto sent = co_await client_.send(std::move(req));
        if (!sent) {
            // A server that cannot be reached has lost this session too: the next use reconnects.
            if (sent.error.kind == http::ErrorKind::connect) end();
            co_return http_failure(static_cast<int>(sent.error.kind), sent.error.message);
        }
        http::Response res = std::move(*sent.response);
        const auto status = res.status();
        if (status >= 200 && status <= 299) {
            if (auto sid = res.header("Mcp-Session-Id"); sid && !session_) session_ = util::trim(*sid);
            if (status == 202 || !id) co_return std::nullopt;
            const std::string type = lower(res.header("Content-Type").value_or(""));
            const bool stream = type.find("text/event-stream") != std::string::npos;
            asio::co_spawn(strand_, read_answer(std::move(res), *tx_, *id, stream, shared_), asio::detached);
            co_return std::nullopt;
        }
        if (status == 404 && session_) {
            // The server no longer knows the session (it restarted): the message was not handled.
            end();
            co_return rpc::Failure{rpc::Failure::Kind::closed, "session expired (HTTP 404)", 0, false, false, {}};
        }
        rpc::Failure f{rpc::Failure::Kind::transport, "HTTP " + std::to_string(status), 0, status >= 500,
                       status == 401, {}};
        co_return f;
    }

    asio::awaitable<void> close() override {
        const bool had = tx_.has_value();
        end();
        if (had && session_) {
            http::Request req = base(http::Method::del);
            req.timeout = std::chrono::seconds(2);
            auto sent = co_await client_.send(std::move(req));
            (void)sent;
        }
    }

private:
    http::Request base(http::Method method) const {
        http::Request req;
        req.method = method;
        req.url = url_;
        req.follow_redirects = false;
        req.headers = headers_;
        if (session_) req.headers.push_back({"Mcp-Session-Id", *session_, false});
        if (!version_.empty()) req.headers.push_back({"MCP-Protocol-Version", version_, false});
        return req;
    }

    void end() {
        shared_->stopped = true;
        tx_.reset();
    }

    // The answer of one request: a JSON body, or an event stream that carries it (and possibly
    // the server's requests and notifications before it).
    static asio::awaitable<void> read_answer(http::Response res, runtime::Sender<rpc::Incoming> tx, std::int64_t id,
                                             bool stream, std::shared_ptr<Shared> shared) {
        auto lost = [&](std::string why, bool timed_out) {
            rpc::Failure f = http_failure(static_cast<int>(timed_out ? http::ErrorKind::timeout : http::ErrorKind::body),
                                          std::move(why));
            f.reached = true;
            tx.send(rpc::Incoming{{}, id, std::move(f)});
        };
        if (!stream) {
            auto body = co_await res.read_all(kMaxJsonBody);
            if (!body.data) {
                lost(body.error ? body.error->message : "connection closed", false);
                co_return;
            }
            tx.send(rpc::Incoming{std::move(*body.data), {}, {}});
            co_return;
        }
        providers::sse::SseParser parser;
        bool answered = false;
        for (;;) {
            if (shared->stopped) co_return;
            auto chunk = co_await res.next_chunk(std::chrono::steady_clock::now() + kStopPoll);
            if (chunk.error) {
                if (chunk.error->kind == http::ErrorKind::timeout) continue;
                if (!answered) lost(chunk.error->message, false);
                co_return;
            }
            if (!chunk.data) break;
            for (auto& event : parser.feed(*chunk.data)) {
                if (event.event && *event.event != "message") continue;
                if (!answered && answers(event.data, id)) answered = true;
                tx.send(rpc::Incoming{std::move(event.data), {}, {}});
            }
            if (parser.overflow()) {
                if (!answered) lost("event too large", false);
                co_return;
            }
        }
        if (!answered && !shared->stopped) lost("connection closed before the answer", false);
    }

    http::Client client_;
    const std::string url_;
    const std::vector<http::Header> headers_;
    asio::any_io_executor strand_;
    std::optional<runtime::Sender<rpc::Incoming>> tx_;
    std::optional<std::string> session_;
    std::string version_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

http::Client connection_client(const asio::any_io_executor& ex) {
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.idle_timeout = std::chrono::seconds(1);
    options.max_buffered_bytes = 1024 * 1024;
    return http::Client::create(ex, options);
}

Result<std::vector<http::Header>> request_headers(const store::Resolved& r) {
    auto map = VT_TRY(header_map(r.headers));
    std::vector<http::Header> out;
    // Every configured header may carry a credential: none is logged, none follows a redirect.
    for (auto& [name, value] : map) out.push_back({std::move(name), std::move(value), true});
    if (r.bearer_token) out.push_back({"Authorization", "Bearer " + *r.bearer_token, true});
    return out;
}

asio::awaitable<Result<Conn>> connect_streamable(const Context& ctx, const store::Resolved& r,
                                                 std::chrono::milliseconds limit, ListChanged on_list_changed) {
    const std::string endpoint(util::trim(r.url));
    auto headers = request_headers(r);
    if (!headers) co_return fail(std::move(headers.error()));
    auto strand = asio::make_strand(ctx.executor);
    auto transport = std::make_unique<StreamableTransport>(connection_client(ctx.executor), endpoint,
                                                           std::move(*headers), strand);
    auto shaking = handshake(ctx, std::move(transport), std::move(on_list_changed), limit, McpTransport::http, nullptr);
    auto done = co_await std::move(shaking);
    if (done.conn) co_return std::move(*done.conn);
    if (done.timed_out) co_return fail(no_answer_within(r.url, limit));
    co_return fail(classify(*done.failure, r.url));
}

}  // namespace vortell::mcp::client
