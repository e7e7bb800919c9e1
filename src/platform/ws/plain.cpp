// Connections without TLS (ws://): tests and local peers.
#include "platform/ws/session_impl.h"

namespace vortell::platform::ws::detail {

asio::awaitable<Outcome<std::shared_ptr<Shared>>> open_plain(asio::any_io_executor strand, Address address,
                                                             ConnectOptions options) {
    std::string desc = "ws " + host_header(address);
    auto session = std::make_shared<Session<tcp::socket>>(strand, options, std::move(desc), strand);
    auto no_tls = [](tcp::socket&, const Address&) -> asio::awaitable<boost::system::error_code> {
        co_return boost::system::error_code();
    };
    auto opening = session->open(std::move(address), std::move(options), no_tls);
    co_return co_await asio::co_spawn(strand, std::move(opening), asio::use_awaitable);
}

}  // namespace vortell::platform::ws::detail
