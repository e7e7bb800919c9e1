// Reaching an account's server: where to connect (server or outbound proxy, with the default
// ports), the name lookup, the local address, the transport, the endpoint and the Contact. The
// user agent's supervisor builds one such stack per connection attempt, the test registration
// one for its single exchange.
//
// Every failure is a sentence in the UI language for the account's status or the test result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "telephony/sip/endpoint.h"
#include "telephony/sip/ua_runtime.h"

namespace vortell::telephony::sip {

struct Target {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Target&) const = default;
};

// The transport's default port: 5061 for TLS, else 5060.
std::uint16_t default_port(SipTransport transport);
// The user agent's target: the outbound proxy ("host[:port]", split at its last ':' when
// digits follow; the transport's default port otherwise, the configuration's port unused), else
// the server with the configuration's port or the default.
Target ua_target(const SipConfig& config);
// The test registration's target: the proxy or the server; split only at a single ':' followed
// by digits; the default is the configuration's port, else the transport's.
Target test_target(const SipConfig& config);

// The address of `host` (an IP address is used as is): the first IPv4 address of a lookup,
// else the first address. A failure is one of the DNS sentences.
boost::asio::awaitable<std::expected<SipEndpoint, i18n::Phrase>> resolve(const UaHost& host, std::string name,
                                                                        std::uint16_t port);

// Every address `name` stands for as a SIP server: the targets of its SRV records for the
// transport and their A/AAAA records, and its own A/AAAA records. Blocking (run on the pool).
std::set<IpAddress> server_addresses(const std::string& name, SipTransport transport);

struct BuiltStack {
    std::shared_ptr<Endpoint> endpoint;
    std::string contact;
    IpAddress local_ip;
    SipEndpoint server;  // the resolved target
};

// Resolves, connects and builds the endpoint on `strand`. With TLS verification off the server's
// certificate is compared with the account's pin and pinned on first use (`remember_pin`).
boost::asio::awaitable<std::expected<BuiltStack, i18n::Phrase>> build_stack(const UaHost& host, const AccountSpec& spec,
                                                                           Target target,
                                                                           boost::asio::any_io_executor strand,
                                                                           bool remember_pin);

}  // namespace vortell::telephony::sip
