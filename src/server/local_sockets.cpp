/*
 * Serves the two token-protected WebSocket routes of the application's page and defines the JSON
 * texts they exchange. A route handler checks the query, then the upgrade, then the token, and
 * hands the claimed session or feed to a task that runs once the connection is open. The voice
 * socket carries audio both ways: its loop passes page messages to the session, while the session
 * answers through a `SocketLink`. The monitor socket mainly sends, waiting on the feed and the
 * page together. Everything sent goes through `queue`, which drops a page that reads too slowly.
 */
#include "server/local_sockets.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/i18n.h"
#include "core/json.h"
#include "core/log.h"
#include "engine/audio/pcm.h"
#include "server/log_impl.h"

namespace vortell::server {
namespace {

namespace asio = boost::asio;
namespace ws = platform::ws;

constexpr i18n::Text kSessionEnded{"Sesiunea s-a încheiat deja.", "The session has already ended.",
                                   "La sessione è già terminata.", "La sesión ya ha terminado."};

// Announced to the page in `monitor_ready_text`. Nothing here resamples or mixes, so the feed's
// audio must already have this rate and channel count.
constexpr std::uint32_t kSampleRate = 16000;
constexpr std::uint16_t kMonitorChannels = 2;

// Takes the status's own JSON form, which must be a string, so the socket texts spell it as other
// JSON does.
std::string status_text(models::CallStatus status) { return json::to_ordered(status).get<std::string>(); }

// `readable` separates a malformed query (false, answered with 400) from a well-formed one that
// lacks the name (true with no value, answered with 401).
std::optional<std::string> query_value(std::string_view query, std::string_view name, bool& readable) {
    auto pairs = parse_query(query);
    readable = pairs.has_value();
    if (!pairs) return std::nullopt;
    for (auto& [k, v] : *pairs) {
        // The first match wins: `token=a&token=b` gives `a`. Moving out is fine because `pairs` is
        // local and dropped on return.
        if (k == name) return std::move(v);
    }
    return std::nullopt;
}

// A request that is not a WebSocket opening handshake: refused as the WebSocket layer would, with
// the version it speaks.
HttpReply not_an_upgrade() {
    HttpReply r = HttpReply::text(400, "Not a WebSocket upgrade request.");
    r.response.headers.push_back({"Sec-WebSocket-Version", "13"});
    return r;
}

ws::ConnectOptions socket_options(const LocalSocketLimits& limits) {
    ws::ConnectOptions o;
    o.max_message_bytes = limits.max_message_bytes;
    o.send_queue_frames = limits.send_queue_frames;
    o.send_queue_bytes = limits.send_queue_bytes;
    return o;
}

// Queues one message; a full queue means the page stopped reading: it is dropped.
bool queue(ws::Connection& conn, ws::Kind kind, std::string data, std::string_view what) {
    // False means the message was not queued and the connection is finished for the caller,
    // whether it was full or already closed.
    switch (conn.try_send(kind, std::move(data))) {
        case ws::Connection::Queued::yes:
            return true;
        case ws::Connection::Queued::full:
            logger().warn("server: {}: pagina nu citește destul de repede; o deconectez", what);
            conn.cancel();
            return false;
        case ws::Connection::Queued::closed:
            return false;
    }
    return false;
}

// ---- the voice test ----------------------------------------------------------------------------

class SocketLink final : public VoiceLink {
public:
    explicit SocketLink(std::shared_ptr<ws::Connection> conn) : conn_(std::move(conn)) {}

