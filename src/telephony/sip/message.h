// One SIP message as the user agent handles it: the start line, the headers in message order as
// name/value text, and the body. The wire text is parsed by libosip2 (which refuses what it cannot
// read) and split here into headers, so readers see every header exactly as the peer wrote it,
// compact forms included ("m" for Contact, "i" for Call-ID...).
//
// Messages we send are built as text (`to_text`) and handed to the transaction layer, which parses
// them again for its own bookkeeping: one form, so what is logged is what is sent.
//
// All pure: any thread, no state. Bounds: a message longer than `kMaxMessageBytes` is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telephony/sip/headers.h"

namespace vortell::telephony::sip {

// The largest message read or sent [bytes]; SIP over UDP stays far below it.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

struct SipMessage {
    // Request: method and Request-URI; response: status and reason phrase.
    std::string method;  // empty for a response
    std::string uri;
    std::uint16_t status = 0;
    std::string reason;
    std::vector<SipHeader> headers;
    std::string body;

    bool is_request() const { return !method.empty(); }

    // The first header with that name (long or compact form, any letter case), trimmed.
    std::optional<std::string> header(std::string_view name) const;
    // Every value of that header, in order (values of one header line are not split).
    std::vector<std::string> all(std::string_view name) const;
    // Replaces every header with that name by one (appends when there was none).
    void set(std::string_view name, std::string value);
    void add(std::string_view name, std::string value);
    void remove(std::string_view name);

    // The wire text: start line, headers, a Content-Length that matches the body, blank line,
    // body. A Content-Length among `headers` is replaced.
    std::string to_text() const;
};

// The message in `text`, or nothing when libosip2 does not accept it as SIP or it is too long.
// The body is cut to the Content-Length when one is given.
std::optional<SipMessage> parse_message(std::string_view text);

// The compact-form letter of a header name and back ("contact" <-> "m"); empty when none.
std::string_view compact_form(std::string_view name);

// ---- pieces of header values ----------------------------------------------------------------

// A parameter of a name-addr or Via value (";tag=..." outside angle brackets; the case of the
// name is ignored); an empty value for a flag parameter; none when absent.
std::optional<std::string> header_param(std::string_view value, std::string_view name);
// The URI of a name-addr value: between angle brackets when there are some, else up to ';'.
std::string addr_uri(std::string_view value);
// The host and port of a SIP URI ("sip:user@host:port;params"): host without brackets; port 0
// when absent. None when the URI has no host.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};
std::optional<HostPort> uri_host_port(std::string_view uri);
// The "transport" parameter of a URI, lower-cased; empty when absent.
std::string uri_transport(std::string_view uri);
// Whether the text reads as a SIP or SIPS URI libosip2 accepts.
bool parses_as_uri(std::string_view uri);

// The CSeq number and method.
struct CSeq {
    std::uint32_t number = 0;
    std::string method;
};
std::optional<CSeq> parse_cseq(std::string_view value);

// A fresh random token of `n` lower-case hex digits (tags, Call-IDs, branches).
std::string random_token(std::size_t n = 16);

// Initialises libosip2's parser once per process (and silences its own traces). Every parse here
// calls it; the endpoint calls it before its first transaction.
void init_osip();

// The standard reason phrase of a status code ("Not Found"); "Unknown" for others.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace vortell::telephony::sip
