// The Model Context Protocol session of one connection: JSON-RPC 2.0 over a transport that moves
// whole message texts (a line of a child's output, an event of a stream, a POST body).
//
//   transport --incoming texts--> Session loop --responses--> the waiting `request`
//                                              \--server requests/notifications--> Handler
//   request(method, params) --message text--> transport.send
//
// The session performs the handshake ("initialize", then "notifications/initialized") with the
// client identity "Vortell" 1.0.0 and the preferred protocol version "2026-07-28"; a server may
// answer with any version this client knows (`kKnownVersions`), another one fails the handshake.
//
// Deadlines: a request's deadline covers handing it to the transport (for HTTP the whole POST, its
// connecting included) and waiting for its answer; a transport that does not deliver by then is
// cut off (the message may still have reached the server) and the request fails with `timeout`.
//
// The end of the session by itself (the transport ended: a child exited, an event stream closed,
// a server forgot the session) is reported once to the callback given to `when_ended`; an end
// through `close` is not.
//
// Failures of a request say what is known of its fate: `reached` is false only when the request
// provably never left this process (the session was closed before it was sent, the transport
// could not even connect). A caller may send such a request again on a new connection without
// running the tool twice; any other failure may have run it.
//
// What a server can make this side hold is bounded (`Limits`): one message is at most 8 MiB; the
// transports' readers hand the session at most `max_backlog_bytes` it has not handled yet and
// otherwise wait (`Backlog`), so a server that writes faster than the session reads is held back
// by its own pipe or socket. Messages nobody waits for are the server's own: notifications,
// requests, and answers to ids that no request of this session is waiting on (a late answer, a
// server answering what nobody asked, an id of another kind than this session's integers: a
// text, a fraction, null), all alike. Beyond `notices_per_window` of them in one window they
// are dropped and counted, read no further than their top level (`scan_envelope`); messages that
// cannot be read (not JSON, nested deeper than `json::kMaxDepth`, not JSON-RPC, over the size cap)
// are counted and logged at most once per window with their count ("mcp: mesaj de la server
// ignorat ({})" for the first, then "mcp: {} mesaje de la server ignorate în {} s ({})"), so a
// server cannot rotate the logs away. A server past `flood_notices`, `flood_unreadable` or
// `flood_bytes` (what all of those weigh together) in one window is flooding: the session stops it
// (its transport is closed, so a child is killed and reaped), fails what waits with
// `Failure::Kind::flooding`, logs that once, and ends by itself with that failure (`end_failure`).
// This holds from the first message on, before the handshake is done as after it.
//
// An answer over the size cap fails its request at once with `Failure::Kind::too_large`, any other
// unreadable answer with `Failure::Kind::invalid`, instead of leaving it to its deadline: the
// request named by its
// top-level "id" (read without parsing the rest, `top_level_id`), else the request whose answer
// stream carried it, else, for a message that looks like one (it begins with "{" or "[", or it
// was over the size cap), every request waiting then. A line of plain text (a banner a program
// prints on its output) only counts as unreadable: it names no request.
//
// Subscriptions ("subscriptions/listen") are requests whose answer only ends them: what the server
// sends for one meanwhile (its acknowledgement, the notifications it asked for) goes to the
// subscription, not to the handler. A notification belongs to a subscription when it came on the
// stream of that request's answer (Streamable HTTP) or, on a transport with one stream for
// everything, when it is an acknowledgement or matches the subscription's filter.
//
// Threads: a Session is shared (`Peer`); `request` and `notify` may be called from any task at
// once. The loop and every transport operation run on the session's strand. Closing is bounded
// (3 s for the loop, then the transport is dropped: a child's process group is killed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/json.h"
#include "platform/runtime/channel.h"

