// The route table, the reply helpers and the access checks of the loopback server: everything of
// http_server.h that needs no Beast.
#include <algorithm>
#include <mutex>

#include "core/ascii.h"
#include "server/http_server.h"

namespace vortell::server {

// The view points into this request's `headers`, so it must not outlive them. A header sent with
// an empty value gives an empty view, not nullopt.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const HttpHeader& h : headers) {
        if (ascii::iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

HttpReply HttpReply::text(unsigned status, std::string body, std::string content_type) {
    HttpReply r;
    r.response.status = status;
    r.response.content_type = std::move(content_type);
    r.response.body = std::move(body);
    return r;
}

HttpReply HttpReply::json(unsigned status, std::string body) { return text(status, std::move(body), "application/json"); }

HttpReply HttpReply::empty(unsigned status) {
    HttpReply r;
    r.response.status = status;
    return r;
}

HttpReply HttpReply::upgrade(SocketTask task, platform::ws::ConnectOptions options) {
    HttpReply r;
    r.response.status = 101;
    r.socket = std::move(task);
    r.socket_options = std::move(options);
    return r;
}

Result<void> RouteTable::add(Route route) {
    // Held exclusively over both the scan and the append; otherwise two threads adding the same
    // pair could both find it free.
    std::unique_lock lock(mu_);
    for (const Route& r : routes_) {
        if (r.method == route.method && r.path == route.path) {
            return fail(AppError::make(ErrorCode::conflict, "route " + route.method + " " + route.path + " exists"));
        }
    }
    routes_.push_back(std::move(route));
    return {};
}

// The match carries a copy of the route, so its handler stays usable after the lock is dropped,
// even if a later `add` reallocates the vector.
RouteTable::Match RouteTable::find(std::string_view method, std::string_view path) const {
    std::shared_lock lock(mu_);
    bool path_known = false;
    for (const Route& r : routes_) {
        // Keeps scanning after a path match with another method, since one path may have several
        // routes. With only GET /health registered, POST /health gives 405 and /healthz 404.
        if (r.path != path) continue;
        path_known = true;
        if (r.method == method) return Match{r, 0};
    }
    return Match{std::nullopt, path_known ? 405u : 404u};
}

bool loopback_host(std::string_view host, std::uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
        // For port 8787, "LOCALHOST:8787" passes, while plain "localhost" does not.
        if (ascii::iequals(host, std::string(name) + suffix)) return true;
        if (port == 80 && ascii::iequals(host, name)) return true;
    }
    return false;
}

bool page_origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& allowed) {
    if (!origin || origin->empty()) return false;
    // Compared byte for byte, so a different case or a trailing slash is refused; an empty list
    // refuses every origin.
    return std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
}

bool forwarded_by_proxy(const HttpRequest& request) {
    for (std::string_view name :
         {"forwarded", "x-forwarded-for", "x-forwarded-host", "x-real-ip", "cf-connecting-ip", "cf-ray"}) {
        // Presence alone decides, even when the value is empty.
        if (request.header(name)) return true;
    }
    return false;
}

bool local_page_allowed(const HttpRequest& request, std::uint16_t port, const std::vector<std::string>& allowed) {
    const auto host = request.header("host");
    // `host` is tested first because it is dereferenced next; a request without a Host header is
    // refused.
    return host && loopback_host(*host, port) && page_origin_allowed(request.header("origin"), allowed) &&
           !forwarded_by_proxy(request);
}

std::string origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    const auto host_start = scheme_end + 3;
    const auto host_end = url.find_first_of("/?#", host_start);
    if (host_end == host_start) return {};
    return std::string(url.substr(0, host_end == std::string_view::npos ? url.size() : host_end));
}

}  // namespace vortell::server
