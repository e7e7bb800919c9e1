// The handle side of a connection: address parsing, the bounded queues and the waits. No socket
// code here (see plain.cpp and tls.cpp).
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>

#include "platform/ws/shared.h"

namespace vortell::platform::ws {

namespace asio = boost::asio;
using detail::Frame;
using detail::Shared;
using runtime::detail::Wake;

namespace {

bool ieq_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::unexpected<Error> bad(std::string message) {
    return std::unexpected(Error{ErrorKind::invalid_request, std::move(message)});
}

bool header_ok(std::string_view text, bool name) {
    if (name && text.empty()) return false;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return false;
        if (name && (c == ':' || c == ' ')) return false;
    }
    return true;
}

}  // namespace

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::invalid_request: return "invalid_request";
        case ErrorKind::timeout: return "timeout";
        case ErrorKind::connect: return "connect";
        case ErrorKind::refused: return "refused";
        case ErrorKind::dropped: return "dropped";
        case ErrorKind::io: return "io";
        case ErrorKind::closed: return "closed";
        case ErrorKind::tls_setup: return "tls_setup";
    }
    return "io";
}

Outcome<Address> parse_address(std::string_view url) {
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return bad("the address contains spaces or control characters");
    }
    Address a;
    std::string_view rest;
    if (ieq_prefix(url, "wss://")) {
        a.tls = true;
        rest = url.substr(6);
    } else if (ieq_prefix(url, "ws://")) {
        rest = url.substr(5);
    } else {
        return bad("the address must begin with ws:// or wss://");
    }
    if (rest.find('#') != std::string_view::npos) return bad("the address has a fragment");
    const std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) return bad("the address carries user information");

    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return bad("unterminated IPv6 address");
        a.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return bad("invalid characters after the IPv6 address");
            port = after.substr(1);
            if (port.empty()) return bad("empty port");
        }
    } else {
        const std::size_t colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return bad("empty port");
            authority = authority.substr(0, colon);
        }
        a.host = std::string(authority);
    }
    if (a.host.empty()) return bad("the address has no host");
    if (!port.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535)
            return bad("invalid port");
        a.port = std::to_string(value);
    } else {
        a.port = a.tls ? "443" : "80";
    }
    a.target = target.empty() ? "/" : std::string(target);
    if (a.target[0] == '?') a.target.insert(0, "/");
    return a;
}

// ---- shared state ------------------------------------------------------------------------------

namespace detail {

Shared::Shared(asio::any_io_executor strand_ex, const ConnectOptions& options, std::string desc)
    : strand(strand_ex),
      max_frames(options.send_queue_frames == 0 ? 1 : options.send_queue_frames),
      max_bytes(options.send_queue_bytes),
      max_incoming(options.receive_queue_frames == 0 ? 1 : options.receive_queue_frames),
      max_incoming_bytes(options.receive_queue_bytes),
      close_timeout(options.close_timeout),
      description(std::move(desc)),
      owner_rx(strand_ex),
      owner_tx(strand_ex),
      writer(strand_ex),
      reader(strand_ex) {}

void Shared::end_locked(Error error) {
    if (!ended) ended = std::move(error);
    notify_owner_locked();
}

void Shared::fail_send_locked(Error error) {
    if (!send_error) send_error = std::move(error);
    out.clear();
    out_bytes = 0;
    owner_tx.wake_locked();
    notify_owner_locked();
    writer.wake_locked();
}

}  // namespace detail

// ---- the handle ----------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

std::shared_ptr<Connection> detail::Access::make(std::shared_ptr<Shared> shared) {
    return std::shared_ptr<Connection>(new Connection(std::move(shared)));
}

Connection::~Connection() {
    bool closing;
    {
        std::lock_guard lock(s_->mu);
        closing = s_->close_requested && !s_->cancelled;
    }
    if (!closing) cancel();
}

Connection::Queued Connection::try_send(Kind kind, std::string data) {
    std::lock_guard lock(s_->mu);
    if (s_->send_error || s_->close_requested) return Queued::closed;
    if (!s_->out.empty() && (s_->out.size() >= s_->max_frames || s_->out_bytes + data.size() > s_->max_bytes))
        return Queued::full;
    s_->out_bytes += data.size();
    s_->out.push_back(Frame{kind, std::move(data)});
    s_->writer.wake_locked();
    return Queued::yes;
}

asio::awaitable<Outcome<void>> Connection::send(Kind kind, std::string data) {
    auto& s = *s_;
    for (;;) {
        {
            std::lock_guard lock(s.mu);
            if (s.send_error) co_return std::unexpected(*s.send_error);
            if (s.close_requested) co_return std::unexpected(Error{ErrorKind::closed, "the connection is closing"});
            if (s.out.empty() || (s.out.size() < s.max_frames && s.out_bytes + data.size() <= s.max_bytes)) {
                s.out_bytes += data.size();
                s.out.push_back(Frame{kind, std::move(data)});
                s.writer.wake_locked();
                co_return Outcome<void>();
            }
        }
        auto ready = [&s, n = data.size()] {
            return s.send_error || s.close_requested || s.out.empty() ||
                   (s.out.size() < s.max_frames && s.out_bytes + n <= s.max_bytes);
        };
        if (co_await s.owner_tx.park(s.mu, ready) == Wake::cancelled)
            co_return std::unexpected(Error{ErrorKind::closed, "cancelled"});
    }
}

