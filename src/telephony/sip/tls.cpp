// The TLS transport: the only file of the SIP area that includes Asio's SSL layer (it is the
// costliest code to compile).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/i18n.h"
#include "platform/runtime/timeout.h"
#include "telephony/sip/stream_transport.h"

namespace vortell::telephony::sip {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The placeholder takes the first 16 hex digits of the certificate the server presented now, not
// of the remembered one.
constexpr i18n::Text kPinChanged{
    "certificatul serverului s-a schimbat față de cel memorat ({}…)",
    "the server's certificate has changed since it was remembered ({}…)",
    "il certificato del server è cambiato rispetto a quello memorizzato ({}…)",
    "el certificado del servidor ha cambiado respecto al guardado ({}…)"};

// Returns the SHA-256 of the peer certificate as 64 hex digits, or an empty string when the peer
// presented none.
std::string fingerprint_of(SSL* ssl_handle) {
    // The get1 call takes a reference of its own, which X509_free releases below.
    X509* cert = SSL_get1_peer_certificate(ssl_handle);
    if (cert == nullptr) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), md, &n);
    X509_free(cert);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
        // High half first, so the byte 0xAF becomes "af". Pins are compared as text, so digit
        // order and lower case must stay as they are.
        hex.push_back(kHex[md[i] >> 4]);
        hex.push_back(kHex[md[i] & 15]);
    }
    return hex;
}

}  // namespace

// Connects, shakes hands, takes the fingerprint, checks the pin and only then wraps the stream in
// a transport. Failures come back as a TransportFailure, with timed_out set only when the limit
// ran out.
asio::awaitable<TransportResult<TlsConnection>> connect_tls(asio::any_io_executor strand, SipEndpoint remote,
                                                            TlsOptions options, std::chrono::milliseconds limit) {
    using Stream = ssl::stream<tcp::socket>;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    // With the older protocols excluded, the handshake needs TLS 1.2 or later.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    if (options.verify) {
        context->set_default_verify_paths(ec);
        if (ec) co_return std::unexpected(TransportFailure{i18n::Phrase::verbatim(ec.message()), false});
        context->set_verify_mode(ssl::verify_peer);
    } else {
        // The chain is not checked; the certificate is compared with the pin after the handshake.
        context->set_verify_mode(ssl::verify_none);
    }
    auto stream = std::make_shared<Stream>(strand, *context);
    // The parse is used only as a test: an error means the name is not an IP literal and may be
    // sent as SNI.
    boost::system::error_code parse_ec;
    (void)asio::ip::make_address(options.server_name, parse_ec);
    // SNI carries host names only (RFC 6066 §3).
    if (parse_ec && !options.server_name.empty()) {
        SSL_set_tlsext_host_name(stream->native_handle(), options.server_name.c_str());
    }
    // Set before the handshake, during which OpenSSL runs the callback.
    if (options.verify) stream->set_verify_callback(ssl::host_name_verification(options.server_name));

    const tcp::endpoint target(remote.address(), remote.port());
    // The closure is a named local because the coroutine reaches its captures through the closure
    // object, which must outlive the awaited call. as_tuple makes failures come back as values
    // instead of exceptions.
    auto open = [stream, target]() -> asio::awaitable<boost::system::error_code> {
        auto [ec1] = co_await stream->lowest_layer().async_connect(target, asio::as_tuple(asio::use_awaitable));
        if (ec1) co_return ec1;
        auto [ec2] = co_await stream->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        co_return ec2;
    };
    // A single limit covers both the TCP connect and the TLS handshake.
    auto opening = runtime::with_timeout(open(), limit);
    auto outcome = co_await std::move(opening);
    // The outcome has two layers: no value means the time ran out, while a value holds the error
    // code of the connect or handshake, clear on success.
    if (!outcome) co_return std::unexpected(TransportFailure{i18n::Phrase::verbatim("timeout"), true});
    if (*outcome) {
        std::string text = outcome->message();
        // A failed TCP connect leaves this at X509_V_OK, so the socket's own text is kept; a
        // rejected certificate gets OpenSSL's more exact reason.
        const long verify = SSL_get_verify_result(stream->native_handle());
        if (verify != X509_V_OK) text = X509_verify_cert_error_string(verify);
        co_return std::unexpected(TransportFailure{i18n::Phrase::verbatim(std::move(text)), false});
    }
    TlsConnection out;
    out.fingerprint = fingerprint_of(stream->native_handle());
    // Checked before any transport exists, so no SIP message goes out over a connection whose pin
    // differs.
    if (!options.verify && options.pin && *options.pin != out.fingerprint) {
        co_return std::unexpected(TransportFailure{i18n::Phrase(kPinChanged, out.fingerprint.substr(0, 16)), false});
    }
    // Read before the stream is moved into the transport, as is the fingerprint.
    const auto local = stream->lowest_layer().local_endpoint(ec);
    // The SSL handle keeps its own reference to the context, so the context may go first.
    out.transport = std::make_shared<detail::StreamTransport<Stream>>(
        std::move(*stream), SipTransport::tls, SipEndpoint(local.address(), local.port()), remote);
    co_return out;
}

}  // namespace vortell::telephony::sip
