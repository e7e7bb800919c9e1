// The download of a web page document: a page added by its address keeps no file, so every
// indexing downloads it again and extracts the bytes (`extract_bytes`) afterwards, on the
// blocking pool.
//
//   auto page = co_await knowledge::fetch_page(http_client, document.source);
//   if (page) sections = co_await spawn_blocking(pool, [&] { return extract_bytes(page->kind, page->body, page->charset); });
//
// 1. GET with an Accept header preferring HTML, text and PDF, within one time limit (30 s) for
//    connecting, the answer's head and the whole body.
// 2. Redirects (301, 302, 303, 307, 308) are followed here, hop by hop: at most 5, each hop http
//    or https only (a redirect to file:, ftp: or anything else fails the download); a sixth fails
//    as a loop. A page on the internet may not lead to this computer or its network: once the first
//    hop has connected to a public address, every later connection to a loopback, private,
//    link-local or unique-local address (IPv4, IPv6 and IPv4-mapped IPv6 alike) is refused. The
//    check is on the address each connection is actually opened to (after the name is resolved,
//    so a name or a spelling such as "0x7f000001" changes nothing). A page the owner gave as a local
//    address may still be fetched, and redirect within its own network.
// 3. A status outside 200..299 fails with "The page responded with error {}."
// 4. The Content-Type (visible ASCII only, else taken as text/html) picks the extraction: "pdf"
//    anywhere -> pdf; "html" or "xml" anywhere -> url (an HTML page); "text/..." -> txt; anything
//    else fails as a file that can't be indexed. Its charset parameter is the label handed on.
// 5. The body is read as it arrives and refused once it exceeds kMaxPageBytes (15 MiB), so one
//    page never holds more memory than that.
//
// Errors (messages in the current UI language): `timeout` when no answer came within the limit, or
// the body did not end within it ("timed out"); `network` when the page could not be reached (or
// a redirect to another scheme was refused) or the body was cut off; `provider` for an error
// status or too many redirects; `invalid_input` for a type that can't be indexed, a body that is
// too large, or a redirect from the internet into the local network. Nothing is retried here.
//
// Runs on the runtime (it only awaits the network); never touches the database or the files.
// `client` must outlive the operation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "models/document.h"
#include "platform/http/http.h"

namespace vortell::knowledge {

inline constexpr std::size_t kMaxPageBytes = std::size_t{15} << 20;  // 15,728,640 bytes, accepted

struct FetchedPage {
    std::string body;
    models::DocKind kind = models::DocKind::url;  // pdf, url or txt
    std::optional<std::string> charset;          // as the server declared it, lower case
};

struct FetchOptions {
    // Connecting, the answer's head and the whole body together.
    std::chrono::milliseconds time_limit{30'000};
    std::size_t max_bytes = kMaxPageBytes;
    // Tests only: which addresses count as public (on a machine with nothing but loopback, a test
    // server must look public to show what a redirect from the internet may not do). Empty: the
    // real classification (`is_local_address`).
    std::function<bool(std::string_view ip, std::uint16_t port)> test_public;
};

inline constexpr int kMaxRedirects = 5;

// True for an address of this computer or its network: 0.0.0.0/8, 10/8, 100.64/10, 127/8,
// 169.254/16, 172.16/12, 192.168/16; ::, ::1, fe80::/10, fec0::/10, fc00::/7; and the IPv4-mapped
// (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) forms of the IPv4 ones. Text that is no numeric
// address counts as local (refused, never waved through).
bool is_local_address(std::string_view ip);

boost::asio::awaitable<Result<FetchedPage>> fetch_page(const platform::http::Client& client, std::string address,
                                                       FetchOptions options = {});

// Steps 4 and 5 on a Content-Type value (absent: none was sent): the kind to extract as and the
// charset label, or the "can't be indexed" error.
struct PageType {
    models::DocKind kind;
    std::optional<std::string> charset;
};
Result<PageType> page_type(const std::optional<std::string>& content_type);

}  // namespace vortell::knowledge