namespace vortell::mcp::rpc {

inline constexpr std::string_view kPreferredVersion = "2026-07-28";
inline constexpr std::string_view kClientName = "Vortell";
inline constexpr std::string_view kClientVersion = "1.0.0";

bool known_version(std::string_view version);

// Why a request (or the handshake) ended without a result.
struct Failure {
    enum class Kind {
        rpc_error,  // the server answered with a JSON-RPC error
        closed,     // the session or its transport ended
        transport,  // the transport failed to deliver the message or its answer
        timeout,    // no answer by the deadline
        invalid,    // the answer could not be read (not JSON-RPC, too deep)
        too_large,  // the answer was over the size cap (`limit_bytes`)
        flooding,   // the server sent more than the session takes and was stopped
    };
    Kind kind = Kind::transport;
    std::string message;     // rpc_error: the server's message; otherwise a description
    std::int64_t code = 0;   // rpc_error: the JSON-RPC code
    bool reached = true;     // false: the request provably never left this process
    bool unauthorized = false;  // the server demanded authorisation (HTTP 401)
    std::string detail;      // a second description for classification (library error kinds)
    std::size_t limit_bytes = 0;  // too_large: the size cap the answer passed
};

using Reply = std::expected<json::Value, Failure>;

// What a server may make one session hold or do.
struct Limits {
    // One message: a line, an event, a body. As large as a Streamable HTTP JSON body may be.
    std::size_t max_message_bytes = 8 * 1024 * 1024;
    std::size_t max_backlog_bytes = 8 * 1024 * 1024;  // read and not yet handled; readers wait beyond
    std::chrono::milliseconds window{5'000};          // the counts below, and the log lines, per window
    std::size_t notices_per_window = 500;             // the server's own messages handled; later ones dropped
    std::size_t flood_notices = 5'000;                // more of them in one window: the server floods
    std::size_t flood_unreadable = 500;               // more unreadable messages in one window: it floods
    // More bytes of its own and unreadable messages in one window: it floods. Eight messages at
    // the cap; answers to waiting requests never count.
    std::size_t flood_bytes = 64 * 1024 * 1024;
};

// The bytes a transport's readers have handed to the session and the session has not handled yet.
// A reader asks for `room` before it hands a message over and attaches the ticket of `take` to it;
// the session drops the ticket once the message is handled, which gives the bytes back.
// Threads: any. The wait polls (every 2 ms, only while the backlog is full), so any number of
// readers may wait at once and each sees `stop` within that time.
class Backlog : public std::enable_shared_from_this<Backlog> {
public:
    explicit Backlog(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}
    // Waits until the backlog is below its capacity; false once `stop` was called or the caller's
    // `abandoned()` holds (the session's end, say).
    template <class Abandoned>
    boost::asio::awaitable<bool> room(Abandoned abandoned);
    // A ticket for `n_bytes`: they count until the ticket is gone. The backlog is made shared.
    std::shared_ptr<void> take(std::size_t n_bytes);
    // Every waiting and later `room` returns false.
    void stop() { stopped_.store(true); }
    bool stopped() const { return stopped_.load(); }
    std::size_t held() const { return held_.load(); }
    // The most any backlog of the process has held (tests: what a flood could make it keep).
    static std::size_t test_peak();

private:
    boost::asio::awaitable<void> pause();
    const std::size_t capacity_;
    std::atomic<std::size_t> held_{0};
    std::atomic<bool> stopped_{false};
};

template <class Abandoned>
boost::asio::awaitable<bool> Backlog::room(Abandoned abandoned) {
    for (;;) {
        if (stopped_.load() || abandoned()) co_return false;
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
        if (held_.load() < capacity_) co_return true;
        co_await pause();
    }
}

// The integer "id" member of the top-level object of a JSON text, read without parsing the rest
// (iteratively, so any nesting costs nothing) and without needing its end (the beginning of an
// oversized message); none when the text is not an object or the member cannot be read before it.
std::optional<std::int64_t> top_level_id(std::string_view text);
// What the top level of a message says of itself, read the same way.
struct Envelope {
    std::optional<std::int64_t> id;  // an integer "id" (the first one)
    bool has_id = false;             // an "id" member of any kind (a number, a text, null...)
    bool has_method = false;         // a "method" member: a request or a notification, not an answer
};
Envelope scan_envelope(std::string_view text);

// What the transport hands the session: a message text, or the failure of one request's answer
// (an HTTP response whose body broke off).
struct Incoming {
    std::string text;
    std::optional<std::int64_t> failed_id;
    Failure failure;
    // The request whose answer stream carried the message, where the transport knows it.
    std::optional<std::int64_t> stream_of;
    // The message was over the size cap: `text` holds its beginning only.
    bool oversized = false;
    // The message's place in its transport's backlog, given back when the message is handled.
    std::shared_ptr<void> held;
};

// Moves message texts to and from one server. Every method is called on the session's strand.
class Transport {
public:
    virtual ~Transport() = default;
    // Starts the readers. Incoming messages go to `incoming`; when the transport ends it drops
    // every copy of the sender, which ends the session's loop.
    virtual void start(runtime::Sender<Incoming> incoming) = 0;
    // Hands one message to the server by `deadline`; `id` is the request id of a request (its
    // answer, or the failure of its answer, goes to `incoming`). A failure: the message was not
    // delivered (see `Failure::reached`). The session also cuts off a send that is not done by
    // `deadline`, through cancellation.
    virtual boost::asio::awaitable<std::optional<Failure>> send(std::string message, std::optional<std::int64_t> id,
                                                                std::chrono::steady_clock::time_point deadline) = 0;
    // As `send`, for a request whose answer is a lasting stream (a subscription): `deadline`
    // bounds handing it over (for HTTP, up to the answer's headers), not the stream after it.
    virtual boost::asio::awaitable<std::optional<Failure>> send_lasting(std::string message, std::int64_t id,
                                                                        std::chrono::steady_clock::time_point deadline) {
        return send(std::move(message), id, deadline);
    }
    // The handshake chose this protocol version (HTTP sends it with every later request).
    virtual void negotiated(std::string_view) {}
    // After the handshake, when the server says its tool list can change: opens the transport's
    // standing channel for the server's own messages where it has one apart from its main stream
    // (Streamable HTTP: the GET event stream). It runs on its own and never delays the caller.
    virtual void listen() {}
    // Ends the readers and releases what the transport holds; bounded.
    virtual boost::asio::awaitable<void> close() = 0;
};

// What the server said about itself in the handshake.
struct ServerInfo {
    std::string protocol;
    std::optional<std::string> name;
    std::optional<std::string> version;
    json::Value capabilities = json::Value::object();
};

// The session's answers to what a server sends: "notifications/tools/list_changed" calls
// `on_list_changed` (which must return at once); "ping", "roots/list", "elicitation/create" get
// their fixed answers; everything else is refused (-32601) or ignored.
struct Handler {
    std::function<void()> on_list_changed;
};

// Whether the server's handshake says its tool list can change ("tools": {"listChanged": true}).
bool announces_list_changes(const json::Value& capabilities);

class Session;

// One subscription of a session (`Session::subscribe`). Its notifications wait in a buffer of the
// capacity asked for; while it is full, newer ones are dropped. Dropping it ends it on this side.
// Threads: one task at a time awaits `next`.
class Subscription {
public:
    struct Shared;
    Subscription(std::shared_ptr<Shared> shared, runtime::Receiver<json::Value> rx);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // The next notification (the whole message, "method" and "params"); none once the server
    // answered the request (a refusal or the end), the session ended, or the caller was cancelled.
    boost::asio::awaitable<std::optional<json::Value>> next();

private:
    std::shared_ptr<Shared> shared_;
    runtime::Receiver<json::Value> rx_;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    // Takes the transport; nothing runs until `initialize`.
    static std::shared_ptr<Session> create(boost::asio::any_io_executor ex, std::unique_ptr<Transport> transport,
                                           Handler handler, Limits limits = {});
    ~Session();

