/*
 * Works out the called, calling and forwarding numbers of an INVITE from its headers. Raw values
 * are split into addresses where a header may list several, reduced to the user part of their URI
 * and percent-decoded. The account kind then decides which candidates are considered and in what
 * order, the first one present winning. The called number has to be settled before the forwarding
 * number, because the search for the latter skips entries that match it. No state is kept between
 * calls.
 */
#include "telephony/sip/caller_identity.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/util.h"
#include "telephony/number_match.h"
#include "telephony/sip/uri_text.h"

namespace vortell::telephony::sip {
namespace {

// Compares ranges on a plain char, so bytes outside ASCII are simply not digits; std::isdigit is
// undefined for negative values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 to 15, or -1 for anything else, so callers test for >= 0 and not for truth: '0' is a
// valid digit with value 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> user_of(SipHeaders headers, std::string_view name) {
    auto value = header_value(headers, name);
    if (!value) return std::nullopt;
    return uri_user(*value);
}

// A header written by the application's Twilio function, percent-decoded; none when missing or
// empty after decoding (`blank_is_none` also drops values of white space alone).
std::optional<std::string> vortell_header(SipHeaders headers, std::string_view name, bool blank_is_none = false) {
    auto value = header_value(headers, name);
    if (!value) return std::nullopt;
    std::string decoded = pct_decode(*value);
    // Tested after decoding, so a value of "%20" counts as blank although its raw text is not.
    if (decoded.empty() || (blank_is_none && util::trim(decoded).empty())) return std::nullopt;
    return decoded;
}

// At least six decimal digits after the leading "+" signs: a real number, not a name or a short
// extension.
bool looks_like_number(const std::optional<std::string>& user) {
    if (!user) return false;
    std::string_view rest = *user;
    while (rest.starts_with('+')) rest.remove_prefix(1);
    // Digits are counted wherever they stand, so separators do no harm: "0712-345" has seven and
    // passes, "1001" has four and does not.
    return std::count_if(rest.begin(), rest.end(), is_digit) >= 6;
}

// Takes the first argument that holds a value, even an empty string. All arguments are evaluated
// before the choice, so they must be cheap and free of side effects.
template <class... T>
std::optional<std::string> first_of(const std::optional<std::string>& a, const T&... rest) {
    if (a) return a;
    if constexpr (sizeof...(rest) > 0) {
        return first_of(rest...);
    } else {
        return std::nullopt;
    }
}

// Addresses without a readable user are dropped, so positions and size count usable entries only.
std::vector<std::string> users_of(SipHeaders headers, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& address : header_values(headers, name)) {
        if (auto user = uri_user(address)) out.push_back(std::move(*user));
    }
    return out;
}

// Without a called number nothing matches, which makes every entry acceptable as the forwarding
// number.
bool is_called(const std::string& user, const std::optional<std::string>& called) {
    return called && did_matches(user, *called);
}

}  // namespace

std::string pct_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist before they are read; a '%' too near the end is copied as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2B" gives 2 * 16 + 11 = 43, a '+'. The index skips the two digits here and the
                // loop steps past the '%'.
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    // Repaired only once all bytes are together, since one character may span several escapes, as
    // in "%C3%A9".
    return util::utf8_lossy(bytes);
}

std::optional<std::string> uri_user(std::string_view text) {
    std::string_view t = util::trim(text);
    const auto open = t.find('<');
    const auto close = t.find('>');
    std::string_view inner;
    // The order check keeps the length below from wrapping around when a '>' stands before the
    // '<'.
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        inner = t.substr(open + 1, close - open - 1);
    } else {
        inner = t.substr(0, t.find(';'));
    }
    inner = util::trim(inner);
    std::string_view rest = strip_prefixes(strip_prefixes(strip_prefixes(inner, "sips:"), "sip:"), "tel:");
    std::string_view user;
    // For "<sip:1001:pw@pbx>" the text before '@' is "1001:pw", and the cut at ':' below leaves
    // "1001".
    if (const auto at = rest.find('@'); at != std::string_view::npos) {
        user = rest.substr(0, at);
    } else if (inner.starts_with("tel:")) {
        user = rest;
    } else {
        return std::nullopt;
    }
    user = user.substr(0, user.find(';'));
    user = user.substr(0, user.find(':'));
    // Decoded after the cuts, so an escaped ':' or ';' stays part of the user and does not act as
    // a separator.
    std::string decoded = pct_decode(user);
    const std::string_view trimmed = util::trim(decoded);
    if (trimmed.empty()) return std::nullopt;
    // The trimmed view points into a local string, so a copy is returned.
    return std::string(trimmed);
}

