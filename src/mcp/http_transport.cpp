// Streamable HTTP: every message is a POST to the server's address; the answer to a request comes
// back as the POST's JSON body or as events of its event stream. The session id the server gives
// in its answer to "initialize" goes with every later message, and so does the protocol version.
//
// The server's own messages outside any answer (a changed tool list, a ping) come on the standing
// GET event stream, opened once the handshake is done when the server says its tool list can
// change, and where it offers one (it answers 405 otherwise). It is read until the transport
// ends and opened again after the server closed it (after 1 s, growing to 30 s while it keeps
// failing). A server that no longer knows the session (404) or can no longer be reached ends
// the transport: the connection counts as closed and the next use connects anew.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util.h"
#include "mcp/client_impl.h"
#include "mcp/log_impl.h"
#include "platform/http/http.h"
#include "platform/runtime/timeout.h"
#include "providers/sse.h"

namespace vortell::mcp::client {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

// How long the server may take to answer the GET of the standing stream with its headers.
constexpr auto kStandingOpenLimit = 15s;
// Waits before the standing stream is opened again: the first one, and the longest.
constexpr auto kReopenFirst = 1s;
constexpr auto kReopenMost = 30s;
// A standing stream that stayed open this long ended normally: the next wait is the first again.
constexpr auto kStreamLived = 10s;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Whether `text` is the answer (result or error) to request `id`: read from its top level alone,
// so that a stream of the server's messages costs no parse here as well as in the session.
bool answers(std::string_view text, std::int64_t id) {
    const auto envelope = rpc::scan_envelope(text);
    return envelope.id == id && !envelope.has_method;
}

// An event of an MCP stream that carries a message: unnamed or "message", with data. Servers
// that can resume a stream begin it with an event of an id and empty data.
bool carries_message(const providers::sse::SseEvent& event) {
    return (!event.event || *event.event == "message") && !util::trim(event.data).empty();
}

bool is_event_stream(const http::Response& res) {
    return lower(res.header("Content-Type").value_or("")).find("text/event-stream") != std::string::npos;
}

// Waits `wait`, or less when the transport ends meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds wait, const std::shared_ptr<IncomingLink>& link) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    using std::chrono::steady_clock;
    const auto until = steady_clock::now() + wait;
    while (!link->ended() && steady_clock::now() < until) {
        timer.expires_after(std::min<steady_clock::duration>(kStopPoll, until - steady_clock::now()));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

class StreamableTransport final : public rpc::Transport {
public:
    StreamableTransport(http::Client client, std::string url, std::vector<http::Header> headers,
                        asio::any_io_executor strand, const rpc::Limits& limits)
        : client_(std::move(client)),
          url_(std::move(url)),
          headers_(std::move(headers)),
          strand_(std::move(strand)),
          reading_{link_, std::make_shared<rpc::Backlog>(limits.max_backlog_bytes), limits.max_message_bytes} {}

    void start(runtime::Sender<rpc::Incoming> incoming) override { link_->set(std::move(incoming)); }

    void negotiated(std::string_view version) override { version_ = std::string(version); }

    asio::awaitable<std::optional<rpc::Failure>> send(std::string message, std::optional<std::int64_t> id,
                                                      std::chrono::steady_clock::time_point deadline) override {
        return post(std::move(message), id, deadline, false);
    }

    // A subscription's answer is a stream that stays open: only its headers are awaited by the
    // deadline (the session cuts the wait off there), the stream has no limit of its own.
    asio::awaitable<std::optional<rpc::Failure>> send_lasting(std::string message, std::int64_t id,
                                                              std::chrono::steady_clock::time_point deadline) override {
        return post(std::move(message), id, deadline, true);
    }

    void listen() override {
        if (listening_ || link_->ended()) return;
        listening_ = true;
        http::Request get = base(http::Method::get);
        get.headers.push_back({"Accept", "text/event-stream", false});
        asio::co_spawn(strand_, stand(client_, std::move(get), session_.has_value(), reading_), asio::detached);
    }

    asio::awaitable<void> close() override {
        const bool had = !link_->ended();
        link_->end();
        reading_.backlog->stop();
        if (had && session_) {
            http::Request req = base(http::Method::del);
            req.timeout = std::chrono::seconds(2);
            auto sent = co_await client_.send(std::move(req));
            (void)sent;
        }
    }

private:
    asio::awaitable<std::optional<rpc::Failure>> post(std::string message, std::optional<std::int64_t> id,
                                                      std::chrono::steady_clock::time_point deadline, bool lasting) {
        auto tx = link_->copy();
        if (!tx) co_return rpc::Failure{rpc::Failure::Kind::closed, "transport closed", 0, false, false, {}};
        http::Request req = base(http::Method::post);
        req.headers.push_back({"Content-Type", "application/json", false});
        req.headers.push_back({"Accept", "application/json, text/event-stream", false});
        req.body = std::move(message);
        // The whole exchange, the answer's body included, ends with the request's deadline.
        if (!lasting) req.timeout = backstop(deadline);
        auto sent = co_await client_.send(std::move(req));
        if (!sent) {
            rpc::Failure f = http_failure(static_cast<int>(sent.error.kind), sent.error.message);
            if (sent.error.kind == http::ErrorKind::connect) {
                // A server that cannot be reached has lost this session too: the next use reconnects.
                link_->end();
                f.kind = rpc::Failure::Kind::closed;
            }
            co_return f;
        }
        http::Response res = std::move(*sent.response);
        const auto status = res.status();
        if (status >= 200 && status <= 299) {
            if (auto sid = res.header("Mcp-Session-Id"); sid && !session_) session_ = util::trim(*sid);
            if (status == 202 || !id) co_return std::nullopt;
            const bool stream = is_event_stream(res);
            asio::co_spawn(strand_, read_answer(std::move(res), std::move(*tx), *id, stream, reading_), asio::detached);
            co_return std::nullopt;
        }
        if (status == 404 && session_) {
            // The server no longer knows the session (it restarted): the message was not handled.
            link_->end();
            co_return rpc::Failure{rpc::Failure::Kind::closed, "session expired (HTTP 404)", 0, false, false, {}};
        }
        rpc::Failure f{rpc::Failure::Kind::transport, "HTTP " + std::to_string(status), 0, status >= 500,
                       status == 401, {}};
        co_return f;
    }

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

    // The answer of one request: a JSON body, or an event stream that carries it (and possibly
    // the server's requests and notifications before it).
    // A body or an event past the size cap fails the request as an answer that isn't valid, at
    // once; an unreadable body goes to the session marked as this request's answer, which fails
    // it the same way.
    static asio::awaitable<void> read_answer(http::Response res, runtime::Sender<rpc::Incoming> tx, std::int64_t id,
                                             bool stream, Reading reading) {
        const auto& link = reading.link;
        auto lost = [&](std::string why) {
            rpc::Failure f = http_failure(static_cast<int>(http::ErrorKind::body), std::move(why));
            f.reached = true;
            tx.send(rpc::Incoming{{}, id, std::move(f)});
        };
        auto too_large = [&] {
            rpc::Failure f{rpc::Failure::Kind::too_large, "invalid answer: too large", 0, true, false, {}};
            f.limit_bytes = reading.max_message_bytes;
            tx.send(rpc::Incoming{{}, id, std::move(f)});
        };
        if (!stream) {
            std::string body;
            for (;;) {
                if (link->ended()) co_return;
                auto chunk = co_await res.next_chunk(std::chrono::steady_clock::now() + kStopPoll);
                if (chunk.error) {
                    if (chunk.error->kind == http::ErrorKind::timeout) continue;
                    lost(chunk.error->message);
                    co_return;
                }
                if (!chunk.data) break;
                if (body.size() + chunk.data->size() > reading.max_message_bytes) {
                    too_large();
                    co_return;  // the response goes with this task, which stops the transfer
                }
                body += *chunk.data;
            }
            // The body is this request's answer: one that names another id (of whatever kind) is
            // the server's own message to the session, and this request fails at once as
            // answered with something that isn't valid, rather than at its deadline.
            const bool answered = answers(body, id) || !rpc::scan_envelope(body).has_id;
            rpc::Incoming in;
            in.text = std::move(body);
            in.stream_of = id;
            auto handing = reading.hand_over(tx, std::move(in));
            const bool handed = co_await std::move(handing);
            if (handed && !answered) {
                tx.send(rpc::Incoming{{}, id, rpc::Failure{rpc::Failure::Kind::invalid, "invalid answer: another id", 0,
                                                           true, false, {}}});
            }
            co_return;
        }
        auto parser = reading.parser();
        bool answered = false;
        for (;;) {
            if (link->ended()) co_return;
            auto chunk = co_await res.next_chunk(std::chrono::steady_clock::now() + kStopPoll);
            if (chunk.error) {
                if (chunk.error->kind == http::ErrorKind::timeout) continue;
                if (!answered) lost(chunk.error->message);
                co_return;
            }
            if (!chunk.data) break;
            for (auto& event : parser.feed(*chunk.data)) {
                if (!carries_message(event)) continue;
                if (!answered && answers(event.data, id)) answered = true;
                auto handing = reading.hand_over(tx, rpc::Incoming{std::move(event.data), {}, {}, id});
                const bool ok = co_await std::move(handing);
                if (!ok) co_return;
            }
            if (parser.overflow()) {
                if (!answered) too_large();
                co_return;
            }
        }
        if (!answered && !link->ended()) lost("connection closed before the answer");
    }

    // The standing GET stream, for as long as the transport lives.
    static asio::awaitable<void> stand(http::Client client, http::Request get, bool with_session, Reading reading) {
        const auto& link = reading.link;
        auto wait = std::chrono::milliseconds(kReopenFirst);
        while (!link->ended()) {
            http::Request req = get;
            auto opening = runtime::within(kStandingOpenLimit, client.send(std::move(req)));
            auto opened = co_await std::move(opening);
            if (opened && !*opened && opened->error.kind == http::ErrorKind::connect) {
                link->end();  // the server is gone, and its session with it
                co_return;
            }
            if (opened && *opened) {
                http::Response res = std::move(*opened->response);
                const auto status = res.status();
                if (status == 404 && with_session) {
                    link->end();  // the server forgot the session (it restarted)
                    co_return;
                }
                if (status >= 200 && status <= 299 && is_event_stream(res)) {
                    const auto since = std::chrono::steady_clock::now();
                    co_await read_standing(std::move(res), reading);
                    if (std::chrono::steady_clock::now() - since >= kStreamLived) wait = kReopenFirst;
                } else if (status < 500) {
                    co_return;  // 405: the server offers no standing stream; nothing else is one either
                }
            }
            // No answer in time, a server error or a stream that ended: later, again.
            co_await pause(wait, link);
            wait = std::min<std::chrono::milliseconds>(wait * 2, kReopenMost);
        }
    }

    static asio::awaitable<void> read_standing(http::Response res, Reading reading) {
        const auto& link = reading.link;
        auto tx = link->copy();
        if (!tx) co_return;
        auto parser = reading.parser();
        for (;;) {
            if (link->ended()) co_return;
            auto chunk = co_await res.next_chunk(std::chrono::steady_clock::now() + kStopPoll);
            if (chunk.error) {
                if (chunk.error->kind == http::ErrorKind::timeout) continue;
                co_return;
            }
            if (!chunk.data) co_return;
            for (auto& event : parser.feed(*chunk.data)) {
                if (!carries_message(event)) continue;
                auto handing = reading.hand_over(*tx, rpc::Incoming{std::move(event.data), {}, {}});
                const bool ok = co_await std::move(handing);
                if (!ok) co_return;
            }
            if (parser.overflow()) co_return;
        }
    }

    http::Client client_;
    const std::string url_;
    const std::vector<http::Header> headers_;
    asio::any_io_executor strand_;
    std::optional<std::string> session_;
    std::string version_;
    bool listening_ = false;
    std::shared_ptr<IncomingLink> link_ = std::make_shared<IncomingLink>();
    const Reading reading_;
};

}  // namespace

http::Client connection_client(const asio::any_io_executor& ex) {
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.idle_timeout = std::chrono::seconds(1);
    options.max_buffered_bytes = 1024 * 1024;
    options.tls12_or_later = true;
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
                                                           std::move(*headers), strand, ctx.limits);
    auto shaking = handshake(ctx, std::move(transport), std::move(on_list_changed), limit, McpTransport::http, nullptr);
    auto done = co_await std::move(shaking);
    if (done.conn) co_return std::move(*done.conn);
    if (done.timed_out) co_return fail(no_answer_within(r.url, limit));
    co_return fail(classify(*done.failure, r.url));
}

}  // namespace vortell::mcp::client
