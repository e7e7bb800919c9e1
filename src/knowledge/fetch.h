// The download of a web page document: a page added by its address keeps no file, so every
// indexing downloads it again and extracts the bytes (`extract_bytes`) afterwards, on the
// blocking pool.
//
//   auto page = co_await knowledge::fetch_page(http_client, document.source);
//   if (page) sections = co_await spawn_blocking(pool, [&] { return extract_bytes(page->kind, page->body, page->charset); });
//
// 1. GET with an Accept header preferring HTML, text and PDF, within one time limit (30 s) for
//    connecting, the answer's head and the whole body.
// 2. Redirects are followed by the shared HTTP client: at most 5, each hop http or https only
//    (a redirect to file:, ftp: or anything else fails the download).
// 3. A status outside 200..299 fails with "The page responded with error {}."
// 4. The Content-Type (visible ASCII only, else taken as text/html) picks the extraction: "pdf"
//    anywhere -> pdf; "html" or "xml" anywhere -> url (an HTML page); "text/..." -> txt; anything
//    else fails as a file that can't be indexed. Its charset parameter is the label handed on.
// 5. The body is read as it arrives and refused once it exceeds kMaxPageBytes (15 MiB), so one
//    page never holds more memory than that.
//
// Errors (messages in the current UI language): `timeout` when no answer came within the limit, or
// the body did not end within it ("timed out"); `network` when the page could not be reached (or
// a redirect was refused) or the body was cut off; `provider` for an error status; `invalid_input` for a type that
// can't be indexed or a body that is too large. Nothing is retried here.
//
// Runs on the runtime (it only awaits the network); never touches the database or the files.
// `client` must outlive the operation.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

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
};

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
