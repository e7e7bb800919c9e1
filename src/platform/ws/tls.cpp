// Connections over TLS (wss://) and the TLS client configuration: the system's trust store
// (Debian's ca-certificates through OpenSSL's default paths), TLS 1.2 or newer, SNI for host
// names, and the certificate checked against the host name or IP address of the address.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "platform/ws/session_impl.h"

namespace vortell::platform::ws {

namespace ssl = boost::asio::ssl;

class TlsConfig {
public:
    TlsConfig() : ctx(ssl::context::tls_client) {}
    // OpenSSL's SSL_CTX is safe to share between connections once set up; Asio only wants a
    // non-const reference to make a stream from it.
    mutable ssl::context ctx;
};

namespace {
std::mutex g_test_mu;
std::string g_test_ca;  // GUARDED_BY(g_test_mu)
}  // namespace

void test_trust_ca(std::string pem) {
    std::lock_guard lock(g_test_mu);
    g_test_ca = std::move(pem);
}

Outcome<std::shared_ptr<const TlsConfig>> tls_config() {
    std::string extra;
    {
        std::lock_guard lock(g_test_mu);
        extra = g_test_ca;
    }
    try {
        auto config = std::make_shared<TlsConfig>();
        ssl::context& ctx = config->ctx;
        ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1)
            return std::unexpected(Error{ErrorKind::tls_setup, "cannot require TLS 1.2"});
        ctx.set_default_verify_paths();
        ctx.set_verify_mode(ssl::verify_peer);
        if (!extra.empty()) ctx.add_certificate_authority(boost::asio::buffer(extra));
        return std::shared_ptr<const TlsConfig>(std::move(config));
    } catch (const boost::system::system_error& e) {
        return std::unexpected(Error{ErrorKind::tls_setup, e.code().message()});
    }
}

namespace detail {

asio::awaitable<Outcome<std::shared_ptr<Shared>>> open_tls(asio::any_io_executor strand, Address address,
                                                           ConnectOptions options) {
    using Next = ssl::stream<tcp::socket>;
    std::shared_ptr<const TlsConfig> config = options.tls;
    if (!config) {
        auto made = tls_config();
        if (!made) co_return std::unexpected(made.error());
        config = std::move(*made);
    }
    std::string desc = "wss " + host_header(address);
    auto session = std::make_shared<Session<Next>>(strand, options, std::move(desc), strand, config->ctx);
    session->keepalive = config;
    auto handshake = [](Next& stream, const Address& a) -> asio::awaitable<boost::system::error_code> {
        // SNI carries host names only, never IP literals.
        if (!is_ip_literal(a.host) && SSL_set_tlsext_host_name(stream.native_handle(), a.host.c_str()) != 1) {
            co_return boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
        }
        stream.set_verify_mode(ssl::verify_peer);
        stream.set_verify_callback(ssl::host_name_verification(a.host));
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
        co_return ec;
    };
    auto opening = session->open(std::move(address), std::move(options), handshake);
    auto waiting = await_opening(session, std::move(opening));
    co_return co_await std::move(waiting);
}

}  // namespace detail
}  // namespace vortell::platform::ws
