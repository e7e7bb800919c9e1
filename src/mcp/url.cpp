/*
 * Splits an address into scheme, host and port, and gives hosts of special schemes one spelling so
 * that they compare as plain strings. Control runs from parse, which cuts the text down to the
 * host, to parse_host, which sends bracketed hosts through the system's IPv6 functions and numeric
 * ones to parse_ipv4. host_of parses its text on each call, while on_this_computer takes a parsed
 * Url and relies on that spelling. User information, path and query are not kept.
 */
#include "mcp/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace vortell::mcp::url {
namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// default_port doubles as the list of special schemes, so a scheme added there also gets the
// special slash, backslash and host rules in parse.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value(); }

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// One part of an IPv4 address: decimal, octal after a leading "0", hex after "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    // A bare "0x" ends up empty here and counts as zero.
    if (part.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : part) {
        int d = -1;
        if (digit(c)) d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0 || d >= base) return std::nullopt;
        n = n * base + static_cast<std::uint64_t>(d);
        // Tested after each digit, so n stays below about 2^40 and the next multiplication cannot
        // wrap.
        if (n > 0xFFFFFFFFull * 256) return std::nullopt;  // far past any address
    }
    return n;
}

// Returns at least one part, because the text after the last dot is pushed even when empty ("a."
// gives "a" and ""). Callers rely on this when they use back().
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = host.find('.');
        parts.push_back(host.substr(0, dot));
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts;
}

// A host whose last part is a number is an IPv4 address (or no valid host at all).
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    // All-digit parts count even when they are no valid number: "1.08" goes to parse_ipv4 and is
    // refused there, as 8 is no octal digit, instead of passing as a name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), digit)) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        if (p.empty()) return std::nullopt;
        const auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last part fills the bytes the earlier ones leave: below 2^8 with four parts, 2^24 with
    // two, 2^32 with one. So "127.1" is 127 shifted by 24 bits plus 1, which prints as 127.0.0.1.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

std::optional<std::string> parse_host(std::string_view host, bool special) {
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return std::nullopt;
        // inet_pton needs a terminated string, which a view does not promise. inet_ntop later
        // shortens "0:0:0:0:0:0:0:1" to "::1", the form on_this_computer compares with.
        const std::string inner(host.substr(1, host.size() - 2));
        in6_addr a{};
        if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return std::nullopt;
        std::array<char, INET6_ADDRSTRLEN> text{};
        if (inet_ntop(AF_INET6, &a, text.data(), text.size()) == nullptr) return std::nullopt;
        return fmt::format("[{}]", text.data());
    }
    constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    std::string out;
    for (char c : host) {
        const auto u = static_cast<unsigned char>(c);
        // Compared as unsigned, since bytes from 0x80 up may be negative as char and would be
        // refused as controls.
        if (u <= 0x20 || u == 0x7f || kForbidden.find(c) != std::string_view::npos) return std::nullopt;
        out.push_back(special ? lower(c) : c);
    }
    if (special && ends_in_number(out)) return parse_ipv4(out);
    return out;
}

}  // namespace

std::optional<Url> parse(std::string_view text) {
    // Leading and trailing C0 controls and blanks go; tabs and line breaks inside go too.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string s;
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
    }

    const auto colon = s.find(':');
    if (colon == std::string::npos || colon == 0 || !alpha(s[0])) return std::nullopt;
    Url u;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = s[i];
        if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        u.scheme.push_back(lower(c));
    }
    std::string_view rest = std::string_view(s).substr(colon + 1);
    const bool special = is_special(u.scheme);
    if (special) {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        // "localhost:8080" also ends here, with "localhost" as its scheme, so host_of returns that
        // text unchanged.
        return u;  // "mailto:x" and the like: no host
    }
    // Cut first, because "@" and ":" may also occur in the path or query.
    std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    const auto bracket = authority.rfind(']');
    const auto port_colon = authority.rfind(':');
    // A colon before the closing bracket belongs to the IPv6 address: "[::1]" has no port,
    // "[::1]:8080" has one.
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    if (host.empty()) {
        if (special) return std::nullopt;
    } else {
        auto parsed = parse_host(host, special);
        if (!parsed) return std::nullopt;
        u.host = std::move(*parsed);
    }
    if (!port.empty()) {
        std::uint32_t n = 0;
        for (char c : port) {
            if (!digit(c)) return std::nullopt;
            n = n * 10 + static_cast<std::uint32_t>(c - '0');
            if (n > 65535) return std::nullopt;
        }
        // A scheme without a default compares unequal to any number, so its port is kept.
        if (default_port(u.scheme) != n) u.port = static_cast<std::uint16_t>(n);
    }
    return u;
}

std::string host_of(std::string_view address) {
    const auto u = parse(address);
    if (!u || u->host.empty()) return std::string(address);
    if (u->port) return fmt::format("{}:{}", u->host, *u->port);
    return u->host;
}

bool on_this_computer(const Url& u) {
    if (u.host == "localhost" || u.host == "[::1]") return true;
    // The character test keeps out names such as "127.example.com", which share the prefix.
    return u.host.starts_with("127.") && std::all_of(u.host.begin(), u.host.end(), [](char c) { return digit(c) || c == '.'; });
}

}  // namespace vortell::mcp::url
