// Tool-server addresses: the part of the WHATWG URL standard the tool servers need, for absolute
// addresses of the special schemes (http, https, ws, wss, ftp) and the plain "scheme:rest" form
// of the others.
//
// Parsing follows the standard where it matters here: leading and trailing C0 controls and
// blanks are dropped and tabs and line breaks removed; the scheme is lower-cased; any run of
// "/" and "\" may follow "scheme:"; user information ends at the last "@"; a port of the
// scheme's default is dropped and one above 65535 fails; a special address needs a host; the
// host is lower-cased (ASCII), an IPv4 address in any of its forms ("127.1", "0x7f.0.0.1",
// "2130706433") is written in dotted decimal and an IPv6 one in its short form. Not handled:
// percent-decoding and IDNA of host names (such a name is kept as written, or refused when it
// holds a character no host may hold).
//
// Plain functions; nothing blocks or allocates beyond the results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vortell::mcp::url {

struct Url {
    std::string scheme;                 // lower case, without ":"
    std::string host;                   // empty for an address without one
    std::optional<std::uint16_t> port;  // absent when none was given or it is the default
};

// The address, or none when it is not an absolute URL.
std::optional<Url> parse(std::string_view text);

// "host" or "host:port" (a port other than the scheme's default) of an address that parses with
// a host; any other text unchanged. Every message that names an HTTP tool server names it so.
std::string host_of(std::string_view address);

// Whether the address's host is this computer: "localhost", 127.0.0.0/8 or [::1].
bool on_this_computer(const Url& u);

}  // namespace vortell::mcp::url