    // Starts the loop and performs the handshake by `deadline`. A failure leaves the session
    // closed. On success, a server that announces tool-list changes gets the transport's
    // listener (`Transport::listen`).
    boost::asio::awaitable<std::optional<Failure>> initialize(std::chrono::steady_clock::time_point deadline);

    // Sends a request and waits for its answer; `deadline` bounds both.
    boost::asio::awaitable<Reply> request(std::string method, json::Value params,
                                          std::chrono::steady_clock::time_point deadline);
    // Sends a notification by `deadline`; failures are dropped.
    boost::asio::awaitable<void> notify(std::string method, json::Value params,
                                        std::chrono::steady_clock::time_point deadline);
    // Asks for notifications matching `filter` ("subscriptions/listen" with {"filter": filter}),
    // handed over by `deadline`; none when it could not be sent (or the session is closed).
    boost::asio::awaitable<std::unique_ptr<Subscription>> subscribe(json::Value filter, std::size_t capacity,
                                                                    std::chrono::steady_clock::time_point deadline);

    // `callback` runs once when the loop ends by itself (not through `close`); at once when it
    // already has. It runs on the session's strand and must return at once. A later call
    // replaces an earlier callback that has not run.
    void when_ended(std::function<void()> callback);

    const ServerInfo& info() const { return info_; }
    // The loop has ended or the session was closed.
    bool closed() const;
    // Why the session ended by itself, when it was not the transport ending (a flooding server).
    std::optional<Failure> end_failure() const;
    // What the server's messages cost so far: dropped notices, unreadable messages (tests, logs).
    std::size_t dropped_notices() const { return dropped_notices_.load(); }
    std::size_t unreadable_messages() const { return unreadable_total_.load(); }
    // Ends the loop (waiting for it at most `limit`, then "close_with_timeout: cleanup did not
    // complete within 3s" is logged) and closes the transport. Never fails; a second call returns
    // at once.
    boost::asio::awaitable<void> close(std::chrono::milliseconds limit = std::chrono::seconds(3));

