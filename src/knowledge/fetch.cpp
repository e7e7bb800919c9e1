#include "knowledge/fetch.h"

#include "core/i18n.h"
#include "core/util.h"
#include "knowledge/texts_impl.h"

namespace vortell::knowledge {

namespace http = platform::http;

namespace {

constexpr std::string_view kAccept = "text/html,application/xhtml+xml,text/plain,application/pdf;q=0.9,*/*;q=0.5";

bool visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

}  // namespace

Result<PageType> page_type(const std::optional<std::string>& content_type) {
    const std::string type =
        util::lower_ascii(content_type && visible_ascii(*content_type) ? std::string_view(*content_type) : "text/html");

    PageType out{models::DocKind::url, std::nullopt};
    std::string_view rest = type;
    while (true) {
        const std::size_t semi = rest.find(';');
        const std::string_view piece = util::trim(rest.substr(0, semi));
        if (piece.starts_with("charset=")) {
            std::string_view label = piece.substr(8);
            while (label.starts_with('"')) label.remove_prefix(1);
            while (label.ends_with('"')) label.remove_suffix(1);
            out.charset = std::string(label);
            break;
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }

    if (type.find("pdf") != std::string::npos) out.kind = models::DocKind::pdf;
    else if (type.find("html") != std::string::npos || type.find("xml") != std::string::npos) out.kind = models::DocKind::url;
    else if (type.starts_with("text/")) out.kind = models::DocKind::txt;
    else return fail(ErrorCode::invalid_input, i18n::format(texts::kPageUnsupported, type.substr(0, type.find(';'))));
    return out;
}

boost::asio::awaitable<Result<FetchedPage>> fetch_page(const http::Client& client, std::string address,
                                                       FetchOptions options) {
    http::Request request;
    request.method = http::Method::get;
    request.url = std::move(address);
    request.headers.push_back({"Accept", std::string(kAccept)});
    request.timeout = options.time_limit;
    auto sent = co_await client.send(std::move(request));
    if (!sent) {
        if (sent.error.kind == http::ErrorKind::timeout) co_return fail(ErrorCode::timeout, texts::kPageTimeout.str());
        co_return fail(ErrorCode::network, texts::kPageUnreachable.str());
    }
    http::Response& response = *sent.response;
    if (response.status() < 200 || response.status() > 299)
        co_return fail(ErrorCode::provider, i18n::format(texts::kPageStatus, response.status()));

    VT_CO_TRY(const PageType type, page_type(response.header("Content-Type")));

    FetchedPage page{{}, type.kind, type.charset};
    for (;;) {
        auto chunk = co_await response.next_chunk();
        if (chunk.error) {
            // A page that trickles its body past the limit timed out as surely as a silent one.
            if (chunk.error->kind == http::ErrorKind::timeout) co_return fail(ErrorCode::timeout, texts::kPageTimedOut.str());
            co_return fail(ErrorCode::network, texts::kPageInterrupted.str());
        }
        if (!chunk.data) break;
        page.body += *chunk.data;
        if (page.body.size() > options.max_bytes) co_return fail(ErrorCode::invalid_input, texts::kPageTooLarge.str());
    }
    co_return page;
}

}  // namespace vortell::knowledge
