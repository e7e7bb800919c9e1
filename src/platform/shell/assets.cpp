/*
 * Turns a request path into a decompressed body with its content type, out of a table of Brotli
 * streams. `resolve_asset` cleans the path, tries up to three names through `find`, then unpacks
 * the hit and types it by the name that was found. Nothing is cached: each call decompresses anew
 * into a string the caller owns.
 */
#include "platform/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/log.h"
#include "platform/shell/log_impl.h"

namespace vortell::platform::shell {
namespace {

// Binary search first, then a full scan, so a miss walks the whole table. The pointer returned
// points into `table` and is good only as long as its entries are.
const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view path) {
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    if (it != table.end() && it->path == path) return &*it;
    // The table is sorted by the generator; a hand-made table in a test may not be.
    for (const auto& a : table) {
        if (a.path == path) return &a;
    }
    return nullptr;
}

}  // namespace

std::string content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wav", "audio/wav"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".map", "application/json"},
    }};
    // Only the last segment is searched for a dot: "/v1.2/readme" has no extension, and
    // "/assets/app.js.map" has ".map".
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot));
    // The keys above are lower case, so "LOGO.PNG" is found as ".png".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes) {
        if (e == ext) return std::string(type);
    }
    return "application/octet-stream";
}

Result<std::string> brotli_decompress(std::string_view packed, std::size_t size) {
    std::string out(size, '\0');
    // Goes in as the room in `out` and comes back as the bytes written. A stream longer than
    // `size` fails for lack of room; a shorter one is caught by comparing the two afterwards.
    std::size_t decoded = size;
    // With nothing expected, `packed` is not looked at.
    if (size == 0) return out;
    const auto r = BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()),
                                           &decoded, reinterpret_cast<uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) {
        return std::unexpected(AppError{ErrorCode::internal, "embedded asset does not decompress"});
    }
    return out;
}

Result<ServedAsset> resolve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
    std::string_view path = request_path;
    // Cut before the empty check below, so "/?x=1" and "?x=1" both end up at "/index.html".
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    std::string wanted = (path.empty() || path == "/") ? std::string("/index.html") : std::string(path);
    if (wanted.front() != '/') wanted.insert(wanted.begin(), '/');

    const EmbeddedAsset* hit = find(table, wanted);
    // `wanted` stays as asked while `served` follows the fallbacks; comparing them at the end
    // gives `fallback`. For "/about" the names tried are "/about", "/about.html" and
    // "/index.html".
    std::string served = wanted;
    if (hit == nullptr) {
        served = wanted + ".html";
        hit = find(table, served);
        if (hit == nullptr) {
            served = "/index.html";
            hit = find(table, served);
        }
        if (hit != nullptr) logger().info("shell: {} lipsește, servesc {}", wanted, served);
    }
    if (hit == nullptr) return std::unexpected(AppError{ErrorCode::internal, "no index page among the embedded assets"});

    ServedAsset out;
    out.body = VT_TRY(brotli_decompress(hit->brotli, hit->size));
    // Typed by the served name: "/about" has no extension, but the "/about.html" found for it
    // gives text/html, and `is_html` follows from that.
    out.content_type = content_type_for(served);
    out.is_html = out.content_type.starts_with("text/html");
    out.fallback = served != wanted;
    // Moved last, since the lines above still read `served`.
    out.path = std::move(served);
    return out;
}

}  // namespace vortell::platform::shell