    const boost::asio::any_io_executor& strand() const { return strand_; }

    // Sessions alive in the process (tests: what an abandoned connection leaves behind).
    static std::size_t test_live();

private:
    friend class Subscription;
    Session(boost::asio::any_io_executor strand, std::unique_ptr<Transport> transport, Handler handler, Limits limits);
    // The window's counts, started again once it has passed. Loop only.
    void roll_window(std::chrono::steady_clock::time_point now);
    // An unreadable message: counted, logged once per window, its request failed. Loop only.
    void unreadable(const Incoming& in, std::string_view why);
    // A message nobody waits for (the server's own, or an answer to no waiting request) of
    // `n_bytes`: false when it is dropped (over the window's share). Loop only.
    bool take_notice(std::size_t n_bytes);
    // `n_bytes` more of the server's own or unreadable messages in this window. Loop only.
    void weigh(std::size_t n_bytes);
    // Whether request `id` waits for its answer, or names a subscription (whose answer ends it).
    bool awaited(std::int64_t id) const;
    // Fails the waiting request `id` (true when there was one).
    bool fail_request(std::int64_t id, Failure failure);
    // The server floods: what waits fails, the loop ends. Loop only.
    void flooded();
    boost::asio::awaitable<void> loop(runtime::Receiver<Incoming> incoming, runtime::Sender<bool> done);
    boost::asio::awaitable<void> handle(Incoming in);
    boost::asio::awaitable<std::optional<Failure>> send_on_strand(std::string text, std::optional<std::int64_t> id,
                                                                  std::chrono::steady_clock::time_point deadline,
                                                                  bool lasting);
    boost::asio::awaitable<std::optional<Failure>> send_by(std::string text, std::optional<std::int64_t> id,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           bool lasting = false);
    // Hands a notification to the subscriptions it belongs to; false when none took it.
    bool to_subscriptions(const Incoming& in, std::string_view method, json::Value& message);
    // Ends the subscription of request `id`; false when there is none.
    bool end_subscription(std::int64_t id);
    void finish_pending();

    boost::asio::any_io_executor strand_;
    std::unique_ptr<Transport> transport_;  // used on the strand only
    Handler handler_;
    ServerInfo info_;
    boost::asio::cancellation_signal stop_;  // used on the strand only

    mutable std::mutex mu_;
    bool started_ = false;  // GUARDED_BY(mu_)
    bool closed_ = false;   // GUARDED_BY(mu_)
    bool close_begun_ = false;  // GUARDED_BY(mu_)
    std::int64_t next_id_ = 1;  // GUARDED_BY(mu_)
    std::map<std::int64_t, runtime::Sender<Reply>> pending_;  // GUARDED_BY(mu_)
    std::map<std::int64_t, std::shared_ptr<Subscription::Shared>> subscriptions_;  // GUARDED_BY(mu_)
    bool ended_by_itself_ = false;           // GUARDED_BY(mu_)
    std::function<void()> on_ended_;         // GUARDED_BY(mu_)
    std::optional<runtime::Receiver<bool>> done_;  // the loop's end (its sender dropped)
    std::optional<Failure> end_failure_;     // GUARDED_BY(mu_)
    std::atomic<bool> stopping_{false};      // `close` began: the loop ends at its next message

    // The loop's own counts (used on the strand only).
    const Limits limits_;
    std::chrono::steady_clock::time_point window_start_{};
    std::size_t notices_in_window_ = 0;
    std::size_t unreadable_in_window_ = 0;
    std::size_t bytes_in_window_ = 0;  // of the server's own and unreadable messages
    std::size_t unreadable_unlogged_ = 0;   // counted since the last log line
    std::size_t dropped_unlogged_ = 0;
    std::optional<std::chrono::steady_clock::time_point> unreadable_logged_at_;
    std::optional<std::chrono::steady_clock::time_point> dropped_logged_at_;
    bool flooded_ = false;
    std::uint64_t bytes_in_ = 0;
    std::atomic<std::size_t> dropped_notices_{0};
    std::atomic<std::size_t> unreadable_total_{0};
};

using Peer = std::shared_ptr<Session>;

// Closes the session in the background, nobody waiting: the task keeps it until the close is done.
void close_detached(Peer peer);

}  // namespace vortell::mcp::rpc
