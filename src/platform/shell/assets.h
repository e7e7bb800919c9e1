// The embedded front end: every file of the built page, Brotli-compressed at build time
// (one stream per file), keyed by its path with a leading "/", and the content security policy
// sent with every HTML answer.
//
// Serving rule: an exact path is answered with its file; a missing one with the path plus
// ".html"; failing that with "/index.html" (the page keeps its route in the fragment, so only a
// stale or mistyped address misses). Both schemes that serve the page (the window's custom
// scheme and the test transport) use `resolve_asset`.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vortell::platform::shell {

struct EmbeddedAsset {
    std::string_view path;     // "/index.html", "/assets/index-abc.js"
    std::string_view brotli;   // the compressed bytes
    std::size_t size = 0;      // [bytes] once decompressed
};

// The table generated from the built front end (sorted by path) and its policy.
std::span<const EmbeddedAsset> embedded_assets();
std::string_view embedded_policy();

struct ServedAsset {
    std::string path;          // the path actually served (after the fallbacks)
    std::string content_type;  // with "; charset=utf-8" for text types
    std::string body;          // decompressed
    bool is_html = false;      // needs the content security policy header
    bool fallback = false;     // `path` differs from the request
};

// Looks a request path up in `table` ("" and "/" mean "/index.html"; a query or fragment is
// ignored). Fails (`internal`) only when neither the path nor "/index.html" exists or a stream
// does not decompress.
Result<ServedAsset> resolve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);

// The content type of a file name, by extension; "application/octet-stream" when unknown.
std::string content_type_for(std::string_view path);

// Decompresses one Brotli stream of a known size.
Result<std::string> brotli_decompress(std::string_view packed, std::size_t size);

}  // namespace vortell::platform::shell
