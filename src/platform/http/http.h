// The outgoing HTTP(S) client of the whole program.
//
//   auto client = http::Client::create(rt.executor());
//   http::Request req{.method = http::Method::post, .url = "https://api.example/v1/x"};
//   req.headers.push_back({"Authorization", "Bearer " + key, true});
//   auto res = co_await client.send(std::move(req));     // status line and headers only
//   while (auto chunk = co_await res->next_chunk(deadline)) ...  // body as it arrives
//
// Contracts:
// - `send` completes once the final status line and headers are in; the body is read by the
//   caller, chunk by chunk, in the order the network delivers it. At most `max_buffered_bytes`
//   of unread body are held: beyond that the transfer pauses until the reader catches up, so a
//   slow reader slows the connection instead of growing memory.
// - Dropping a `Response` (or the client operation that awaits it) ends the transfer and closes
//   its connection.
// - TLS peers are always verified against the system's CA store (plus the test CA in the test
//   mode, see `test_ca_file`); there is no switch to turn that off. Proxies come from the environment (http_proxy, https_proxy, no_proxy), as curl reads them.
// - Redirects are followed (at most 5, http and https only) unless the request carries a key
//   header (a header marked sensitive, or one of the well-known key headers): a key must never be
//   sent on to an address the caller did not choose.
// - A header name or value with a control character is refused before anything is sent.
// - The client handle is cheap to copy; copies share one connection pool and may be used from any
//   thread. All network work runs on one strand of the executor given to `create`.
// - Lifetime: every client copy and every `Response` must be dropped while the executor's
//   io_context still runs (before the runtime stops); the last one closes the pooled connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/regular_file.h"
#include "core/util.h"

namespace vortell::platform::http {

enum class Method { get, post, put, patch, del, head };

struct Header {
    std::string name;
    std::string value;
    // Kept out of logs and error texts, and stops redirects from being followed.
    bool sensitive = false;
};

// The first `size_bytes` bytes of an open regular file, sent as a request's body: read from the
// file's start with pread while they are sent, never held in memory, and never through the file's
// path again, so what goes out is what the caller checked or hashed through this descriptor (a
// file put at the path meanwhile is not sent). "Content-Length" is `size_bytes`; a file that ends
// before them fails the request. The reads run on the client's strand: a file on a local disk.
struct BodyFile {
    std::shared_ptr<const regular_file::OpenFile> file;
    std::uint64_t size_bytes = 0;
};

struct Request {
    Method method = Method::get;
    std::string url;
    std::vector<Header> headers;
    std::string body;
    // A file sent as the body instead of `body` (uploads of model files).
    std::optional<BodyFile> body_file;
    // The whole exchange, headers and body; none: no overall limit (streams).
    std::optional<std::chrono::milliseconds> timeout;
    // False: a redirect is answered as it is, never followed (peers whose address the owner chose).
    bool follow_redirects = true;
    // Asked with the numeric address ("127.0.0.1", "::ffff:10.0.0.1") and port of every connection
    // the request is about to open, before it connects; false refuses that address (the next one
    // the name resolved to is tried, else the request fails with kind `connect`). With a check the
    // request never rides on a pooled connection, whose address was never put to it. Runs on the
    // client's strand inside curl: it must not block.
    std::function<bool(std::string_view ip, std::uint16_t port)> allow_peer;
};

// Why a request failed below HTTP.
enum class ErrorKind {
    timeout,          // the overall limit or the connect limit passed, or a read deadline
    connect,          // resolving, connecting or the TLS handshake failed
    body,             // the answer was cut off or could not be decoded, or is too large
    invalid_request,  // refused before sending (bad URL, control characters in a header)
    other,            // anything else: protocol errors, too many redirects
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    // One line from the transport, without the request address.
    std::string message;
};

struct ClientOptions {
    std::string user_agent = "Vortell/1.0.0";
    std::chrono::milliseconds connect_timeout{10'000};
    // Pooled connections unused for this long are closed.
    std::chrono::seconds idle_timeout{90};
    // Unread body held per transfer before the transfer pauses.
    std::size_t max_buffered_bytes = 256 * 1024;
    // TLS 1.2 at least, whatever the system's TLS settings allow.
    bool tls12_or_later = false;
};

class Response;
class Client;

namespace detail {
struct Engine;
struct Transfer;
}  // namespace detail

// A body chunk, the end of the body (an empty optional), or an error.
struct Chunk {
    std::optional<std::string> data;  // none: the body ended
    std::optional<Error> error;
};

class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    std::uint16_t status() const { return status_; }
    // Header lines of the final answer, names as sent.
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
    // Where a redirect not followed (`follow_redirects` false, or a key header) leads: its Location
    // made absolute against the address asked; empty when it names no address. None when the
    // answer is no redirect (or a redirect without a Location).
    const std::optional<std::string>& redirect_url() const { return redirect_url_; }

    // The next piece of the body as the network delivered it. An empty `data` with no error:
    // the body has ended. An error of kind `timeout` when nothing came by `deadline` (the
    // transfer goes on; a later call may still get data).
    boost::asio::awaitable<Chunk> next_chunk(
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

    // The whole rest of the body; an error of kind `body` when it exceeds `max_bytes`.
    boost::asio::awaitable<Chunk> read_all(std::size_t max_bytes);

private:
    friend class Client;
    Response() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::optional<std::string> redirect_url_;
};

// `send`'s result: a response or a transport error.
struct SendResult {
    std::optional<Response> response;
    Error error;
    explicit operator bool() const { return response.has_value(); }
};

class Client {
public:
    static Client create(boost::asio::any_io_executor ex, ClientOptions options = {});

    boost::asio::awaitable<SendResult> send(Request request) const;

    boost::asio::any_io_executor executor() const;

private:
    explicit Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
    std::shared_ptr<detail::Engine> engine_;
};

// True for a header that carries a credential (case-insensitive): Authorization,
// Proxy-Authorization, Cookie, X-Api-Key, Api-Key, X-Goog-Api-Key, Xi-Api-Key,
// Ocp-Apim-Subscription-Key.
bool is_key_header(std::string_view name);

// True when the text holds a byte below 0x20 other than horizontal tab, or 0x7F.
bool has_control_chars(std::string_view text);

// A multipart/form-data body.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};
struct FormBody {
    std::string content_type;  // "multipart/form-data; boundary=..."
    std::string body;
};
FormBody multipart(const std::vector<FormPart>& parts);

// The certificate authority of the test mode: the file named by VORTELL_TEST_CA_FILE (PEM), which
// every client made afterwards trusts besides the system store, so that tests can reach https
// fakes on this machine. Only when the application runs in its test mode (VORTELL_TEST_BRIDGE=1);
// otherwise the variable is refused with a warning in the log and nothing but the system store
// is trusted.
inline constexpr std::string_view kTestCaVariable = "VORTELL_TEST_CA_FILE";
std::optional<std::string> test_ca_file();

// Every byte other than ASCII letters, digits and "-._~" as "%XX" (upper-case hex); one home in
// core/util, shared with the agents' HTTP tools.
using util::percent_encode;

}  // namespace vortell::platform::http
