// The older HTTP+SSE transport: one long GET whose event stream first names, in an "endpoint"
// event, the address to POST messages to; the server's messages then arrive as events. Messages
// go only to an endpoint of the stream's own origin.
//
// The event stream is the connection: when it ends (the server closed it, it broke, or it sent
// an event too large), the transport ends, and the connection counts as closed once the posts
// still running have ended. It is never reopened; the next use of the server connects anew.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/i18n.h"
#include "core/util.h"
#include "mcp/client_impl.h"
#include "mcp/log_impl.h"
#include "mcp/url.h"
#include "platform/http/http.h"
#include "platform/runtime/timeout.h"
#include "providers/sse.h"

namespace vortell::mcp::client {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

// The most a POST of one message may take.
constexpr auto kPostLimit = std::chrono::milliseconds(30'000);

// The four texts of a constant follow one order, Romanian, English, Italian, Spanish, and a new
// message must keep it.
constexpr i18n::Text kBadAddress{"Adresa serverului MCP nu este validă.", "The MCP server address isn't valid.",
                                 "L'indirizzo del server MCP non è valido.", "La dirección del servidor MCP no es válida."};
constexpr i18n::Text kNotStream{
    "Serverul nu a răspuns cu un flux SSE (nici Streamable HTTP, nici HTTP+SSE).",
    "The server didn't respond with an SSE stream (neither Streamable HTTP nor HTTP+SSE).",
    "Il server non ha risposto con un flusso SSE (né Streamable HTTP né HTTP+SSE).",
    "El servidor no respondió con un flujo SSE (ni Streamable HTTP ni HTTP+SSE)."};
constexpr i18n::Text kClosedEarly{"Fluxul SSE s-a închis înainte de evenimentul „endpoint”.",
                                  "The SSE stream closed before the “endpoint” event.",
                                  "Il flusso SSE si è chiuso prima dell'evento «endpoint».",
                                  "El flujo SSE se cerró antes del evento «endpoint»."};
constexpr i18n::Text kBadEndpoint{"Serverul a trimis o adresă „endpoint” invalidă.",
                                  "The server sent an invalid “endpoint” address.",
                                  "Il server ha inviato un indirizzo «endpoint» non valido.",
                                  "El servidor envió una dirección «endpoint» no válida."};
constexpr i18n::Text kOtherOrigin{
    "Serverul a cerut ca mesajele să fie trimise către alt domeniu; refuzat.",
    "The server asked for messages to be sent to another domain; refused.",
    "Il server ha chiesto di inviare i messaggi a un altro dominio; rifiutato.",
    "El servidor pidió enviar los mensajes a otro dominio; rechazado."};
// The {} takes the reason for the failure, such as "HTTP 500", so each language needs exactly one.
constexpr i18n::Text kPostFailed{"Trimiterea către server a eșuat: {}", "Sending to the server failed: {}",
                                 "L'invio al server non è riuscito: {}", "El envío al servidor falló: {}"};

// "scheme://host[:port]" of a stream address, for paths the endpoint event names.
std::string origin_of(std::string_view address) {
    const auto scheme = address.find("://");
    if (scheme == std::string_view::npos) return std::string(address);
    // The search starts past "://", otherwise its own slashes would end the origin. With an https
    // scheme "://" stands at 5, so the search begins at 8. An address with no path, query or
    // fragment gives npos, and substr then returns it whole.
    const auto path = address.find_first_of("/?#", scheme + 3);
    return std::string(address.substr(0, path));
}

// Turns the text of the endpoint event into a full address. It only builds the address: whether
// the result parses and belongs to the stream's origin is checked by `open` afterwards.
std::optional<std::string> resolve_endpoint(std::string_view stream_url, std::string_view ref) {
    if (ref.empty()) return std::nullopt;
    if (url::parse(ref)) return std::string(ref);
    // This has to come before the test for a single leading slash, which such a reference would
    // pass too. It names its own host and borrows only the scheme from the stream.
    if (ref.starts_with("//")) {
        const auto u = url::parse(stream_url);
        if (!u) return std::nullopt;
        return u->scheme + ":" + std::string(ref);
    }
    if (ref.front() == '/') return origin_of(stream_url) + std::string(ref);
    // Relative to the stream address's folder.
    std::string base(stream_url.substr(0, stream_url.find_first_of("?#")));
    const auto origin = origin_of(base);
    // The query was cut off first because a slash inside it would be taken for the folder's end. A
    // stream path of /mcp/sse?k=1 with the reference "messages?s=2" gives /mcp/messages?s=2.
    const auto slash = base.rfind('/');
    // When the address has no path, the last slash found is the one in "://", which lies inside
    // the origin; cutting there would lose the host. The reference then goes directly under the
    // root.
    if (slash == std::string::npos || slash < origin.size()) return origin + "/" + std::string(ref);
    return base.substr(0, slash + 1) + std::string(ref);
}

// All three parts must match, so another port on the same host counts as another origin, and so
// does http against https.
bool same_origin(const url::Url& a, const url::Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Runs over a stream that `open` has already read up to the endpoint event. The reader and the
// posts are static coroutines that own copies of what they use, so they never touch the transport
// object and may outlive it.
class SseTransport final : public rpc::Transport {
public:
    SseTransport(http::Client client, http::Response stream, providers::sse::SseParser parser,
                 std::vector<std::string> held, std::string endpoint, std::vector<http::Header> headers,
                 asio::any_io_executor strand, const rpc::Limits& limits)
        : client_(std::move(client)),
          stream_(std::move(stream)),
          parser_(std::move(parser)),
          held_(std::move(held)),
          endpoint_(std::move(endpoint)),
          headers_(std::move(headers)),
          strand_(std::move(strand)),
          reading_{link_, std::make_shared<rpc::Backlog>(limits.max_backlog_bytes), limits.max_message_bytes} {}

    // May run only once, since it moves the response out of `stream_`. The held messages go first,
    // before the reader is started, so that they arrive ahead of later ones, in the order the
    // server sent them.
    void start(runtime::Sender<rpc::Incoming> incoming) override {
        for (auto& m : held_) incoming.send(rpc::Incoming{std::move(m), {}, {}});
        held_.clear();
        // The link gets its copy before `incoming` is moved into the reader; the other way round
        // it would receive a moved-from sender.
        link_->set(incoming);
        asio::co_spawn(strand_, read_stream(std::move(*stream_), std::move(parser_), std::move(incoming), reading_),
                       asio::detached);
        stream_.reset();
    }

    // Returns as soon as the POST is started, so an empty result doesn't mean that the server took
    // the message. A later failure reaches the caller through the incoming channel, as an error
    // answer built by `post`.
    asio::awaitable<std::optional<rpc::Failure>> send(std::string message, std::optional<std::int64_t> id,
                                                      std::chrono::steady_clock::time_point deadline) override {
        auto tx = link_->copy();
        if (!tx) co_return rpc::Failure{rpc::Failure::Kind::closed, "transport closed", 0, false, false, {}};
        http::Request req;
        req.method = http::Method::post;
        req.url = endpoint_;
        // Only the endpoint itself was checked against the stream's origin. A followed redirect
        // could carry the message and the configured headers somewhere else; here a 307 is a
        // failed POST instead.
        req.follow_redirects = false;
        req.headers = headers_;
        req.headers.push_back({"Content-Type", "application/json", false});
        req.body = std::move(message);
        req.timeout = backstop(deadline, kPostLimit);
        // Answers come on the stream; the POST only has to be taken. Posts run side by side.
        asio::co_spawn(strand_, post(client_, std::move(req), std::move(*tx), id), asio::detached);
        co_return std::nullopt;
    }

    asio::awaitable<void> close() override {
        // The reader isn't cancelled. It looks at the link at the top of its loop, and its waits
        // for data are cut into pieces of kStopPoll, so a silent stream doesn't keep it from
        // noticing.
        link_->end();
        reading_.backlog->stop();
        co_return;
    }

private:
    static asio::awaitable<void> post(http::Client client, http::Request req, runtime::Sender<rpc::Incoming> tx,
                                      std::optional<std::int64_t> id) {
        auto sent = co_await client.send(std::move(req));
        std::string why;
        // Either the request got no response, or the status lies outside 200 to 299. Both become
        // one reason text, and a 202 ends the coroutine without reporting anything.
        if (!sent) {
            why = sent.error.message;
        } else if (sent.response->status() < 200 || sent.response->status() > 299) {
            why = "HTTP " + std::to_string(sent.response->status());
        } else {
            co_return;
        }
        // A message without an id is a notification: no request waits for it, so there is nobody
        // to give the failure to.
        if (!id) co_return;
        // The waiting request fails at once, as if the server had answered with an error.
        json::Value error = {{"jsonrpc", "2.0"},
                             {"id", *id},
                             {"error", {{"code", -32603}, {"message", i18n::format(kPostFailed, why)}}}};
        // If request 7 gets an HTTP 500, the receiver sees an answer with id 7, code -32603 and a
        // text ending in "HTTP 500". It travels the same way as real answers, so the request is
        // matched by its id as usual.
        tx.send(rpc::Incoming{json::dump(error), {}, {}});
    }

    static asio::awaitable<void> read_stream(http::Response res, providers::sse::SseParser parser,
                                             runtime::Sender<rpc::Incoming> tx, Reading reading) {
        const auto& link = reading.link;
        for (;;) {
            if (link->ended() || tx.is_closed()) break;
            auto chunk = co_await res.next_chunk(std::chrono::steady_clock::now() + kStopPoll);
            if (chunk.error) {
                // A timeout here only means that nothing arrived during one kStopPoll, which is
                // normal for an idle stream. The loop goes round to check for a stop; any other
                // error ends the connection.
                if (chunk.error->kind == http::ErrorKind::timeout) continue;
                break;
            }
            if (!chunk.data) break;
            bool go_on = true;
            for (auto& event : parser.feed(*chunk.data)) {
                // An event without a name is a "message" by the SSE rules, so it passes; events
                // with other names are skipped.
                if (event.event && *event.event != "message") continue;
                auto handing = reading.hand_over(tx, rpc::Incoming{std::move(event.data), {}, {}});
                go_on = co_await std::move(handing);
                // A refused hand-over leaves this inner loop, and the check after it leaves the
                // outer one, so no further chunk is read.
                if (!go_on) break;
            }
            if (!go_on) break;
            // Checked only after the events of this chunk were handed over, so complete messages
            // that came before the oversized one still arrive.
            if (parser.overflow()) {
                // An event past the cap: what waits fails as an answer that isn't valid, not as a
                // dropped connection.
                rpc::Incoming too_large;
                too_large.oversized = true;
                tx.send(std::move(too_large));
                break;
            }
        }
        // Without its stream the connection is over: new messages are refused at once.
        link->end();
    }

    http::Client client_;
    // Optional so that `start` can move the response out and leave it empty.
    std::optional<http::Response> stream_;
    providers::sse::SseParser parser_;
    std::vector<std::string> held_;
    const std::string endpoint_;
    const std::vector<http::Header> headers_;
    // The reader and all posts run on this one strand, so their steps interleave but never execute
    // at the same time.
    asio::any_io_executor strand_;
    // Must stay declared before `reading_`: members are initialised in declaration order, and
    // `reading_` copies this pointer in the constructor. Swapped, it would copy a pointer that
    // doesn't exist yet.
    std::shared_ptr<IncomingLink> link_ = std::make_shared<IncomingLink>();
    const Reading reading_;
};

struct Opened {
    std::unique_ptr<rpc::Transport> transport;
};

// Opens the stream, checks the response, reads up to the endpoint event and returns a transport
// that isn't reading yet; `start` does that. Nothing is posted before the endpoint has passed the
// origin check.
asio::awaitable<Result<std::unique_ptr<rpc::Transport>>> open(const Context& ctx, const std::string& address,
                                                              std::vector<http::Header> headers) {
    const std::string stream_url(util::trim(address));
    const auto stream_parsed = url::parse(stream_url);
    if (!stream_parsed) co_return fail(ErrorCode::invalid_input, i18n::Phrase(kBadAddress));
    auto client = connection_client(ctx.executor);
    http::Request req;
    req.method = http::Method::get;
    req.url = stream_url;
    req.follow_redirects = false;
    req.headers.push_back({"Accept", "text/event-stream", false});
    // Copied, not moved, because the same headers go to the transport later for its POSTs.
    for (const auto& h : headers) req.headers.push_back(h);
    auto sent = co_await client.send(std::move(req));
    if (!sent) co_return fail(classify(http_failure(static_cast<int>(sent.error.kind), sent.error.message), address));
    http::Response res = std::move(*sent.response);
    const auto status = res.status();
    if (status == 401 || status == 403) {
        co_return fail(classify_with(std::to_string(status), "", address, status == 401));
    }
    // With redirects off, a 302 ends here too, as "HTTP 302".
    if (status < 200 || status > 299) co_return fail(classify_with("HTTP " + std::to_string(status), "", address, false));
    std::string type = res.header("Content-Type").value_or("");
    // Media types ignore case, and the search below allows parameters, so "Text/Event-Stream;
    // charset=utf-8" is accepted.
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type.find("text/event-stream") == std::string::npos) co_return fail(ErrorCode::provider, i18n::Phrase(kNotStream));

    // This parser moves into the transport together with the response, because it may hold the
    // first half of an event whose rest comes in the next chunk.
    providers::sse::SseParser parser(sse_limits(ctx.limits.max_message_bytes));
    std::optional<std::string> endpoint_ref;
    std::vector<std::string> held;
    while (!endpoint_ref) {
        // No deadline of its own: `connect_sse` puts its limit around the whole opening.
        auto chunk = co_await res.next_chunk();
        if (chunk.error) {
            co_return fail(classify(http_failure(static_cast<int>(chunk.error->kind), chunk.error->message), address));
        }
        if (!chunk.data) co_return fail(ErrorCode::provider, i18n::Phrase(kClosedEarly));
        for (auto& event : parser.feed(*chunk.data)) {
            // Events ahead of the endpoint are dropped. Messages behind it in the same chunk are
            // already parsed and wouldn't come again, so they are held for `start`.
            if (!endpoint_ref) {
                if (event.event && *event.event == "endpoint") endpoint_ref = std::string(util::trim(event.data));
                continue;
            }
            if (!event.event || *event.event == "message") held.push_back(std::move(event.data));
        }
        if (parser.overflow()) co_return fail(ErrorCode::provider, i18n::Phrase(kClosedEarly));
    }
    const auto endpoint = resolve_endpoint(stream_url, *endpoint_ref);
    // An empty endpoint event gives no address at all, and a joined one may still not parse; both
    // end in the same error.
    const auto endpoint_parsed = endpoint ? url::parse(*endpoint) : std::nullopt;
    if (!endpoint_parsed) co_return fail(ErrorCode::provider, i18n::Phrase(kBadEndpoint));
    if (!same_origin(*stream_parsed, *endpoint_parsed)) co_return fail(ErrorCode::provider, i18n::Phrase(kOtherOrigin));
    auto strand = asio::make_strand(ctx.executor);
    std::unique_ptr<rpc::Transport> t = std::make_unique<SseTransport>(
        std::move(client), std::move(res), std::move(parser), std::move(held), *endpoint, std::move(headers), strand,
        ctx.limits);
    co_return t;
}

}  // namespace

asio::awaitable<Result<Conn>> connect_sse(const Context& ctx, const store::Resolved& r, std::chrono::milliseconds limit,
                                          ListChanged on_list_changed) {
    auto headers = request_headers(r);
    if (!headers) co_return fail(std::move(headers.error()));
    // The lambda captures nothing and takes its arguments by value. They live in the coroutine's
    // own frame, so the references that `open` receives stay valid through every suspension.
    auto attempt = [](Context c, std::string address, std::vector<http::Header> h, std::chrono::milliseconds lim,
                      ListChanged cb) -> asio::awaitable<Result<Conn>> {
        auto opened = co_await open(c, address, std::move(h));
        if (!opened) co_return fail(std::move(opened.error()));
        auto shaking = handshake(c, std::move(*opened), std::move(cb), lim, McpTransport::sse, nullptr);
        auto done = co_await std::move(shaking);
        if (done.conn) co_return std::move(*done.conn);
        if (done.timed_out) co_return fail(no_answer_within(address, lim));
        co_return fail(classify(*done.failure, address));
    };
    // One limit covers opening the stream, waiting for the endpoint and the handshake.
    auto waiting = runtime::within(limit, attempt(ctx, r.url, std::move(*headers), limit, std::move(on_list_changed)));
    auto result = co_await std::move(waiting);
    // An empty outer result means that the limit ran out. Otherwise it holds the attempt's own
    // outcome, which may itself be an error.
    if (!result) co_return fail(no_answer_within(r.url, limit));
    co_return std::move(*result);
}

}  // namespace vortell::mcp::client
