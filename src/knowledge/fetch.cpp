/*
 * Downloads one page over HTTP or HTTPS, following redirects itself so that each hop can be
 * checked. `fetch_page` sends one request per hop under a single deadline, while its `allow`
 * callback judges the address of each connection with `is_local_address` (or the test's
 * replacement) and leaves its findings in a shared `Hops`. The first answer that is not a redirect
 * ends the loop; its status is checked, `page_type` turns its header into a document kind and
 * charset, and only then is the body read into memory.
 */
#include "knowledge/fetch.h"

#include <arpa/inet.h>

#include <atomic>
#include <memory>

#include "core/i18n.h"
#include "core/util.h"
#include "knowledge/texts_impl.h"

namespace vortell::knowledge {

namespace http = platform::http;

namespace {

// HTML, XHTML and plain text are preferred equally, then PDF, then whatever else the server has.
constexpr std::string_view kAccept = "text/html,application/xhtml+xml,text/plain,application/pdf;q=0.9,*/*;q=0.5";

bool visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

bool local_v4(const unsigned char* a) {
    // The masks pick ranges out of the second byte: after 172, a 20 gives 20 & 0xF0 = 16 and is
    // local, while 32 gives 32 and is not. After 100, the bytes 64 to 127 match.
    return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 100 && (a[1] & 0xC0) == 64) ||
           (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

// What the hops of one download have seen, shared with the HTTP client's strand (where the
// connections are opened) and the download itself.
struct Hops {
    // Atomics, because the callback and the download may run on different threads.
    std::atomic<int> hop{0};
    // Set by a public connection of the first hop and never cleared, so it holds for the rest of
    // the chain.
    std::atomic<bool> origin_public{false};
    std::atomic<bool> refused{false};
};

// Other 3xx codes, such as 304, are not followed; they count as the final answer and fail the
// status check.
bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool http_or_https(std::string_view url) {
    const auto lower = util::lower_ascii(url.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

bool is_local_address(std::string_view ip) {
    // `inet_pton` needs a terminated string, which a `string_view` does not promise.
    const std::string text(ip);
    unsigned char a[16];
    if (::inet_pton(AF_INET, text.c_str(), a) == 1) return local_v4(a);
    // Text that is no IP address counts as local, the stricter of the two answers.
    if (::inet_pton(AF_INET6, text.c_str(), a) != 1) return true;
    bool zero80 = true;  // the first 80 bits are zero
    for (int i = 0; i < 10; ++i) zero80 = zero80 && a[i] == 0;
    if (zero80 && a[10] == 0xFF && a[11] == 0xFF) return local_v4(a + 12);  // ::ffff:a.b.c.d
    if (zero80 && a[10] == 0 && a[11] == 0) return true;  // ::, ::1 and ::a.b.c.d (never public)
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // fe80::/10 link-local
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return true;  // fec0::/10 site-local (old)
    // The mask ignores the lowest bit, so 0xFC and 0xFD both match.
    if ((a[0] & 0xFE) == 0xFC) return true;                   // fc00::/7 unique local
    return false;
}

Result<PageType> page_type(const std::optional<std::string>& content_type) {
    // A missing header, or one with characters outside printable ASCII and tab, is treated as
    // "text/html". Lowering the whole value lets "Charset=UTF-8" match below and gives the label
    // "utf-8".
    const std::string type =
        util::lower_ascii(content_type && visible_ascii(*content_type) ? std::string_view(*content_type) : "text/html");

    PageType out{models::DocKind::url, std::nullopt};
    std::string_view rest = type;
    while (true) {
        const std::size_t semi = rest.find(';');
        // Without a further semicolon `semi` is `npos`, and `substr` takes all that is left.
        const std::string_view piece = util::trim(rest.substr(0, semi));
        if (piece.starts_with("charset=")) {
            std::string_view label = piece.substr(8);
            while (label.starts_with('"')) label.remove_prefix(1);
            while (label.ends_with('"')) label.remove_suffix(1);
            // Copied, because `label` views the local `type`.
            out.charset = std::string(label);
            break;
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }

    // The order matters: "text/html" also starts with "text/" and would be read as plain text if
    // that test came before the HTML one.
    if (type.find("pdf") != std::string::npos) out.kind = models::DocKind::pdf;
    else if (type.find("html") != std::string::npos || type.find("xml") != std::string::npos) out.kind = models::DocKind::url;
    else if (type.starts_with("text/")) out.kind = models::DocKind::txt;
    else return fail(ErrorCode::invalid_input, i18n::Phrase(texts::kPageUnsupported, type.substr(0, type.find(';'))));
    return out;
}

boost::asio::awaitable<Result<FetchedPage>> fetch_page(const http::Client& client, std::string address,
                                                       FetchOptions options) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + options.time_limit;
    // Shared ownership keeps the flags alive for as long as a copy of `allow` exists.
    auto hops = std::make_shared<Hops>();
    // Every connection of every hop passes here before it connects. The first hop is the owner's
    // own address: whatever it is, it is allowed, and it decides whether the page is on the
    // internet. From there on, a page on the internet may not reach into the local network.
    auto allow = [hops, test_public = options.test_public](std::string_view ip, std::uint16_t port) {
        const bool local = test_public ? !test_public(ip, port) : is_local_address(ip);
        if (hops->hop.load() == 0) {
            if (!local) hops->origin_public.store(true);
            return true;
        }
        // A public first hop followed by a local one is refused; when the first hop was local,
        // later local ones are allowed.
        if (local && hops->origin_public.load()) {
            hops->refused.store(true);
            return false;
        }
        return true;
    };

    std::string url = std::move(address);
    std::optional<http::Response> answer;
    for (int hop = 0;; ++hop) {
        // Hop 0 is the original request, so up to `kMaxRedirects` + 1 requests are sent.
        if (hop > kMaxRedirects) co_return fail(ErrorCode::provider, i18n::Phrase(texts::kPageRedirectLoop));
        // All hops share the time: with a limit of 20 seconds, a first hop that took 15 leaves 5
        // for the next. Less than a millisecond rounds down to 0 and counts as a timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) co_return fail(ErrorCode::timeout, i18n::Phrase(texts::kPageTimeout));
        // Set before sending, since `allow` reads it while the connection is being opened.
        hops->hop.store(hop);
        http::Request request;
        request.method = http::Method::get;
        request.url = url;
        request.headers.push_back({"Accept", std::string(kAccept)});
        request.timeout = left;
        // If the client followed redirects itself, their connections would still run as hop 0 and
        // `allow` would let them all through.
        request.follow_redirects = false;
        request.allow_peer = allow;
        auto sent = co_await client.send(std::move(request));
        if (!sent) {
            // Tested first, because a refused connection also comes back as a failed send and
            // would otherwise read as an unreachable page.
            if (hops->refused.load()) co_return fail(ErrorCode::invalid_input, i18n::Phrase(texts::kPageRedirectRefused));
            if (sent.error.kind == http::ErrorKind::timeout) co_return fail(ErrorCode::timeout, i18n::Phrase(texts::kPageTimeout));
            co_return fail(ErrorCode::network, i18n::Phrase(texts::kPageUnreachable));
        }
        const auto& next = sent.response->redirect_url();
        // A redirect status without a target also ends the loop and then fails the status check.
        if (!is_redirect(sent.response->status()) || !next) {
            answer.emplace(std::move(*sent.response));
            break;
        }
        // A hop to anything but the web (file:, ftp:, ...) is never made.
        if (!http_or_https(*next)) co_return fail(ErrorCode::network, i18n::Phrase(texts::kPageUnreachable));
        url = *next;
    }
    http::Response& response = *answer;
    if (response.status() < 200 || response.status() > 299)
        co_return fail(ErrorCode::provider, i18n::Phrase(texts::kPageStatus, response.status()));

    // Decided before the body is read, so an unsupported type fails without collecting its
    // content.
    VT_CO_TRY(const PageType type, page_type(response.header("Content-Type")));

    FetchedPage page{{}, type.kind, type.charset};
    for (;;) {
        auto chunk = co_await response.next_chunk();
        if (chunk.error) {
            // A page that trickles its body past the limit timed out as surely as a silent one.
            if (chunk.error->kind == http::ErrorKind::timeout) co_return fail(ErrorCode::timeout, i18n::Phrase(texts::kPageTimedOut));
            co_return fail(ErrorCode::network, i18n::Phrase(texts::kPageInterrupted));
        }
        if (!chunk.data) break;
        page.body += *chunk.data;
        // Counts the bytes received, not a declared length. The check follows the append, so
        // memory may pass the limit by one chunk; a body of exactly `max_bytes` is accepted.
        if (page.body.size() > options.max_bytes) co_return fail(ErrorCode::invalid_input, i18n::Phrase(texts::kPageTooLarge));
    }
    co_return page;
}

}  // namespace vortell::knowledge
