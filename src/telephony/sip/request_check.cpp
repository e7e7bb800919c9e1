/*
 * Screens an incoming request by its version, Request-URI, CSeq, Content-Length and Contact, in
 * that order. The first test that fails decides the code and the log text; an empty result means
 * that all of them passed. `request_version` cuts the version out of the raw request line, in the
 * form `check_request` expects it.
 */
#include "telephony/sip/request_check.h"

#include <algorithm>
#include <charconv>

#include "core/ascii.h"
#include "core/util.h"

namespace vortell::telephony::sip {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view request_version(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto sp = line.rfind(' ');
    // A line without a space gives an empty version, which `check_request` answers with 505.
    return sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
}

std::optional<RequestFault> check_request(const SipMessage& request, std::string_view version,
                                          std::size_t body_bytes) {
    if (!ascii::iequals(version, "SIP/2.0")) return RequestFault{505, "versiune SIP necunoscută"};

    const std::string& uri = request.uri;
    const auto colon = uri.find(':');
    // A URI without a colon gets an empty scheme and so ends in the 416 below.
    const std::string_view scheme = colon == std::string::npos ? std::string_view{} : std::string_view(uri).substr(0, colon);
    if (ascii::iequals(scheme, "sip") || ascii::iequals(scheme, "sips")) {
        if (!parses_as_uri(uri)) return RequestFault{400, "Request-URI invalid"};
    } else if (!ascii::iequals(scheme, "tel")) {
        return RequestFault{416, "schema Request-URI nu e sip, sips sau tel"};
    }

    // CSeq: a 32-bit number below 2^31 (§8.1.1.5), not 0, and the request's own method.
    const std::string cseq_header = request.header("cseq").value_or("");
    const std::string_view cseq = util::trim(cseq_header);
    const auto sp = cseq.find_first_of(" \t");
    const std::string_view number = cseq.substr(0, sp);
    std::uint64_t n = 0;
    // The digits are checked first because `from_chars` alone would read "12x" as 12; ten digits
    // fit in 64 bits. 2147483647 passes, 2147483648 does not.
    const bool readable = all_digits(number) && number.size() <= 10 &&
                          std::from_chars(number.data(), number.data() + number.size(), n).ec == std::errc{};
    if (!readable || n == 0 || n >= (1ull << 31)) return RequestFault{400, "CSeq invalid"};
    // The npos test has to come first, since `substr` throws for a position beyond the end. The
    // method is compared case-sensitively.
    if (sp == std::string_view::npos || util::trim(cseq.substr(sp)) != request.method) {
        return RequestFault{400, "metoda din CSeq nu e a cererii"};
    }

    // Content-Length: a plain decimal no larger than what arrived (§18.3, §20.14).
    if (const auto length = request.header("content-length")) {
        const std::string_view text = util::trim(*length);
        std::uint64_t bytes = 0;
        const bool plain = all_digits(text) && text.size() <= 10 &&
                           std::from_chars(text.data(), text.data() + text.size(), bytes).ec == std::errc{};
        // Declaring less than what arrived is accepted: with 12 bytes, 10 passes and 13 fails.
        if (!plain || bytes > body_bytes) return RequestFault{400, "Content-Length invalid"};
    }

    // The INVITE that makes a dialog must say where its requests go (§8.1.1.8); inside a dialog the
    // target is known already, and refusing a carrier's session refresh for it would end the call.
    const bool new_dialog = !header_param(request.header("to").value_or(""), "tag");
    if (request.method == "INVITE" && new_dialog && !request.header("contact")) {
        return RequestFault{400, "INVITE fără Contact"};
    }
    return std::nullopt;
}

}  // namespace vortell::telephony::sip
