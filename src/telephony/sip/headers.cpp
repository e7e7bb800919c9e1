/*
 * Looks up SIP headers by name and counts the other devices behind a registration. For the count,
 * Contact values are split into bindings, each reduced to a lower-cased host and gathered in a
 * set; hosts that parse to one of our own IP addresses are then left out.
 */
#include "telephony/sip/headers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/ascii.h"
#include "core/util.h"
#include "telephony/sip/uri_text.h"

namespace vortell::telephony::sip {
namespace {

// Binary form of an address, so different spellings of one IPv6 address, such as ::1 and
// 0:0:0:0:0:0:0:1, compare equal. An IPv4 address fills the first four bytes, and family keeps the
// two kinds apart.
struct PackedIp {
    int family = 0;
    std::array<unsigned char, 16> bytes{};
    bool operator==(const PackedIp&) const = default;
};

std::optional<PackedIp> parse_ip(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not guarantee.
    const std::string s(text);
    PackedIp a;
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

// The host of one binding of a Contact value, lower-cased; empty when it names none.
std::string binding_host(std::string_view piece) {
    std::string_view address;
    const auto open = piece.find('<');
    const auto close = piece.find('>');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        address = piece.substr(open + 1, close - open - 1);
    } else {
        address = piece.substr(0, piece.find(';'));
    }
    if (const auto at = address.find('@'); at != std::string_view::npos) {
        address.remove_prefix(at + 1);
    } else {
        address = strip_prefixes(strip_prefixes(address, "sips:"), "sip:");
    }
    address = address.substr(0, address.find_first_of(";?"));
    std::string_view host;
    // Brackets come before the port search, because an IPv6 address contains colons itself.
    if (address.starts_with('[')) {
        address.remove_prefix(1);
        host = address.substr(0, address.find(']'));
    } else if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
        host = address.substr(0, colon);  // empty when the ':' comes first
    } else {
        host = address;
    }
    return ascii::to_lower(host);
}

}  // namespace

std::optional<std::string> header_value(SipHeaders headers, std::string_view name) {
    for (const auto& h : headers) {
        // A header present with a blank value gives an empty string, not nullopt.
        if (ascii::iequals(util::trim(h.name), name)) return std::string(util::trim(h.value));
    }
    return std::nullopt;
}

std::vector<std::string> contact_values(SipHeaders headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) {
        const std::string_view name = util::trim(h.name);
        if (ascii::iequals(name, "contact") || ascii::iequals(name, "m")) out.emplace_back(util::trim(h.value));
    }
    return out;
}

std::uint32_t other_devices(std::span<const std::string> contacts, std::span<const std::string> own_addresses) {
    std::set<std::string> hosts;
    for (const auto& value : contacts) {
        std::string_view rest = value;
        while (true) {
            const auto comma = rest.find(',');
            const std::string_view piece = util::trim(rest.substr(0, comma));
            if (!piece.empty() && piece != "*") {
                if (auto host = binding_host(piece); !host.empty()) hosts.insert(std::move(host));
            }
            // Must precede the remove_prefix: npos + 1 wraps to 0, so the last piece would repeat
            // forever.
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    std::vector<PackedIp> own;
    for (const auto& a : own_addresses) {
        if (auto ip = parse_ip(a)) own.push_back(*ip);
    }
    std::uint32_t count = 0;
    for (const auto& host : hosts) {
        const auto ip = parse_ip(host);
        if (ip && std::find(own.begin(), own.end(), *ip) != own.end()) continue;
        ++count;
    }
    return count;
}

}  // namespace vortell::telephony::sip
