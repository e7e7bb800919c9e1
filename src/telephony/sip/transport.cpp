#include "telephony/sip/transport.h"

#include <array>
#include <atomic>
#include <charconv>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "platform/runtime/timeout.h"
#include "telephony/sip/stream_transport.h"

namespace vortell::telephony::sip {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace detail {

void skip_pings(std::string& buffer) {
    std::size_t n = 0;
    while (n < buffer.size() && (buffer[n] == '\r' || buffer[n] == '\n')) ++n;
    if (n > 0) buffer.erase(0, n);
}

std::size_t frame_length(std::string_view buffer) {
    const auto head_end = buffer.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        return buffer.size() > kMaxMessageBytes ? std::string_view::npos : 0;
    }
    // Content-Length (or its compact form "l") at the start of a header line.
    std::size_t body = 0;
    bool found = false;
    std::size_t at = buffer.find("\r\n");
    while (at != std::string_view::npos && at < head_end) {
        const std::string_view line = buffer.substr(at + 2, buffer.find("\r\n", at + 2) - at - 2);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view name = line.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
            if (ascii::iequals(name, "content-length") || ascii::iequals(name, "l")) {
                std::string_view v = line.substr(colon + 1);
                while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
                while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
                auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), body);
                if (ec != std::errc{} || p != v.data() + v.size()) return std::string_view::npos;
                found = true;
                break;
            }
        }
        at = buffer.find("\r\n", at + 2);
    }
    // Over a stream the length is mandatory (RFC 3261 §18.3).
    if (!found) return std::string_view::npos;
    const std::size_t total = head_end + 4 + body;
    if (total > kMaxMessageBytes) return std::string_view::npos;
    return buffer.size() >= total ? total : 0;
}

// Asks the kernel for a receive buffer of `wanted_bytes` on socket `fd`; the size the kernel then
// reports (twice what it granted: its bookkeeping is counted in).
int size_receive_buffer(int fd, int wanted_bytes) {
    // SO_RCVBUFFORCE goes past net.core.rmem_max where the process may (CAP_NET_ADMIN); an
    // ordinary user's SO_RCVBUF is capped at rmem_max by the kernel.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted_bytes, sizeof wanted_bytes) != 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted_bytes, sizeof wanted_bytes);
    }
    int got = 0;
    socklen_t len = sizeof got;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return 0;
    return got;
}

}  // namespace detail

namespace {

// A carrier or a forger can send hundreds of INVITEs at once; the signalling thread reads them
// one by one, each answered before the next is read. Until it gets to them they wait in the
// socket's receive buffer, which the kernel charges about 2 KB per datagram however small: the
// default (208 KB) holds about a hundred, and the rest of a burst was dropped before anyone read
// it. 4 MB holds about two thousand.
constexpr int kBurstReceiveBytes = 4 << 20;
// Below this (net.core.rmem_max is low and the process may not pass it) a burst of a few hundred
// INVITEs can still be lost: said once, naming the limit to raise.
constexpr int kBurstReceiveFloorBytes = 1 << 20;

class UdpTransport final : public Transport, public std::enable_shared_from_this<UdpTransport> {
public:
    explicit UdpTransport(udp::socket socket) : socket_(std::move(socket)) {
        boost::system::error_code ec;
        local_ = socket_.local_endpoint(ec);
    }

    SipTransport kind() const override { return SipTransport::udp; }
    SipEndpoint local() const override { return local_; }
    bool own_connection() const override { return false; }

    void start(Handlers handlers) override {
        handlers_ = std::move(handlers);
        read();
    }

    void send(std::string text, const SipEndpoint& to) override {
        if (closed_) return;
        boost::system::error_code ec;
        // Non-blocking: a full send buffer loses the datagram, and the transaction retransmits.
        socket_.send_to(asio::buffer(text), to, 0, ec);
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ec;
        socket_.close(ec);
    }

private:
    void read() {
        socket_.async_receive_from(asio::buffer(buffer_), from_,
                                   [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                       if (self->closed_) return;
                                       if (!ec && n > 0 && self->handlers_.on_message) {
                                           self->handlers_.on_message(std::string(self->buffer_.data(), n),
                                                                      self->from_);
                                       }
                                       if (ec == asio::error::operation_aborted) return;
                                       if (!self->closed_) self->read();
                                   });
    }

    udp::socket socket_;
    SipEndpoint local_;
    Handlers handlers_;
    std::array<char, kMaxMessageBytes> buffer_{};
    udp::endpoint from_;
    bool closed_ = false;
};

}  // namespace

TransportResult<std::shared_ptr<Transport>> open_udp(asio::any_io_executor strand, const asio::ip::address& local_ip) {
    udp::socket socket(strand);
    boost::system::error_code ec;
    socket.open(local_ip.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) socket.bind(udp::endpoint(local_ip, 0), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return std::unexpected(TransportFailure{i18n::Phrase::verbatim(ec.message()), false});
    const int got = detail::size_receive_buffer(socket.native_handle(), kBurstReceiveBytes);
    static std::atomic<bool> told{false};
    if (got < kBurstReceiveFloorBytes && !told.exchange(true)) {
        log::get("sip").warn(
            "sip: tamponul de primire UDP are doar {} KB (limita sistemului net.core.rmem_max); o rafală de "
            "câteva sute de INVITE-uri poate fi pierdută înainte de a fi citită",
            got / 1024);
    }
    return std::make_shared<UdpTransport>(std::move(socket));
}

asio::awaitable<TransportResult<std::shared_ptr<Transport>>> connect_tcp(asio::any_io_executor strand,
                                                                         SipEndpoint remote,
                                                                         std::chrono::milliseconds limit) {
    auto socket = std::make_shared<tcp::socket>(strand);
    const tcp::endpoint target(remote.address(), remote.port());
    auto connect = [socket, target]() -> asio::awaitable<boost::system::error_code> {
        auto [ec] = co_await socket->async_connect(target, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    };
    auto connecting = runtime::with_timeout(connect(), limit);
    auto outcome = co_await std::move(connecting);
    if (!outcome) co_return std::unexpected(TransportFailure{i18n::Phrase::verbatim("timeout"), true});
    if (*outcome) co_return std::unexpected(TransportFailure{i18n::Phrase::verbatim(outcome->message()), false});
    boost::system::error_code ec;
    socket->set_option(tcp::no_delay(true), ec);
    const auto local = socket->local_endpoint(ec);
    auto transport = std::make_shared<detail::StreamTransport<tcp::socket>>(
        std::move(*socket), SipTransport::tcp, SipEndpoint(local.address(), local.port()), remote);
    co_return transport;
}

}  // namespace vortell::telephony::sip
