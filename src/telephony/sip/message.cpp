/*
 * Converts between SIP wire text and `SipMessage`, and picks header values and URIs apart.
 * `parse_message` uses libosip2 as a gate only: the osip message is freed as soon as its verdict
 * is known, and the fields are then cut from the original text. Lookups, edits and `to_text` share
 * `same_header`, so long and compact names are interchangeable throughout. Functions that hand
 * text to libosip2 go through `ensure_parser` first, while the remaining helpers work on string
 * views and return copies.
 */
#include "telephony/sip/message.h"

#include <array>
#include <charconv>
#include <mutex>

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <osipparser2/osip_uri.h>
#include <sodium.h>

#include "core/ascii.h"
#include "core/util.h"

namespace vortell::telephony::sip {
namespace {

// One header's two names. Both are stored in lower case, but comparisons ignore case, so "M" and
// "Contact" match as well.
struct Compact {
    std::string_view letter;
    std::string_view name;
};
// The array size must equal the number of pairs: a larger one would leave entries of empty strings
// at the end, which match an empty header name. A header without a pair here is matched by its
// full name only.
constexpr std::array<Compact, 14> kCompact{{{"i", "call-id"},
                                            {"m", "contact"},
                                            {"e", "content-encoding"},
                                            {"l", "content-length"},
                                            {"c", "content-type"},
                                            {"f", "from"},
                                            {"s", "subject"},
                                            {"k", "supported"},
                                            {"t", "to"},
                                            {"v", "via"},
                                            {"o", "event"},
                                            {"r", "refer-to"},
                                            {"b", "referred-by"},
                                            {"u", "allow-events"}}};

// The first test covers headers that have no compact form. Otherwise both names must belong to the
// same pair: "m" and "Contact" meet in the contact entry, while "m" and "From" each match a
// different entry and so stay distinct.
bool same_header(std::string_view a, std::string_view b) {
    if (ascii::iequals(a, b)) return true;
    for (const auto& c : kCompact) {
        const bool a_is = ascii::iequals(a, c.letter) || ascii::iequals(a, c.name);
        const bool b_is = ascii::iequals(b, c.letter) || ascii::iequals(b, c.name);
        if (a_is && b_is) return true;
    }
    return false;
}

std::string_view trim(std::string_view s) { return util::trim(s); }

}  // namespace

// Threads that arrive during the first call wait inside `call_once` until it ends, so none goes on
// to parse with a half-initialised library.
void init_osip() {
    static std::once_flag once;
    std::call_once(once, [] {
        parser_init();
        // libosip2 traces every message it cannot read to standard error; what matters reaches
        // our own log.
        osip_trace_initialize_func(END_TRACE_LEVEL, [](const char*, int, osip_trace_level_t, const char*, va_list) {});
        // Comes after the trace set-up above, which itself switches levels on.
        for (int level = 0; level < END_TRACE_LEVEL; ++level) osip_trace_disable_level(static_cast<osip_trace_level_t>(level));
    });
}

namespace {

void ensure_parser() { init_osip(); }

// Splits the text into lines at CRLF (or a bare LF), unfolding continuation lines.
std::vector<std::string> header_lines(std::string_view head) {
    // Example: "Subject: a", CRLF, " b" comes out as the single line "Subject: a b". A first line
    // that starts with a space has nothing to join and is kept as it is; an empty line becomes an
    // empty string.
    std::vector<std::string> lines;
    while (!head.empty()) {
        std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!lines.empty() && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            lines.back() += ' ';
            lines.back() += trim(line);
        } else {
            lines.emplace_back(line);
        }
        // Must leave before the next step: `npos + 1` wraps to 0, nothing would be removed and the
        // loop would never end.
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

// The result points into the constant table, so it stays valid after the call and does not depend
// on `name`.
std::string_view compact_form(std::string_view name) {
    for (const auto& c : kCompact) {
        if (ascii::iequals(name, c.name)) return c.letter;
        if (ascii::iequals(name, c.letter)) return c.name;
    }
    return {};
}

std::optional<std::string> SipMessage::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (same_header(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::vector<std::string> SipMessage::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& h : headers) {
        if (same_header(h.name, name)) out.push_back(h.value);
    }
    return out;
}

void SipMessage::remove(std::string_view name) {
    std::erase_if(headers, [&](const SipHeader& h) { return same_header(h.name, name); });
}

// The first match keeps its place in the message, which matters where header order does. `value`
// is moved from either here or in `add`, never both, because the matching branch returns.
void SipMessage::set(std::string_view name, std::string value) {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (same_header(it->name, name)) {
            it->value = std::move(value);
            // Starts behind the header just updated so that it survives. Erasing invalidates the
            // loop's end of range, hence the return right after.
            headers.erase(std::remove_if(it + 1, headers.end(),
                                         [&](const SipHeader& h) { return same_header(h.name, name); }),
                          headers.end());
            return;
        }
    }
    add(name, std::move(value));
}

void SipMessage::add(std::string_view name, std::string value) {
    headers.push_back(SipHeader{std::string(name), std::move(value)});
}

std::string SipMessage::to_text() const {
    std::string out;
    // Only an estimate to avoid regrowing the string; longer headers still fit.
    out.reserve(256 + body.size() + headers.size() * 48);
    if (is_request()) {
        out += method;
        out += ' ';
        out += uri;
        out += " SIP/2.0\r\n";
    } else {
        out += "SIP/2.0 ";
        out += std::to_string(status);
        out += ' ';
        out += reason;
        out += "\r\n";
    }
    for (const auto& h : headers) {
        // Drops the compact "l" too, so the one length written below is the only one and counts
        // the body's bytes: "v=0" with its CRLF gives 5.
        if (same_header(h.name, "content-length")) continue;
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    out += body;
    return out;
}

std::optional<SipMessage> parse_message(std::string_view text) {
    if (text.empty() || text.size() > kMaxMessageBytes) return std::nullopt;
    ensure_parser();
    {
        osip_message_t* msg = nullptr;
        if (osip_message_init(&msg) != OSIP_SUCCESS) return std::nullopt;
        const int parsed = osip_message_parse(msg, text.data(), text.size());
        // A successful parse alone is not enough: the result must also carry a status code or a
        // method, that is, be recognisable as a response or a request.
        const bool usable = parsed == OSIP_SUCCESS && (msg->status_code != 0 || msg->sip_method != nullptr);
        osip_message_free(msg);
        if (!usable) return std::nullopt;
    }
    // Finds where the headers end and the body begins. A CRLF blank line at 40 puts the body at
    // 44; with bare LFs the step is 2. With no blank line at all the whole text is headers, and
    // `body_at` equals the text size, so the body stays empty.
    std::size_t head_end = text.find("\r\n\r\n");
    std::size_t body_at = head_end == std::string_view::npos ? std::string_view::npos : head_end + 4;
    if (head_end == std::string_view::npos) {
        head_end = text.find("\n\n");
        body_at = head_end == std::string_view::npos ? text.size() : head_end + 2;
        if (head_end == std::string_view::npos) head_end = text.size();
    }
    auto lines = header_lines(text.substr(0, head_end));
    if (lines.empty()) return std::nullopt;
    SipMessage m;
    const std::string_view start = lines.front();
    if (start.starts_with("SIP/2.0 ")) {
        std::string_view rest = start.substr(8);
        unsigned code = 0;
        // Reads three characters at most, fewer when the line is shorter. "200 OK" gives 200 and
        // the reason "OK"; "20 OK" gives 20 and fails the range check; an empty rest fails in
        // `from_chars`.
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), code);
        if (ec != std::errc{} || code < 100 || code > 699) return std::nullopt;
        m.status = static_cast<std::uint16_t>(code);
        m.reason = std::string(trim(rest.substr(std::min<std::size_t>(3, rest.size()))));
    } else {
        // The URI is what lies between the first and the last space. In "INVITE sip:a@b SIP/2.0"
        // they are at 6 and 14, so the URI is the 7 characters from 7. A line with one space or
        // none is refused.
        const auto sp1 = start.find(' ');
        const auto sp2 = start.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
        m.method = std::string(start.substr(0, sp1));
        m.uri = std::string(start.substr(sp1 + 1, sp2 - sp1 - 1));
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Splits at the first colon only, so the colons in "Contact: <sip:a@b:5060>" stay in the
        // value. Lines without a colon, empty ones among them, are skipped.
        const auto colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        m.headers.push_back(SipHeader{std::string(trim(std::string_view(lines[i]).substr(0, colon))),
                                      std::string(trim(std::string_view(lines[i]).substr(colon + 1)))});
    }
    if (body_at < text.size()) {
        std::string_view body = text.substr(body_at);
        // The length can only shorten the body: 5 with 9 bytes present keeps 5, while 20 with 9
        // present, or a value that is no number, keeps all 9. The lookup finds the compact "l" as
        // well.
        if (auto len = m.header("content-length")) {
            std::size_t n = 0;
            auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
            if (ec == std::errc{} && n < body.size()) body = body.substr(0, n);
        }
        m.body = std::string(body);
    }
    return m;
}

std::optional<std::string> header_param(std::string_view value, std::string_view name) {
    // Parameters of the header itself follow the URI: skip what is inside angle brackets.
    if (const auto gt = value.find('>'); value.find('<') != std::string_view::npos && gt != std::string_view::npos) {
        // Leaves ";tag=9" of "<sip:a@b;lr>;tag=9", so the URI's own `lr` is not taken for a header
        // parameter.
        value.remove_prefix(gt + 1);
    } else if (const auto semi = value.find(';'); semi != std::string_view::npos) {
        value.remove_prefix(semi);
    } else {
        return std::nullopt;
    }
    while (!value.empty()) {
        const auto semi = value.find(';');
        if (semi == std::string_view::npos) break;
        value.remove_prefix(semi + 1);
        // Each round starts just behind a semicolon. With "SIP/2.0/UDP h;branch=z9;rport" the keys
        // are "branch" with "z9", then "rport" with no equals sign, which yields an empty string.
        // The comma ends the last parameter of one value in a comma-separated list.
        std::string_view param = value.substr(0, value.find_first_of(";,"));
        const auto eq = param.find('=');
        const std::string_view key = trim(param.substr(0, eq));
        if (ascii::iequals(key, name)) {
            if (eq == std::string_view::npos) return std::string{};
            std::string_view v = trim(param.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
    }
    return std::nullopt;
}

// "Bob <sip:b@h;lr>;tag=1" gives "sip:b@h;lr": inside brackets the parameters belong to the URI.
// Without brackets "sip:b@h;tag=1" gives "sip:b@h", as the parameter is then the header's. A
// missing closing bracket takes the rest of the text.
std::string addr_uri(std::string_view value) {
    const auto lt = value.find('<');
    if (lt != std::string_view::npos) {
        const auto gt = value.find('>', lt);
        return std::string(trim(value.substr(lt + 1, gt == std::string_view::npos ? std::string_view::npos : gt - lt - 1)));
    }
    return std::string(trim(value.substr(0, value.find(';'))));
}

std::optional<HostPort> uri_host_port(std::string_view uri) {
    ensure_parser();
    osip_uri_t* u = nullptr;
    if (osip_uri_init(&u) != OSIP_SUCCESS) return std::nullopt;
    // libosip2 reads a NUL-terminated string, which a view does not guarantee.
    std::string copy(uri);
    std::optional<HostPort> out;
    if (osip_uri_parse(u, copy.c_str()) == OSIP_SUCCESS && u->host != nullptr && *u->host != '\0') {
        HostPort hp;
        hp.host = u->host;
        // "[::1]" becomes "::1", the bare form of an IPv6 address.
        if (hp.host.size() > 2 && hp.host.front() == '[' && hp.host.back() == ']') hp.host = hp.host.substr(1, hp.host.size() - 2);
        if (u->port != nullptr) {
            unsigned port = 0;
            std::string_view p = u->port;
            auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
            // The port must be digits to its end and fit 16 bits. Otherwise it stays 0, the same
            // as an absent port, and the host is still returned.
            if (ec == std::errc{} && ptr == p.data() + p.size() && port <= 65535) hp.port = static_cast<std::uint16_t>(port);
        }
        out = std::move(hp);
    }
    // Reached whether or not the parse succeeded; `hp` holds copies by then, so nothing returned
    // points into the freed URI.
    osip_uri_free(u);
    return out;
}

std::string uri_transport(std::string_view uri) {
    const auto user_end = uri.find('@');
    // Starting at the "@" keeps a semicolon in the user part from being read as a parameter;
    // cutting at "?" drops URI headers. "sip:a@h;transport=TCP?x=1" gives "tcp".
    std::string_view rest = user_end == std::string_view::npos ? uri : uri.substr(user_end);
    rest = rest.substr(0, rest.find('?'));
    std::size_t at = 0;
    while ((at = rest.find(';', at)) != std::string_view::npos) {
        ++at;
        // For the last parameter the search returns `npos`; the count is then huge and `substr`
        // clamps it to the end.
        std::string_view param = rest.substr(at, rest.find(';', at) - at);
        const auto eq = param.find('=');
        if (eq != std::string_view::npos && ascii::iequals(trim(param.substr(0, eq)), "transport")) {
            return ascii::to_lower(trim(param.substr(eq + 1)));
        }
    }
    return {};
}

bool parses_as_uri(std::string_view uri) {
    // Other schemes are turned away before the parser is asked; after that, a URI without a host
    // fails too.
    if (!(ascii::istarts_with(uri, "sip:") || ascii::istarts_with(uri, "sips:"))) return false;
    return uri_host_port(uri).has_value();
}

std::optional<CSeq> parse_cseq(std::string_view value) {
    value = trim(value);
    const auto sp = value.find_first_of(" \t");
    if (sp == std::string_view::npos) return std::nullopt;
    CSeq c;
    auto [p, ec] = std::from_chars(value.data(), value.data() + sp, c.number);
    // The number must run right up to the blank: "314 INVITE" passes, "3x INVITE" does not, and a
    // number above 32 bits sets `ec`.
    if (ec != std::errc{} || p != value.data() + sp) return std::nullopt;
    c.method = std::string(trim(value.substr(sp)));
    if (c.method.empty()) return std::nullopt;
    return c;
}

// Each digit carries 4 random bits, so the default 16 digits give 64. `randombytes_uniform(16)`
// yields 0 to 15 without bias, which keeps the index inside the digits.
std::string random_token(std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    static const int sodium_ready = sodium_init();  // idempotent and thread-safe
    (void)sodium_ready;
    std::string out(n, '0');
    for (auto& ch : out) ch = kHex[randombytes_uniform(16)];
    return out;
}

// The views point at string literals and can be kept for any length of time.
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Trying";
        case 180: return "Ringing";
        case 183: return "Session Progress";
        case 200: return "OK";
        case 202: return "Accepted";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 415: return "Unsupported Media Type";
        case 416: return "Unsupported URI Scheme";
        case 420: return "Bad Extension";
        case 423: return "Interval Too Brief";
        case 480: return "Temporarily Unavailable";
        case 481: return "Call/Transaction Does Not Exist";
        case 486: return "Busy Here";
        case 487: return "Request Terminated";
        case 488: return "Not Acceptable Here";
        case 491: return "Request Pending";
        case 500: return "Server Internal Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "Version Not Supported";
        case 603: return "Decline";
        default: return "Unknown";
    }
}

}  // namespace vortell::telephony::sip