    void send_audio(std::span<const std::int16_t> samples) override {
        // Without this an empty span would go out as an empty binary message.
        if (samples.empty()) return;
        const auto bytes = engine::audio::pcm16_to_le_bytes(samples);
        queue(*conn_, ws::Kind::binary, std::string(bytes.begin(), bytes.end()), "/local/voice");
    }
    void clear() override { queue(*conn_, ws::Kind::text, clear_text(), "/local/voice"); }
    void ended(models::CallStatus status, std::optional<std::string> error) override {
        // The text is queued before the close, so the page can learn the final status before the
        // socket ends.
        queue(*conn_, ws::Kind::text, voice_ended_text(status, error), "/local/voice");
        conn_->close(0);
    }

private:
    // Shared with `voice_socket`, so the connection object lives as long as a session still holds
    // the link.
    const std::shared_ptr<ws::Connection> conn_;
};

asio::awaitable<void> voice_socket(std::shared_ptr<VoiceSession> session, std::shared_ptr<ws::Connection> conn) {
    const std::string call_id = session->call_id();
    // Sent before `attach`, because from then on the session may send audio through the link, and
    // the page must see `ready` first.
    queue(*conn, ws::Kind::text, voice_ready_text(call_id), "/local/voice");
    if (!session->attach(std::make_shared<SocketLink>(conn))) {
        queue(*conn, ws::Kind::text, voice_ended_text(models::CallStatus::error, kSessionEnded.str()), "/local/voice");
        // There is no return here: the loop below reads on until the connection reports its end,
        // and the common ending then runs.
        conn->close(0);
    }
    for (;;) {
        auto msg = co_await conn->receive();
        if (!msg || msg->kind == ws::Kind::close) break;
        bool delivered = true;
        if (msg->kind == ws::Kind::binary) {
            // Each message stands alone: a last odd byte is dropped, not carried over.
            engine::audio::PcmCarry carry;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(msg->data.data());
            // With a fresh carry, a 5-byte message gives 2 samples and its last byte is lost.
            const auto samples = engine::audio::pcm16_from_le_bytes({bytes, msg->data.size()}, carry);
            // A message too short for one sample is skipped and does not count as a failed
            // delivery, so the socket stays open.
            if (!samples.empty()) delivered = session->caller_audio(samples);
        } else {
            // Text that is not understood gives no value, matches neither case and is ignored.
            const auto what = read_voice_client_message(msg->data);
            if (what == VoiceClientMessage::playback_done) {
                delivered = session->playback_done();
            } else if (what == VoiceClientMessage::stop) {
                delivered = session->stop_test();
            }
        }
        // The session answers false when it no longer takes input, so there is no point in reading
        // further.
        if (!delivered) break;
    }
    // However the page went, the test is over; a session already gone ignores this.
    (void)session->stop_test();
    logger().info("server: testul vocal al apelului {} s-a deconectat", call_id);
}

// ---- the live monitor ----------------------------------------------------------------------------

// The next frame, or none when the page's side woke first (a message, its end, or a written frame).
asio::awaitable<std::optional<runtime::Outcome<MonitorFrame>>> next_or_page(MonitorFeed& feed, ws::Connection& conn) {
    auto ex = co_await asio::this_coro::executor;
    auto frame_op = asio::co_spawn(ex, feed.next(), asio::deferred);
    // This only waits for activity; the message itself stays in the connection for `poll` in
    // `monitor_socket`.
    auto page_op = asio::co_spawn(ex, conn.wait(), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(frame_op), std::move(page_op));
    auto [order, frame_error, frame, page_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)page_error;
    // Only the feed's exception is passed on. The page's is dropped because the caller examines
    // the connection itself after each wake-up.
    if (frame_error) std::rethrow_exception(frame_error);
    // A cancelled wait consumed nothing; a frame that arrived together with the page's wake-up
    // is kept.
    if (!frame && frame.error() == runtime::Errc::cancelled) co_return std::nullopt;
    co_return std::move(frame);
}

asio::awaitable<void> monitor_socket(std::unique_ptr<MonitorFeed> feed, std::shared_ptr<ws::Connection> conn) {
    const std::string call_id = feed->call_id();
    logger().info("server: ascultarea live a apelului {} a început", call_id);
    queue(*conn, ws::Kind::text, monitor_ready_text(call_id), "/local/monitor");
    // This default stands for the two breaks after a failed `queue`; the other exits set their own
    // text.
    std::string_view why = "pagina nu mai citește";  // the page's queue filled (see `queue`)
    for (;;) {
        auto got = co_await next_or_page(*feed, *conn);
        // The page: its close (or the connection's end) ends listening; whatever else it sends is
        // ignored.
        bool page_gone = false;
        // Empties everything the page has sent before the frame is looked at, so a page that has
        // closed gets no further audio even if a frame came with the close.
        while (auto msg = conn->poll()) {
            if (!*msg || (*msg)->kind == ws::Kind::close) {
                page_gone = true;
                break;
            }
        }
        if (page_gone) {
            why = "pagina a închis-o";
            break;
        }
        // A failed write need not show up as a received message, so it is checked separately.
        if (conn->send_failure()) {
            why = "trimiterea către pagină a eșuat";
            break;
        }
        // No frame means that only the page's side woke, and that was dealt with above.
        if (!got) continue;
        if (!*got) {
            if (got->error() == runtime::Errc::cancelled) continue;
            why = "apelul nu mai trimite sunet";
            break;
        }
        MonitorFrame& frame = **got;
        if (frame.kind == MonitorFrame::Kind::audio) {
            if (!frame.audio || frame.audio->empty()) continue;
            // The bytes are copied into the queue; the frame's own buffer is left as it was.
            if (!queue(*conn, ws::Kind::binary, *frame.audio, "/local/monitor")) break;
        } else if (frame.kind == MonitorFrame::Kind::clear) {
            if (!queue(*conn, ws::Kind::text, clear_text(), "/local/monitor")) break;
        } else {
            // The result is not needed, since the loop ends either way.
            queue(*conn, ws::Kind::text, monitor_ended_text(frame.status), "/local/monitor");
            why = "apelul s-a încheiat";
            break;
        }
    }
    feed.reset();  // unsubscribes
    conn->close(0);
    logger().info("server: ascultarea live a apelului {} s-a încheiat: {}", call_id, why);
}

}  // namespace

Handler voice_route(std::function<std::shared_ptr<VoiceSessions>()> sessions, LocalSocketLimits limits) {
    return [sessions = std::move(sessions), limits](HttpRequest request) -> asio::awaitable<HttpReply> {
        bool readable = true;
        const auto token = query_value(request.query, "token", readable);
        if (!readable) co_return HttpReply::empty(400);
        // Checked before the token is used, so a plain HTTP request cannot claim a session that it
        // has no socket for.
        if (!request.websocket) co_return not_an_upgrade();
        std::unique_ptr<VoiceSession> session;
        if (token && !token->empty()) {
            // No installed source, an unknown token, an empty one and a missing one all lead to
            // the same 401 below, so the answer does not tell them apart.
            if (auto port = sessions()) session = port->take_by_token(*token);
        }
        if (!session) {
            logger().warn("server: /local/voice: token refuzat");
            co_return HttpReply::text(401, std::string(kVoiceTokenRefused));
        }
        // The task is a copyable function object, and a lambda holding a unique_ptr is not
        // copyable; shared ownership solves that.
        std::shared_ptr<VoiceSession> claimed(std::move(session));
        SocketTask task = [claimed](std::shared_ptr<ws::Connection> conn) { return voice_socket(claimed, std::move(conn)); };
        co_return HttpReply::upgrade(std::move(task), socket_options(limits));
    };
}

Handler monitor_route(std::function<std::shared_ptr<MonitorSource>()> source, LocalSocketLimits limits) {
    return [source = std::move(source), limits](HttpRequest request) -> asio::awaitable<HttpReply> {
        bool readable = true;
        const auto token = query_value(request.query, "token", readable);
        if (!readable) co_return HttpReply::empty(400);
        if (!request.websocket) co_return not_an_upgrade();
        std::unique_ptr<MonitorFeed> feed;
        if (token && !token->empty()) {
            // The subscription starts here, before the upgrade. If the task never runs, dropping
            // the last copy of its cell destroys the feed.
            if (auto port = source()) feed = port->subscribe(*token);
        }
        if (!feed) {
            logger().warn("server: /local/monitor: token refuzat");
            co_return HttpReply::text(401, std::string(kMonitorTokenRefused));
        }
        // A std::function must be copyable: the feed travels in a shared cell and is taken once.
        auto cell = std::make_shared<std::unique_ptr<MonitorFeed>>(std::move(feed));
        SocketTask task = [cell](std::shared_ptr<ws::Connection> conn) {
            // The first run empties the cell; a second would hand `monitor_socket` a null feed, so
            // the task must run once at most.
            return monitor_socket(std::move(*cell), std::move(conn));
        };
        co_return HttpReply::upgrade(std::move(task), socket_options(limits));
    };
}

std::string voice_ready_text(std::string_view call_id) {
    json::Ordered m = json::Ordered::object();
    m["type"] = "ready";
    m["call_id"] = std::string(call_id);
    return json::dump(m);
}

std::string voice_ended_text(models::CallStatus status, const std::optional<std::string>& error) {
    json::Ordered m = json::Ordered::object();
    m["type"] = "ended";
    m["status"] = status_text(status);
    // The key is present even without an error, as null, so the page can read it unconditionally.
    m["error"] = error ? json::Ordered(*error) : json::Ordered(nullptr);
    return json::dump(m);
}

std::string clear_text() { return R"({"type":"clear"})"; }

std::string monitor_ready_text(std::string_view call_id) {
    json::Ordered m = json::Ordered::object();
    m["type"] = "ready";
    m["call_id"] = std::string(call_id);
    m["sample_rate"] = kSampleRate;
    m["channels"] = kMonitorChannels;
    return json::dump(m);
}

std::string monitor_ended_text(models::CallStatus status) {
    json::Ordered m = json::Ordered::object();
    m["type"] = "ended";
    m["status"] = status_text(status);
    return json::dump(m);
}

// Malformed JSON, a non-object, a missing or non-string `type` and an unknown one all give no
// value. Other keys are ignored, so `{"type":"stop","x":1}` still means stop.
std::optional<VoiceClientMessage> read_voice_client_message(std::string_view text) {
    const json::Value v = json::parse_or_discarded(text);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    const auto type = v.find("type");
    if (type == v.end() || !type->is_string()) return std::nullopt;
    // A reference into `v`, valid because `v` lives until the function returns.
    const auto& t = type->get_ref<const std::string&>();
    if (t == "playback_done") return VoiceClientMessage::playback_done;
    if (t == "stop") return VoiceClientMessage::stop;
    return std::nullopt;
}

// Splits a query into decoded pairs, keeping order and duplicates: `a=1&b=x%20y+z` gives (a, 1)
// and (b, x y z). An empty query gives an empty list; no value means a broken escape.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query) {
    auto decode = [](std::string_view in) -> std::optional<std::string> {
        std::string out;
        out.reserve(in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            const char c = in[i];
            if (c == '+') {
                out.push_back(' ');
            } else if (c == '%') {
                auto hex = [](char h) -> int {
                    if (h >= '0' && h <= '9') return h - '0';
                    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                    return -1;
                };
                // Both digits must exist: `%4` has size 2, so 0 + 2 >= 2 refuses it, while `%41`
                // has size 3 and passes.
                if (i + 2 >= in.size()) return std::nullopt;
                const int hi = hex(in[i + 1]);
                const int lo = hex(in[i + 2]);
                if (hi < 0 || lo < 0) return std::nullopt;
                // `%41` gives 4 * 16 + 1 = 65, the letter A. Values above 127 become single raw
                // bytes, so a UTF-8 character escaped as several bytes is put back together in
                // `out`; its validity is not checked.
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits; the loop's own increment skips the percent sign.
                i += 2;
            } else {
                out.push_back(c);
            }
        }
        return out;
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Skips the empty piece in `a=1&&b=2` or after a trailing `&`.
        if (!pair.empty()) {
            // Splits at the first `=`, before decoding, so `token=a=b` has the value `a=b` and an
            // escaped `%3D` or `%26` cannot act as a separator.
            const auto eq = pair.find('=');
            auto name = decode(pair.substr(0, eq));
            // A name without `=` counts as present with an empty value.
            auto value = eq == std::string_view::npos ? std::optional<std::string>("") : decode(pair.substr(eq + 1));
            // One bad escape rejects the whole query, even in a parameter nobody asks for.
            if (!name || !value) return std::nullopt;
            pairs.emplace_back(std::move(*name), std::move(*value));
        }
        // Needed before the next step: `npos + 1` wraps to 0, nothing would be removed and the
        // loop would never end.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

}  // namespace vortell::server
