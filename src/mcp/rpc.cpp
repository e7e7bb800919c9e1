#include "mcp/rpc.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/log_impl.h"
#include "platform/runtime/timeout.h"

namespace vortell::mcp::rpc {

namespace asio = boost::asio;

namespace {

// For a co_spawn awaited from a coroutine that may be cancelled, of a step that never waits.
auto deaf_to_caller() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

// What an answer to a server's request (a "ping", say) may take to be handed over.
constexpr auto kAnswerLimit = std::chrono::seconds(30);

constexpr std::array<std::string_view, 5> kKnownVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                             "2026-07-28"};

std::string envelope(std::optional<std::int64_t> id, std::string_view method, const json::Value& params) {
    json::Value m = {{"jsonrpc", "2.0"}, {"method", method}};
    if (id) m["id"] = *id;
    if (!params.is_null()) m["params"] = params;
    return json::dump(m);
}

std::string answer(const json::Value& id, json::Value result) {
    json::Value m = {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
    return json::dump(m);
}

std::string refusal(const json::Value& id, std::int64_t code, std::string_view message) {
    json::Value m = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
    return json::dump(m);
}

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_backlog_peak{0};

// A session that took in more than this gives the allocator's freed memory back to the system
// when it ends: glibc keeps what a flood of large messages left in its arenas otherwise.
constexpr std::uint64_t kTrimAfterBytes = 16ull * 1024 * 1024;

// How long a reader waits before it looks at a full backlog again.
constexpr auto kBacklogPoll = std::chrono::milliseconds(2);

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether an unreadable text was meant as a message (a broken JSON text), not a line of plain
// text such as a banner a program prints on its output.
bool looks_like_message(std::string_view text) {
    for (char c : text) {
        if (is_blank(c)) continue;
        return c == '{' || c == '[';
    }
    return false;
}

// The member `key` of what a server sent; null when it is missing or `object` is no object. A
// server's JSON never goes through the library's const operator[], which asserts on a missing key.
const json::Value& member(const json::Value& object, const char* key) {
    static const json::Value none;
    if (!object.is_object()) return none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

long long whole_seconds(std::chrono::milliseconds d) {
    return std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::size_t Backlog::test_peak() { return g_backlog_peak.load(); }

asio::awaitable<void> Backlog::pause() {
    asio::steady_timer timer(co_await asio::this_coro::executor, kBacklogPoll);
    auto waited = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
}

std::shared_ptr<void> Backlog::take(std::size_t n_bytes) {
    const std::size_t now = held_.fetch_add(n_bytes) + n_bytes;
    std::size_t peak = g_backlog_peak.load();
    while (now > peak && !g_backlog_peak.compare_exchange_weak(peak, now)) {
    }
    auto self = shared_from_this();
    return std::shared_ptr<void>(nullptr, [self, n_bytes](void*) { self->held_.fetch_sub(n_bytes); });
}

Envelope scan_envelope(std::string_view t) {
    Envelope out;
    std::size_t i = 0;
    const std::size_t n = t.size();
    auto blanks = [&] {
        while (i < n && is_blank(t[i])) ++i;
    };
    // t[i] is the opening quotation mark; false when the string does not end in the text.
    auto skip_string = [&]() -> bool {
        for (++i; i < n;) {
            const char c = t[i++];
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                return true;
            }
        }
        return false;
    };
    // One value of any nesting, counted rather than recursed into.
    auto skip_value = [&]() -> bool {
        std::size_t depth = 0;
        for (;;) {
            blanks();
            if (i >= n) return false;
            const char c = t[i];
            if (depth > 0 && (c == ',' || c == ':')) {
                ++i;
                continue;
            }
            if (c == '"') {
                if (!skip_string()) return false;
            } else if (c == '{' || c == '[') {
                ++depth;
                ++i;
            } else if (c == '}' || c == ']') {
                if (depth == 0) return false;
                --depth;
                ++i;
            } else if (c == ',' || c == ':') {
                return false;
            } else {
                const std::size_t start = i;
                while (i < n && !is_blank(t[i]) && t[i] != ',' && t[i] != ':' && t[i] != ']' && t[i] != '}' &&
                       t[i] != '[' && t[i] != '{' && t[i] != '"')
                    ++i;
                if (i == start) return false;
            }
            if (depth == 0) return true;
        }
    };
    blanks();
    if (i >= n || t[i] != '{') return out;
    ++i;
    bool id_seen = false;
    for (;;) {
        blanks();
        if (i >= n || t[i] != '"') return out;
        const std::size_t key_start = i + 1;
        if (!skip_string()) return out;
        const std::string_view key = t.substr(key_start, i - 1 - key_start);
        blanks();
        if (i >= n || t[i] != ':') return out;
        ++i;
        blanks();
        if (key == "method") out.has_method = true;
        if (key == "id" && !id_seen) {
            id_seen = true;
            out.has_id = true;
            std::int64_t id = 0;
            const auto [end, ec] = std::from_chars(t.data() + i, t.data() + n, id);
            const std::size_t after = static_cast<std::size_t>(end - t.data());
            const bool integer = ec == std::errc() && (after >= n || (t[after] != '.' && t[after] != 'e' && t[after] != 'E'));
            if (integer) out.id = id;
        }
        if (!skip_value()) return out;
        blanks();
        if (i >= n || t[i] != ',') return out;
        ++i;
    }
}

std::optional<std::int64_t> top_level_id(std::string_view text) { return scan_envelope(text).id; }

struct Subscription::Shared {
    std::int64_t id = 0;
    std::size_t capacity = 0;
    bool tools = false;  // the filter asks for tool-list changes
    std::weak_ptr<Session> session;
    std::atomic<std::size_t> queued{0};
    std::optional<runtime::Sender<json::Value>> tx;  // GUARDED_BY(the session's mu_); gone once it ended
};

Subscription::Subscription(std::shared_ptr<Shared> shared, runtime::Receiver<json::Value> rx)
    : shared_(std::move(shared)), rx_(std::move(rx)) {}

Subscription::~Subscription() {
    if (auto s = shared_->session.lock()) s->end_subscription(shared_->id);
}

asio::awaitable<std::optional<json::Value>> Subscription::next() {
    auto got = co_await rx_.receive();
    if (!got) co_return std::nullopt;
    shared_->queued.fetch_sub(1);
    co_return std::move(*got);
}

void close_detached(Peer peer) {
    if (!peer) return;
    auto strand = peer->strand();
    auto closing = [](Peer p) -> asio::awaitable<void> { co_await p->close(); };
    asio::co_spawn(strand, closing(std::move(peer)), asio::detached);
}

std::size_t Session::test_live() { return g_live.load(); }

bool announces_list_changes(const json::Value& capabilities) {
    if (!capabilities.is_object() || !capabilities.contains("tools")) return false;
    const auto& tools = capabilities["tools"];
    return tools.is_object() && tools.contains("listChanged") && tools["listChanged"].is_boolean() &&
           tools["listChanged"].get<bool>();
}

bool known_version(std::string_view version) {
    return std::find(kKnownVersions.begin(), kKnownVersions.end(), version) != kKnownVersions.end();
}


std::shared_ptr<Session> Session::create(asio::any_io_executor ex, std::unique_ptr<Transport> transport,
                                         Handler handler, Limits limits) {
    return std::shared_ptr<Session>(new Session(asio::make_strand(std::move(ex)), std::move(transport),
                                                std::move(handler), limits));
}

Session::Session(asio::any_io_executor strand, std::unique_ptr<Transport> transport, Handler handler, Limits limits)
    : strand_(std::move(strand)), transport_(std::move(transport)), handler_(std::move(handler)), limits_(limits) {
    g_live.fetch_add(1);
}

std::optional<Failure> Session::end_failure() const {
    std::lock_guard lock(mu_);
    return end_failure_;
}

Session::~Session() { g_live.fetch_sub(1); }

bool Session::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

void Session::when_ended(std::function<void()> callback) {
    {
        std::lock_guard lock(mu_);
        if (!ended_by_itself_) {
            on_ended_ = std::move(callback);
            return;
        }
    }
    if (callback) callback();
}

asio::awaitable<std::optional<Failure>> Session::initialize(std::chrono::steady_clock::time_point deadline) {
    auto self = shared_from_this();
    auto channel = runtime::channel<Incoming>(strand_);
    auto done = runtime::channel<bool>(strand_);
    done_.emplace(std::move(done.second));
    {
        std::lock_guard lock(mu_);
        started_ = true;
    }
    // The transport's readers and the loop start on the strand, where the stop signal lives.
    auto begin = [](std::shared_ptr<Session> s, runtime::Sender<Incoming> tx, runtime::Receiver<Incoming> rx,
                    runtime::Sender<bool> dtx) -> asio::awaitable<void> {
        s->transport_->start(std::move(tx));
        asio::co_spawn(s->strand_, s->loop(std::move(rx), std::move(dtx)),
                       asio::bind_cancellation_slot(s->stop_.slot(), asio::detached));
        co_return;
    };
    // Deaf to the caller's cancellation (a connect under a time limit): Asio would post a pointer
    // into the caller's slot to the strand, to run after this short step ended and the caller
    // went on and freed it. The step never waits, so the caller meets its cancellation right
    // after.
    auto starting = asio::co_spawn(strand_, begin(self, std::move(channel.first), std::move(channel.second),
                                                  std::move(done.first)),
                                   deaf_to_caller());
    co_await std::move(starting);

    json::Value params = {{"protocolVersion", kPreferredVersion},
                          {"capabilities", json::Value::object()},
                          {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
    auto reply = co_await request("initialize", std::move(params), deadline);
    std::optional<Failure> failure;
    if (!reply) {
        failure = std::move(reply.error());
    } else if (!reply->is_object() || !(*reply)["protocolVersion"].is_string()) {
        failure = Failure{Failure::Kind::transport, "the server's initialize result is not valid", 0, true, false, {}};
    } else {
        info_.protocol = (*reply)["protocolVersion"].get<std::string>();
        if (!known_version(info_.protocol)) {
            failure = Failure{Failure::Kind::transport, "unsupported protocol version " + info_.protocol, 0, true,
                              false, {}};
        }
        const auto& server = member(*reply, "serverInfo");
        if (const auto& name = member(server, "name"); name.is_string()) info_.name = name.get<std::string>();
        if (const auto& version = member(server, "version"); version.is_string()) {
            info_.version = version.get<std::string>();
        }
        if ((*reply)["capabilities"].is_object()) info_.capabilities = (*reply)["capabilities"];
    }
    if (failure) {
        auto closing = close();
        co_await std::move(closing);
        co_return failure;
    }
    auto negotiate = [](std::shared_ptr<Session> s) -> asio::awaitable<void> {
        s->transport_->negotiated(s->info_.protocol);
        co_return;
    };
    auto negotiating = asio::co_spawn(strand_, negotiate(self), deaf_to_caller());
    co_await std::move(negotiating);
    co_await notify("notifications/initialized", json::Value(), deadline);
    if (announces_list_changes(info_.capabilities)) {
        // The listener runs on its own: connecting never waits for it.
        auto listen = [](std::shared_ptr<Session> s) -> asio::awaitable<void> {
            if (!s->closed()) s->transport_->listen();
            co_return;
        };
        asio::co_spawn(strand_, listen(self), asio::detached);
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<Failure>> Session::send_on_strand(std::string text, std::optional<std::int64_t> id,
                                                                std::chrono::steady_clock::time_point deadline,
                                                                bool lasting) {
    auto self = shared_from_this();
    auto run = [](std::shared_ptr<Session> s, std::string t, std::optional<std::int64_t> i,
                  std::chrono::steady_clock::time_point d, bool l) -> asio::awaitable<std::optional<Failure>> {
        if (l && i) co_return co_await s->transport_->send_lasting(std::move(t), *i, d);
        co_return co_await s->transport_->send(std::move(t), i, d);
    };
    // The caller's deadline (or its own cancellation) reaches the send on the strand, where a cut
    // POST or write belongs.
    auto sending = runtime::run_on(strand_, run(self, std::move(text), id, deadline, lasting));
    runtime::Waited<std::optional<Failure>> sent = co_await std::move(sending);
    if (sent.ended != runtime::Ended::value) co_return Failure{Failure::Kind::timeout, "cancelled", 0, true, false, "cancelled"};
    co_return std::move(*sent.value);
}

asio::awaitable<std::optional<Failure>> Session::send_by(std::string text, std::optional<std::int64_t> id,
                                                         std::chrono::steady_clock::time_point deadline, bool lasting) {
    using std::chrono::steady_clock;
    if (deadline == steady_clock::time_point::max()) {
        co_return co_await send_on_strand(std::move(text), id, deadline, lasting);
    }
    // The transport's own limits are a backstop: the deadline is this wait's. A send cut off here
    // may have reached the server (a POST whose answer is late).
    const auto remaining = std::max(steady_clock::duration::zero(), deadline - steady_clock::now());
    auto waiting = runtime::within(remaining, send_on_strand(std::move(text), id, deadline, lasting));
    auto sent = co_await std::move(waiting);
    if (!sent) co_return Failure{Failure::Kind::timeout, "timed out", 0, true, false, "timed out"};
    co_return std::move(*sent);
}

asio::awaitable<Reply> Session::request(std::string method, json::Value params,
                                        std::chrono::steady_clock::time_point deadline) {
    std::int64_t id = 0;
    std::optional<runtime::Receiver<Reply>> rx;
    bool refused = false;
    {
        std::lock_guard lock(mu_);
        if (closed_ || !started_) {
            refused = true;
        } else {
            id = next_id_++;
            auto ch = runtime::channel<Reply>(strand_);
            pending_.emplace(id, std::move(ch.first));
            rx.emplace(std::move(ch.second));
        }
    }
    if (refused) co_return std::unexpected(Failure{Failure::Kind::closed, "transport closed", 0, false, false, {}});
    auto sent = co_await send_by(envelope(id, method, params), id, deadline);
    if (sent) {
        std::lock_guard lock(mu_);
        pending_.erase(id);
        // A transport that says it ended is over for every caller, before its readers have let go
        // and the loop has ended: the next use opens a new connection instead of this one.
        if (sent->kind == Failure::Kind::closed) closed_ = true;
        co_return std::unexpected(std::move(*sent));
    }
    auto got = co_await rx->receive_until(deadline);
    if (got) co_return std::move(*got);
    {
        std::lock_guard lock(mu_);
        pending_.erase(id);
    }
    if (got.error() == runtime::Errc::closed) {
        co_return std::unexpected(Failure{Failure::Kind::closed, "connection closed", 0, true, false, {}});
    }
    co_return std::unexpected(Failure{Failure::Kind::timeout, "timed out", 0, true, false, {}});
}

asio::awaitable<void> Session::notify(std::string method, json::Value params,
                                      std::chrono::steady_clock::time_point deadline) {
    if (closed()) co_return;
    auto sent = co_await send_by(envelope(std::nullopt, method, params), std::nullopt, deadline);
    (void)sent;
}

asio::awaitable<std::unique_ptr<Subscription>> Session::subscribe(json::Value filter, std::size_t capacity,
                                                                  std::chrono::steady_clock::time_point deadline) {
    auto shared = std::make_shared<Subscription::Shared>();
    shared->capacity = capacity;
    shared->tools = filter.is_object() && filter.value("toolsListChanged", false);
    shared->session = weak_from_this();
    std::optional<runtime::Receiver<json::Value>> rx;
    {
        std::lock_guard lock(mu_);
        if (closed_ || !started_) co_return nullptr;
        shared->id = next_id_++;
        auto ch = runtime::channel<json::Value>(strand_);
        shared->tx.emplace(std::move(ch.first));
        rx.emplace(std::move(ch.second));
        subscriptions_.emplace(shared->id, shared);
    }
    json::Value params = {{"filter", std::move(filter)}};
    auto sub = std::make_unique<Subscription>(shared, std::move(*rx));
    auto sent = co_await send_by(envelope(shared->id, "subscriptions/listen", params), shared->id, deadline, true);
    if (sent) co_return nullptr;  // its destructor ends it
    co_return sub;
}

bool Session::end_subscription(std::int64_t id) {
    std::lock_guard lock(mu_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end()) return false;
    it->second->tx.reset();
    subscriptions_.erase(it);
    return true;
}

bool Session::to_subscriptions(const Incoming& in, std::string_view method, json::Value& message) {
    std::lock_guard lock(mu_);
    auto deliver = [&](Subscription::Shared& s, json::Value m) {
        if (!s.tx || s.queued.load() >= s.capacity) return;  // full: newer ones are dropped
        s.queued.fetch_add(1);
        s.tx->send(std::move(m));
    };
    if (in.stream_of) {
        auto it = subscriptions_.find(*in.stream_of);
        if (it == subscriptions_.end()) return false;
        deliver(*it->second, std::move(message));
        return true;
    }
    // One stream for everything: an acknowledgement is every subscription's, a notification that
    // of those whose filter asks for it.
    const bool ack = method == "notifications/subscriptions/acknowledged";
    const bool tools = method == "notifications/tools/list_changed";
    bool taken = false;
    for (auto& [id, s] : subscriptions_) {
        if (ack || (tools && s->tools)) {
            deliver(*s, message);
            taken = true;
        }
    }
    return taken;
}

asio::awaitable<void> Session::loop(runtime::Receiver<Incoming> incoming, runtime::Sender<bool> done) {
    auto self = shared_from_this();
    for (;;) {
        // A server that writes without pause keeps the channel full, so its receive never parks:
        // the stop is looked at before each message, not only while waiting.
        if (stopping_.load() || flooded_) break;
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) break;
        auto msg = co_await incoming.receive();
        if (!msg) break;
        co_await handle(std::move(*msg));
        // A receive with messages waiting does not suspend: without this turn a server that
        // keeps the channel full would hold the strand, and with it every request's deadline and
        // send, for as long as it writes.
        co_await asio::post(strand_, asio::use_awaitable);
    }
    // What the readers queued is dropped now, and readers waiting for room let go.
    incoming.close();
    if (flooded_) {
        // Stopped here and now: a child is killed, a stream dropped, whoever holds the connection.
        co_await transport_->close();
        if (bytes_in_ > kTrimAfterBytes) ::malloc_trim(0);
    }
    std::function<void()> tell;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        if (!close_begun_) {
            ended_by_itself_ = true;
            tell = std::move(on_ended_);
            on_ended_ = nullptr;
        }
    }
    finish_pending();
    if (tell) tell();
    (void)done;  // dropped here: `close` sees the loop's end
}

void Session::finish_pending() {
    std::map<std::int64_t, runtime::Sender<Reply>> gone;
    {
        std::lock_guard lock(mu_);
        gone.swap(pending_);
        for (auto& [id, s] : subscriptions_) s->tx.reset();
        subscriptions_.clear();
    }
    // Dropping the senders ends each waiting request with "closed", and each subscription.
}

void Session::roll_window(std::chrono::steady_clock::time_point now) {
    if (now - window_start_ < limits_.window) return;
    window_start_ = now;
    notices_in_window_ = 0;
    unreadable_in_window_ = 0;
    bytes_in_window_ = 0;
}

bool Session::fail_request(std::int64_t id, Failure failure) {
    std::optional<runtime::Sender<Reply>> waiter;
    {
        std::lock_guard lock(mu_);
        if (auto it = pending_.find(id); it != pending_.end()) {
            waiter.emplace(std::move(it->second));
            pending_.erase(it);
        }
    }
    if (!waiter) return false;
    waiter->send(std::unexpected(std::move(failure)));
    return true;
}

void Session::unreadable(const Incoming& in, std::string_view why) {
    const bool too_large = in.oversized || in.text.size() > limits_.max_message_bytes;
    ++unreadable_in_window_;
    // An oversized message was read to its end at least as far as the cap, whatever it hands on.
    weigh(too_large ? std::max(limits_.max_message_bytes, in.text.size()) : in.text.size());
    unreadable_total_.fetch_add(1);
    const auto now = std::chrono::steady_clock::now();
    if (!unreadable_logged_at_ || now - *unreadable_logged_at_ >= limits_.window) {
        if (unreadable_unlogged_ == 0) {
            logger().warn("mcp: mesaj de la server ignorat ({})", why);
        } else {
            logger().warn("mcp: {} mesaje de la server ignorate în {} s ({})", unreadable_unlogged_ + 1,
                          whole_seconds(limits_.window), why);
        }
        unreadable_logged_at_ = now;
        unreadable_unlogged_ = 0;
    } else {
        ++unreadable_unlogged_;
    }
    // The request it answers fails now rather than at its deadline.
    Failure failure{Failure::Kind::invalid, "invalid answer: " + std::string(why), 0, true, false, {}};
    if (too_large) {
        failure.kind = Failure::Kind::too_large;
        failure.limit_bytes = limits_.max_message_bytes;
    }
    if (const auto id = top_level_id(in.text)) {
        fail_request(*id, failure);
    } else if (in.stream_of && fail_request(*in.stream_of, failure)) {
    } else if (in.oversized || looks_like_message(in.text)) {
        std::map<std::int64_t, runtime::Sender<Reply>> waiting;
        {
            std::lock_guard lock(mu_);
            waiting.swap(pending_);
        }
        for (auto& [id, waiter] : waiting) waiter.send(std::unexpected(failure));
    }
    if (unreadable_in_window_ > limits_.flood_unreadable) flooded();
}

void Session::weigh(std::size_t n_bytes) {
    bytes_in_window_ += n_bytes;
    if (bytes_in_window_ > limits_.flood_bytes) flooded();
}

bool Session::awaited(std::int64_t id) const {
    std::lock_guard lock(mu_);
    return pending_.contains(id) || subscriptions_.contains(id);
}

bool Session::take_notice(std::size_t n_bytes) {
    ++notices_in_window_;
    weigh(n_bytes);
    if (flooded_) return false;
    if (notices_in_window_ > limits_.flood_notices) {
        flooded();
        return false;
    }
    if (notices_in_window_ <= limits_.notices_per_window) return true;
    const std::size_t dropped = dropped_notices_.fetch_add(1) + 1;
    const auto now = std::chrono::steady_clock::now();
    if (!dropped_logged_at_ || now - *dropped_logged_at_ >= limits_.window) {
        logger().warn("mcp: prea multe mesaje de la server: peste {} în {} s sunt ignorate ({} până acum)",
                      limits_.notices_per_window, whole_seconds(limits_.window), dropped);
        dropped_logged_at_ = now;
    }
    return false;
}

void Session::flooded() {
    if (flooded_) return;
    flooded_ = true;
    logger().warn("mcp: serverul trimite prea multe mesaje ({} ale sale, {} ilizibile, {} KiB în mai puțin de {} s); este oprit",
                  notices_in_window_, unreadable_in_window_, bytes_in_window_ / 1024, whole_seconds(limits_.window));
    const Failure failure{Failure::Kind::flooding, "the server sent too many messages", 0, true, false, {}};
    std::map<std::int64_t, runtime::Sender<Reply>> waiting;
    {
        std::lock_guard lock(mu_);
        end_failure_ = failure;
        waiting.swap(pending_);
    }
    for (auto& [id, waiter] : waiting) waiter.send(std::unexpected(failure));
}

asio::awaitable<void> Session::handle(Incoming in) {
    roll_window(std::chrono::steady_clock::now());
    bytes_in_ += in.text.size();
    if (in.failed_id) {
        std::optional<runtime::Sender<Reply>> waiter;
        {
            std::lock_guard lock(mu_);
            if (auto it = pending_.find(*in.failed_id); it != pending_.end()) {
                waiter.emplace(std::move(it->second));
                pending_.erase(it);
            }
        }
        if (waiter) {
            waiter->send(std::unexpected(std::move(in.failure)));
        } else {
            end_subscription(*in.failed_id);
        }
        co_return;
    }
    if (in.oversized || in.text.size() > limits_.max_message_bytes) {
        unreadable(in, "prea mare");
        co_return;
    }
    // The server's own messages are counted before they are read: past the window's share they
    // are dropped without the cost of parsing them. An answer to no waiting request is one of
    // them (nobody reads it), so a server that answers what nobody asked floods like one that
    // notifies; answers that are waited for never count.
    const Envelope top = scan_envelope(in.text);
    if (top.has_method && !take_notice(in.text.size())) co_return;
    // An answer names its request by an integer id; one whose id is anything else (a text, a
    // fraction, null, an integer nobody waits for) answers no request of this session.
    if (!top.has_method && top.has_id && !(top.id && awaited(*top.id))) {
        take_notice(in.text.size());
        co_return;
    }
    // Every transport's messages are read here, leniently: a lone surrogate that one tool's name
    // or description carries is that text's U+FFFD, not the loss of the whole answer.
    auto parsed = json::parse_lenient(in.text);
    if (!parsed || !parsed->is_object()) {
        unreadable(in, parsed                     ? "nu este un obiect"
                       : parsed.error().too_deep ? "imbricat prea adânc"
                                                 : "nu este JSON");
        co_return;
    }
    json::Value& m = *parsed;
    const bool has_method = m.contains("method") && m["method"].is_string();
    if (!has_method) {
        const json::Value& id_member = member(m, "id");
        if (m.contains("id") && !(id_member.is_number_integer() && awaited(id_member.get<std::int64_t>()))) {
            // Answers no waiting request (its "method" was no text); counted above already.
            if (!top.has_method) take_notice(in.text.size());
            co_return;
        }
        if (!m.contains("id") || (!m.contains("result") && !m.contains("error"))) {
            unreadable(in, "nu este JSON-RPC");
            co_return;
        }
        const auto id = id_member.get<std::int64_t>();
        std::optional<runtime::Sender<Reply>> waiter;
        {
            std::lock_guard lock(mu_);
            if (auto it = pending_.find(id); it != pending_.end()) {
                waiter.emplace(std::move(it->second));
                pending_.erase(it);
            }
        }
        if (!waiter) {
            // The answer to a subscription ends it (a refusal, or the server ending it); any
            // other answer nobody waits for is the server's own message.
            if (!end_subscription(id)) take_notice(in.text.size());
            co_return;
        }
        if (m.contains("error")) {
            const auto& e = member(m, "error");
            Failure f{Failure::Kind::rpc_error, "", 0, true, false, {}};
            if (const auto& message = member(e, "message"); message.is_string()) f.message = message.get<std::string>();
            if (const auto& code = member(e, "code"); code.is_number_integer()) f.code = code.get<std::int64_t>();
            waiter->send(std::unexpected(std::move(f)));
        } else {
            waiter->send(std::move(m["result"]));
        }
        co_return;
    }
    const std::string method = m["method"].get<std::string>();
    if (!m.contains("id") || m["id"].is_null()) {
        if (to_subscriptions(in, method, m)) co_return;
        if (method == "notifications/tools/list_changed" && handler_.on_list_changed) handler_.on_list_changed();
        co_return;
    }
    const json::Value id = m["id"];
    std::string reply;
    if (method == "ping") {
        reply = answer(id, json::Value::object());
    } else if (method == "roots/list") {
        reply = answer(id, {{"roots", json::Value::array()}});
    } else if (method == "elicitation/create") {
        reply = answer(id, {{"action", "decline"}});
    } else {
        reply = refusal(id, -32601, method);
    }
    // Handed over on its own: a slow POST of an answer never holds up the messages behind it.
    auto answer_later = [](std::shared_ptr<Session> s, std::string text) -> asio::awaitable<void> {
        auto sent = co_await s->send_by(std::move(text), std::nullopt, std::chrono::steady_clock::now() + kAnswerLimit);
        (void)sent;
    };
    asio::co_spawn(strand_, answer_later(shared_from_this(), std::move(reply)), asio::detached);
}

asio::awaitable<void> Session::close(std::chrono::milliseconds limit) {
    bool first = false;
    bool started = false;
    {
        std::lock_guard lock(mu_);
        first = !close_begun_;
        close_begun_ = true;
        closed_ = true;
        started = started_;
    }
    if (!first) co_return;
    stopping_.store(true);
    auto self = shared_from_this();
    // The close runs on its own, so that a caller cancelled meanwhile cannot leave it half done.
    auto finished = runtime::channel<bool>(strand_);
    auto work = [](std::shared_ptr<Session> s, bool was_started, std::chrono::milliseconds lim,
                   runtime::Sender<bool> tell) -> asio::awaitable<void> {
        if (was_started && s->done_) {
            s->stop_.emit(asio::cancellation_type::terminal);
            auto ended = co_await s->done_->receive_for(lim);
            if (!ended && ended.error() == runtime::Errc::timed_out) {
                logger().warn("close_with_timeout: cleanup did not complete within {}s",
                              std::chrono::duration_cast<std::chrono::seconds>(lim).count());
            }
        }
        co_await s->transport_->close();
        s->finish_pending();
        if (s->bytes_in_ > kTrimAfterBytes) ::malloc_trim(0);
        (void)tell;
    };
    asio::co_spawn(strand_, work(self, started, limit, std::move(finished.first)), asio::detached);
    auto end = co_await finished.second.receive();
    (void)end;
}

}  // namespace vortell::mcp::rpc
