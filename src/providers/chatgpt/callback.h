// The one-off loopback listener the owner's browser comes back to at the end of a sign-in.
//
//   auto listener = Listener::bind(ex);              // 127.0.0.1, a port the system picks
//   redirect = "http://127.0.0.1:{port}/auth/callback"
//   auto params = co_await serve_once(**listener, state);
//
// Each connection is read (2048-byte reads, at most 32 KiB and 20 s until the blank line that
// ends the request head), answered with a small hand-written HTML page and closed. Requests for
// other addresses get a 404 page and are otherwise ignored; the first callback that carries the
// right state, or one that carries a wrong state, ends the wait. Only the error code of the
// service is ever shown from outside, HTML-escaped.
//
// Threading: the listener and its connections run on one strand of the executor given to `bind`;
// `close` may be called from any thread. The attempt that bound it owns it: dropping it closes the
// listener and every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.h"
#include "platform/runtime/clock.h"
#include "providers/llm.h"

namespace vortell::providers::chatgpt::callback {

// The redirect's query parameters the sign-in uses; an empty value counts as absent, of a repeated
// key the last counts.
struct CallbackParams {
    std::optional<std::string> code;
    std::optional<std::string> client_id;
    std::optional<std::string> scope;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
    bool operator==(const CallbackParams&) const = default;
};

inline constexpr std::string_view kPath = "/auth/callback";
inline constexpr std::size_t kReadBytes = 2048;
inline constexpr std::size_t kMaxRequestBytes = 32768;

class Listener {
public:
    // Binds 127.0.0.1:0. network "Can't start the local server for connecting to ChatGPT: {}"
    // with the system's text when it cannot.
    static Result<std::shared_ptr<Listener>> bind(boost::asio::any_io_executor ex);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const;
    // Stops accepting and closes every connection still open. Idempotent; any thread.
    void close();

    struct Impl;

private:
    explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    friend Task<CallbackParams> serve_once(Listener&, std::string, std::chrono::milliseconds, runtime::Clock&);
    std::shared_ptr<Impl> impl_;
};

// Serves connections until one is a callback with the right state (its parameters) or a wrong
// state (unauthorized), or one without a code and without an error (provider). The listener is
// closed when it returns or is cancelled. `read_limit` bounds each connection's request.
Task<CallbackParams> serve_once(Listener& listener, std::string expected_state,
                                std::chrono::milliseconds read_limit = std::chrono::milliseconds(20'000),
                                runtime::Clock& clock = runtime::system_clock());

// ---- the answers (pure) ----------------------------------------------------------------------------

// What one request head gets: the bytes to send and, when it ends the wait, the outcome.
struct Handled {
    std::string answer;
    std::optional<Result<CallbackParams>> outcome;
};
Handled handle_request(std::string_view head, std::string_view expected_state);

// The whole HTML document with the title and the text as they are (callers escape outside
// values), in the current UI language.
std::string page(std::string_view title, std::string_view text);
// "HTTP/1.1 {status}" with the page, its length, "Cache-Control: no-store", "Connection: close".
std::string respond(std::string_view status_line, std::string_view page);
// "&", "<", ">" and the double quote as entities.
std::string html_escape(std::string_view text);
// The success text: "Your ChatGPT connection is back in Vortell. ..."
std::string page_ok();

}  // namespace vortell::providers::chatgpt::callback
