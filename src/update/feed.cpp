/*
 * Turns a feed address into a newer release, and that release into package bytes that match its
 * signature. fetch_release downloads the document and passes it to parse_feed, whose Release
 * supplies the address, signature and version that download_package works from. Expected failures
 * travel as Outcome values, and a successful but empty optional means there is nothing newer. The
 * calls share no state, so the caller carries the Release from one step to the next.
 */
#include "update/feed.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/json.h"

namespace vortell::update {
namespace {

namespace http = platform::http;

// A member of another type counts as absent, so a numeric "version" is treated like a missing one.
std::optional<std::string> text_member(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

Failure transport_failure(const http::Error& e) { return Failure{FailureKind::http, e.message}; }

// The whole header must be one number that fits 64 bits: "1024" gives 1024, while "1024, 1024", an
// empty value or an overflow gives none. None means the size is unknown and does not fail the
// download.
std::optional<std::uint64_t> content_length(const http::Response& r) {
    const auto v = r.header("Content-Length");
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
    return n;
}

}  // namespace

std::string_view platform_key() {
#if defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-x86_64";
#endif
}

Outcome<std::optional<Release>> parse_feed(std::string_view body, const Version& current) {
    const auto doc = json::parse_or_discarded(body);
    if (doc.is_discarded() || !doc.is_object()) return failure(FailureKind::release, "fluxul nu este un document JSON");
    const auto version = text_member(doc, "version");
    if (!version) return failure(FailureKind::release, "fluxul nu are versiune");
    const auto parsed = parse_version(*version);
    if (!parsed) return failure(FailureKind::release, "versiunea din flux nu se poate citi: " + *version);
    // Decided before "platforms" is read, so a feed without an entry for this platform is no
    // failure unless its version is newer.
    if (compare(*parsed, current) <= 0) return std::optional<Release>{};
    const auto platforms = doc.find("platforms");
    const nlohmann::json* entry = nullptr;
    if (platforms != doc.end() && platforms->is_object()) {
        for (std::string_view key : {platform_key(), std::string_view("linux")}) {
            const auto it = platforms->find(std::string(key));
            if (it != platforms->end() && it->is_object()) {
                // Points into doc, which must stay alive and unchanged while entry is used.
                entry = &*it;
                break;
            }
        }
    }
    if (entry == nullptr) return failure(FailureKind::no_package, "nicio intrare pentru " + std::string(platform_key()));
    Release r;
    r.version = *version;
    r.parsed = *parsed;
    // A missing member becomes an empty string, which the two checks below turn into a failure;
    // the address is judged first.
    r.url = text_member(*entry, "url").value_or("");
    r.signature = text_member(*entry, "signature").value_or("");
    if (!r.url.starts_with("https://"))
        return failure(FailureKind::no_package, "kitul nu are o adresă https");
    if (r.signature.empty()) return failure(FailureKind::signature, "kitul nu are semnătură");
    if (auto notes = text_member(doc, "notes"); notes && !blank(*notes)) r.notes = std::move(*notes);
    r.date = text_member(doc, "pub_date");
    return std::optional<Release>(std::move(r));
}

// The address, version and options are copied into the coroutine, but client is a reference and
// must outlive the wait.
boost::asio::awaitable<Outcome<std::optional<Release>>> fetch_release(const http::Client& client, std::string feed_url,
                                                                      Version current, FeedOptions options) {
    http::Request req;
    req.url = std::move(feed_url);
    req.timeout = options.request_timeout;
    req.headers.push_back({"Accept", "application/json"});
    auto sent = co_await client.send(std::move(req));
    if (!sent) co_return std::unexpected(transport_failure(sent.error));
    if (sent.response->status() < 200 || sent.response->status() > 299)
        co_return failure(FailureKind::http, "fluxul a răspuns cu " + std::to_string(sent.response->status()));
    auto body = co_await sent.response->read_all(options.max_feed_bytes);
    if (body.error) co_return std::unexpected(transport_failure(*body.error));
    co_return parse_feed(body.data.value_or(""), current);
}

// client, release and key are held by reference across suspensions, so the caller must keep them
// alive until the coroutine ends.
boost::asio::awaitable<Outcome<std::string>> download_package(const http::Client& client, const Release& release,
                                                              const PublicKey& key, ChunkFn on_chunk,
                                                              FeedOptions options) {
    // The signature is read before any byte is fetched: a release whose signature cannot even be
    // parsed is not downloaded.
    const auto sig_text = base64::decode(release.signature);
    if (!sig_text) co_return failure(FailureKind::signature, "semnătura din flux nu e Base64");
    auto sig = parse_signature(*sig_text);
    if (!sig) co_return std::unexpected(sig.error());

    http::Request req;
    req.url = release.url;
    // With the default of 45 s this gives 3600 s, one hour.
    req.timeout = options.request_timeout * 80;  // the whole package; the task has its own limit too
    auto sent = co_await client.send(std::move(req));
    if (!sent) co_return std::unexpected(transport_failure(sent.error));
    auto& res = *sent.response;
    if (res.status() < 200 || res.status() > 299)
        co_return failure(FailureKind::http, "kitul a răspuns cu " + std::to_string(res.status()));
    const auto total = content_length(res);
    // Tested before reserve, so an announced size above the limit never leads to an allocation. A
    // size equal to the limit is accepted.
    if (total && *total > options.max_package_bytes) co_return failure(FailureKind::other, "kitul e prea mare");
    std::string bytes;
    if (total) bytes.reserve(static_cast<std::size_t>(*total));
    while (true) {
        // Renewed for each chunk, so it bounds the wait for the next piece of data and not the
        // length of the download.
        const auto deadline = std::chrono::steady_clock::now() + options.request_timeout;
        auto chunk = co_await res.next_chunk(deadline);
        if (chunk.error) co_return std::unexpected(transport_failure(*chunk.error));
        if (!chunk.data) break;
        // Counts what really arrives, which covers a body with no stated length or one longer than
        // stated. The test precedes the append, so bytes stays within the limit.
        if (bytes.size() + chunk.data->size() > options.max_package_bytes)
            co_return failure(FailureKind::other, "kitul e prea mare");
        bytes += *chunk.data;
        if (on_chunk) on_chunk(bytes.size(), total);
    }
    // Reports a short body as a connection problem: 500 bytes of an announced 1000 would otherwise
    // surface below as a bad signature.
    if (total && bytes.size() != *total)
        co_return failure(FailureKind::http, "descărcarea s-a întrerupt după " + std::to_string(bytes.size()) + " octeți");
    auto ok = verify_parsed(key, *sig, bytes, release.version);
    if (!ok) co_return std::unexpected(ok.error());
    co_return bytes;
}

}  // namespace vortell::update