asio::awaitable<Outcome<void>> Connection::flush() {
    auto& s = *s_;
    auto ready = [&s] { return s.send_error || (s.out.empty() && !s.writing); };
    for (;;) {
        {
            std::lock_guard lock(s.mu);
            if (s.send_error) co_return std::unexpected(*s.send_error);
            if (s.out.empty() && !s.writing) co_return Outcome<void>();
        }
        if (co_await s.owner_tx.park(s.mu, ready) == Wake::cancelled)
            co_return std::unexpected(Error{ErrorKind::closed, "cancelled"});
    }
}

bool Connection::send_idle() const {
    std::lock_guard lock(s_->mu);
    return s_->out.empty() && !s_->writing;
}

std::uint64_t Connection::frames_written() const {
    std::lock_guard lock(s_->mu);
    return s_->written;
}

std::optional<Error> Connection::send_failure() const {
    std::lock_guard lock(s_->mu);
    return s_->send_error;
}

void Connection::interrupt() {
    std::lock_guard lock(s_->mu);
    s_->notify_owner_locked();
}

void Connection::stop_sending() {
    std::lock_guard lock(s_->mu);
    s_->fail_send_locked(Error{ErrorKind::closed, "sending was stopped"});
}

void Connection::close(std::uint16_t code, std::string reason) {
    {
        std::lock_guard lock(s_->mu);
        if (s_->close_requested || s_->cancelled) return;
        s_->close_requested = true;
        s_->close_code = code;
        s_->close_reason = std::move(reason);
        s_->writer.wake_locked();
    }
    // Queued frames and the handshake together get `close_timeout`: a peer that stopped reading
    // cannot keep the connection alive.
    s_->arm_close_deadline();
}

std::optional<Outcome<Message>> Connection::poll() {
    std::lock_guard lock(s_->mu);
    if (!s_->in.empty()) {
        Message m = std::move(s_->in.front());
        s_->in.pop_front();
        s_->in_bytes -= m.data.size();
        s_->reader.wake_locked();
        return Outcome<Message>(std::move(m));
    }
    if (s_->ended) return Outcome<Message>(std::unexpected(*s_->ended));
    return std::nullopt;
}

asio::awaitable<Outcome<Message>> Connection::receive() {
    auto& s = *s_;
    auto ready = [&s] { return !s.in.empty() || s.ended.has_value(); };
    for (;;) {
        if (auto got = poll()) co_return std::move(*got);
        if (co_await s.owner_rx.park(s.mu, ready) == Wake::cancelled)
            co_return std::unexpected(Error{ErrorKind::closed, "cancelled"});
    }
}

asio::awaitable<void> Connection::wait() {
    auto& s = *s_;
    // An event that came after the owner last looked is kept in `owner_signal`, so it cannot fall
    // between the owner's check and its parking.
    auto ready = [&s] { return s.owner_signal || !s.in.empty() || s.ended.has_value(); };
    if (co_await s.owner_rx.park(s.mu, ready) == Wake::cancelled) co_return;
    std::lock_guard lock(s.mu);
    s.owner_signal = false;
}

void Connection::cancel() {
    {
        std::lock_guard lock(s_->mu);
        if (s_->cancelled) return;
        s_->cancelled = true;
        s_->fail_send_locked(Error{ErrorKind::closed, "the connection was cancelled"});
        s_->end_locked(Error{ErrorKind::closed, "the connection was cancelled"});
        s_->reader.wake_locked();
    }
    s_->abort();
}

asio::awaitable<Outcome<std::shared_ptr<Connection>>> connect(std::string url, ConnectOptions options) {
    auto address = parse_address(url);
    if (!address) co_return std::unexpected(address.error());
    for (const Header& h : options.headers) {
        if (!header_ok(h.name, true) || !header_ok(h.value, false))
            co_return std::unexpected(Error{ErrorKind::invalid_request, "a header contains invalid characters"});
    }
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // g++ 12: no co_await inside a conditional expression (its result is destroyed twice).
    Outcome<std::shared_ptr<Shared>> opened = std::unexpected(Error{});
    if (address->tls) {
        opened = co_await detail::open_tls(strand, std::move(*address), std::move(options));
    } else {
        opened = co_await detail::open_plain(strand, std::move(*address), std::move(options));
    }
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return std::shared_ptr<Connection>(new Connection(std::move(*opened)));
}

}  // namespace vortell::platform::ws