std::vector<std::string> split_addresses(std::string_view value) {
    std::vector<std::string> out;
    int depth = 0;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece is added by the same branch. An empty
    // value therefore gives one empty piece, and "a,,b" gives three.
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || (value[i] == ',' && depth == 0)) {
            out.emplace_back(util::trim(value.substr(start, i - start)));
            start = i + 1;
            continue;
        }
        if (value[i] == '<') ++depth;
        // A stray '>' is ignored: a negative depth would stop later commas from splitting.
        if (value[i] == '>' && depth > 0) --depth;
    }
    return out;
}

std::vector<std::string> header_values(SipHeaders headers, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& h : headers) {
        if (!ascii::iequals(util::trim(h.name), name)) continue;
        for (auto& piece : split_addresses(util::trim(h.value))) out.push_back(std::move(piece));
    }
    return out;
}

std::optional<std::string> generic_forwarded(SipHeaders headers, const std::optional<std::string>& called) {
    for (const auto& user : users_of(headers, "Diversion")) {
        if (!is_called(user, called)) return user;
    }
    const auto history = users_of(headers, "History-Info");
    if (history.size() < 2) return std::nullopt;
    // The last entry is the current target; walk back from the one before it.
    for (std::size_t i = history.size() - 1; i-- > 0;) {
        if (!is_called(history[i], called)) return history[i];
    }
    return std::nullopt;
}

bool is_twilio_call_sid(std::string_view text) {
    // The length is checked first, so skipping two characters below stays within the text.
    return text.size() == 34 && text.starts_with("CA") &&
           std::all_of(text.begin() + 2, text.end(), [](char c) { return hex_value(c) >= 0; });
}

CallIdentity call_identity(SipAccountKind kind, const SipConfig& config, std::string_view request_uri,
                           SipHeaders headers) {
    const auto to_user = user_of(headers, "To");
    const auto from_user = user_of(headers, "From");
    const auto asserted_user = user_of(headers, "P-Asserted-Identity");

    CallIdentity id;
    if (kind == SipAccountKind::twilio) {
        id.called = first_of(vortell_header(headers, "X-Vortell-To"), to_user);
        // The choice is made before the number is interpreted: if the chosen header turns out to
        // hold no usable caller, the next one is not tried.
        id.caller = caller_number(first_of(vortell_header(headers, "X-Vortell-From"), asserted_user, from_user));
        id.forwarded = vortell_header(headers, "X-Vortell-ForwardedFrom", true);
        // The parent call's id ends up in a Twilio REST path: only a well-formed SID gets there.
        auto parent = vortell_header(headers, "X-Vortell-ParentSid");
        if (parent && is_twilio_call_sid(*parent)) id.parent_call = std::move(parent);
        return id;
    }

    // The brackets make uri_user take the whole URI. Bare, "sip:1001;x=1@pbx" would be cut at the
    // ';', lose its '@' and give nothing.
    const auto ruri_user = uri_user("<" + std::string(request_uri) + ">");
    if (kind == SipAccountKind::telnyx) {
        const auto called_party = user_of(headers, "P-Called-Party-ID");
        // With To user "line1" and a called party of "0712345678", the second is taken.
        for (const auto* candidate : {&to_user, &called_party, &ruri_user}) {
            if (looks_like_number(*candidate)) {
                id.called = *candidate;
                break;
            }
        }
        // When no candidate looks like a number, the To user is used as it stands, and may itself
        // be absent.
        if (!id.called) id.called = to_user;
    } else {
        switch (config.did_source) {
            case DidSource::to: id.called = first_of(to_user, ruri_user); break;
            // This choice has no fallback: without a user in the Request-URI the called number
            // stays absent.
            case DidSource::request_uri: id.called = ruri_user; break;
            case DidSource::diversion: {
                std::optional<std::string> diverted;
                if (auto value = header_value(headers, "Diversion")) {
                    // Only the first address of the header counts; without a comma the whole value
                    // is read.
                    diverted = uri_user(std::string_view(*value).substr(0, value->find(',')));
                }
                id.called = first_of(diverted, to_user, ruri_user);
                break;
            }
            case DidSource::header: {
                std::optional<std::string> named;
                if (config.did_header) {
                    if (auto value = header_value(headers, *config.did_header)) {
                        named = uri_user(*value);
                        // A header may hold a bare number such as "0712345678", which has no '@'
                        // and so no URI user; its whole decoded text is then used.
                        if (!named) {
                            std::string whole = pct_decode(*value);
                            if (!whole.empty()) named = std::move(whole);
                        }
                    }
                }
                id.called = first_of(named, to_user, ruri_user);
                break;
            }
        }
    }
    id.caller = caller_number(first_of(asserted_user, from_user));
    // Needs the called number set above. When that came from Diversion itself, its matching entry
    // is passed over and the search goes on to the next one.
    id.forwarded = generic_forwarded(headers, id.called);
    return id;
}

}  // namespace vortell::telephony::sip
